#pragma once
// Media preparation of an iMessage-family run: every attachment with a staged file goes through the
// image processor on the blocking pool, at most min(4, available processors) at once, and the list is
// updated with the results (converted copy and its MIME type); each attachment also gets the GPS
// position of its staged file. Progress goes out as "sync-progress" (processing_images), 0/total
// first, then once per finished job.
//
// One file's failure never fails the step: the attachment keeps its staged file. Cancellation stops
// new jobs, drops those not yet begun, and returns Cancelled "image processing" with the list as it
// was. Call from the run's own thread (it waits for permits and jobs); the list is changed only by
// that thread, after all jobs have ended.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "imessage/attachments.h"
#include "media/exif.h"
#include "media/image_processor.h"
#include "media/prep_options.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"

namespace qm::media::detail {
struct PrepShared;
}

namespace qm::imessage {

error::Result<void> process_attachments(std::shared_ptr<runtime::EventSink> events,
                                        std::vector<AttachmentDto>& attachments,
                                        const media::ImageProcessingConfig& cfg,
                                        const runtime::CancellationToken& cancel,
                                        const media::PrepOptions& options = {});

// One job's outcome: the entry's index, the processor's result and the staged file's position.
struct AttachmentJobResult {
  std::size_t index = 0;
  error::Result<media::ProcessedImage> result;
  media::GpsPosition gps;
};

// The body of one job: read_gps, the processor, then the progress report.
AttachmentJobResult process_attachment_blocking(std::size_t index, const std::string& path, const std::string& name,
                                                media::detail::PrepShared& shared);

}  // namespace qm::imessage
