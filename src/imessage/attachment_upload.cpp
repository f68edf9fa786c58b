// The iMessage attachment upload: dedup, seed, concurrent batches, and the booking of every outcome.

#include <chrono>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imessage/attachment_batches.h"
#include "imessage/media_reply.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "media/retry_stage.h"
#include "platform/env.h"
#include "runtime/worker_pool.h"
#include "time/clock.h"

namespace qm::imessage {
namespace {

constexpr std::string_view kAttachDiag = "im_diag";
// The number of batches that may be in flight at once; the dispatcher waits for a permit before it
// starts the next.
constexpr std::ptrdiff_t kAttachBatchPermits = 5;

// Mebibytes per second: 10,485,760 bytes in 2,000 ms are 10 MiB in 2 s, so 5.0. A duration of zero
// gives 0.0 instead of a division by zero.
double attach_mb_per_s(std::uint64_t bytes, std::uint64_t duration_ms) {
  if (duration_ms == 0) return 0.0;
  return static_cast<double>(bytes) / 1'048'576.0 / (static_cast<double>(duration_ms) / 1000.0);
}

// The row of an item, its file staged in the retry folder when that works.
FailedAttachmentRow attach_failed_row(const AttachmentUploadItem& item, std::string_view backup_path, std::string error,
                               std::int32_t count) {
  FailedAttachmentRow row;
  row.attachment_id = item.attachment_id;
  row.message_id = item.message_id;
  row.chat_id = item.chat_id;
  // The attachment id forms the stage name, for example `im_42`. If staging fails the row keeps
  // the original path, so the item is still recorded.
  row.file_path = media::retry_stage::stage(item.file_path, fmt::format("im_{}", item.attachment_id))
                      .value_or(item.file_path);
  row.filename = item.filename;
  row.mime_type = item.mime_type;
  row.latitude = item.latitude;
  row.longitude = item.longitude;
  row.backup_path = std::string(backup_path);
  row.error_message = std::move(error);
  row.retry_count = count;
  return row;
}

// The dispatcher keeps a stop source for each task, which lets it abort a batch that is already
// running.
struct StartedAttachmentBatch {
  runtime::Task<std::optional<BatchOutcome>> task;
  std::stop_source stop;
};

// What the batches' outcomes leave to the caller: every failed id, and those whose whole batch failed.
struct AttachmentBooking {
  std::vector<std::int64_t> failed;
  // A subset of `failed`: an item the service rejected on its own is listed there but not here.
  AttachmentIdSet failed_batches;
};

void attach_log_cache_hits(std::size_t total_seen, std::size_t remaining) {
  if (remaining >= total_seen) return;
  const std::size_t hits = total_seen - remaining;
  log::info("resync", "iMessage media_upload: reusing cached uploads (dedup cache hit)",
            {{"cache_hits", hits},
             {"remaining", remaining},
             {"total_seen", total_seen},
             {"cache_hit_rate_pct", static_cast<double>(hits) * 100.0 / static_cast<double>(total_seen)}});
}

// A batch the service did not take: every item goes to the retry store with its count kept.
void attach_book_failed_batch(const BatchOutcome& batch, const error::AppError& e, std::string_view backup_path,
                              const FailedStore& store, AttachmentBooking& booked) {
  log::warn(transfer::kUploadServiceTarget, "Attachment batch failed — saving all items to retry store",
            {{"error", e.display()}, {"batch_size", batch.items.size()}});
  // Rows are saved one at a time, so a store error for one item is logged and the others are still
  // written.
  for (const auto& item : batch.items) {
    booked.failed.push_back(item.attachment_id);
    booked.failed_batches.insert(item.attachment_id);
    const FailedAttachmentRow row = attach_failed_row(item, backup_path, e.display(), 0);
    if (auto saved = store.save_failed_keep_count({&row, 1}); !saved) {
      log::warn(
          transfer::kUploadServiceTarget, "failed_store: persist of batch-failed attachment failed",
          {{"error", saved.error().display()}, {"attachment_id", item.attachment_id}, {"operation", "save_failed"}});
    }
  }
}

// A batch the service answered: each item as its result says.
void attach_book_reply(const BatchOutcome& batch, const MediaUploadResponse& reply, std::string_view backup_path,
                       const FailedStore& store, AttachmentIdSet& dedup, AttachmentBooking& booked) {
  // Boils the reply down to uploaded and failed entries, which the loop below then looks up for
  // each item.
  const MediaUploadDigest digest = digest_media_upload_response(reply);
  log::info(kAttachDiag, "iMessage media_upload: parsed server response",
            {{"envelope_success", reply.success},
             {"envelope_message", reply.message.value_or("")},
             {"results_in_response", reply.results.size()},
             {"s3_urls_returned", digest.uploaded.size()},
             {"failures_in_response", digest.failures.size()}});
  std::vector<std::int64_t> confirmed;
  // Goes through the items that were sent, not the results that came back, so an item the service
  // did not mention is classified as well.
  for (const auto& item : batch.items) {
    const AttachmentOutcome result = classify_attachment_outcome(item.attachment_id, digest.failures, digest.uploaded);
    switch (result.kind) {
      case AttachmentOutcome::Kind::Uploaded:
        log::info(kAttachDiag, "iMessage media_upload: server confirmed upload",
                  {{"attachment_id", item.attachment_id}, {"filename", item.filename}});
        // From now on `skip_cached_uploads` leaves this id out for any caller that passes the same
        // set; the growth of the set is also what the progress is computed from.
        dedup.insert(item.attachment_id);
        media::retry_stage::remove(item.file_path);
        confirmed.push_back(item.attachment_id);
        break;
      // Counted neither as failed nor as confirmed. The row is removed because a retry would have
      // no file to send.
      case AttachmentOutcome::Kind::FileMissing: {
        log::warn(transfer::kUploadServiceTarget, "iMessage media_upload: file gone — pruning from failed_store",
                  {{"attachment_id", item.attachment_id}, {"filename", item.filename}});
        const std::int64_t id = item.attachment_id;
        if (auto removed = store.remove_succeeded({&id, 1}); !removed) {
          log::warn(transfer::kUploadServiceTarget, "failed_store: prune of file-missing entry failed",
                    {{"error", removed.error().display()}, {"attachment_id", id}, {"operation", "remove_succeeded"}});
        }
        break;
      }
      case AttachmentOutcome::Kind::Rejected: {
        log::warn(transfer::kUploadServiceTarget, "iMessage media_upload rejected — saving as failed",
                  {{"attachment_id", item.attachment_id}, {"reason", result.reason}});
        booked.failed.push_back(item.attachment_id);
        // A rejection is booked with a count of 1 through `save_failed`, while a batch that failed
        // as a whole passes 0 and goes through the call that keeps the stored count.
        const FailedAttachmentRow row = attach_failed_row(item, backup_path, result.reason, 1);
        if (auto saved = store.save_failed({&row, 1}); !saved) {
          log::warn(transfer::kUploadServiceTarget, "failed_store: persist of rejected attachment failed",
                    {{"error", saved.error().display()},
                     {"attachment_id", item.attachment_id},
                     {"operation", "save_failed"}});
        }
        break;
      }
    }
  }
  // The confirmed rows are removed in a single store call after the loop. If that fails the upload
  // still counts, as the ids are already in `dedup`.
  if (!confirmed.empty()) {
    if (auto removed = store.remove_succeeded(confirmed); !removed) {
      log::warn(transfer::kUploadServiceTarget, fmt::format("failed_store.remove_succeeded for {} ids: {}",
                                                            confirmed.size(), removed.error().display()));
    }
  }
}

// Every item is noted pending before any batch goes, so an interrupted run can tell what it left.
void attach_seed_pending(const FailedStore& store, std::span<const AttachmentUploadItem* const> remaining,
                         std::string_view backup_path) {
  const auto rows = pending_rows_for_items(remaining, backup_path);
  // Failing to seed does not stop the upload; only the record of what was left undone suffers.
  if (auto seeded = store.seed_pending_batch(rows); !seeded) {
    log::warn(kAttachDiag, "seed_pending_batch failed; resume-toast accuracy degraded for this run",
              {{"error", seeded.error().display()}, {"seeded", rows.size()}});
  }
}

void attach_log_completion(std::uint64_t duration_ms, std::uint64_t bytes, std::size_t total_seen,
                           std::size_t attempted, std::size_t failed) {
  log::write(failed == 0 ? log::Level::info : log::Level::warn, transfer::kUploadTimingTarget,
             failed == 0 ? "Upload completed" : "Upload completed with failures",
             {{"source", "imessage"},
              {"kind", "attachments"},
              {"duration_ms", duration_ms},
              {"bytes", bytes},
              {"mb_per_s", attach_mb_per_s(bytes, duration_ms)},
              {"items_total", total_seen},
              {"items_attempted", attempted},
              {"items_failed", failed}});
}

}  // namespace

// Runs in two loops on the calling thread. The first starts one pool task per batch, held back by
// the permits; the second waits for the tasks in dispatch order and books their outcomes. The
// tasks do not touch `dedup`, `store` or the booking, so these need no lock here. Returns the ids
// that failed; items of a stopped batch are not among them.
std::vector<std::int64_t> UploadService::upload_attachments(
    std::span<const AttachmentUploadItem> items, std::string_view backup_path,
    runtime::LatestSender<std::uint64_t>* progress, AttachmentIdSet* batch_failed, const FailedStore& store,
    AttachmentIdSet& dedup, const runtime::CancellationToken& token, std::uint32_t& streak,
    transfer::SessionLoss* session_loss) const {
  // Closes the progress channel on every return, including the early one with nothing to upload,
  // so a receiver is not left waiting. A null channel is left alone.
  struct CloseOnReturn {
    runtime::LatestSender<std::uint64_t>* channel;
    ~CloseOnReturn() {
      if (channel) channel->close();
    }
  } close_progress{progress};

  const auto started = platform::env().clock().now_mono();
  const std::size_t total_seen = items.size();
  const auto remaining = skip_cached_uploads(items, dedup);
  std::uint64_t bytes = 0;
  // A size of zero or less adds nothing. Without the test, -1 would turn into
  // 18,446,744,073,709,551,615 when cast. The sum is used for the completion log only; the batches
  // are planned from the sizes on disk.
  for (const auto* item : remaining) bytes += item->total_bytes > 0 ? static_cast<std::uint64_t>(item->total_bytes) : 0;
  attach_log_cache_hits(total_seen, remaining.size());
  // Leaves before anything is seeded, and does not write to `batch_failed` or `streak`.
  if (remaining.empty()) {
    log::info(transfer::kUploadTimingTarget, "Upload completed (nothing to upload)",
              {{"source", "imessage"},
               {"kind", "attachments"},
               {"duration_ms", time::millis_since(started, platform::env().clock())},
               {"items_total", total_seen},
               {"items_attempted", 0},
               {"items_failed", 0}});
    return {};
  }

  const auto batches = plan_attachment_batches(remaining, kAttachmentBatchBytes, kAttachmentBatchItems);
  // Declared before the tasks and on this stack frame, so the tasks that hold permits from it must
  // be waited for before the function returns.
  std::counting_semaphore<> permits(kAttachBatchPermits);
  attach_seed_pending(store, remaining, backup_path);

  std::vector<StartedAttachmentBatch> tasks;
  tasks.reserve(batches.size());
  const std::string url = media_upload_url();
  // The batches note into it from pool threads; every task has ended before it goes.
  transfer::SessionLoss own_loss;
  // The caller's object is used when there is one, so the loss of the session is visible to it
  // afterwards.
  transfer::SessionLoss& loss = session_loss ? *session_loss : own_loss;
  for (const auto& batch : batches) {
    // Ends only the dispatch: batches already started are still stopped and collected below, and
    // the rest keep their pending rows.
    if (token.cancelled()) {
      log::info(kAttachDiag, "upload_attachments: cancelled — stopping new batch dispatch", {{"spawned", tasks.size()}});
      break;
    }
    // The task gets its own copies, since the plan holds mere pointers into the caller's items.
    std::vector<AttachmentUploadItem> owned;
    owned.reserve(batch.size());
    for (const auto* item : batch) owned.push_back(*item);
    // Blocks until a slot is free. Taking the permit before the task is spawned keeps waiting
    // batches from occupying pool threads.
    transfer::BatchPermit permit = transfer::BatchPermit::acquire(permits);
    // A permit comes back when a batch ends, which may be the one that found the session gone.
    if (loss.lost()) {
      log::warn(kAttachDiag, "upload_attachments: signed out — stopping new batch dispatch",
                {{"spawned", tasks.size()}, {"not_sent", batches.size() - tasks.size()}});
      break;
    }
    StartedAttachmentBatch started_batch;
    started_batch.task =
        runtime::worker_pool().spawn([url, owned = std::move(owned), http = http, tokens = tokens, counters = counters,
                                      &loss, permit = std::make_shared<transfer::BatchPermit>(std::move(permit)),
                                      stop = started_batch.stop.get_token()]() mutable {
          // Noted before the permit goes back, so the dispatcher sees it when it gets the permit.
          const transfer::BatchPermit held = std::move(*permit);
          // The real permit stays in `held`, so the callee gets an empty one. Giving it the real
          // one would release the slot before the error is noted, and the dispatcher could start
          // another batch in between.
          auto outcome = attachment_batch_task(url, std::move(owned), http, *tokens, counters,
                                               transfer::BatchPermit(nullptr), stop);
          // A stopped batch has no outcome and so nothing to note.
          if (outcome && !outcome->result) (void)loss.note(outcome->result.error());
          return outcome;
        });
    tasks.push_back(std::move(started_batch));
  }
  // The stop goes to every started task; for one that has already ended it changes nothing. The
  // loop below still waits for them all.
  if (token.cancelled()) {
    for (auto& t : tasks) t.stop.request_stop();
    log::info(kAttachDiag, "upload_attachments: cancelled — aborted in-flight batch tasks", {{"aborted", tasks.size()}});
  }

  AttachmentBooking booked;
  // Counts transport failures in a row, in dispatch order, and `streak` keeps the highest value.
  // Failure, failure, success, failure gives 1, 2, 0, 1, so `streak` ends as at least 2; a larger
  // value passed in by the caller is kept.
  std::uint32_t run = 0;
  // The progress counts what the service confirmed, so a run that ends early reports no more.
  const std::size_t confirmed_before = dedup.size();
  std::uint64_t done = 0;
  const std::uint64_t total = remaining.size();
  for (auto& t : tasks) {
    // Waits for this batch even if a later one is already done, which keeps the order of booking
    // the same as the order of dispatch.
    auto outcome = t.task.get();
    // The outer result is missing when the task itself failed, the inner one when the batch was
    // stopped. Either way nothing is booked, the run of failures is left as it is, and the seeded
    // rows go on standing for the items.
    if (!outcome || !*outcome) {
      const bool cancelled = outcome.has_value();
      log::warn(kAttachDiag, "upload_attachments: batch task did not complete — its items stay queued",
                {{"cancelled", cancelled},
                 {"error", cancelled ? std::string("cancelled") : outcome.error().display()}});
      continue;
    }
    const BatchOutcome& batch = **outcome;
    if (!batch.result) {
      // An error that is not a transport failure ends the run as a success does, since it is the
      // connection that is being judged.
      if (transfer::is_transport_failure(batch.result.error())) {
        ++run;
        streak = std::max(streak, run);
      } else {
        run = 0;
      }
      attach_book_failed_batch(batch, batch.result.error(), backup_path, store, booked);
    } else {
      run = 0;
      attach_book_reply(batch, *batch.result, backup_path, store, dedup, booked);
    }
    // With 40 ids in the set at the start and 43 now, this is 3; rejected and missing files do not
    // raise it.
    done = dedup.size() - confirmed_before;
    // Having no listener is logged at debug level and does not end the upload.
    if (progress && !progress->send_if_listened(done)) {
      log::debug(transfer::kUploadServiceTarget, "progress channel closed; receiver dropped",
                 {{"error", "no receiver"}, {"done", done}, {"total", total}});
    }
  }

  attach_log_completion(time::millis_since(started, platform::env().clock()), bytes, total_seen, remaining.size(),
                        booked.failed.size());
  // Replaces the caller's set, without merging into what it held.
  if (batch_failed) *batch_failed = std::move(booked.failed_batches);
  return std::move(booked.failed);
}

}  // namespace qm::imessage
