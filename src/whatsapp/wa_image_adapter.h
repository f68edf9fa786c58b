#pragma once
// Media preparation of a WhatsApp run: the same fan-out as process_attachments, over the run's
// staged media items. A converted item gets the copy's path and byte size and keeps its MIME type;
// no position is read. Progress goes out as "wa-sync-progress" (processing_media). Cancellation
// returns Cancelled "WA image processing" with the list as it was. Call from the run's own thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "media/prep_options.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "whatsapp/wa_media_item.h"

namespace qm::media::detail {
struct PrepShared;
}

namespace qm::whatsapp {

error::Result<void> process_wa_media(std::shared_ptr<runtime::EventSink> events, std::vector<WaMediaItem>& items,
                                     const media::ImageProcessingConfig& cfg, const runtime::CancellationToken& cancel,
                                     const media::PrepOptions& options = {});

struct WaMediaJobResult {
  std::size_t index = 0;
  error::Result<media::ProcessedImage> result;
};

// The body of one job: the processor, then the progress report.
WaMediaJobResult process_wa_media_blocking(std::size_t index, const std::string& path, const std::string& name,
                                           media::detail::PrepShared& shared);

// The name the processor gets for an item: the last component of `local_path`, or "" when there is
// none or it is not valid UTF-8.
std::string wa_media_name(const WaMediaItem& item);

}  // namespace qm::whatsapp
