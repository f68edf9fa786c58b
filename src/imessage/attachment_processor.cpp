/*
 * Prepares the staged files of a message run and writes the results back into the attachment list.
 * `process_attachments` hands the list to the shared fan-out, which is steered by the hooks in
 * `AttachmentTraits`: they choose the input, run one job, report progress and apply the outcome.
 * Jobs return their results instead of touching the list. After a completed fan-out the list is
 * read once more for the log.
 */
#include "imessage/attachment_processor.h"

#include <algorithm>

#include "imessage/progress_events.h"
#include "log/log.h"
#include "media/prep_fanout.h"

namespace qm::imessage {

namespace {

constexpr media::detail::PrepLabels kAttachmentPrepLabels{
    "imessage",
    "media::attachment_processor",
    "process_attachments: cancelled — stopping new image dispatch",
    "image processing",
    "attachments",
};

// The hooks that `prep_fan_out` is instantiated with; they hold no state, and what the jobs have
// in common is passed in as `Shared`.
struct AttachmentTraits {
  using Job = AttachmentJobResult;

  using Shared = media::detail::PrepShared;
  using Input = media::detail::PrepInput;

  static std::optional<Input> input(const AttachmentDto& a, const Shared&) {
    // An entry without a staged file gives no input, so there is nothing to process.
    if (!a.resolved_path) return std::nullopt;
    return Input{*a.resolved_path, a.filename};
  }
  static Job run(std::size_t index, Input&& in, Shared& shared) {
    return process_attachment_blocking(index, in.path, in.name, shared);
  }
  static void emit(runtime::EventSink& events, std::uint64_t done, std::uint64_t total) {
    emit_imessage_progress(events, done, total);
  }
  static void apply(AttachmentDto& a, Job&& job) {
    // The position is applied before the result is looked at, so an image that could not be
    // processed still keeps its coordinates.
    if (job.gps) {
      a.latitude = job.gps->latitude;
      a.longitude = job.gps->longitude;
    }
    if (!job.result) {
      media::detail::log_processor_error(*a.resolved_path, job.result.error(), kAttachmentPrepLabels.pipeline);
      return;
    }
    // An unconverted file leaves path and MIME type as they were; a converted one replaces the
    // path, and the type only if the processor named one.
    if (!job.result->converted) return;
    a.resolved_path = std::move(job.result->path);
    if (job.result->mime) a.mime_type = std::move(job.result->mime);
  }
};

}  // namespace

AttachmentJobResult process_attachment_blocking(std::size_t index, const std::string& path, const std::string& name,
                                                media::detail::PrepShared& shared) {
  AttachmentJobResult out;
  out.index = index;
  out.gps = media::read_gps(path);  // from the staged source, not a converted copy
  out.result = shared.processor(path, name, shared.cfg);
  // Runs after the processor whether it succeeded or returned an error, so failed files count
  // towards the progress too.
  shared.finish_one();
  return out;
}

error::Result<void> process_attachments(std::shared_ptr<runtime::EventSink> events,
                                        std::vector<AttachmentDto>& attachments,
                                        const media::ImageProcessingConfig& cfg,
                                        const runtime::CancellationToken& cancel, const media::PrepOptions& options) {
  // A cancelled or failed fan-out returns here, as does an empty list, without the log lines
  // below.
  if (auto done = media::detail::prep_fan_out<AttachmentTraits>(attachments, cfg, cancel, std::move(events), options,
                                                                kAttachmentPrepLabels);
      !done || attachments.empty()) {
    return done;
  }
  // Latitude stands for both coordinates, as `apply` sets them together.
  const auto with_gps = static_cast<std::uint64_t>(
      std::count_if(attachments.begin(), attachments.end(), [](const auto& a) { return a.latitude.has_value(); }));
  log::info("im_diag", "iMessage attachments: EXIF GPS read (sent as latitude/longitude in the store payload)",
            {{"attachments", static_cast<std::uint64_t>(attachments.size())}, {"with_gps", with_gps}});
  // Logs the final paths and types, after any conversion, and skips entries whose path gives no
  // manifest extension.
  for (const auto& a : attachments) {
    if (!a.resolved_path) continue;
    const auto ext = media::detail::manifest_ext(*a.resolved_path);
    if (!ext) continue;
    if (a.mime_type) {
      log::debug(media::detail::kPassthroughTarget, "pre-upload media manifest",
                 {{"pipeline", kAttachmentPrepLabels.pipeline},
                  {"path", *a.resolved_path},
                  {"ext", *ext},
                  {"mime", *a.mime_type}});
    } else {
      log::debug(media::detail::kPassthroughTarget, "pre-upload media manifest",
                 {{"pipeline", kAttachmentPrepLabels.pipeline},
                  {"path", *a.resolved_path},
                  {"ext", *ext},
                  {"mime", log::Display{"None"}}});
    }
  }
  return {};
}

}  // namespace qm::imessage
