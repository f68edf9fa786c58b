/*
 * Plugs WhatsApp media items into the shared media preparation fan-out. `WaTraits` decides which
 * items become jobs, what a job runs, how progress is sent and how a result is written back to its
 * item. A job works from a path and a name taken out of the item beforehand, and `apply` carries
 * the outcome back. After a successful fan-out the staged files are logged in their final form.
 */
#include "whatsapp/wa_image_adapter.h"

#include <filesystem>
#include <limits>

#include "log/log.h"
#include "media/prep_fanout.h"
#include "text/utf8.h"
#include "whatsapp/wa_events.h"

namespace qm::whatsapp {

namespace {

constexpr media::detail::PrepLabels kWaPrepLabels{
    "whatsapp",
    "media::wa_image_adapter",
    "process_wa_media: cancelled — stopping new image dispatch",
    "WA image processing",
    "items",
};

struct WaTraits {
  using Job = WaMediaJobResult;

  using Shared = media::detail::PrepShared;
  using Input = media::detail::PrepInput;

  static std::optional<Input> input(const WaMediaItem& m, const Shared&) {
    // An item without a staged copy has no file to process and yields no job.
    if (!m.staged_path) return std::nullopt;
    return Input{*m.staged_path, wa_media_name(m)};
  }
  static Job run(std::size_t index, Input&& in, Shared& shared) {
    return process_wa_media_blocking(index, in.path, in.name, shared);
  }
  static void emit(runtime::EventSink& events, std::uint64_t done, std::uint64_t total) {
    emit_wa_progress(events, done, total);
  }
  static void apply(WaMediaItem& m, Job&& job) {
    // A processor error is only logged: the item keeps its staged original and the rest of the run
    // goes on.
    if (!job.result) {
      media::detail::log_processor_error(*m.staged_path, job.result.error(), kWaPrepLabels.pipeline);
      return;
    }
    if (!job.result->converted) return;
    m.staged_path = std::move(job.result->path);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A size above the signed maximum would turn negative in the cast, so it is capped at
    // 9223372036854775807 first.
    m.file_size = static_cast<std::int64_t>(std::min(job.result->size, kMax));
  }
};

}  // namespace

std::string wa_media_name(const WaMediaItem& item) {
  if (!item.local_path) return {};
  const std::string name = std::filesystem::path(*item.local_path).filename().string();
  return text::is_valid_utf8(name) ? name : std::string();
}

WaMediaJobResult process_wa_media_blocking(std::size_t index, const std::string& path, const std::string& name,
                                           media::detail::PrepShared& shared) {
  WaMediaJobResult out;
  out.index = index;
  out.result = shared.processor(path, name, shared.cfg);
  // Reported after the processor returns, whether it succeeded or not, so failed items count
  // towards the progress as well.
  shared.finish_one();
  return out;
}

error::Result<void> process_wa_media(std::shared_ptr<runtime::EventSink> events, std::vector<WaMediaItem>& items,
                                     const media::ImageProcessingConfig& cfg, const runtime::CancellationToken& cancel,
                                     const media::PrepOptions& options) {
  if (auto done = media::detail::prep_fan_out<WaTraits>(items, cfg, cancel, std::move(events), options, kWaPrepLabels);
      !done || items.empty()) {
    return done;
  }
  // Runs after the results are applied, so a converted item is logged with the path of its copy.
  for (const auto& m : items) {
    if (!m.staged_path) continue;
    const auto ext = media::detail::manifest_ext(*m.staged_path);
    if (!ext) continue;
    log::debug(media::detail::kPassthroughTarget, "pre-upload media manifest",
               {{"pipeline", kWaPrepLabels.pipeline}, {"path", *m.staged_path}, {"ext", *ext}});
  }
  return {};
}

}  // namespace qm::whatsapp
