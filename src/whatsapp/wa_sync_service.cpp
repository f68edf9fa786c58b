/*
 * Runs the upload side of a WhatsApp sync: a forward run for new messages and a backfill run for
 * history. Both send messages first, then the media staged for them, then drain the queue of
 * earlier failures, and report the outcome. One set of uploaded media keys passes through all the
 * phases of a run, which keeps the retry from sending an item twice and gives the final count.
 * Cancellation is checked between phases, and a lost session or network ends the run before its
 * closing event. Helper threads forward progress and are joined before the next phase begins.
 */
#include "whatsapp/wa_sync_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "media/retry_stage.h"
#include "platform/env.h"
#include "runtime/latest_value.h"
#include "time/clock.h"
#include "transfer/backfill_order.h"
#include "transfer/retry.h"
#include "transfer/run_events.h"
#include "whatsapp/wa_events.h"

namespace qm::whatsapp {

// The service is built only after the failure store has opened, so whoever holds one also has a
// queue to retry from. On failure the store's own error is passed on.
error::Result<WaSyncService> open_wa_failed_store(std::shared_ptr<runtime::EventSink> app,
                                                  std::shared_ptr<WaUploadService> upload, std::string cache_db_path) {
  auto store = WaFailedStore::open(std::move(cache_db_path));
  if (!store) return error::fail(std::move(store.error()));
  return WaSyncService{std::move(app), std::move(upload), std::move(*store)};
}

// Gives success while the token is not cancelled, so callers return as soon as it yields an error.
// The point names the place in the run and goes into both the log line and the error.
error::Result<void> wa_check_cancelled(const runtime::CancellationToken& token, std::string_view point) {
  if (!token.cancelled()) return {};
  log::info(kWaSyncServiceTarget, "WhatsApp sync: cancelled", {{"point", point}});
  return error::fail(error::AppError::cancelled(std::string(point)));
}

// Logs one line for each chat that has messages, then emits a single event for the whole span.
// Call it after the messages have been stored, since it announces them as synced.
void emit_wa_chat_synced(runtime::EventSink& events, std::span<const WaConversation> conversations,
                         bool is_backfill) {
  for (const auto& conv : conversations) {
    // An empty range would give end iterators, which must not be dereferenced below.
    if (conv.messages.empty()) continue;
    // Byte-wise, as the event compares them.
    const auto [min, max] = std::minmax_element(
        conv.messages.begin(), conv.messages.end(),
        [](const WaMessage& a, const WaMessage& b) { return a.message_id.compare(b.message_id) < 0; });
    log::info("resync", "wa chat synced",
              {{"chat_id", conv.chat_id},
               {"chat_msg_count", conv.messages.size()},
               {"chat_min_id", min->message_id},
               {"chat_max_id", max->message_id},
               {"is_backfill", is_backfill}});
  }
  transfer::emit_quietly(events, kWaSyncMessageEvent, WaMessageEventPayload::of(conversations, is_backfill).to_json());
}

// One item for each message with a staged file, in conversation and message order. The media type
// plays no part in the choice, and two messages sharing a file give two items.
std::vector<WaMediaWorkItem> build_wa_media_work_items(std::span<const WaConversation> conversations) {
  std::vector<WaMediaWorkItem> items;
  for (const auto& conv : conversations) {
    for (const auto& m : conv.messages) {
      if (!m.file_path) continue;
      std::string name = std::filesystem::path(*m.file_path).filename().string();
      // A path that is empty or ends in a separator has no file name. The message's own filename
      // is used then, and failing that a name made from its id, so id 42 gives wa_media_42.
      if (name.empty()) name = m.filename.value_or("wa_media_" + m.message_id);
      items.push_back({m.message_id, conv.chat_id, *m.file_path, std::move(name)});
    }
  }
  return items;
}

namespace {

// The WhatsApp media queue as the drain works it; one pass is one cycle over its retryable rows.
class WaRetryQueue final : public transfer::RetryQueue {
 public:
  WaRetryQueue(WaSyncService& service, WaMediaKeySet& uploaded) : service_(service), uploaded_(uploaded) {}

  // The same count decides whether the drain has work left and, after the run, how many items are
  // reported as still failed.
  error::Result<std::int64_t> retryable() const override { return service_.store.pending_count(); }

  // Only an unreadable queue or a lost session fails it.
  error::Result<void> pass(const runtime::CancellationToken& token) override {
    if (token.cancelled()) return error::fail(error::AppError::cancelled("wa retry_failed: cancelled"));
    auto rows = service_.store.load_retryable();
    if (!rows) return error::fail(std::move(rows.error()));
    if (!rows->empty()) {
      log::info(transfer::kUploadTimingTarget, "WhatsApp media_upload: retrying previously-failed media items",
                {{"source", "whatsapp"}, {"kind", "retry"}, {"count", rows->size()}});
    }
    std::vector<WaMediaWorkItem> items;
    items.reserve(rows->size());
    for (const auto& row : *rows) {
      // Rows whose key this run has already uploaded are not sent again. They stay in the loaded
      // rows, so the tally below counts them as succeeded.
      if (uploaded_.contains({row.message_id, row.chat_jid})) continue;
      items.push_back({row.message_id, row.chat_jid, row.file_path, row.filename});
    }
    transfer::SessionLoss signed_out;
    // The two null arguments leave out progress and the count of transport failures, so a network
    // failure does not end the pass here. A lost session does, as nothing after it could succeed.
    service_.upload->upload_media(items, service_.store, uploaded_, token, nullptr, nullptr, &signed_out);
    // The queue stays as the batches left it: nothing is pruned.
    if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
    std::size_t succeeded = 0;
    std::int32_t max_count = 0;
    for (const auto& row : *rows) {
      max_count = std::max(max_count, row.retry_count);
      // Success is read from the shared key set and not from a result of the upload. With 5 rows,
      // 2 of them in the set beforehand and 1 more confirmed now, the log shows 5 attempted, 3
      // succeeded and 2 still failed.
      if (uploaded_.contains({row.message_id, row.chat_jid})) ++succeeded;
    }
    log::info(transfer::kUploadTimingTarget, "WhatsApp media_upload: retry pass complete",
              {{"source", "whatsapp"},
               {"kind", "retry_summary"},
               {"attempted", rows->size()},
               {"succeeded", succeeded},
               {"still_failed", rows->size() - succeeded},
               {"max_retry_count", max_count}});
    auto pruned = service_.store.prune_exhausted();
    // A failed prune is logged and the pass still succeeds, because the uploads it made stand
    // regardless.
    if (!pruned) {
      log::warn(kWaUploadServiceTarget, "WA failed_store: prune_exhausted failed",
                {{"error", pruned.error().display()}, {"operation", "prune_exhausted"}});
    } else if (!pruned->empty()) {
      log::info(transfer::kUploadTimingTarget, "WhatsApp media_upload: pruned permanently-failed media",
                {{"source", "whatsapp"}, {"kind", "prune"}, {"pruned", pruned->size()}});
      // The store hands back the paths of the rows it dropped, and their staged files are removed
      // once that has succeeded.
      for (const auto& path : *pruned) media::retry_stage::remove(path);
    }
    return {};
  }

  void waiting(std::int64_t pending) override {
    emit_wa_sync_progress(*service_.app, {WaSyncPhase::retrying_failed, 0, static_cast<std::uint64_t>(pending),
                                          fmt::format("Retrying {} WhatsApp media file{} - waiting for your connection",
                                                      pending, pending == 1 ? "" : "s")});
  }

  error::Result<void> check_cancelled(const runtime::CancellationToken& token, std::string_view point) const override {
    return wa_check_cancelled(token, point);
  }

 private:
  // Both are borrowed, so the queue must not outlive the retry_failed call that creates it.
  WaSyncService& service_;
  WaMediaKeySet& uploaded_;
};

constexpr transfer::DrainTexts kWaDrainTexts{kWaEventSource, "wa retry drain: budget spent - deferring to next run",
                                             "wa forward retry loop", "wa forward retry backoff"};

}  // namespace

// Takes the caller's key set as input and output: it holds what the run has uploaded so far, and
// media confirmed on retry is added, so the caller must read its size afterwards. The first
// progress row shows 0 of 0, as the queue has not been counted yet.
error::Result<void> retry_failed(WaSyncService& service, WaMediaKeySet& uploaded,
                                 const runtime::CancellationToken& token) {
  emit_wa_sync_progress(*service.app, {WaSyncPhase::retrying_failed, 0, 0, "Retrying failed WhatsApp media"});
  WaRetryQueue queue(service, uploaded);
  return transfer::drain_failed_queue(queue, kWaDrainTexts, *service.app, token);
}

namespace {

// A backfill of 1200 messages goes out as batches of 500, 500 and 200.
constexpr std::size_t kWaBackfillBatchMessages = 500;

// The payload always carries a threshold of 1, in step with the callers, which end the run at the
// first transport failure.
void wa_network_lost(runtime::EventSink& events, std::uint32_t consecutive) {
  transfer::NetworkLostPayload payload;
  payload.source = std::string(kWaEventSource);
  payload.consecutive_transport_failures = consecutive;
  payload.threshold = 1;
  transfer::emit_quietly(events, transfer::kNetworkLostEvent, payload.to_json());
}

// Uses the monotonic clock, so a change of the system time does not distort the duration.
// Fractions are dropped: 59.9 seconds gives 59.
std::int64_t wa_whole_seconds_since(time::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::env().clock().now_mono() - start).count();
}

// Handed to both the ordering and the regrouping of a backfill, so the two work by the same key.
std::int64_t wa_zpk(const WaMessage& m) { return m.z_pk; }

// Two messages of one chat sharing a staged file count once.
std::uint64_t wa_distinct_media_files(std::span<const WaMediaWorkItem> items) {
  // The views point into the items, which outlive this set. The chat is part of the key, so two
  // messages of chat A with one file and a message of chat B with the same path count as 2.
  std::set<std::pair<std::string_view, std::string_view>> files;
  for (const auto& item : items) files.emplace(item.chat_jid, item.file_path);
  return files.size();
}

void wa_announce_media_files(runtime::EventSink& events, std::uint64_t files) {
  emit_wa_sync_progress(events,
                        {WaSyncPhase::uploading_media, 0, files, fmt::format("Uploading {} WhatsApp media files", files)});
}

}  // namespace

std::string wa_forward_complete_text(std::int64_t still_failed) {
  if (still_failed <= 0) return "WhatsApp sync complete!";
  return fmt::format("WhatsApp sync complete — {} media file{} will retry on your next sync", still_failed,
                     still_failed == 1 ? "" : "s");
}

// Returns the number of messages passed in and the number of media items uploaded, including those
// that succeeded on retry. The phases run strictly in order, and an early error means neither the
// summary line nor the complete event is sent.
error::Result<std::pair<std::uint64_t, std::uint64_t>> wa_forward_sync(std::span<const WaConversation> conversations,
                                                                       WaSyncService& service, const WaSyncRange& range,
                                                                       const runtime::CancellationToken& token) {
  runtime::EventSink& events = *service.app;
  const WaUploadService& upload = *service.upload;
  // Held by name for the whole function: the thread's destructor requests a stop and joins on each
  // return path. An unnamed temporary would end at once.
  const std::jthread ticker = transfer::throughput_ticker(service.app, upload.counters, service.ticker_options());
  const auto started = platform::env().clock().now_mono();
  if (auto c = wa_check_cancelled(token, "wa forward: start"); !c) return error::fail(std::move(c.error()));

  std::uint64_t total = 0;
  for (const auto& conv : conversations) total += conv.messages.size();
  emit_wa_sync_progress(events, {WaSyncPhase::uploading_messages, 0, total,
                                 fmt::format("Uploading {} WhatsApp messages", total)});
  if (auto c = wa_check_cancelled(token, "wa forward: before upload_messages"); !c)
    return error::fail(std::move(c.error()));
  {
    auto [progress_tx, progress_rx] = runtime::latest_value<transfer::MessageProgress>({0, total});
    auto [retry_tx, retry_rx] = runtime::latest_value<transfer::RetryNotice>({0, 0});
    std::jthread progress_task = emit_wa_messages_progress(service.app, std::move(progress_rx));
    std::jthread retry_task = emit_wa_sync_retry(service.app, std::move(retry_rx));
    auto stored = upload.upload_messages(conversations, range, token, &progress_tx, &retry_tx);
    // The forwarders finish before the next row, so the rows keep their order.
    progress_tx.close();
    retry_tx.close();
    // A plain join does not ask a thread to stop, so the senders have to be closed first for the
    // forwarders to run out.
    progress_task.join();
    retry_task.join();
    if (!stored) {
      // An error that is not a transport failure, such as a cancellation, goes back unchanged. A
      // transport failure is announced and turned into the network-lost error, with the original
      // text kept inside it.
      if (!transfer::is_transport_failure(stored.error())) return error::fail(std::move(stored.error()));
      wa_network_lost(events, 1);
      log::error(kWaDiagTarget, "WhatsApp: aborting run — network appears lost (messages phase)");
      return error::fail(error::AppError::network(
          error::codes::net_lost,
          fmt::format("Network lost: WhatsApp message upload failed with a transport error (last "
                      "error: {})",
                      stored.error().display())));
    }
  }
  emit_wa_chat_synced(events, conversations, false);
  emit_wa_sync_progress(events, {WaSyncPhase::uploading_messages, total, total, "WhatsApp conversations uploaded"});

  // Starts empty for each run and is filled by the media phase, then by the retry pass.
  WaMediaKeySet uploaded;
  const auto items = build_wa_media_work_items(conversations);
  const std::uint64_t files = wa_distinct_media_files(items);
  if (auto c = wa_check_cancelled(token, "wa forward: before media phase"); !c)
    return error::fail(std::move(c.error()));
  if (files > 0) wa_announce_media_files(events, files);
  // A cancellation since the check above skips the upload here and becomes an error at the check
  // before the retry.
  if (!items.empty() && !token.cancelled()) {
    // This total counts work items, matching the media progress channel below, while the row
    // before counted distinct files. Three messages sharing two files give 2, then 3.
    wa_announce_media_files(events, items.size());
    std::uint32_t transport_failures = 0;
    transfer::SessionLoss signed_out;
    {
      auto [media_tx, media_rx] = runtime::latest_value<transfer::MessageProgress>({0, items.size()});
      std::jthread media_task = emit_wa_media_progress(service.app, std::move(media_rx));
      upload.upload_media(items, service.store, uploaded, token, &media_tx, &transport_failures, &signed_out);
      media_tx.close();
      media_task.join();
    }
    // The lost session is looked at before the network, so when both occurred the run reports the
    // session.
    if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
    // A single transport failure is enough to end the run, and the retry queue is then not
    // drained.
    if (transport_failures != 0) {
      wa_network_lost(events, transport_failures);
      log::error(kWaDiagTarget, "WhatsApp: aborting run — network appears lost (media phase)",
                 {{"consecutive", transport_failures}, {"threshold", 1}});
      // The text names the threshold, not the count: stored run records and the front end match it.
      return error::fail(error::AppError::network(
          error::codes::net_lost, "Network lost: 1 consecutive transport failures during WhatsApp media upload"));
    }
  }
  if (auto c = wa_check_cancelled(token, "wa forward: before retry_failed"); !c)
    return error::fail(std::move(c.error()));
  if (auto retried = retry_failed(service, uploaded, token); !retried) return error::fail(std::move(retried.error()));
  const auto pending = service.store.pending_count();
  // An unreadable count is taken as 0 here, as it feeds just the log and the closing text. The
  // backfill decides more by this number and returns the error instead.
  const std::int64_t still_failed = pending && *pending > 0 ? *pending : 0;
  log::info("resync", "wa sync complete",
            {{"is_backfill", false},
             {"forward_messages", total},
             {"media_in_run", items.size()},
             {"media_uploaded_this_run", uploaded.size()},
             {"media_still_failed", still_failed},
             {"duration_secs", wa_whole_seconds_since(started)}});
  emit_wa_sync_progress(events, {WaSyncPhase::complete, total, total, wa_forward_complete_text(still_failed)});
  return std::pair<std::uint64_t, std::uint64_t>{total, uploaded.size()};
}

// Uploads history in batches, each batch's messages before its media, then drains the retry queue.
// Returns the messages stored and the media items uploaded. The upload service is told that the
// sync is complete only when no failed media is left.
error::Result<std::pair<std::uint64_t, std::uint64_t>> run_wa_backfill_upload(
    std::span<const WaConversation> conversations, std::int64_t zpk_ceiling, WaSyncService& service,
    const WaSyncRange& range, const runtime::CancellationToken& token) {
  runtime::EventSink& events = *service.app;
  const WaUploadService& upload = *service.upload;
  const std::jthread ticker = transfer::throughput_ticker(service.app, upload.counters, service.ticker_options());
  const auto started = platform::env().clock().now_mono();
  if (auto c = wa_check_cancelled(token, "wa backfill: start"); !c) return error::fail(std::move(c.error()));

  const std::vector<transfer::MessageRef> order = transfer::newest_first_by(conversations, zpk_ceiling, wa_zpk);
  // Progress is measured against this ordered list, not against the number of messages passed in.
  const std::uint64_t total = order.size();
  WaMediaKeySet uploaded;
  std::uint64_t done = 0;

  // Captures by reference, so the counts are those at the time of the call. It has to run after
  // the retry pass for the media it uploaded to be included.
  const auto summary = [&](std::int64_t still_failed) {
    log::info("resync", "wa sync complete",
              {{"is_backfill", true},
               {"backfill_messages", done},
               {"media_uploaded_this_run", uploaded.size()},
               {"media_still_failed", still_failed},
               {"sync_complete_marked", still_failed == 0},
               {"duration_secs", wa_whole_seconds_since(started)}});
  };

  // With no messages to send, the run still works through media that failed earlier, so the retry
  // is not skipped.
  if (total == 0) {
    log::info(kWaSyncServiceTarget, "WA backfill: nothing to do");
    if (auto c = wa_check_cancelled(token, "wa backfill: before retry pass"); !c)
      return error::fail(std::move(c.error()));
    if (auto retried = retry_failed(service, uploaded, token); !retried) return error::fail(std::move(retried.error()));
    const auto still_failed = service.store.pending_count();
    if (!still_failed) return error::fail(std::move(still_failed.error()));
    summary(*still_failed);
    emit_wa_sync_progress(events,
                          {WaSyncPhase::complete, 0, 0, "WhatsApp historical sync complete (nothing to backfill)"});
    return std::pair<std::uint64_t, std::uint64_t>{0, uploaded.size()};
  }

  // Kept across batches, but any value other than 0 ends the run, so each batch starts with 0.
  std::uint32_t transport_failures = 0;
  std::uint64_t media_total = 0;
  {
    std::vector<WaMediaWorkItem> media;
    for (const auto& r : order) {
      const WaConversation& c = conversations[r.conversation];
      const WaMessage& m = c.messages[r.message];
      // The name stays empty because this list is only counted and never sent. The block frees it
      // before the batches start.
      if (m.file_path) media.push_back({m.message_id, c.chat_id, *m.file_path, {}});
    }
    if (const std::uint64_t files = wa_distinct_media_files(media); files > 0) wa_announce_media_files(events, files);
    media_total = media.size();
  }

  std::uint64_t batch_number = 0;
  for (std::size_t at = 0; at < order.size();) {
    if (auto c = wa_check_cancelled(token, "wa backfill: between batches"); !c)
      return error::fail(std::move(c.error()));
    // The last batch takes what remains, so the subspan below never reaches past the end of the
    // order.
    const std::size_t count = std::min(kWaBackfillBatchMessages, order.size() - at);
    const auto batch = transfer::regroup_batch_by(conversations, std::span(order).subspan(at, count), wa_zpk);
    at += count;
    ++batch_number;
    // The line's total is what the service holds, as the page's counter beside it: before the batch
    // and again once its messages are stored.
    const auto batch_progress = [&](std::uint64_t stored_total) {
      emit_wa_sync_progress(events, {WaSyncPhase::backfill_messages, stored_total, total,
                                     fmt::format("WhatsApp backfill batch {} ({} messages, total: {}/{})",
                                                 batch_number, count, stored_total, total)});
    };
    batch_progress(done);
    error::Result<void> stored;
    {
      auto [retry_tx, retry_rx] = runtime::latest_value<transfer::RetryNotice>({0, 0});
      std::jthread retry_task = emit_wa_sync_retry(service.app, std::move(retry_rx));
      // No message progress is passed: the batch rows before and after the upload report it.
      stored = upload.upload_messages(batch, range, token, nullptr, &retry_tx);
      retry_tx.close();
      retry_task.join();
    }
    if (!stored) {
      if (!transfer::is_transport_failure(stored.error())) return error::fail(std::move(stored.error()));
      wa_network_lost(events, 1);
      log::error(kWaDiagTarget, "WhatsApp backfill: aborting run — network appears lost (messages phase)",
                 {{"batch_num", batch_number}});
      return error::fail(error::AppError::network(
          error::codes::net_lost,
          fmt::format("Network lost: WhatsApp backfill message upload failed with a transport error (last error: {})",
                      stored.error().display())));
    }
    emit_wa_chat_synced(events, batch, true);
    // The counter itself moves at the end of the loop body, so the batch is added by hand. With
    // 1200 messages, the second batch shows 500 before its upload and 1000 after it.
    batch_progress(done + count);
    const auto items = build_wa_media_work_items(batch);
    // Media follows once the batch's messages are stored, and a batch without staged files goes
    // straight on to the next.
    if (!items.empty()) {
      if (auto c = wa_check_cancelled(token, "wa backfill: before media batch"); !c)
        return error::fail(std::move(c.error()));
      transfer::SessionLoss signed_out;
      upload.upload_media(items, service.store, uploaded, token, nullptr, &transport_failures, &signed_out);
      // What the service confirmed so far, so a run that ends early still counts it.
      emit_wa_sync_progress(events, {WaSyncPhase::uploading_media, uploaded.size(), media_total,
                                     fmt::format("WhatsApp media: {}/{}", uploaded.size(), media_total)});
      if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
      if (transport_failures != 0) {
        wa_network_lost(events, transport_failures);
        log::error(kWaDiagTarget, "WhatsApp backfill: aborting run — network appears lost (media phase)",
                   {{"batch_num", batch_number}, {"consecutive", transport_failures}, {"threshold", 1}});
        // The text names the threshold, not the count: callers match it.
        return error::fail(error::AppError::network(
            error::codes::net_lost,
            "Network lost: 1 consecutive transport failures during WhatsApp backfill media upload"));
      }
    }
    done += count;
  }

  if (auto c = wa_check_cancelled(token, "wa backfill: before retry pass"); !c)
    return error::fail(std::move(c.error()));
  if (auto retried = retry_failed(service, uploaded, token); !retried) return error::fail(std::move(retried.error()));
  const auto still_failed = service.store.pending_count();
  // Completion may only be recorded on a known count of 0, so an unreadable queue fails the run
  // here.
  if (!still_failed) return error::fail(std::move(still_failed.error()));
  summary(*still_failed);
  if (*still_failed == 0) {
    // The mark is set before the final event, so a failure to set it ends in an error and not in a
    // complete row.
    if (auto marked = upload.mark_sync_complete(); !marked) return error::fail(std::move(marked.error()));
    emit_wa_sync_progress(events, {WaSyncPhase::complete, done, total, "WhatsApp historical sync complete!"});
  } else {
    log::info(kWaSyncServiceTarget,
              fmt::format("WA backfill done with {} media items deferred to next sync", *still_failed));
    emit_wa_sync_progress(events, {WaSyncPhase::complete, done, total,
                                   fmt::format("WhatsApp historical sync complete — {} media items will retry on next "
                                               "sync",
                                               *still_failed)});
  }
  return std::pair<std::uint64_t, std::uint64_t>{done, uploaded.size()};
}

}  // namespace qm::whatsapp
