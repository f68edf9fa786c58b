#pragma once
// The fan-out shared by the preparation steps (process_attachments, process_wa_media and the gallery
// run's compression and hashing stages): one blocking job per entry that has work, at most the
// shared state's permits at once, dispatched in list order, results applied by the calling thread in
// start order. Internal; each step supplies its per-list parts through `Traits`:
//
//   using Shared = ...;  // derived from FanShared: what every job of one call reads
//   using Input = ...;   // what one job is given
//   using Job = ...;     // what one job returns: at least `index`
//   static std::optional<Input> input(const Item&, const Shared&);  // nothing: no job for the entry
//   static Job run(std::size_t index, Input&&, Shared&);
//   static void apply(Item&, Job&&);

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "log/log.h"
#include "media/image_processor.h"
#include "media/media_init.h"
#include "media/prep_options.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"

namespace qm::media::detail {

inline constexpr std::ptrdiff_t kMaxPermits = 64;

using EmitFn = void (*)(runtime::EventSink&, std::uint64_t, std::uint64_t);

// `wanted` jobs at once (0: default_permit_count()), kept within 1..kMaxPermits.
inline std::ptrdiff_t permit_count(std::size_t wanted) {
  const std::size_t n = wanted != 0 ? wanted : default_permit_count();
  return static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(n, 1, kMaxPermits));
}

// What every job of one call shares; jobs hold it by shared_ptr, so a job still running when the
// call has returned (after a cancel) finds it alive. Progress counts on from `already`.
struct FanShared {
  FanShared(std::ptrdiff_t n, std::shared_ptr<runtime::EventSink> e, std::uint64_t already_done, std::uint64_t t,
            EmitFn emit_fn)
      : permits(n), events(std::move(e)), already(already_done), total(t), emit(emit_fn) {}
  FanShared(const FanShared&) = delete;
  FanShared& operator=(const FanShared&) = delete;

  // Counts one finished job and reports `already + done` of `total`.
  void finish_one() {
    const std::uint64_t now = already + done.fetch_add(1) + 1;
    report(now);
  }
  void report(std::uint64_t now) const {
    if (events && emit) emit(*events, now, total);
  }

  std::counting_semaphore<kMaxPermits> permits;
  std::atomic<std::uint64_t> done{0};
  const std::shared_ptr<runtime::EventSink> events;
  const std::uint64_t already;
  const std::uint64_t total;
  const EmitFn emit;                 // null: no progress events
  std::atomic<bool> aborted{false};  // set on cancel: jobs not yet begun return at once
};

// The message-image steps' shared state: the processor and its configuration.
struct PrepShared : FanShared {
  PrepShared(const ImageProcessingConfig& c, std::ptrdiff_t n, std::shared_ptr<runtime::EventSink> e, std::uint64_t t,
             ImageProcessorFn p, EmitFn emit_fn)
      : FanShared(n, std::move(e), 0, t, emit_fn), cfg(c), processor(std::move(p)) {}

  const ImageProcessingConfig cfg;
  const ImageProcessorFn processor;
};

// Gives the job's permit back however the job ends, after it has reported its progress.
class PermitGuard {
 public:
  explicit PermitGuard(std::counting_semaphore<kMaxPermits>& s) : s_(s) {}
  ~PermitGuard() { s_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  std::counting_semaphore<kMaxPermits>& s_;
};

struct FanLabels {
  std::string_view target;           // the module's own log target
  std::string_view cancel_message;   // "...: cancelled — stopping new dispatch"
  std::string_view cancelled_error;  // the Cancelled error's message
  std::string_view join_failed{};    // WARN for a job that did not finish; empty: none
};

// Where the jobs run and the test seam of PrepOptions.
struct FanRun {
  runtime::BlockingPool* pool = nullptr;  // null: the process-wide blocking pool
  std::function<void()> after_walk{};
};

template <class Traits, class Item>
error::Result<void> fan_out(std::vector<Item>& items, std::shared_ptr<typename Traits::Shared> shared,
                            const runtime::CancellationToken& cancel, const FanRun& run, const FanLabels& labels) {
  using Job = typename Traits::Job;
  if (items.empty()) return {};
  shared->report(shared->already);
  runtime::BlockingPool& pool = run.pool != nullptr ? *run.pool : runtime::blocking_pool();

  std::vector<runtime::Task<Job>> jobs;
  std::uint64_t spawned = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (cancel.cancelled()) {
      log::info(labels.target, labels.cancel_message,
                {{"spawned", spawned}, {"total", static_cast<std::uint64_t>(items.size())}});
      break;
    }
    auto input = Traits::input(items[i], *shared);
    if (!input) continue;
    shared->permits.acquire();
    try {
      jobs.push_back(pool.spawn([shared, index = i, in = std::move(*input)]() mutable -> Job {
        PermitGuard permit(shared->permits);
        if (shared->aborted.load()) return Job{};
        return Traits::run(index, std::move(in), *shared);
      }));
      ++spawned;
    } catch (...) {
      shared->permits.release();  // no job started: the entry keeps what it had
    }
  }

  if (run.after_walk) run.after_walk();
  if (cancel.cancelled()) {
    shared->aborted.store(true);
    return error::fail(error::AppError::cancelled(std::string(labels.cancelled_error)));
  }
  for (auto& job : jobs) {
    auto outcome = job.get();
    if (!outcome) {  // the job ended abnormally: the entry stays as it was
      if (!labels.join_failed.empty()) {
        log::warn(labels.target, labels.join_failed, {{"error", outcome.error().display()}});
      }
      continue;
    }
    Traits::apply(items[outcome->index], std::move(*outcome));
  }
  return {};
}

// ---- the message-image steps

struct PrepLabels {
  std::string_view pipeline;         // "imessage" / "whatsapp"
  std::string_view target;           // the module's own log target
  std::string_view cancel_message;   // "...: cancelled — stopping new image dispatch"
  std::string_view cancelled_error;  // "image processing" / "WA image processing"
  std::string_view count_field;      // "attachments" / "items"
};

// The staged file and the entry's own name, for one message-image job.
struct PrepInput {
  std::string path;
  std::string name;
};

inline constexpr std::string_view kPassthroughTarget = "image_passthrough";

// The extension of `path` as written, when its lower-cased form is an image type the manifest lists.
inline std::optional<std::string> manifest_ext(const std::string& path) {
  static constexpr std::string_view kListed[] = {"jpg", "png",  "gif",  "bmp",  "tif",
                                                 "heic", "heif", "jpeg", "webp", "tiff"};
  const std::string lower = lowercase_extension(path);
  if (std::find(std::begin(kListed), std::end(kListed), lower) == std::end(kListed)) return std::nullopt;
  const std::size_t dot = path.rfind('.');
  return path.substr(dot + 1);
}

inline void log_processor_error(const std::string& path, const error::AppError& error, std::string_view pipeline) {
  log::warn(kPassthroughTarget, "image_processor returned Err; keeping original",
            {{"path", path}, {"reason", "HeicDecodeError"}, {"error", error.display()}, {"pipeline", pipeline}});
}

// The switch-off line, then the fan-out over the processor of `options` (process_image by default).
template <class Traits, class Item>
error::Result<void> prep_fan_out(std::vector<Item>& items, const ImageProcessingConfig& cfg,
                                 const runtime::CancellationToken& cancel, std::shared_ptr<runtime::EventSink> events,
                                 const PrepOptions& options, const PrepLabels& labels) {
  if (items.empty()) return {};
  const std::uint64_t total = items.size();
  if (!cfg.enabled) {
    log::info(kPassthroughTarget, "image processing disabled — converting HEIC only; other formats pass through",
              {{"pipeline", labels.pipeline}, {labels.count_field, total}});
  }
  auto shared = std::make_shared<PrepShared>(cfg, permit_count(options.permits), std::move(events), total,
                                             options.processor ? options.processor : ImageProcessorFn(process_image),
                                             &Traits::emit);
  return fan_out<Traits>(items, std::move(shared), cancel, FanRun{options.pool, options.after_walk},
                         FanLabels{labels.target, labels.cancel_message, labels.cancelled_error});
}

}  // namespace qm::media::detail
