/*
 * Talks to the iMessage endpoints of the upload service: it reads the sync state, posts
 * conversations in chunks, and marks one chat or the whole sync complete. Requests, retries and
 * progress are left to shared `transfer` functions, which get this service, its retry policy and a
 * constant table with the endpoint's paths and log texts. The message upload does the most work
 * here: it plans the chunks once, then hands over callbacks that build a chunk's body on request
 * and report the chunk once stored. Failures come back as error results.
 */
#include "imessage/upload_service.h"

#include <random>

#include <fmt/format.h>

#include "auth/auth_exchange.h"
#include "auth/error_body.h"
#include "auth/service_text.h"
#include "error/network_error.h"
#include "log/log.h"
#include "net/failure.h"
#include "net/reason_phrase.h"
#include "net/url.h"
#include "text/utf8.h"
#include "time/clock.h"

namespace qm::imessage {
namespace {

// The path is also used apart from the request, to rebuild the full URL for a decode error.
constexpr transfer::SyncStateEndpoint kIMessageSyncState{"/imessages/sync-state", "imessages/sync-state",
                                                         "iMsg sync-state", transfer::kUploadServiceTarget};

}  // namespace

// Fetching and decoding both sit inside the retried callable, so a body that cannot be decoded is
// reported to `with_retry` as a failed attempt, just like a failed request. Each attempt fetches a
// fresh body.
error::Result<transfer::IMessageSyncState> UploadService::fetch_sync_state() const {
  return transfer::with_retry(transfer::RetrySide::imessage(), retry_policy, transfer::RetryObserver{},
                              [&]() -> error::Result<transfer::IMessageSyncState> {
                                auto body = sync_state_body(kIMessageSyncState);
                                if (!body) return error::fail(std::move(body.error()));
                                auto state = transfer::read_imessage_sync_state(*body);
                                if (!state) {
                                  return error::fail(transfer::sync_state_decode_error(
                                      kIMessageSyncState, base_url + std::string(kIMessageSyncState.path),
                                      std::move(state.error())));
                                }
                                return std::move(*state);
                              });
}

std::string UploadService::media_upload_url() const { return base_url + "/imessages/media_upload/windows"; }

namespace {

constexpr std::string_view kServiceImDiag = "im_diag";
constexpr std::string_view kStoreEndpoint = "/imessages/store/windows";
constexpr std::string_view kStoreLabel = "imessages/store";

// Filled by position, so the entries must stay in the order of the fields of
// `transfer::StoreCall`. The empty strings hold their places and cannot be dropped from the
// middle.
constexpr transfer::StoreCall kIMessageStore{kServiceImDiag,
                                             kStoreEndpoint,
                                             kStoreLabel,
                                             "upload_messages: between chunks",
                                             "upload_messages: posting chunk",
                                             "Serialize conversations chunk: ",
                                             "upload_messages",
                                             "message upload send",
                                             "Message upload",
                                             "iMessage messages: server returned non-success status",
                                             "",
                                             "",
                                             "iMessage messages: upload failed",
                                             ""};

}  // namespace

// Supplies the standard body cap and forwards the rest; the overload below takes the cap as its
// first argument, which lets a caller choose smaller chunks.
error::Result<void> UploadService::upload_messages(std::span<const UploadConversation> conversations,
                                                   std::uint64_t messages_total,
                                                   const transfer::StoreWindowQuery& window,
                                                   const runtime::CancellationToken& token,
                                                   runtime::LatestSender<transfer::MessageProgress>* progress,
                                                   runtime::LatestSender<transfer::RetryNotice>* retry,
                                                   ChunkStored on_stored) const {
  return upload_messages(transfer::kStoreBodyCapBytes, conversations, messages_total, window, token, progress, retry,
                         std::move(on_stored));
}

error::Result<void> UploadService::upload_messages(std::size_t cap, std::span<const UploadConversation> conversations,
                                                   std::uint64_t messages_total,
                                                   const transfer::StoreWindowQuery& window,
                                                   const runtime::CancellationToken& token,
                                                   runtime::LatestSender<transfer::MessageProgress>* progress,
                                                   runtime::LatestSender<transfer::RetryNotice>* retry,
                                                   ChunkStored on_stored) const {
  // Nothing to send counts as success: no request is made, and neither `progress` nor `on_stored`
  // is touched.
  if (conversations.empty()) return {};
  // Built once, so every chunk of this call is posted to the same URL with the same window query.
  const std::string url =
      net::append_query(base_url + std::string(kStoreEndpoint), transfer::store_window_query(window));
  std::vector<std::size_t> sizes;
  // Starts out holding an empty string because the planner needs a string to write into. Being
  // engaged later means that the first chunk's body has not been handed out yet.
  std::optional<std::string> first_body(std::in_place);
  auto chunks = plan_message_chunks(conversations, cap, &sizes, &*first_body);
  if (!chunks) return error::fail(std::move(chunks.error()));
  // `end` is exclusive: a chunk with start 3 and end 5 covers the two conversations at indexes 3
  // and 4.
  const auto convs_of = [conversations](const transfer::MessageChunk& c) {
    return conversations.subspan(c.start, c.end - c.start);
  };
  // The callbacks borrow locals of this call (`sizes`, `first_body`, `on_stored`), so the plan
  // must not be kept beyond it.
  const transfer::StoreChunks plan{*chunks,
                                   [&](const transfer::MessageChunk& c) -> error::Result<std::string> {
                                     // The body written during planning is moved out once, which
                                     // spares a second serialization and frees the slot. If the
                                     // first chunk's body is asked for again, `first_body` is
                                     // empty and the line below builds the same text anew.
                                     if (c.start == 0 && first_body) return *std::exchange(first_body, std::nullopt);
                                     // `sizes` runs parallel to `conversations`, so both are cut
                                     // with the same start and length.
                                     return chunk_body(convs_of(c), std::span(sizes).subspan(c.start, c.end - c.start));
                                   },
                                   [&](const transfer::MessageChunk& c) {
                                     // The callback is optional, hence the test. It receives a
                                     // view into the caller's conversations, not copies.
                                     if (on_stored) on_stored(convs_of(c));
                                   }};
  return transfer::post_store_chunks(*this, transfer::RetrySide::imessage(), retry_policy, kIMessageStore, url, plan,
                                     messages_total, token, progress, retry);
}

namespace {

constexpr transfer::ChatCompleteCall kIMessageChatComplete{"/imessages/chats/", "imessages/chats/sync-complete",
                                                           "iMsg chat sync-complete",
                                                           "per-chat sync-complete ok — imessage chat marked complete",
                                                           "chat_id"};

// Also filled by position. The success text carries a {} placeholder for the HTTP status, which
// must survive any rewording.
constexpr transfer::SyncCompleteCall kIMessageSyncComplete{
    "/imessages/sync_complete",
    "imessages/sync_complete",
    "imessages",
    "iMsg sync_complete",
    "sync_complete POST ok — imessages sync_complete set to true (backfill end, HTTP {})",
    "iMsg sync_complete: server returned non-success status",
    "sync_complete",
    "force_refresh_token failed during sync_complete 401 recovery",
    "",
    ""};

}  // namespace

// Marks a single chat; `chat_id` is passed on exactly as given, and the path prefix comes from the
// table.
error::Result<void> UploadService::mark_chat_sync_complete(std::string_view chat_id) const {
  return transfer::post_chat_sync_complete(*this, transfer::RetrySide::imessage(), retry_policy, kIMessageChatComplete,
                                           chat_id);
}

// Takes no arguments and does not itself check that the messages were uploaded or the chats
// marked, so calling it at the right moment is up to the caller.
error::Result<void> UploadService::mark_sync_complete() const {
  return transfer::post_sync_complete(*this, transfer::RetrySide::imessage(), retry_policy, kIMessageSyncComplete);
}

}  // namespace qm::imessage
