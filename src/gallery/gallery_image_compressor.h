#pragma once
// Shrinks one gallery photo to a small baseline JPEG copy aimed at a byte target, in a loop that
// lowers quality and the bounding box together until the target is met or the quality floor is
// reached. Photos pass through unchanged (the backup's file is uploaded) when the switch is off, for
// HEIC names, over the size cap, for names that are not raster images, for animated GIF/WebP and
// when there is no cache folder: nothing is ever written beside the source, which lies in a backup.
//
// Copies live in the cache folder as "{source file name}_{16 hex digits}_optimized.jpg", the digits
// a hash of the source path, so the same manifest identifier in two backups never shares a copy. A
// copy is published by renaming a finished temporary file; a later call reuses it while it is no
// larger than the target and not older than the source. Copies carry no EXIF, XMP or IPTC (their
// pixels are upright; the position travels as fields) but keep the source's ICC profile.
//
// Blocking; run on the blocking pool. Calls for different sources may run at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "gallery/gallery_photos_db.h"
#include "media/image_processor.h"

namespace qm::gallery {

struct GalleryCompressConfig {
  std::optional<std::filesystem::path> out_dir;  // absent: every photo passes through
  std::uint64_t target_bytes = 81'920;
  std::uint64_t small_file_bytes = 307'200;
  double small_file_ratio = 0.18;
  double shrink_factor = 0.9;
  std::uint32_t max_width = 1920;
  std::uint32_t max_height = 1080;
  std::uint32_t size_cap_mb = 50;  // MiB; 0: no cap
  bool enabled = false;
  std::uint8_t max_quality = 90;
  std::uint8_t min_quality = 10;
  std::uint8_t quality_step = 10;
};

struct GalleryDims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const GalleryDims&) const = default;
};

// The byte target of a source of `size` bytes: `target_bytes`, or max(1, size x ratio) cut to a whole
// number below `small_file_bytes`.
std::uint64_t compress_target(std::uint64_t size, const GalleryCompressConfig& cfg);
// The first pass's quality: 80/60/40/25 as size / target is at most 2, 5, 15 or more, within the
// configured range.
std::uint8_t first_quality(std::uint64_t size, std::uint64_t target, const GalleryCompressConfig& cfg);
// The box of pass `pass` (0 first): the configured box times shrink_factor^pass, each side at least 1
// and rounded half away from zero.
GalleryDims pass_box(std::uint32_t pass, const GalleryCompressConfig& cfg);
// `image` fitted inside `box` keeping its aspect (sides rounded, at least 1); unchanged when it fits.
GalleryDims fit_inside(GalleryDims image, GalleryDims box);

// The copy's path for `src` inside `dir`.
std::filesystem::path gallery_copy_path(std::string_view src, const std::filesystem::path& dir);

// Errors: Io "Gallery compressor: source file not found: {src}", "Cannot stat {src}: {text}",
// "Create gallery out dir: {text}", "Create/Write/Flush {tmp}: {text}", "Rename {tmp} -> {copy}: {text}";
// Internal "Open/Guess/Decode {src}: {text}", "Gallery resize {src}: {text}", "Gallery JPEG encode: {text}".
error::Result<media::ProcessedImage> compress_photo(std::string_view src, std::string_view filename,
                                                    const GalleryCompressConfig& cfg);

// Deletes `path` when it is a regular file inside `dir` (compared after normalising, the parent
// resolved, so a link never leads out); anything else is left alone. A failed delete is a DEBUG line.
void cleanup_gallery_cache(std::string_view path, const std::filesystem::path& dir);

}  // namespace qm::gallery
