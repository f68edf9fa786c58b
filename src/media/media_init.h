#pragma once
// Process-wide start-up of the image libraries, done once, from any thread (std::call_once); every
// entry point of the media module calls the one it needs. libvips starts only when an image is
// decoded or converted: its start-up loads its plugin modules (HEIF, JPEG XL, ImageMagick, OpenSlide,
// Poppler) with their libraries, dear for a sync that only reads positions.
//
// libvips: initialised; its operation cache off (each file is seen once); threads per image set so
// that the preparation step's jobs together do not oversubscribe the processors (unless
// VIPS_CONCURRENCY is set); every loader and saver blocked except those of the six converted formats
// and HEIF's loader (backup files are outside input and must never reach SVG, PDF or ImageMagick's
// other coders);
// its warnings go to the log at DEBUG. exiv2: BMFF (HEIC/HEIF) support on, XMP toolkit started, its
// messages to DEBUG.
//
// The result of the first call is kept: an error names what failed and is returned by every call.

#include <cstddef>

#include "error/app_error.h"

namespace qm::media {

// libvips and exiv2.
error::Result<void> init_media();
// exiv2 alone, for the EXIF reader.
error::Result<void> init_exif();

// Processors this process may run on (sched_getaffinity), or 0 when that cannot be read.
std::size_t available_processors();

// While alive, exiv2's messages on this thread are dropped instead of logged (read_gps never logs).
class QuietExifMessages {
 public:
  QuietExifMessages();
  ~QuietExifMessages();
  QuietExifMessages(const QuietExifMessages&) = delete;
  QuietExifMessages& operator=(const QuietExifMessages&) = delete;
};

// Jobs run at once by the preparation step: min(4, available processors), 4 when unknown.
std::size_t default_permit_count();

}  // namespace qm::media
