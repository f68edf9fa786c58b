#pragma once
// The fan-out shared by process_attachments and process_wa_media: one blocking job per entry that
// has a local file, at most `permits` at once, results applied by the calling thread in start order.
// Internal to the media module; the two public forms supply the per-list parts through `Traits`:
//
//   using Job = ...;  // what one job returns: at least `index` and `result`
//   static const std::optional<std::string>& local_path(const Item&);
//   static std::string name_for(const Item&);
//   static Job run(std::size_t index, const std::string& path, const std::string& name, PrepShared&);
//   static void apply(Item&, Job&&);
//   static void emit(runtime::EventSink&, std::uint64_t done, std::uint64_t total);

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// What every job of one call shares; jobs hold it by shared_ptr, so a job still running when the
// call has returned (after a cancel) finds it alive.
struct PrepShared {
  PrepShared(const ImageProcessingConfig& c, std::ptrdiff_t n, std::shared_ptr<runtime::EventSink> e,
             std::uint64_t t, ImageProcessorFn p, EmitFn emit_fn)
      : cfg(c), permits(n), events(std::move(e)), total(t), processor(std::move(p)), emit(emit_fn) {}
  PrepShared(const PrepShared&) = delete;
  PrepShared& operator=(const PrepShared&) = delete;

  // Counts one finished job and reports `done` of `total`.
  void finish_one() {
    const std::uint64_t now = done.fetch_add(1) + 1;
    if (events) emit(*events, now, total);
  }

  const ImageProcessingConfig cfg;
  std::counting_semaphore<kMaxPermits> permits;
  std::atomic<std::uint64_t> done{0};
  const std::shared_ptr<runtime::EventSink> events;
  const std::uint64_t total;
  const ImageProcessorFn processor;
  const EmitFn emit;
  std::atomic<bool> aborted{false};  // set on cancel: jobs not yet begun return at once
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

struct PrepLabels {
  std::string_view pipeline;         // "imessage" / "whatsapp"
  std::string_view target;           // the module's own log target
  std::string_view cancel_message;   // "...: cancelled — stopping new image dispatch"
  std::string_view cancelled_error;  // "image processing" / "WA image processing"
  std::string_view count_field;      // "attachments" / "items"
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

inline void log_processor_error(const std::string& path, const AppError& error, std::string_view pipeline) {
  log::warn(kPassthroughTarget, "image_processor returned Err; keeping original",
            {{"path", path}, {"reason", "HeicDecodeError"}, {"error", error.display()}, {"pipeline", pipeline}});
}

template <class Traits, class Item>
Result<void> fan_out(std::vector<Item>& items, const ImageProcessingConfig& cfg,
                     const runtime::CancellationToken& cancel, std::shared_ptr<runtime::EventSink> events,
                     const PrepOptions& options, const PrepLabels& labels) {
  using Job = typename Traits::Job;
  if (items.empty()) return {};
  const std::uint64_t total = items.size();
  if (!cfg.enabled) {
    log::info(kPassthroughTarget, "image processing disabled — converting HEIC only; other formats pass through",
              {{"pipeline", labels.pipeline}, {labels.count_field, total}});
  }
  const std::size_t wanted = options.permits != 0 ? options.permits : default_permit_count();
  const auto permits = static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(wanted, 1, kMaxPermits));
  auto shared = std::make_shared<PrepShared>(cfg, permits, std::move(events), total,
                                             options.processor ? options.processor : ImageProcessorFn(process_image),
                                             &Traits::emit);
  if (shared->events) Traits::emit(*shared->events, 0, total);
  runtime::BlockingPool& pool = options.pool != nullptr ? *options.pool : runtime::blocking_pool();

  std::vector<runtime::Task<Job>> jobs;
  std::uint64_t spawned = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (cancel.cancelled()) {
      log::info(labels.target, labels.cancel_message, {{"spawned", spawned}, {"total", total}});
      break;
    }
    const std::optional<std::string>& path = Traits::local_path(items[i]);
    if (!path) continue;
    shared->permits.acquire();
    try {
      jobs.push_back(pool.spawn([shared, index = i, path = *path, name = Traits::name_for(items[i])]() -> Job {
        PermitGuard permit(shared->permits);
        if (shared->aborted.load()) return Job{};
        return Traits::run(index, path, name, *shared);
      }));
      ++spawned;
    } catch (...) {
      shared->permits.release();  // no job started: the entry keeps its file
    }
  }

  if (options.after_walk) options.after_walk();
  if (cancel.cancelled()) {
    shared->aborted.store(true);
    return fail(AppError::cancelled(std::string(labels.cancelled_error)));
  }
  for (auto& job : jobs) {
    auto outcome = job.get();
    if (!outcome) continue;  // the job ended abnormally: the entry stays as it was
    Traits::apply(items[outcome->index], std::move(*outcome));
  }
  return {};
}

}  // namespace qm::media::detail
