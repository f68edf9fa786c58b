#pragma once
// Opening and decoding one source image for the processor. The file is opened once through our own
// descriptor; the format comes from its first bytes (else the source path's extension among the six)
// and only that format's own libvips loader reads it, with `fail_on` so that truncated or corrupt
// data fails. BMP goes through ImageMagick with the coder forced to BMP. HEIF is read (libheif through
// libvips) only when the caller asks for it, and only when this libvips has the loader.
//
// Not thread-safe per object; distinct objects may be used at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "error/app_error.h"
#include "media/image_format.h"
#include "sys/unique_fd.h"

namespace qm::media {

// Headers claiming more pixels than this are refused before any pixel is decoded.
inline constexpr std::uint64_t kMaxDecodePixels = 100'000'000;

// Which step failed and the failure's own text; each caller words its message from these
// ("Open {path}: {text}", ...).
enum class SourceStage { open, guess, decode };
struct SourceError {
  SourceStage stage = SourceStage::open;
  std::string message;
};
template <class T>
using SourceResult = std::expected<T, SourceError>;

// Which decoders `ImageSource::open` may pick: the six converted formats, or HEIF besides.
enum class SourceFormats { converted, with_heif };

// Whether this libvips can read HEIF (it was built with libheif).
bool heif_decoder_available();

class ImageSource {
 public:
  // Opens `src` and reads its header (no pixels). The guess fails with "unknown image format", and for
  // a HEIF file asked for without a HEIF decoder with "no HEIF decoder".
  static SourceResult<ImageSource> open(std::string_view src, SourceFormats formats = SourceFormats::converted);

  ImageSource(ImageSource&&) noexcept = default;
  ImageSource& operator=(ImageSource&&) noexcept = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  ImageFormat format() const { return format_; }
  std::uint64_t width() const { return width_; }    // of the first page, as the header says
  std::uint64_t height() const { return height_; }
  std::uint64_t pages() const { return pages_; }    // frames of a GIF or WebP, pages of a TIFF

  // "{w}x{h} pixels exceeds the decoding limit of 100000000" when the header claims more than
  // kMaxDecodePixels.
  std::optional<std::string> pixel_limit_error() const;

  // Decodes the first page into memory. `shrink` (1, 2, 4 or 8) lets the JPEG decoder scale down while
  // decoding; the other formats ignore it. Fails at the decode stage.
  SourceResult<vips::VImage> decode(int shrink = 1);

  // The first page, upright by its EXIF orientation, fitted inside `box` x `box` (never enlarged), in
  // memory. The file is read as a stream (a JPEG shrunk while decoding), so only the small image is
  // held whole; HEIF is the exception, libheif decodes the whole picture. Fails at the decode stage,
  // a truncated or corrupt file included.
  SourceResult<vips::VImage> thumbnail(int box);

 private:
  ImageSource() = default;
  SourceResult<ImageSource> read_header() &&;
  vips::VImage load(int shrink) const;

  std::string src_;
  sys::UniqueFd fd_;
  ImageFormat format_ = ImageFormat::Jpeg;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t pages_ = 1;
};

// libvips's error text for `e`, its lines joined with "; ".
std::string vips_error_text(const vips::VError& e);

}  // namespace qm::media
