// The failed-attachment retry pass.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imessage/sync_service.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "media/retry_stage.h"
#include "transfer/run_events.h"

namespace qm::upload {
namespace {

constexpr std::chrono::milliseconds kRetryFirstWait{3'000};
constexpr std::chrono::milliseconds kRetryMaxWait{30'000};
constexpr std::chrono::milliseconds kRetryBudget{120'000};
constexpr std::uint64_t kRetryHoldExtraMs = 10'000;

void emit_retry_pass_progress(runtime::EventSink& events, std::uint64_t total, std::string text) {
  emit_sync_progress(events, SyncProgressPayload{SyncPhase::retrying_failed, 0, total, std::move(text)});
}

void remove_staged_copies(const std::vector<std::string>& paths) {
  for (const auto& p : paths) media::retry_stage::remove(p);
}

// Pending rows at the retry limit never leave the queue by themselves; they go like exhausted ones.
void prune_stuck_rows(const FailedStore& store) {
  auto stuck = store.prune_stuck_pending();
  if (!stuck) {
    log::warn(kUploadServiceTarget, "failed_store: prune_stuck_pending failed",
              {{"error", stuck.error().display()}, {"operation", "prune_stuck_pending"}});
    return;
  }
  if (stuck->empty()) return;
  remove_staged_copies(*stuck);
  log::warn(kUploadTimingTarget, "iMessage media_upload: pruned pending attachments past the retry limit",
            {{"source", "imessage"}, {"kind", "prune_stuck"}, {"pruned", stuck->size()}});
}

}  // namespace

Result<void> SyncService::retry_failed(AttachmentIdSet& dedup, const runtime::CancellationToken& token) const {
  emit_retry_pass_progress(*app_, 0, "Retrying failed attachments");
  const auto started = time::clock().now_mono();
  std::chrono::milliseconds wait = kRetryFirstWait;
  std::uint32_t pass = 0;
  prune_stuck_rows(failed_store_);

  auto attempt = [&]() -> Result<void> {
    auto rows = failed_store_.load_retryable();
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) return {};
    log::info(kUploadTimingTarget, "iMessage media_upload: retrying previously-failed attachments",
              {{"source", "imessage"}, {"kind", "retry"}, {"count", rows->size()}});
    std::vector<AttachmentUploadItem> items;
    items.reserve(rows->size());
    for (const auto& row : *rows) items.push_back(item_from_failed_row(row));
    auto store = FailedStore::open(failed_store_.path());
    if (!store) return fail(std::move(store.error()));
    AttachmentIdSet batch_failed;
    std::uint32_t streak = 0;
    SessionLoss signed_out;
    const auto failed = upload_->upload_attachments(items, backup_path_, nullptr, &batch_failed, *store, dedup, token,
                                                    streak, &signed_out);
    // The queue stays as the batches left it: nothing is counted against a row or pruned.
    if (auto gone = signed_out.error()) return fail(std::move(*gone));
    const AttachmentIdSet failed_set(failed.begin(), failed.end());
    std::size_t succeeded = 0;
    std::int32_t max_count = 0;
    for (const auto& row : *rows) {
      max_count = std::max(max_count, row.retry_count);
      if (dedup.contains(row.attachment_id)) ++succeeded;
      if (!failed_set.contains(row.attachment_id) || batch_failed.contains(row.attachment_id)) continue;
      if (auto bumped = store->set_retry_count(row.attachment_id, row.retry_count + 1); !bumped) {
        log::warn(kUploadServiceTarget, "failed_store: bumping retry_count failed",
                  {{"error", bumped.error().display()},
                   {"attachment_id", row.attachment_id},
                   {"operation", "set_retry_count (retry_count++)"}});
      }
    }
    log::info(kUploadTimingTarget, "iMessage media_upload: retry pass complete",
              {{"source", "imessage"},
               {"kind", "retry_summary"},
               {"attempted", rows->size()},
               {"succeeded", succeeded},
               {"still_failed", rows->size() - succeeded},
               {"max_retry_count", max_count}});
    if (auto pruned = store->prune_exhausted(); !pruned) {
      log::warn(kUploadServiceTarget, "failed_store: prune_exhausted failed",
                {{"error", pruned.error().display()}, {"operation", "prune_exhausted"}});
    } else if (!pruned->empty()) {
      log::info(kUploadTimingTarget, "iMessage media_upload: pruned permanently-failed attachments",
                {{"source", "imessage"}, {"kind", "prune"}, {"pruned", pruned->size()}});
      remove_staged_copies(*pruned);
    }
    prune_stuck_rows(*store);
    return {};
  };

  for (;;) {
    if (auto c = check_cancelled(token, "forward retry loop"); !c) return c;
    auto queued = failed_store_.count_retryable();
    if (!queued || *queued == 0) return {};
    const std::int64_t pending = *queued;
    if (pass > 0) {
      const auto elapsed = time::clock().now_mono() - started;
      if (elapsed + wait > kRetryBudget) {
        log::info("resync", "imsg retry drain: budget spent - deferring to next run",
                  {{"pass", pass},
                   {"pending", pending},
                   {"elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}});
        return {};
      }
      emit_retry_pass_progress(*app_, static_cast<std::uint64_t>(pending),
                    fmt::format("Retrying {} attachment{} - waiting for your connection", pending,
                                pending == 1 ? "" : "s"));
      (void)token.sleep_for(wait);
      if (auto c = check_cancelled(token, "forward retry backoff"); !c) return c;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kRetryMaxWait);
    }
    if (auto done = attempt(); !done) return done;
    ++pass;
    auto after = failed_store_.count_retryable();
    if (!after || *after == 0 || *after < pending) continue;
    (void)app_->emit("sync-retry", SyncRetryPayload{"imessage", "retrying_failed", pass, 0,
                                                    static_cast<std::uint64_t>(wait.count()) + kRetryHoldExtraMs}
                                       .to_json());
  }
}

}  // namespace qm::upload
