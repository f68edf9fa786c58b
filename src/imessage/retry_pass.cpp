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
#include "transfer/retry.h"
#include "transfer/run_events.h"

namespace qm::imessage {
namespace {

// The done count stays 0 in this phase; the text tells the user what is happening.
void emit_retry_pass_progress(runtime::EventSink& events, std::uint64_t total, std::string text) {
  transfer::emit_sync_progress(events, transfer::SyncProgressPayload{transfer::SyncPhase::retrying_failed, 0, total,
                                                                     std::move(text)});
}

// Called with the paths a prune returned, and only after it succeeded, so a failed prune leaves
// the staged copies in place.
void remove_staged_copies(const std::vector<std::string>& paths) {
  for (const auto& p : paths) media::retry_stage::remove(p);
}

// Pending rows at the retry limit never leave the queue by themselves; they go like exhausted ones.
void prune_stuck_rows(const FailedStore& store) {
  auto stuck = store.prune_stuck_pending();
  if (!stuck) {
    log::warn(transfer::kUploadServiceTarget, "failed_store: prune_stuck_pending failed",
              {{"error", stuck.error().display()}, {"operation", "prune_stuck_pending"}});
    return;
  }
  if (stuck->empty()) return;
  remove_staged_copies(*stuck);
  log::warn(transfer::kUploadTimingTarget, "iMessage media_upload: pruned pending attachments past the retry limit",
            {{"source", "imessage"}, {"kind", "prune_stuck"}, {"pruned", stuck->size()}});
}

// The failed-attachment queue as the drain works it: rejections count against a row, lost batches not.
class ImsgRetryQueue final : public transfer::RetryQueue {
 public:
  ImsgRetryQueue(const SyncService& service, AttachmentIdSet& dedup) : service_(service), dedup_(dedup) {}

  error::Result<std::int64_t> retryable() const override { return service_.failed_store().count_retryable(); }

  // Works on the rows loaded at the start: upload them, count the rejections, then prune. A
  // failure to load the rows or open the store, or a lost sign-in, ends the pass with an error.
  // Failures while counting or pruning are only logged, since the uploads are already done by
  // then.
  error::Result<void> pass(const runtime::CancellationToken& token) override {
    auto rows = service_.failed_store().load_retryable();
    if (!rows) return error::fail(std::move(rows.error()));
    if (rows->empty()) return {};
    log::info(transfer::kUploadTimingTarget, "iMessage media_upload: retrying previously-failed attachments",
              {{"source", "imessage"}, {"kind", "retry"}, {"count", rows->size()}});
    std::vector<AttachmentUploadItem> items;
    items.reserve(rows->size());
    for (const auto& row : *rows) items.push_back(item_from_failed_row(row));
    auto store = FailedStore::open(service_.failed_store().path());
    if (!store) return error::fail(std::move(store.error()));
    // Receives the ids of lost batches, which the loop below needs to tell them from rejected
    // items.
    AttachmentIdSet batch_failed;
    std::uint32_t streak = 0;
    transfer::SessionLoss signed_out;
    const auto failed = service_.upload()->upload_attachments(items, service_.backup_path(), nullptr, &batch_failed,
                                                              *store, dedup_, token, streak, &signed_out);
    // The queue stays as the batches left it: nothing is counted against a row or pruned.
    if (auto gone = signed_out.error()) return error::fail(std::move(*gone));
    const AttachmentIdSet failed_set(failed.begin(), failed.end());
    std::size_t succeeded = 0;
    // Taken from the rows as loaded, so the logged maximum does not include the increments made in
    // this pass.
    std::int32_t max_count = 0;
    for (const auto& row : *rows) {
      max_count = std::max(max_count, row.retry_count);
      // Success is read from the dedup set and not from the returned failures. A row in neither is
      // therefore logged as still failed: 5 rows with 3 in the set give 2.
      if (dedup_.contains(row.attachment_id)) ++succeeded;
      // Only a rejection raises the count. If 7 and 9 failed and 9 is also in batch_failed, row 7
      // goes from 2 to 3 and row 9 keeps its count and can be tried again.
      if (!failed_set.contains(row.attachment_id) || batch_failed.contains(row.attachment_id)) continue;
      if (auto bumped = store->set_retry_count(row.attachment_id, row.retry_count + 1); !bumped) {
        log::warn(transfer::kUploadServiceTarget, "failed_store: bumping retry_count failed",
                  {{"error", bumped.error().display()},
                   {"attachment_id", row.attachment_id},
                   {"operation", "set_retry_count (retry_count++)"}});
      }
    }
    log::info(transfer::kUploadTimingTarget, "iMessage media_upload: retry pass complete",
              {{"source", "imessage"},
               {"kind", "retry_summary"},
               {"attempted", rows->size()},
               {"succeeded", succeeded},
               {"still_failed", rows->size() - succeeded},
               {"max_retry_count", max_count}});
    // Pruning comes after the increments so that it sees the counts this pass has just written.
    if (auto pruned = store->prune_exhausted(); !pruned) {
      log::warn(transfer::kUploadServiceTarget, "failed_store: prune_exhausted failed",
                {{"error", pruned.error().display()}, {"operation", "prune_exhausted"}});
    } else if (!pruned->empty()) {
      log::info(transfer::kUploadTimingTarget, "iMessage media_upload: pruned permanently-failed attachments",
                {{"source", "imessage"}, {"kind", "prune"}, {"pruned", pruned->size()}});
      remove_staged_copies(*pruned);
    }
    prune_stuck_rows(*store);
    return {};
  }

  // Shows the pending count as the total. The plural ending depends on it: 1 gives "1 attachment",
  // 2 gives "2 attachments".
  void waiting(std::int64_t pending) override {
    emit_retry_pass_progress(*service_.app(), static_cast<std::uint64_t>(pending),
                             fmt::format("Retrying {} attachment{} - waiting for your connection", pending,
                                         pending == 1 ? "" : "s"));
  }

  error::Result<void> check_cancelled(const runtime::CancellationToken& token, std::string_view point) const override {
    return transfer::check_cancelled(token, point);
  }

 private:
  // Both references are borrowed, so the service and the caller's set must outlive the queue.
  // Uploads work on the caller's own set, which is how ids handled here stay known to the rest of
  // the run.
  const SyncService& service_;
  AttachmentIdSet& dedup_;
};

constexpr transfer::DrainTexts kImsgDrainTexts{"imessage", "imsg retry drain: budget spent - deferring to next run",
                                               "forward retry loop", "forward retry backoff"};

}  // namespace

// Announces the phase with a total of 0, as nothing has been counted yet, and clears stuck rows
// before the drain starts. Each pass that gets to its end clears them again. The queue lives on
// this stack frame, so the drain has to finish with it before returning, and its result is the
// result of the call.
error::Result<void> SyncService::retry_failed(AttachmentIdSet& dedup, const runtime::CancellationToken& token) const {
  emit_retry_pass_progress(*app_, 0, "Retrying failed attachments");
  prune_stuck_rows(failed_store_);
  ImsgRetryQueue queue(*this, dedup);
  return transfer::drain_failed_queue(queue, kImsgDrainTexts, *app_, token);
}

}  // namespace qm::imessage
