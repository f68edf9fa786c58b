#pragma once
// Prepares one message image for upload. Each file is either passed through unchanged, with a logged
// reason, or decoded, turned upright by its EXIF orientation, fitted into a box and re-encoded in its
// own format into "{stem}_optimized.{ext}" beside the source; that copy is reused by later calls
// while it is not older than the source.
//
// The source is never changed. A failed conversion leaves no temporary file and no partial output,
// and an earlier output stays as it was. Converted copies carry no EXIF, XMP or IPTC (their pixels are
// already upright; the position travels separately), but keep the ICC profile.
//
// Blocking; run on the blocking pool. Calls for different sources may run at once; two calls for the
// same source at once would write the same temporary file, so callers never do that.

#include <ctime>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <vips/vips8>

#include "error/app_error.h"
#include "media/exif.h"
#include "media/image_decode.h"
#include "media/image_format.h"
#include "sys/unique_fd.h"

namespace qm::media {

struct ImageProcessingConfig {
  std::uint32_t max_width = 1920;  // 0: no limit
  std::uint32_t max_height = 1080;  // 0: no limit
  std::uint32_t cap_mb = 50;        // larger files pass through; 0: no cap
  std::uint8_t jpeg_quality = 75;
  bool enabled = false;
};

namespace reason {
struct ImageProcessingDisabled {};
struct FileTooLarge {
  std::uint64_t mb = 0;  // whole MiB, rounded down
  std::uint32_t cap_mb = 0;
};
struct UnsupportedExt {};
struct HeicFeatureOff {};
struct SmallNonHeic {
  std::uint64_t bytes = 0;
};
// An animated GIF or WebP: converting it would upload a still first frame.
struct MultiFrame {
  std::uint64_t frames = 0;
};
}  // namespace reason

using PassthroughReason =
    std::variant<reason::ImageProcessingDisabled, reason::FileTooLarge, reason::UnsupportedExt,
                 reason::HeicFeatureOff, reason::SmallNonHeic, reason::MultiFrame>;

// "ImageProcessingDisabled", "FileTooLarge { mb: 60, cap_mb: 50 }", "SmallNonHeic { bytes: 500000 }", ...
std::string debug_form(const PassthroughReason& reason);

struct ProcessedImage {
  std::string path;                 // the copy, or the source exactly as passed
  std::optional<std::string> mime;  // the copy's type; absent on a passthrough
  std::uint64_t size = 0;           // bytes of the file at `path`
  bool converted = false;           // `path` is a converted copy (fresh or reused)

  static ProcessedImage passthrough(std::string path, std::uint64_t size);
  bool operator==(const ProcessedImage&) const = default;
};

struct OptimizedOutput {
  std::filesystem::path path;
  std::string mime;
  ImageFormat format = ImageFormat::Jpeg;
};

// Where the copy of `src` goes: "{stem of src}_optimized.{lower-cased extension of file_name}" (stem
// "image" when src has none or it is not valid UTF-8; no dot when the extension is empty) in src's
// folder, with the MIME type and format of that extension (JPEG for any other).
OptimizedOutput optimized_output(std::string_view src, std::string_view file_name);

// Encodes `image` in `format` (JPEG at `jpeg_quality`, the other encoders' defaults) into
// "<output>.quillmere-tmp", flushes it to disk and renames it over `output`. EXIF, XMP and IPTC are
// left out. Io "Create {}: {}", "Flush {}: {}", "Rename {} -> {}: {}"; Internal "JPEG encode: {}",
// "Encode {format name}: {}". On failure the temporary file is gone and `output` untouched.
error::Result<void> write_encoded_image(const vips::VImage& image, const std::filesystem::path& output,
                                        ImageFormat format, std::uint8_t jpeg_quality);

// The passthrough line on `image_passthrough`: WARN "HEIC conversion is not available; uploading the
// original file unchanged" for HeicFeatureOff, INFO "image_processor passthrough" otherwise; fields
// `path`, `ext`, `size`, `reason` (debug form).
void log_passthrough(std::string_view path, std::string_view ext, std::uint64_t size,
                     const PassthroughReason& reason);

// Turns `image` upright by the Orientation tag of the file at `path` (values 2 to 8; any other value,
// type or a missing tag leaves it untouched). A transformed image is 8-bit RGBA. Errors as
// read_orientation; `image` is then unchanged.
error::Result<void> apply_exif_orientation(vips::VImage& image, std::string_view path);

namespace detail {

// A file's size and modification time (stat, so a link is followed); errno in `err` when absent.
struct FileInfo {
  std::uint64_t size = 0;
  struct timespec mtime {};
};
std::optional<FileInfo> file_info(const std::string& path, int* err = nullptr);
// Whether `a` is not earlier than `b`.
bool not_earlier(const struct timespec& a, const struct timespec& b);

// A JPEG without its APP1 (EXIF, XMP) and APP13 (IPTC) segments, the ICC profile kept; nothing when
// `jpeg` is not a well-formed JPEG.
std::optional<std::string> jpeg_without_metadata(std::span<const std::uint8_t> jpeg);

// 8-bit sRGB, three bands: JPEG carries no alpha, so an alpha band is dropped, not blended.
vips::VImage rgb_for_jpeg(const vips::VImage& in);

// `image` without the EXIF, XMP, IPTC and orientation fields a saver would write.
vips::VImage without_metadata(const vips::VImage& image);

// `image` as a baseline JPEG at `quality` without EXIF, XMP or IPTC (ICC kept). Throws vips::VError
// from the encoder; an Internal error names output it cannot read.
error::Result<std::string> jpeg_bytes(const vips::VImage& image, int quality);

// "<output>.quillmere-tmp", created or truncated (never through a symbolic link), until `commit`
// flushes it to disk and renames it over `output`. Dropped before that, the temporary file goes.
// Errors are errno values; the callers word them.
class PendingFile {
 public:
  enum class Step { create, write, flush, rename };
  struct Failure {
    Step step = Step::create;
    int err = 0;
  };

  static std::expected<PendingFile, Failure> create(const std::filesystem::path& output);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& tmp_path() const { return tmp_; }
  const std::filesystem::path& output() const { return output_; }

  std::expected<void, Failure> write(std::span<const std::uint8_t> bytes);
  std::expected<void, Failure> commit();

 private:
  PendingFile(std::filesystem::path output, std::filesystem::path tmp, sys::UniqueFd fd);

  std::filesystem::path output_;
  std::filesystem::path tmp_;
  sys::UniqueFd fd_;
  bool done_ = false;
};

}  // namespace detail

// Decides, and converts when the rules allow. `src` is the file read; `file_name` (the attachment's
// own name) decides by its extension. Io "Source file not found: {}", "Cannot stat {}: {}",
// "Create output dir: {}"; Internal "Open {}: {}", "Guess format {}: unknown image format",
// "Decode {}: {}"; and write_encoded_image's errors.
error::Result<ProcessedImage> process_image(std::string_view src, std::string_view file_name,
                                            const ImageProcessingConfig& cfg);

}  // namespace qm::media
