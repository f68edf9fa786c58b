/*
 * Picks one decoder from a file's first bytes and gives it the file through a single open
 * descriptor. ImageSource::open sniffs the format and takes the size from the header, by its own
 * parsing for BMP and through read_header for the rest. decode and thumbnail then call load again
 * on the same descriptor and pull the pixels into memory. Checking pixel_limit_error between open
 * and decoding is the caller's step; neither decoding method does it. libvips exceptions are
 * caught in these methods and come back as a SourceError with its stage.
 */
#include "media/image_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "media/media_init.h"

namespace qm::media {

namespace {

// Returns the bare unexpected value, which converts to SourceResult<ImageSource> and
// SourceResult<vips::VImage> alike.
std::unexpected<SourceError> stage_error(SourceStage stage, std::string text) {
  return std::unexpected(SourceError{stage, std::move(text)});
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Width and height from a BMP's info header, read ourselves so that the pixel limit is checked
// before ImageMagick (which decodes while reading the header) ever sees the file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bmp_size(std::span<const std::uint8_t> head) {
  // The last field read below ends at byte 25, so 26 bytes cover both header kinds; a shorter file
  // has no size.
  if (head.size() < 26) return std::nullopt;
  const std::uint32_t info_size = le32(&head[14]);
  if (info_size == 12) {  // BITMAPCOREHEADER: 16-bit sizes
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(head[18] | head[19] << 8),
                                                   static_cast<std::uint64_t>(head[20] | head[21] << 8)};
  }
  const auto width = static_cast<std::int32_t>(le32(&head[18]));
  const auto height = static_cast<std::int32_t>(le32(&head[22]));  // negative: rows top-down
  const auto magnitude = [](std::int32_t v) {
    // Widening before the minus keeps the lowest 32-bit value from overflowing: -2147483648
    // becomes 2147483648. A height of -600 gives 600.
    return v < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(v)) : static_cast<std::uint64_t>(v);
  };
  return std::pair<std::uint64_t, std::uint64_t>{magnitude(width), magnitude(height)};
}

bool read_head(int fd, std::array<std::uint8_t, 32>& head, std::size_t& got, int& err) {
  got = 0;
  while (got < head.size()) {
    // pread may return fewer bytes than asked, so reading goes on at offset got until the buffer
    // is full or the file ends. A file under 32 bytes is no error; got then tells how many bytes
    // count.
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Clears libvips's shared error buffer at the end, so that a later failure does not repeat these
// lines. Empty lines are dropped: "a\n\nb\n" becomes "a; b".
std::string vips_error_text(const vips::VError& e) {
  std::string text = e.what();
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  vips_error_clear();
  return out.empty() ? "unknown libvips error" : out;
}

bool heif_decoder_available() {
  (void)init_media();
  // Looks the loader up by nickname among the registered operations, which is why libvips is
  // started first; zero means there is no such type.
  return vips_type_find("VipsOperation", "heifload_source") != 0;
}

SourceResult<ImageSource> ImageSource::open(std::string_view src, SourceFormats formats) {
  ImageSource s;
  s.src_ = std::string(src);
  if (auto ready = init_media(); !ready) {
    return stage_error(SourceStage::open, ready.error().message);
  }
  // O_NONBLOCK: a FIFO planted at the path must not hang the open.
  s.fd_ = sys::UniqueFd(::open(s.src_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (s.fd_.get() < 0) return stage_error(SourceStage::open, std::strerror(errno));

  std::array<std::uint8_t, 32> head{};
  std::size_t got = 0;
  int err = 0;
  if (!read_head(s.fd_.get(), head, got, err)) {
    return stage_error(SourceStage::open, std::strerror(err));
  }
  const std::span<const std::uint8_t> bytes(head.data(), got);
  // HEIF is tested first because sniff_format does not know it. Without with_heif such a file
  // falls through to its extension, so one named x.jpg goes to the JPEG loader.
  if (formats == SourceFormats::with_heif && sniff_heif(bytes)) {
    if (!heif_decoder_available()) return stage_error(SourceStage::guess, "no HEIF decoder");
    s.format_ = ImageFormat::Heif;
    return std::move(s).read_header();
  }
  const auto sniffed = sniff_format(bytes);
  const auto format = sniffed ? sniffed : convertible_format(lowercase_extension(src));
  if (!format) return stage_error(SourceStage::guess, "unknown image format");
  s.format_ = *format;

  if (s.format_ == ImageFormat::Bmp) {
    // ImageMagick only ever sees files whose first bytes are a BMP header.
    const auto size = sniffed ? bmp_size(bytes) : std::nullopt;
    // A .bmp extension alone is not enough: with nothing sniffed, or fewer than 26 bytes, the open
    // ends here.
    if (!size) return stage_error(SourceStage::decode, "no BMP header");
    // Returning without read_header puts off ImageMagick's full decode until the caller has had
    // the chance to check the size.
    s.width_ = size->first;
    s.height_ = size->second;
    return s;
  }
  return std::move(s).read_header();
}

// Consumes the object: on success the descriptor and fields move into the result, so open returns
// it at once and does not touch `s` again.
SourceResult<ImageSource> ImageSource::read_header() && {
  try {
    const vips::VImage header = load(1);
    width_ = static_cast<std::uint64_t>(header.width());
    height_ = static_cast<std::uint64_t>(header.height());
    // A loader that sets no n-pages field leaves pages_ at 1; max keeps a zero or negative count
    // from wrapping in the unsigned field.
    if (header.get_typeof("n-pages") != 0) {
      pages_ = static_cast<std::uint64_t>(std::max(1, header.get_int("n-pages")));
    }
  } catch (const vips::VError& e) {
    return stage_error(SourceStage::decode, vips_error_text(e));
  }
  return std::move(*this);
}

// Each call rewinds the descriptor first, because an earlier load, such as the one in read_header,
// may have left its offset inside the file. Failures leave as VError, so callers need a try around
// both this call and the use of the image.
vips::VImage ImageSource::load(int shrink) const {
  ::lseek(fd_.get(), 0, SEEK_SET);
  auto options = [&] {
    // Sequential access reads the rows once, top to bottom; code that needs them in another order
    // must copy the image to memory first, as decode does.
    return vips::VImage::option()
        ->set("fail_on", VIPS_FAIL_ON_ERROR)
        ->set("access", VIPS_ACCESS_SEQUENTIAL);
  };
  auto source = [&] { return vips::VSource::new_from_descriptor(fd_.get()); };
  switch (format_) {
    case ImageFormat::Jpeg: {
      auto* opts = options();
      if (shrink > 1) opts->set("shrink", shrink);
      return vips::VImage::jpegload_source(source(), opts);
    }
    case ImageFormat::Png: return vips::VImage::pngload_source(source(), options());
    case ImageFormat::Gif: return vips::VImage::gifload_source(source(), options());
    case ImageFormat::WebP: return vips::VImage::webpload_source(source(), options());
    case ImageFormat::Tiff: return vips::VImage::tiffload_source(source(), options());
    case ImageFormat::Heif: return vips::VImage::heifload_source(source(), options());
    case ImageFormat::Bmp: {
      // The "bmp:" prefix forces ImageMagick's BMP coder; the descriptor path keeps the file name
      // (outside text) away from ImageMagick's own file-name syntax.
      const std::string name = fmt::format("bmp:/proc/self/fd/{}", fd_.get());
      return vips::VImage::magickload(name.c_str(), options());
    }
  }
  throw vips::VError("unknown format");
}

std::optional<std::string> ImageSource::pixel_limit_error() const {
  // The product cannot wrap: a side is at most 2^31, so it stays within 2^62. Exactly 100000000
  // pixels, such as 10000 x 10000, still passes.
  if (width_ * height_ <= kMaxDecodePixels) return std::nullopt;
  return fmt::format("{}x{} pixels exceeds the decoding limit of {}", width_, height_, kMaxDecodePixels);
}

SourceResult<vips::VImage> ImageSource::decode(int shrink) {
  try {
    vips::VImage lazy = load(shrink);
    // copy_memory runs the decoder now, inside the try, so corrupt data fails here and not in the
    // caller's later steps.
    return lazy.copy_memory();
  } catch (const vips::VError& e) {
    return stage_error(SourceStage::decode, vips_error_text(e));
  }
}

SourceResult<vips::VImage> ImageSource::thumbnail(int box) {
  int shrink = 1;
  if (format_ == ImageFormat::Jpeg) {
    const std::uint64_t longest = std::max(width_, height_);
    for (int s : {8, 4, 2}) {
      // The longest side decides, since it is the one that meets the edge of the square box in
      // either orientation. For 4000x3000 and box 256, 4000 / 8 = 500 is enough, so 8 is taken.
      // For box 600 it is 4, as 500 is too small and 1000 is not.
      if (longest / static_cast<std::uint64_t>(s) >= static_cast<std::uint64_t>(box)) {
        shrink = s;
        break;
      }
    }
  }
  try {
    // By default thumbnail_image also applies the orientation tag, so no separate turn is needed
    // here.
    return load(shrink)
        .thumbnail_image(box, vips::VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN))
        .copy_memory();
  } catch (const vips::VError& e) {
    return stage_error(SourceStage::decode, vips_error_text(e));
  }
}

}  // namespace qm::media
