#pragma once
// The iMessage service client of the upload endpoints (`UploadService`): the sync state, the
// conversation upload in chunks, the attachment batches and the completion signals, each under the
// shared retry loop of transfer/service_client.h. Built with its WhatsApp twin by `sync::ApiClient`
// (sync/api_client.h) and shared by handle with the run's `SyncService`.
//
// Thread-safety: usable from many threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imessage/failed_store.h"
#include "imessage/sync_service.h"
#include "imessage/upload_records.h"
#include "runtime/latest_value.h"
#include "transfer/run_events.h"
#include "transfer/service_client.h"
#include "transfer/sync_state.h"

namespace qm::imessage {

// Called with a chunk's conversations right after the service stored it.
using ChunkStored = std::function<void(std::span<const UploadConversation>)>;

// The iMessage API client.
class UploadService final : public transfer::ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  // GET "/imessages/sync-state" under the loop with the iMessage texts.
  error::Result<transfer::IMessageSyncState> fetch_sync_state() const;

  // The conversations in chunks of at most `kStoreBodyCapBytes` of JSON, one after another, each
  // under the retry loop; stops at the first chunk that fails for good. `progress` gets (messages
  // stored, `messages_total`) after each chunk, once `on_stored` has run for it. Cancellation is
  // seen before each chunk only.
  error::Result<void> upload_messages(std::span<const UploadConversation> conversations, std::uint64_t messages_total,
                                      const transfer::StoreWindowQuery& window, const runtime::CancellationToken& token,
                                      runtime::LatestSender<transfer::MessageProgress>* progress,
                                      runtime::LatestSender<transfer::RetryNotice>* retry, ChunkStored on_stored) const;
  // The same with another chunk cap.
  error::Result<void> upload_messages(std::size_t cap, std::span<const UploadConversation> conversations,
                                      std::uint64_t messages_total, const transfer::StoreWindowQuery& window,
                                      const runtime::CancellationToken& token,
                                      runtime::LatestSender<transfer::MessageProgress>* progress,
                                      runtime::LatestSender<transfer::RetryNotice>* retry, ChunkStored on_stored) const;

  // Sends the items not in `dedup` in batches, up to five at a time, and books every outcome in
  // `store`: confirmed (added to `dedup`, row removed), file gone (row removed), rejected (row
  // 'failed', count 1) or lost with its batch (row 'failed', count kept). Items of batches that never
  // ran stay 'pending'. Never fails; answers the ids that did not get through. `progress` gets the
  // number of items the service has confirmed as batches finish and is closed on return; `batch_failed` (when given and batches were
  // sent) is replaced by the ids of failed batches; `streak` is raised to the longest run of batches
  // lost to transport failures. A batch that finds the session gone stops the dispatch of further
  // batches (their items stay 'pending'); its error is noted in `session_loss` when given.
  std::vector<std::int64_t> upload_attachments(std::span<const AttachmentUploadItem> items,
                                               std::string_view backup_path,
                                               runtime::LatestSender<std::uint64_t>* progress,
                                               AttachmentIdSet* batch_failed, const FailedStore& store,
                                               AttachmentIdSet& dedup, const runtime::CancellationToken& token,
                                               std::uint32_t& streak,
                                               transfer::SessionLoss* session_loss = nullptr) const;

  // POST "/imessages/chats/{chat_id as a path segment}/sync-complete".
  error::Result<void> mark_chat_sync_complete(std::string_view chat_id) const;
  // POST "/imessages/sync_complete" {"source":"imessages","is_complete":true}.
  error::Result<void> mark_sync_complete() const;

  // base + "/imessages/media_upload/windows"
  std::string media_upload_url() const;

  transfer::RetryPolicy retry_policy = transfer::RetryPolicy::with_jitter(&transfer::random_jitter_ms);
};

}  // namespace qm::imessage
