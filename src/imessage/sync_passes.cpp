// The iMessage forward and backfill passes: the stages one after another, with their events.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "imessage/chat_synced.h"
#include "imessage/sync_service.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "platform/env.h"
#include "transfer/run_events.h"

namespace qm::imessage {
namespace {

constexpr std::string_view kPassTarget = "upload::sync_service";
// An order of 1200 entries is sent as batches of 500, 500 and 200.
constexpr std::size_t kBackfillBatchMessages = 500;
// A forward run's store bodies stay well under the service's cap: a body is built whole beside the
// records it holds, and at 10^6 messages one of 100 MiB was a fifth of the run's peak.
constexpr std::size_t kForwardBodyBytes = std::size_t{16} << 20;

// Uses the monotonic clock, so a change of the wall clock during a pass does not distort the
// result. Fractions are cut off: 59.9 seconds gives 59.
std::int64_t whole_seconds_since(time::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::env().clock().now_mono() - start).count();
}

void pass_progress(runtime::EventSink& events, transfer::SyncPhase phase, std::uint64_t done, std::uint64_t total,
                   std::string text) {
  transfer::emit_sync_progress(events, transfer::SyncProgressPayload{phase, done, total, std::move(text)});
}

// Counts a message once even if it sits in several conversations: ids {1, 2} and {2, 3} give 3,
// not 4. The forward pass uses this as the total of its message progress.
std::uint64_t distinct_message_ids(std::span<const UploadConversation> conversations) {
  std::unordered_set<std::int64_t> ids;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) ids.insert(m.message_id);
  }
  return ids.size();
}

// An attachment may appear in several items. Counting ids rather than items keeps the total
// comparable with the size of the `dedup` set, which the progress line shows against it.
std::uint64_t distinct_attachment_ids(std::span<const AttachmentUploadItem> items) {
  std::unordered_set<std::int64_t> ids;
  for (const auto& item : items) ids.insert(item.attachment_id);
  return ids.size();
}

// Newest first; messages with equal ids keep their input order.
std::vector<transfer::MessageRef> newest_first(std::span<const UploadConversation> conversations,
                                               std::int64_t ceiling) {
  return transfer::newest_first_by(conversations, ceiling, [](const UploadMessage& m) { return m.message_id; });
}

}  // namespace

SyncService& SyncService::with_ticker_options(std::function<transfer::TickerOptions()> make) {
  ticker_options_ = std::move(make);
  return *this;
}

// The factory is called anew for each request, so a pass gets options made at its start. Without a
// factory the defaults apply.
transfer::TickerOptions SyncService::ticker_options() const {
  return ticker_options_ ? ticker_options_() : transfer::TickerOptions{};
}

// Runs the stages strictly in order: messages, chat events, attachments, the retry of earlier
// failures, then the guid records. Cancellation is checked before the upload and retry stages, and
// what earlier stages stored stays stored when a later one ends the pass. `force_full` changes
// nothing about what is uploaded here; it goes to the log and the chat events. The result is the
// number of attachments in `dedup`, not of messages.
error::Result<std::uint64_t> SyncService::forward_sync(std::span<const UploadConversation> conversations,
                                                       std::span<const AttachmentDto> attachments,
                                                       std::optional<std::int64_t> last_id, bool force_full,
                                                       const transfer::StoreWindowQuery& window,
                                                       const runtime::CancellationToken& token) const {
  // Must be a named local: the thread is stopped and joined when it goes out of scope, so it
  // covers the whole pass and ends on every return path. A temporary would end at once.
  const std::jthread ticker = transfer::throughput_ticker(app_, upload_->counters, ticker_options());
  const auto started = platform::env().clock().now_mono();
  log::info("resync", "iMessage forward_sync entered (parser pre-filtered)",
            {{"last_imsg_id", log::Display{last_id ? fmt::format("Some({})", *last_id) : std::string("None")}},
             {"force_full", force_full},
             {"conversations_in", conversations.size()},
             {"attachments_in", attachments.size()}});
  if (auto c = transfer::check_cancelled(token, "before forward_sync"); !c) return error::fail(std::move(c.error()));
  // An empty input is a success. It returns before the retry stage, so the queue of failed
  // attachments is left as it is.
  if (conversations.empty()) {
    log::info(kPassTarget, "Forward sync: no new messages (parser returned empty set)");
    pass_progress(*app_, transfer::SyncPhase::complete, 0, 0, "iMessage: already up to date");
    return 0;
  }

  const std::uint64_t messages_total = distinct_message_ids(conversations);
  pass_progress(*app_, transfer::SyncPhase::uploading_messages, 0, messages_total,
                fmt::format("Uploading {} messages", messages_total));
  if (auto c = transfer::check_cancelled(token, "before upload_messages"); !c) return error::fail(std::move(c.error()));
  {
    // Collects the chunks passed to the upload's callback. It is declared outside the call so that
    // it outlives the callback, which holds it by reference.
    ConfirmedLedgerRows confirmed(*this);
    runtime::LatestSender<transfer::MessageProgress> progress(transfer::MessageProgress{0, messages_total});
    runtime::LatestSender<transfer::RetryNotice> retry(transfer::RetryNotice{});
    std::jthread progress_events = transfer::emit_messages_progress(app_, progress.subscribe());
    std::jthread retry_events = transfer::emit_sync_retry(app_, retry.subscribe());
    auto stored = upload_->upload_messages(kForwardBodyBytes, conversations, messages_total, window, token,
                                           &progress, &retry, [&confirmed](std::span<const UploadConversation> chunk) {
                                             confirmed.add(chunk);
                                           });
    // Comes before `stored` is examined, so chunks already handed over are written to the ledger
    // even when a later one failed.
    confirmed.flush();
    // Closed channels let the listeners send what they have not yet seen before they end.
    progress.close();
    retry.close();
    // The listeners must have ended before the next progress event is sent, or a late one could
    // show a lower count after "Messages uploaded".
    progress_events.join();
    retry_events.join();
    if (!stored) {
      // A transport failure becomes the network-lost abort, here with a count of 1; other errors
      // reach the caller unchanged.
      if (transfer::is_transport_failure(stored.error())) return error::fail(transfer::abort_network_lost(*app_, 1));
      return error::fail(std::move(stored.error()));
    }
  }
  // Reached once the whole message upload has succeeded, so no chat is announced for a pass that
  // failed while storing.
  emit_chat_synced(*app_, conversations, force_full);
  pass_progress(*app_, transfer::SyncPhase::uploading_messages, messages_total, messages_total, "Messages uploaded");

  const auto items = build_attachment_items(conversations, attachments);
  const std::uint64_t attachments_total = distinct_attachment_ids(items);
  // One set for the attachment upload, the retry and the guid records. With no items it stays
  // empty, and the retry stage still runs.
  AttachmentIdSet dedup;
  if (!items.empty()) {
    if (auto c = transfer::check_cancelled(token, "before upload_attachments"); !c)
      return error::fail(std::move(c.error()));
    pass_progress(*app_, transfer::SyncPhase::uploading_attachments, 0, attachments_total,
                  fmt::format("Uploading {} attachments", attachments_total));
    runtime::LatestSender<std::uint64_t> progress(0);
    std::jthread progress_events = transfer::emit_attachments_progress(app_, progress.subscribe(), attachments_total);
    // The call's return value is dropped, because what matters is read from `streak` and
    // `signed_out` afterwards. A streak that is still above 0 ends the pass as a lost network.
    std::uint32_t streak = 0;
    transfer::SessionLoss signed_out;
    (void)upload_->upload_attachments(items, backup_path_, &progress, nullptr, failed_store_, dedup, token, streak,
                                      &signed_out);
    progress_events.join();
    // Checked before the streak, so a lost session is reported as such even when transport
    // failures were counted too.
    if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
    if (streak != 0) return error::fail(transfer::abort_network_lost(*app_, streak));
    pass_progress(*app_, transfer::SyncPhase::uploading_attachments, dedup.size(), attachments_total,
                  fmt::format("{} attachments processed", attachments_total));
  }

  if (auto c = transfer::check_cancelled(token, "before retry_failed"); !c) return error::fail(std::move(c.error()));
  if (auto retried = retry_failed(dedup, token); !retried) return error::fail(std::move(retried.error()));
  // Follows the upload and the retry, since both work with `dedup`; called earlier, it would see
  // an unfinished set.
  record_uploaded_guids(*this, conversations, dedup);
  // A queue that cannot be loaded counts as 0 here and does not turn the pass into an error.
  const auto queued = failed_store_.load_retryable();
  const std::size_t still_failed = queued ? queued->size() : 0;
  log::info("resync", "sync complete",
            {{"force_full", force_full},
             {"messages", messages_total},
             {"attachments_in_run", items.size()},
             {"attachments_uploaded_this_run", dedup.size()},
             {"attachments_still_failed", still_failed},
             {"duration_secs", whole_seconds_since(started)}});
  // The plural ending follows the count: 1 gives "1 attachment will retry", 2 gives "2 attachments
  // will retry".
  pass_progress(*app_, transfer::SyncPhase::complete, messages_total, messages_total,
                still_failed == 0 ? std::string("Sync complete!")
                                  : fmt::format("Sync complete — {} attachment{} will retry on your next sync",
                                                still_failed, still_failed == 1 ? "" : "s"));
  return dedup.size();
}

// Works through the history newest first in batches, and finishes one batch's messages, ledger
// rows, chat events and attachments before it starts the next. A pass that is cancelled or cut off
// therefore keeps its finished batches, and those hold the newest messages. Failed attachments
// left in the queue do not make the result an error, but they keep the history from being marked
// complete. As in the forward pass, the result is the size of `dedup`.
error::Result<std::uint64_t> backfill_sync(std::span<const UploadConversation> conversations,
                                           std::span<const AttachmentDto> attachments, std::int64_t ceiling,
                                           SyncService& service, const transfer::StoreWindowQuery& window,
                                           const runtime::CancellationToken& token) {
  runtime::EventSink& events = *service.app();
  const UploadService& upload = *service.upload();
  const std::jthread ticker = transfer::throughput_ticker(service.app(), upload.counters, service.ticker_options());
  const auto started = platform::env().clock().now_mono();
  if (auto c = transfer::check_cancelled(token, "backfill: start"); !c) return error::fail(std::move(c.error()));

  const std::vector<transfer::MessageRef> order = newest_first(conversations, ceiling);
  // Counts the entries of `order`, not distinct message ids as the forward pass does; `done` and
  // the batch counts use the same unit, so they add up to it.
  const std::uint64_t total = order.size();
  AttachmentIdSet dedup;
  std::uint64_t done = 0;

  // Captures by reference, so `done` and `dedup` are read when it is called, not as they stand
  // here.
  auto summary = [&](std::int64_t still_failed) {
    log::info("resync", "imsg sync complete",
              {{"is_backfill", true},
               {"backfill_messages", done},
               {"attachments_uploaded_this_run", dedup.size()},
               {"attachments_still_failed", still_failed},
               {"sync_complete_marked", still_failed == 0},
               {"duration_secs", whole_seconds_since(started)}});
  };

  // With nothing to send, the retry still runs, so attachments that failed in an earlier pass get
  // another attempt.
  if (total == 0) {
    log::info(kPassTarget, "iMessage backfill: nothing to do");
    if (auto c = transfer::check_cancelled(token, "backfill: before retry pass"); !c)
      return error::fail(std::move(c.error()));
    if (auto retried = service.retry_failed(dedup, token); !retried) return error::fail(std::move(retried.error()));
    // Unlike in the forward pass, a failed count ends the pass with its error, because the outcome
    // below depends on the number.
    const auto still_failed = service.failed_store().count_retryable();
    if (!still_failed) return error::fail(std::move(still_failed.error()));
    summary(*still_failed);
    pass_progress(events, transfer::SyncPhase::complete, 0, 0,
                  "iMessage historical sync complete (nothing to backfill)");
    return dedup.size();
  }

  std::uint64_t batch_number = 0;
  // The loop header has no step; `at` moves in the body. For 1200 entries the batches start at 0,
  // 500 and 1000.
  for (std::size_t at = 0; at < order.size();) {
    if (auto c = transfer::check_cancelled(token, "backfill: between batches"); !c)
      return error::fail(std::move(c.error()));
    // The last batch takes what is left: with 1200 entries and `at` 1000 this is 200. Without the
    // limit, `subspan` would reach past the end.
    const std::size_t count = std::min(kBackfillBatchMessages, order.size() - at);
    // Needs the same `conversations` that `order` was made from, and must come before `at` moves
    // on. From there the body relies on `count` and `done`.
    const auto batch = regroup_backfill_batch(conversations, std::span(order).subspan(at, count));
    at += count;
    ++batch_number;
    // The line's total is what the service holds, as the page's counter beside it: before the batch
    // and again once its messages are stored.
    const auto batch_progress = [&](std::uint64_t stored_total) {
      pass_progress(events, transfer::SyncPhase::backfill_messages, stored_total, total,
                    fmt::format("iMessage backfill batch {} ({} messages, total: {}/{})", batch_number, count,
                                stored_total, total));
    };
    batch_progress(done);
    // Declared outside the block so that the result outlives the retry channel and its listener,
    // which are closed and joined before it is looked at.
    error::Result<void> stored;
    {
      runtime::LatestSender<transfer::RetryNotice> retry(transfer::RetryNotice{});
      std::jthread retry_events = transfer::emit_sync_retry(service.app(), retry.subscribe());
      // No message progress channel is passed, since the batch lines before and after the upload
      // report the progress. The callback writes to the ledger chunk by chunk, so chunks handed
      // over before a failure stay recorded; `record_uploaded_guids` follows after the batch's
      // attachments.
      stored = upload.upload_messages(batch, count, window, token, nullptr, &retry,
                                      [&service](std::span<const UploadConversation> chunk) {
                                        service.record_in_ledger(chunk, nullptr,
                                                                 SyncService::LedgerRows::without_files);
                                      });
      retry.close();
      retry_events.join();
    }
    if (!stored) {
      if (transfer::is_transport_failure(stored.error())) return error::fail(transfer::abort_network_lost(events, 1));
      return error::fail(std::move(stored.error()));
    }
    emit_chat_synced(events, batch, true);
    // `done` itself is raised at the end of the batch, so the new total is worked out here. In the
    // third batch of 1200 entries the line shows 1000 before and 1200 now.
    batch_progress(done + count);
    const auto items = build_attachment_items(batch, attachments);
    if (!items.empty()) {
      if (auto c = transfer::check_cancelled(token, "backfill: before attachment upload"); !c)
        return error::fail(std::move(c.error()));
      // The streak starts again at 0 with each batch, while `dedup` carries on through all of them
      // and into the retry.
      std::uint32_t streak = 0;
      transfer::SessionLoss signed_out;
      (void)upload.upload_attachments(items, service.backup_path(), nullptr, nullptr, service.failed_store(), dedup,
                                      token, streak, &signed_out);
      // As in the forward pass, a lost session takes precedence over the network abort.
      if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
      if (streak != 0) return error::fail(transfer::abort_network_lost(events, streak));
    }
    record_uploaded_guids(service, batch, dedup);
    // Raised last, so it covers batches whose attachment and ledger steps have also been passed.
    done += count;
  }

  // The set's size serves as both count and total, so this line shows a finished stage; it is left
  // out when the set is empty.
  if (!dedup.empty()) {
    pass_progress(events, transfer::SyncPhase::uploading_attachments, dedup.size(), dedup.size(),
                  fmt::format("iMessage backfill: {} attachments uploaded", dedup.size()));
  }
  if (auto c = transfer::check_cancelled(token, "backfill: before retry pass"); !c)
    return error::fail(std::move(c.error()));
  // Runs once after the last batch rather than per batch, and before the count that decides about
  // completion.
  if (auto retried = service.retry_failed(dedup, token); !retried) return error::fail(std::move(retried.error()));
  const auto still_failed = service.failed_store().count_retryable();
  if (!still_failed) return error::fail(std::move(still_failed.error()));
  summary(*still_failed);
  // The history is marked complete when no retryable attachment is left. Otherwise the pass still
  // succeeds, but without the mark and with a closing text that names the number deferred.
  if (*still_failed == 0) {
    // Marking comes before the closing event, so a failure to mark returns its error and
    // completion is not announced.
    if (auto marked = upload.mark_sync_complete(); !marked) return error::fail(std::move(marked.error()));
    pass_progress(events, transfer::SyncPhase::complete, done, total, "iMessage historical sync complete!");
  } else {
    log::info(kPassTarget,
              fmt::format("iMessage backfill done with {} attachments deferred to next sync", *still_failed),
              {{"still_failed", *still_failed}});
    pass_progress(events, transfer::SyncPhase::complete, done, total,
                  fmt::format("iMessage historical sync complete — {} attachments will retry on next sync",
                              *still_failed));
  }
  return dedup.size();
}

}  // namespace qm::imessage
