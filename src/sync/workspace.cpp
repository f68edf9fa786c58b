/*
 * Moves media copies through their temp folders. Each stage function resolves its folder, hands
 * the copying to the blocking pool through one shared timed wrapper and waits for the result. Each
 * clean-up function counts the rows of its retry queue in the cache database and deletes the
 * folder only when that count is 0. A folder that cannot be resolved ends staging with an error
 * before a job is spawned, but ends a clean-up silently. Clean-up belongs after the last use of
 * the staged copies, since it takes the folder with all its contents.
 */
#include "sync/workspace.h"

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "imessage/failed_store.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "sync/run_outcomes.h"
#include "time/clock.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_parser.h"

namespace qm::sync {

namespace {

// Wraps the routine's own result, so that a job that did not complete stays apart from it.
template <class T>
struct StagingOutcome {
  error::Result<T> result;
};

// Failure has two layers: `outcome` is empty when the job itself did not complete, while
// `outcome->result` carries the routine's own error and is passed on as it is. The calling thread
// blocks in `get`, and the clock starts before the spawn, so the logged time includes any wait for
// a pool thread.
template <class T, class Routine>
error::Result<T> run_staging_job(std::string_view perf_message, std::string_view task_text, Routine routine) {
  const time::MonoTime start = platform::env().clock().now_mono();
  // The lambda is mutable because the routines are: they move their captured list out, so each can
  // run only once.
  auto task = runtime::blocking_pool().spawn([routine = std::move(routine)]() mutable {
    return StagingOutcome<T>{routine()};
  });
  auto outcome = task.get();
  // This return comes before the log line, so a job that did not complete leaves no timing entry;
  // a routine that failed still leaves one, with `ok` false.
  if (!outcome)
    return error::fail(error::AppError::internal(fmt::format("{}: {}", task_text, outcome.error().display())));
  log::info(kSyncAllTarget, perf_message,
            {{"ms", time::millis_since(start, platform::env().clock())}, {"ok", outcome->result.has_value()}});
  return std::move(outcome->result);
}

// The queue's waiting rows; 0 when it cannot be read.
template <class Count>
std::int64_t waiting_rows(Count count) {
  const auto path = db::cache_db_path();
  if (!path) return 0;
  const auto n = count(*path);
  return n ? *n : 0;
}

void remove_workspace_folder(std::string_view name, std::string_view failed_text) {
  const auto folder = workspace_folder(name);
  if (!folder) return;
  std::error_code ec;
  // Looks at the name itself, so a link whose target is gone is still found and removed. A folder
  // that was never created ends here without a warning.
  const auto status = std::filesystem::symlink_status(*folder, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return;
  // remove_all takes a link itself, never what it points to.
  std::filesystem::remove_all(*folder, ec);
  if (ec) log::warn(kSyncAllTarget, fmt::format("{}: {}", failed_text, ec.message()));
}

}  // namespace

// Only builds the path; nothing is created on disk here.
error::Result<std::filesystem::path> workspace_folder(std::string_view name) {
  auto temp = platform::env().temp_dir();
  if (!temp) return error::fail(std::move(temp.error()));
  return *temp / std::filesystem::path(std::string(name));
}

error::Result<std::vector<imessage::AttachmentDto>> stage_imessage_attachments(
    std::vector<imessage::AttachmentDto> attachments, const runtime::CancellationToken& cancel) {
  auto folder = workspace_folder(kAttachmentsFolder);
  if (!folder) return error::fail(std::move(folder.error()));
  return run_staging_job<std::vector<imessage::AttachmentDto>>(
      "[PERF] iMessage attachment staging", "iMessage attachment staging task",
      [attachments = std::move(attachments), folder = std::move(*folder), cancel]() mutable {
        return imessage::sms_parser::stage_attachments(std::move(attachments), folder, cancel);
      });
}

error::Result<std::vector<whatsapp::WaMediaItem>> stage_wa_media(std::vector<whatsapp::WaMediaItem> items,
                                                                 const runtime::CancellationToken& cancel) {
  auto folder = workspace_folder(kWaMediaFolder);
  if (!folder) return error::fail(std::move(folder.error()));
  return run_staging_job<std::vector<whatsapp::WaMediaItem>>(
      "[PERF] WA media staging", "WhatsApp media staging task",
      [items = std::move(items), folder = std::move(*folder),
       cancel]() mutable -> error::Result<std::vector<whatsapp::WaMediaItem>> {
        // Only the error is taken from `staged`. On success the job's own `items` are the result,
        // which is why they are passed without a move here and moved out afterwards.
        if (auto staged = whatsapp::wa_parser::stage_wa_media(items, folder, cancel); !staged) {
          return error::fail(std::move(staged.error()));
        }
        return std::move(items);
      });
}

void cleanup_temp_attachments() {
  const std::int64_t queued = waiting_rows([](const std::string& path) -> error::Result<std::int64_t> {
    auto store = imessage::FailedStore::open(path);
    if (!store) return error::fail(std::move(store.error()));
    return store->count_pending_or_failed();
  });
  // With 3 rows waiting the folder stays and the next clean-up decides again; with 0, which also
  // stands for a queue that could not be opened, the removal goes ahead.
  if (queued != 0) {
    log::info("resync", "temp attachments kept — media still queued for retry (next run re-sends it)",
              {{"queued", queued}});
    return;
  }
  remove_workspace_folder(kAttachmentsFolder, "temp attachments cleanup failed");
}

void cleanup_temp_wa_media() {
  const std::int64_t queued = waiting_rows([](const std::string& path) -> error::Result<std::int64_t> {
    auto store = whatsapp::WaFailedStore::open(path);
    if (!store) return error::fail(std::move(store.error()));
    return store->pending_count();
  });
  if (queued > 0) {
    log::info("resync", "temp WA media kept — media still queued for retry (next run re-sends it)",
              {{"queued", queued}});
    return;
  }
  remove_workspace_folder(kWaMediaFolder, "temp WA media cleanup failed");
}

}  // namespace qm::sync
