#pragma once
// What the WhatsApp passes share: the run's record (events, service client, failed-media store), the
// named cancellation check, the per-chat report after a conversation upload and the media work items
// of uploaded conversations; and the media retry pass and the backfill pass.
//
// Thread-safety: `WaSyncService` is read-only once built; the functions keep no state.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "transfer/throughput.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_records.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::whatsapp {

inline constexpr std::string_view kWaSyncServiceTarget = "whatsapp::wa_sync_service";

struct WaSyncService {
  std::shared_ptr<runtime::EventSink> app;
  std::shared_ptr<WaUploadService> upload;
  WaFailedStore store;
  // What paces a pass's throughput ticker; unset gives the defaults (ticks on the environment's clock).
  std::function<transfer::TickerOptions()> make_ticker_options{};

  transfer::TickerOptions ticker_options() const {
    return make_ticker_options ? make_ticker_options() : transfer::TickerOptions{};
  }
};

// The run's record over the failed-media store of `cache_db_path`, or the store's open error.
error::Result<WaSyncService> open_wa_failed_store(std::shared_ptr<runtime::EventSink> app,
                                                  std::shared_ptr<WaUploadService> upload, std::string cache_db_path);

// Cancelled with the point's text (INFO "WhatsApp sync: cancelled" {point}) once `token` is set.
error::Result<void> wa_check_cancelled(const runtime::CancellationToken& token, std::string_view point);

// INFO `resync` "wa chat synced" per conversation with messages, then one "wa-sync-message-event"
// for all of them.
void emit_wa_chat_synced(runtime::EventSink& events, std::span<const WaConversation> conversations,
                         bool is_backfill);

// One media upload item per message with a staged file, in conversation and message order.
std::vector<WaMediaWorkItem> build_wa_media_work_items(std::span<const WaConversation> conversations);

// Sends the queued media again in cycles for about two minutes: the first at once, the next after 3 s,
// each wait doubling up to 30 s, none started when the time since the start plus the wait would pass
// 120 s (environment's clock). A cycle uploads the retryable rows not yet in `uploaded` and then prunes
// the exhausted rows with their staged copies. Errors: Cancelled ("wa forward retry loop", "wa forward
// retry backoff", "wa retry_failed: cancelled"), the store error of a queue whose rows do not read,
// or the error of a batch that found the session gone (the queue then stays as it is); an empty or
// uncountable queue and a spent budget are success.
error::Result<void> retry_failed(WaSyncService& service, WaMediaKeySet& uploaded,
                                 const runtime::CancellationToken& token);

// The forward upload's final row: "WhatsApp sync complete!", or the count of media left to retry.
std::string wa_forward_complete_text(std::int64_t still_failed);

// The forward upload of a run's conversations: the messages in chunks under `range` (progress and
// retry waits forwarded as events), the per-chat report, the media of the uploaded messages, one retry
// pass, then the final progress row. The throughput ticker runs throughout. A transport failure of the
// message upload, or a media upload ending on transport failures, ends it with `net.lost` (after
// "network-lost"); cancellation points "wa forward: start", "wa forward: before upload_messages",
// "wa forward: before media phase" and "wa forward: before retry_failed". A session found gone ends
// it with that error. Answers (messages sent, media the service confirmed this run).
error::Result<std::pair<std::uint64_t, std::uint64_t>> wa_forward_sync(std::span<const WaConversation> conversations,
                                                                       WaSyncService& service, const WaSyncRange& range,
                                                                       const runtime::CancellationToken& token);

// The older history newest first: every message below `zpk_ceiling` (all when it is below 1) in one
// list by `z_pk`, largest first, sent in batches of 500, each batch's conversations (regrouped per
// chat, oldest first, under `range`) and then its media; then the retry pass, and the whole-source
// completion flag once no queued media item has retries left. The throughput ticker runs throughout.
// The first transport failure ends it with `net.lost` (after "network-lost"); cancellation points
// "wa backfill: start", "wa backfill: between batches", "wa backfill: before media batch" and
// "wa backfill: before retry pass". A session found gone ends it with that error. Answers (messages
// sent, media the service confirmed this run).
error::Result<std::pair<std::uint64_t, std::uint64_t>> run_wa_backfill_upload(
    std::span<const WaConversation> conversations, std::int64_t zpk_ceiling, WaSyncService& service,
    const WaSyncRange& range, const runtime::CancellationToken& token);

}  // namespace qm::whatsapp
