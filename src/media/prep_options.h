#pragma once
// Knobs of the media preparation step (process_attachments, process_wa_media) that callers normally
// leave alone: the number of jobs at once, the processor each job calls, and the pool they run on.

#include <cstddef>
#include <functional>
#include <string_view>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "runtime/blocking_pool.h"

namespace qm::media {

using ImageProcessorFn = std::function<error::Result<ProcessedImage>(std::string_view src, std::string_view file_name,
                                                                     const ImageProcessingConfig& cfg)>;

struct PrepOptions {
  std::size_t permits = 0;                 // jobs at once; 0: default_permit_count()
  ImageProcessorFn processor;              // empty: process_image (tests wrap it)
  runtime::BlockingPool* pool = nullptr;   // null: the process-wide blocking pool
  // A test seam: called on the calling thread when the walk over the list has ended, just before
  // the last cancellation check.
  std::function<void()> after_walk;
};

}  // namespace qm::media
