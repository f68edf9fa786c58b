#include "whatsapp/wa_sync_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "media/retry_stage.h"
#include "time/clock.h"
#include "whatsapp/wa_events.h"

namespace qm::whatsapp {

Result<WaSyncService> open_wa_failed_store(std::shared_ptr<runtime::EventSink> app,
                                           std::shared_ptr<WaUploadService> upload, std::string cache_db_path) {
  auto store = WaFailedStore::open(std::move(cache_db_path));
  if (!store) return fail(std::move(store.error()));
  return WaSyncService{std::move(app), std::move(upload), std::move(*store)};
}

Result<void> wa_check_cancelled(const runtime::CancellationToken& token, std::string_view point) {
  if (!token.cancelled()) return {};
  log::info(kWaSyncServiceTarget, "WhatsApp sync: cancelled", {{"point", point}});
  return fail(AppError::cancelled(std::string(point)));
}

void emit_wa_chat_synced(runtime::EventSink& events, std::span<const WaConversation> conversations,
                         bool is_backfill) {
  for (const auto& conv : conversations) {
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
  upload::emit_quietly(events, kWaSyncMessageEvent, WaMessageEventPayload::of(conversations, is_backfill).to_json());
}

std::vector<WaMediaWorkItem> build_wa_media_work_items(std::span<const WaConversation> conversations) {
  std::vector<WaMediaWorkItem> items;
  for (const auto& conv : conversations) {
    for (const auto& m : conv.messages) {
      if (!m.file_path) continue;
      std::string name = std::filesystem::path(*m.file_path).filename().string();
      if (name.empty()) name = m.filename.value_or("wa_media_" + m.message_id);
      items.push_back({m.message_id, conv.chat_id, *m.file_path, std::move(name)});
    }
  }
  return items;
}

namespace {

constexpr std::chrono::milliseconds kWaRetryFirstWait{3'000};
constexpr std::chrono::milliseconds kWaRetryMaxWait{30'000};
constexpr std::chrono::milliseconds kWaRetryBudget{120'000};
constexpr std::uint64_t kWaRetryHoldExtraMs = 10'000;

// One cycle over the retryable rows; only an unreadable queue fails it.
Result<void> wa_retry_cycle(WaSyncService& service, WaMediaKeySet& uploaded, const runtime::CancellationToken& token) {
  if (token.cancelled()) return fail(AppError::cancelled("wa retry_failed: cancelled"));
  auto rows = service.store.load_retryable();
  if (!rows) return fail(std::move(rows.error()));
  if (!rows->empty()) {
    log::info(upload::kUploadTimingTarget, "WhatsApp media_upload: retrying previously-failed media items",
              {{"source", "whatsapp"}, {"kind", "retry"}, {"count", rows->size()}});
  }
  std::vector<WaMediaWorkItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    if (uploaded.contains({row.message_id, row.chat_jid})) continue;
    items.push_back({row.message_id, row.chat_jid, row.file_path, row.filename});
  }
  service.upload->upload_media(items, service.store, uploaded, token);
  std::size_t succeeded = 0;
  std::int32_t max_count = 0;
  for (const auto& row : *rows) {
    max_count = std::max(max_count, row.retry_count);
    if (uploaded.contains({row.message_id, row.chat_jid})) ++succeeded;
  }
  log::info(upload::kUploadTimingTarget, "WhatsApp media_upload: retry pass complete",
            {{"source", "whatsapp"},
             {"kind", "retry_summary"},
             {"attempted", rows->size()},
             {"succeeded", succeeded},
             {"still_failed", rows->size() - succeeded},
             {"max_retry_count", max_count}});
  auto pruned = service.store.prune_exhausted();
  if (!pruned) {
    log::warn(kWaUploadServiceTarget, "WA failed_store: prune_exhausted failed",
              {{"error", pruned.error().display()}, {"operation", "prune_exhausted"}});
  } else if (!pruned->empty()) {
    log::info(upload::kUploadTimingTarget, "WhatsApp media_upload: pruned permanently-failed media",
              {{"source", "whatsapp"}, {"kind", "prune"}, {"pruned", pruned->size()}});
    for (const auto& path : *pruned) media::retry_stage::remove(path);
  }
  return {};
}

}  // namespace

Result<void> retry_failed(WaSyncService& service, WaMediaKeySet& uploaded, const runtime::CancellationToken& token) {
  runtime::EventSink& events = *service.app;
  emit_wa_sync_progress(events, {WaSyncPhase::retrying_failed, 0, 0, "Retrying failed WhatsApp media"});
  const auto started = time::clock().now_mono();
  std::chrono::milliseconds wait = kWaRetryFirstWait;
  std::uint32_t cycles = 0;
  for (;;) {
    if (auto c = wa_check_cancelled(token, "wa forward retry loop"); !c) return c;
    const auto queued = service.store.pending_count();
    if (!queued || *queued == 0) return {};
    const std::int64_t pending = *queued;
    if (cycles > 0) {
      const auto elapsed = time::clock().now_mono() - started;
      if (elapsed + wait > kWaRetryBudget) {
        log::info("resync", "wa retry drain: budget spent - deferring to next run",
                  {{"pass", cycles},
                   {"pending", pending},
                   {"elapsed_secs", std::chrono::duration<double>(elapsed).count()}});
        return {};
      }
      emit_wa_sync_progress(events, {WaSyncPhase::retrying_failed, 0, static_cast<std::uint64_t>(pending),
                                     fmt::format("Retrying {} WhatsApp media file{} - waiting for your connection",
                                                 pending, pending == 1 ? "" : "s")});
      (void)token.sleep_for(wait);
      if (auto c = wa_check_cancelled(token, "wa forward retry backoff"); !c) return c;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kWaRetryMaxWait);
    }
    if (auto cycle = wa_retry_cycle(service, uploaded, token); !cycle) return cycle;
    ++cycles;
    const auto after = service.store.pending_count();
    if (!after || *after == 0 || *after < pending) continue;
    upload::SyncRetryPayload retry;
    retry.source = std::string(kWaEventSource);
    retry.phase = std::string(phase_name(WaSyncPhase::retrying_failed));
    retry.attempt = cycles;
    retry.max_attempts = 0;
    retry.hold_ms = static_cast<std::uint64_t>(wait.count()) + kWaRetryHoldExtraMs;
    upload::emit_quietly(events, upload::kSyncRetryEvent, retry.to_json());
  }
}

}  // namespace qm::whatsapp
