/*
 * Decides whether a source image is passed on unchanged or re-encoded within a size box, and
 * writes the re-encoded copy beside the source. process_image goes from cheap to costly: name and
 * stat checks, an earlier output that can be reused, the header through ImageSource, and only then
 * decoding, turning upright, resizing and encoding. The output is built in a PendingFile, a
 * temporary sibling that takes the final name only on commit, so a failed run leaves an earlier
 * output in place. Metadata is stripped along the way, while the colour profile is kept.
 */
#include "media/image_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "media/image_decode.h"
#include "media/media_init.h"
#include "sys/unique_fd.h"
#include "sys/write_all.h"
#include "text/utf8.h"

namespace qm::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImageProcessorLog = "media::image_processor";
constexpr std::string_view kPassthroughTarget = "image_passthrough";
constexpr std::uint64_t kMiB = 1'048'576;
// Box side for an axis without a limit. Its ratio is at least 1 for any side up to this value, so
// in fitted_size the exceeded axis, whose ratio is below 1, decides.
constexpr double kNoLimit = 4'294'967'295.0;

error::AppError io_error(std::string message) {
  return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, std::move(message));
}

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The size an image of w x h gets in the box, or nothing when it already fits.
std::optional<Size> fitted_size(std::uint64_t w, std::uint64_t h, const ImageProcessingConfig& cfg) {
  // A limit of 0 means none on that axis, and a side equal to its limit still fits.
  const bool too_wide = cfg.max_width != 0 && w > cfg.max_width;
  const bool too_high = cfg.max_height != 0 && h > cfg.max_height;
  if (!too_wide && !too_high) return std::nullopt;
  const double box_w = cfg.max_width != 0 ? cfg.max_width : kNoLimit;
  const double box_h = cfg.max_height != 0 ? cfg.max_height : kNoLimit;
  // The smaller ratio makes both sides fit and keeps the proportions: 4000x3000 in a 2048x2048 box
  // gives min(0.512, 0.683) = 0.512, so 2048x1536.
  const double f = std::min(box_w / static_cast<double>(w), box_h / static_cast<double>(h));
  const auto scaled = [f](std::uint64_t v) {
    // A very thin image could round to nothing: 10000x2 at factor 0.1 gives a height of 0.2, which
    // rounds to 0 and is raised to 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(static_cast<double>(v) * f)));
  };
  return Size{scaled(w), scaled(h)};
}

// How far the JPEG decoder may scale down while decoding (DCT scaling, as thumbnailers do) and still
// leave at least the final size for the Lanczos pass, whichever way the orientation turns the image.
int jpeg_shrink(std::uint64_t w, std::uint64_t h, const ImageProcessingConfig& cfg) {
  // The orientation is read only after decoding, so both outcomes are worked out here. For
  // 6000x4000 in 1920x1080, upright needs 1620x1080 and turned needs 720x1080, which is 1080x720
  // before the turn. The larger needs are 1620 and 1080: 6000 / 4 = 1500 falls short, 6000 / 2 =
  // 3000 and 4000 / 2 = 2000 do not, so the result is 2.
  const auto upright = fitted_size(w, h, cfg);
  const auto turned = fitted_size(h, w, cfg);
  // If the image fits as it stands in either orientation, it may have to keep its full size, so
  // nothing is scaled away.
  if (!upright || !turned) return 1;
  const std::uint64_t need_w = std::max(upright->width, turned->height);
  const std::uint64_t need_h = std::max(upright->height, turned->width);
  for (int s : {8, 4, 2}) {
    if (w / static_cast<std::uint64_t>(s) >= need_w && h / static_cast<std::uint64_t>(s) >= need_h) return s;
  }
  return 1;
}

// 8-bit sRGB with alpha, whatever the decoded layout.
vips::VImage to_rgba8(const vips::VImage& in) {
  // A VImage is a counted handle: this shares the pixels of `in`, and each step below makes a new
  // image and leaves `in` alone.
  vips::VImage out = in;
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR) {
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  // Three bands get a constant opaque alpha of 255, while more than four are cut back to the first
  // four.
  if (out.bands() == 3) out = out.bandjoin_const({255});
  if (out.bands() > 4) out = out.extract_band(0, vips::VImage::option()->set("n", 4));
  return out;
}

// ---- encoded output without EXIF, XMP or IPTC

struct BlobDeleter {
  // Drops one reference; the encoded buffer is freed with the last one. Each BlobPtr therefore
  // owns what a save call returned, and a span from blob_bytes is valid only while that BlobPtr
  // lives.
  void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
using BlobPtr = std::unique_ptr<VipsBlob, BlobDeleter>;

std::span<const std::uint8_t> blob_bytes(const BlobPtr& blob) {
  return {static_cast<const std::uint8_t*>(VIPS_AREA(blob.get())->data), VIPS_AREA(blob.get())->length};
}

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  // Overwrites four existing bytes, lowest first, so the string must already reach at + 4.
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A WebP without its EXIF and XMP chunks (and their VP8X flags).
std::optional<std::string> webp_without_metadata(std::span<const std::uint8_t> in) {
  if (in.size() < 12 || std::memcmp(in.data(), "RIFF", 4) != 0 || std::memcmp(in.data() + 8, "WEBP", 4) != 0) {
    return std::nullopt;
  }
  // The 12 header bytes are copied with the old RIFF size, which is put right at the end once the
  // kept chunks are known.
  std::string out(reinterpret_cast<const char*>(in.data()), 12);
  std::size_t pos = 12;
  while (pos + 8 <= in.size()) {
    const std::string_view fourcc(reinterpret_cast<const char*>(in.data() + pos), 4);
    const std::size_t size = static_cast<std::size_t>(in[pos + 4]) | static_cast<std::size_t>(in[pos + 5]) << 8 |
                             static_cast<std::size_t>(in[pos + 6]) << 16 | static_cast<std::size_t>(in[pos + 7]) << 24;
    // Chunks are padded to an even length and the pad byte is not counted in size: a size of 5
    // takes 8 + 5 + 1 = 14 bytes.
    const std::size_t whole = 8 + size + (size & 1);
    // A payload running past the end fails the whole call, whereas a missing pad byte after the
    // last chunk is accepted by the min below.
    if (pos + 8 + size > in.size()) return std::nullopt;
    const std::size_t take = std::min(whole, in.size() - pos);
    if (fourcc != "EXIF" && fourcc != "XMP ") {
      const std::size_t at = out.size();
      out.append(reinterpret_cast<const char*>(in.data() + pos), take);
      // The flags are the first payload byte. The mask clears only the EXIF bit 0x08 and the XMP
      // bit 0x04, so 0x2C becomes 0x20 and the colour profile flag stays.
      if (fourcc == "VP8X" && size >= 1) out[at + 8] = static_cast<char>(out[at + 8] & ~0x0C);
    }
    pos += take;
  }
  // The RIFF size leaves out the first 8 bytes, the tag and the size field itself.
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}


std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace detail {

// Equal times count as not earlier, so an output stamped the same as its source is still reused by
// process_image. Nanoseconds matter only when the seconds are equal.
bool not_earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// `err` may be null and is written only on failure. stat follows symbolic links, so size and time
// are those of the target.
std::optional<FileInfo> file_info(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return FileInfo{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// libvips 8.14 writes an EXIF block into every JPEG it saves unless told to strip everything, ICC
// profile included.
std::optional<std::string> jpeg_without_metadata(std::span<const std::uint8_t> in) {
  // The output starts with the two-byte start marker; the loop then copies segment by segment.
  // Input without that marker, or with a broken segment chain, gives nothing.
  if (in.size() < 4 || in[0] != 0xFF || in[1] != 0xD8) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(in.data()), 2);
  std::size_t pos = 2;
  while (pos + 1 < in.size()) {
    if (in[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = in[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) {  // start of scan: the rest is image data
      // Scan data has no length field to step over, so everything from here to the end is copied
      // as it is, later scans of a progressive file included.
      out.append(reinterpret_cast<const char*>(in.data() + pos), in.size() - pos);
      return out;
    }
    // These markers stand alone with no length field; reading one would take the next marker for a
    // length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      out.append(reinterpret_cast<const char*>(in.data() + pos), 2);
      pos += 2;
      continue;
    }
    if (pos + 4 > in.size()) return std::nullopt;
    // The length is big-endian and counts its own two bytes but not the marker: a value of 16
    // means 18 bytes in all. Below 2 it would be malformed.
    const std::size_t length = static_cast<std::size_t>(in[pos + 2]) << 8 | in[pos + 3];
    if (length < 2 || pos + 2 + length > in.size()) return std::nullopt;
    // APP1 (0xE1) carries EXIF and XMP, APP13 (0xED) carries IPTC. Other segments are kept, among
    // them APP2 with the ICC profile.
    if (marker != 0xE1 && marker != 0xED) {
      out.append(reinterpret_cast<const char*>(in.data() + pos), 2 + length);
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

vips::VImage without_metadata(const vips::VImage& image) {
  // Fields are removed from a copy, which shares the pixels but has its own metadata, so the
  // caller's image keeps its fields.
  vips::VImage clean = image.copy();
  // The name list is a separate, null-terminated copy that must be freed; it stays valid while
  // fields are removed in the loop.
  gchar** fields = vips_image_get_fields(clean.get_image());
  for (gchar** f = fields; f && *f; ++f) {
    const std::string_view name(*f);
    // The orientation field goes too: process_image has turned the pixels by then, and a tag left
    // behind would make viewers turn them again.
    if (name.starts_with("exif-") || name == "xmp-data" || name == "iptc-data" || name == "orientation") {
      clean.remove(*f);
    }
  }
  g_strfreev(fields);
  return clean;
}


vips::VImage rgb_for_jpeg(const vips::VImage& in) {
  vips::VImage out = in;
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR) {
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  // Alpha is cut off, not blended with a background, so a transparent pixel shows the colour
  // stored under it.
  if (out.bands() > 3) out = out.extract_band(0, vips::VImage::option()->set("n", 3));
  return out;
}

error::Result<std::string> jpeg_bytes(const vips::VImage& image, int quality) {
  // Stripping takes two steps: without_metadata removes what came from the source, and
  // jpeg_without_metadata then removes the block that the encoder adds itself. If the second
  // cannot follow the output, the call fails and no bytes are returned.
  const BlobPtr blob(without_metadata(image).jpegsave_buffer(vips::VImage::option()->set("Q", quality)));
  auto bytes = jpeg_without_metadata(blob_bytes(blob));
  if (!bytes) return error::fail(error::AppError::internal("unexpected encoder output"));
  return std::move(*bytes);
}

PendingFile::PendingFile(fs::path output, fs::path tmp, sys::UniqueFd fd)
    : output_(std::move(output)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

// The moved-from object is marked done, so its destructor does not delete the temporary file that
// now belongs to the new one.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : output_(std::move(other.output_)), tmp_(std::move(other.tmp_)), fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

// Without a successful commit the temporary file is removed, so each early return in
// write_encoded_image cleans up by itself.
PendingFile::~PendingFile() {
  if (done_) return;
  fd_.close();
  ::unlink(tmp_.c_str());
}

std::expected<PendingFile, PendingFile::Failure> PendingFile::create(const fs::path& output) {
  // The temporary file sits in the output's own directory because rename works only within one
  // file system. O_TRUNC reuses a leftover from an interrupted run, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link.
  fs::path tmp = output;
  tmp += ".quillmere-tmp";
  sys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return std::unexpected(Failure{Step::create, errno});
  return PendingFile(output, std::move(tmp), std::move(fd));
}

std::expected<void, PendingFile::Failure> PendingFile::write(std::span<const std::uint8_t> bytes) {
  const int err =
      sys::write_all(fd_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (err != 0) return std::unexpected(Failure{Step::write, err});
  return {};
}

std::expected<void, PendingFile::Failure> PendingFile::commit() {
  // The data is flushed before the rename; in the other order a crash could leave the final name
  // on a file whose contents never reached the disk.
  if (::fdatasync(fd_.get()) != 0 || fd_.close() != 0) return std::unexpected(Failure{Step::flush, errno});
  if (::rename(tmp_.c_str(), output_.c_str()) != 0) return std::unexpected(Failure{Step::rename, errno});
  // Set only after the rename, so a failed flush or rename still has the destructor remove the
  // temporary file.
  done_ = true;
  return {};
}

}  // namespace detail

// ---- reasons and results

std::string debug_form(const PassthroughReason& reason) {
  // Doubled braces print as single ones, giving for example "FileTooLarge { mb: 120, cap_mb: 100
  // }". std::visit needs an overload for each alternative, so a new reason does not compile until
  // it is handled here.
  struct Visitor {
    std::string operator()(const reason::ImageProcessingDisabled&) const { return "ImageProcessingDisabled"; }
    std::string operator()(const reason::FileTooLarge& r) const {
      return fmt::format("FileTooLarge {{ mb: {}, cap_mb: {} }}", r.mb, r.cap_mb);
    }
    std::string operator()(const reason::UnsupportedExt&) const { return "UnsupportedExt"; }
    std::string operator()(const reason::HeicFeatureOff&) const { return "HeicFeatureOff"; }
    std::string operator()(const reason::SmallNonHeic& r) const {
      return fmt::format("SmallNonHeic {{ bytes: {} }}", r.bytes);
    }
    std::string operator()(const reason::MultiFrame& r) const {
      return fmt::format("MultiFrame {{ frames: {} }}", r.frames);
    }
  };
  return std::visit(Visitor{}, reason);
}

ProcessedImage ProcessedImage::passthrough(std::string path, std::uint64_t size) {
  // No MIME type is set, and the final false, where re-encoded results have true, tells that the
  // file is the source itself.
  return ProcessedImage{std::move(path), std::nullopt, size, false};
}

// The stem and directory come from the stored path, the extension and format from the given file
// name: "/data/a1b2.bin" with "Trip.PNG" gives "/data/a1b2_optimized.png" and image/png. An
// unknown extension stays in the name with JPEG as the format; process_image turns such names away
// before calling this.
OptimizedOutput optimized_output(std::string_view src, std::string_view file_name) {
  const fs::path source{std::string(src)};
  std::string stem = source.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "image";
  const std::string ext = lowercase_extension(file_name);
  const std::string name = ext.empty() ? fmt::format("{}_optimized", stem) : fmt::format("{}_optimized.{}", stem, ext);
  const ImageFormat format = convertible_format(ext).value_or(ImageFormat::Jpeg);
  return OptimizedOutput{source.parent_path() / name, std::string(mime_type(format)), format};
}

void log_passthrough(std::string_view path, std::string_view ext, std::uint64_t size,
                     const PassthroughReason& reason) {
  const bool heic = std::holds_alternative<reason::HeicFeatureOff>(reason);
  log::write(heic ? log::Level::warn : log::Level::info, kPassthroughTarget,
             heic ? "HEIC conversion is not available; uploading the original file unchanged"
                  : "image_processor passthrough",
             {{"path", text::to_valid_utf8(path)},
              {"ext", std::string(ext)},
              {"size", size},
              {"reason", log::Display{debug_form(reason)}}});
}

// ---- orientation

error::Result<void> apply_exif_orientation(vips::VImage& image, std::string_view path) {
  // The tag is read from the file at `path`, not from `image`, so the path must be the one the
  // image was decoded from. On an error `image` is left as it was.
  auto orientation = read_orientation(path);
  if (!orientation) return error::fail(std::move(orientation.error()));
  // An absent tag, 1 (already upright) and values outside 2 to 8 all leave the image as it is,
  // without the conversion to RGBA.
  if (!*orientation || **orientation < 2 || **orientation > 8) return {};
  try {
    const vips::VImage rgba = to_rgba8(image);
    switch (**orientation) {
      case 2: image = rgba.flip(VIPS_DIRECTION_HORIZONTAL); break;
      case 3: image = rgba.rot(VIPS_ANGLE_D180); break;
      case 4: image = rgba.flip(VIPS_DIRECTION_VERTICAL); break;
      // Mirroring and then turning 270 degrees clockwise moves the pixel at (x, y) to (y, x). Case
      // 7 mirrors across the other diagonal. Cases 5 to 8 exchange width and height, which
      // process_image looks for afterwards.
      case 5: image = rgba.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D270); break;
      case 6: image = rgba.rot(VIPS_ANGLE_D90); break;
      case 7: image = rgba.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D90); break;
      case 8: image = rgba.rot(VIPS_ANGLE_D270); break;
      default: break;
    }
  } catch (const vips::VError& e) {
    return error::fail(error::AppError::internal(fmt::format("AutoOrient transform: {}", vips_error_text(e))));
  }
  return {};
}

// ---- writer

error::Result<void> write_encoded_image(const vips::VImage& image, const fs::path& output, ImageFormat format,
                                        std::uint8_t jpeg_quality) {
  auto encode_error = [format](std::string_view why) {
    return format == ImageFormat::Jpeg
               ? error::AppError::internal(fmt::format("JPEG encode: {}", why))
               : error::AppError::internal(fmt::format("Encode {}: {}", format_name(format), why));
  };
  if (auto ready = init_media(); !ready) return error::fail(encode_error(ready.error().message));

  // Created before encoding because PNG, GIF and TIFF are written straight to its descriptor.
  auto pending = detail::PendingFile::create(output);
  if (!pending) {
    const std::string tmp = output.string() + ".quillmere-tmp";
    return error::fail(io_error(fmt::format("Create {}: {}", tmp, std::strerror(pending.error().err))));
  }
  const int fd = pending->fd();
  try {
    const vips::VImage clean = detail::without_metadata(image);
    std::optional<std::string> bytes;
    switch (format) {
      case ImageFormat::Jpeg: {
        // Takes `image` and not `clean`, since jpeg_bytes strips the metadata itself.
        auto jpeg = detail::jpeg_bytes(image, jpeg_quality);
        if (!jpeg) return error::fail(encode_error(jpeg.error().message));
        bytes = std::move(*jpeg);
        break;
      }
      case ImageFormat::WebP: {
        const BlobPtr blob(clean.webpsave_buffer());
        bytes = webp_without_metadata(blob_bytes(blob));
        if (!bytes) return error::fail(encode_error("unexpected encoder output"));
        break;
      }
      case ImageFormat::Bmp: {
        const BlobPtr blob(clean.magicksave_buffer(vips::VImage::option()->set("format", "bmp")));
        const auto view = blob_bytes(blob);
        bytes = std::string(reinterpret_cast<const char*>(view.data()), view.size());
        break;
      }
      case ImageFormat::Png: {
        // Writing to the descriptor leaves `bytes` empty, so the write after the switch is skipped
        // for this format, as for GIF and TIFF.
        vips::VTarget target = vips::VTarget::new_to_descriptor(fd);
        clean.pngsave_target(target);
        break;
      }
      case ImageFormat::Gif: {
        vips::VTarget target = vips::VTarget::new_to_descriptor(fd);
        clean.gifsave_target(target);
        break;
      }
      case ImageFormat::Tiff: {
        vips::VTarget target = vips::VTarget::new_to_descriptor(fd);
        clean.tiffsave_target(target);
        break;
      }
      case ImageFormat::Heif: return error::fail(encode_error("no HEIF encoder"));
    }
    if (bytes) {
      if (auto w = pending->write(as_bytes(*bytes)); !w) return error::fail(encode_error(std::strerror(w.error().err)));
    }
  } catch (const vips::VError& e) {
    return error::fail(encode_error(vips_error_text(e)));
  }

  // Only flush and rename can fail in commit, so whatever is not a flush failure is reported as
  // the rename.
  if (auto done = pending->commit(); !done) {
    const std::string tmp = pending->tmp_path().string();
    if (done.error().step == detail::PendingFile::Step::flush) {
      return error::fail(io_error(fmt::format("Flush {}: {}", tmp, std::strerror(done.error().err))));
    }
    return error::fail(
        io_error(fmt::format("Rename {} -> {}: {}", tmp, output.string(), std::strerror(done.error().err))));
  }
  return {};
}

// ---- the processor

error::Result<ProcessedImage> process_image(std::string_view src, std::string_view file_name,
                                            const ImageProcessingConfig& cfg) {
  const std::string source(src);
  // Any stat failure here is reported as not found. The second call supplies the size and time
  // used below, and fails only if the file became unreachable in between.
  if (!detail::file_info(source)) return error::fail(io_error(fmt::format("Source file not found: {}", src)));
  int stat_err = 0;
  const auto info = detail::file_info(source, &stat_err);
  if (!info) return error::fail(io_error(fmt::format("Cannot stat {}: {}", src, std::strerror(stat_err))));

  const std::string ext = lowercase_extension(file_name);
  auto pass = [&](const PassthroughReason& why) {
    log_passthrough(src, ext, info->size, why);
    return ProcessedImage::passthrough(source, info->size);
  };

  // Tested before cfg.enabled, so a HEIC file logs its own warning even when processing is
  // switched off.
  if (ext == "heic" || ext == "heif") return pass(reason::HeicFeatureOff{});
  if (!cfg.enabled) return pass(reason::ImageProcessingDisabled{});
  // A cap of 0 means no cap. The product is taken in 64 bits, and a file of exactly the cap is
  // still processed: cap 10 allows 10485760 bytes.
  if (cfg.cap_mb != 0 && info->size > static_cast<std::uint64_t>(cfg.cap_mb) * kMiB) {
    const std::uint64_t mb = info->size / kMiB;
    log::warn(kImageProcessorLog, fmt::format("Skipping large media file {}: {}MB > {}MB (passthrough — original file uploaded as-is)",
                                   src, mb, cfg.cap_mb));
    return pass(reason::FileTooLarge{mb, cfg.cap_mb});
  }
  if (!convertible_format(ext)) return pass(reason::UnsupportedExt{});
  // Files under 1 MiB are left alone: 1048575 bytes pass through, 1048576 go on.
  if (info->size < kMiB) return pass(reason::SmallNonHeic{info->size});

  const OptimizedOutput out = optimized_output(src, file_name);
  // A hit needs a non-empty output no older than the source, and costs a stat instead of a decode.
  if (const auto cached = detail::file_info(out.path.string());
      cached && cached->size > 0 && detail::not_earlier(cached->mtime, info->mtime)) {
    log::debug(kImageProcessorLog, fmt::format("Reusing cached optimized output for {}: {} bytes", src, cached->size));
    return ProcessedImage{out.path.string(), out.mime, cached->size, true};
  }

  auto source_failure = [&](const SourceError& e) {
    const std::string_view word = e.stage == SourceStage::open    ? "Open"
                                  : e.stage == SourceStage::guess ? "Guess format"
                                                                  : "Decode";
    return error::fail(error::AppError::internal(fmt::format("{} {}: {}", word, src, e.message)));
  };
  auto opened = ImageSource::open(src);
  if (!opened) return source_failure(opened.error());
  ImageSource& image_source = *opened;
  const bool animated_format = image_source.format() == ImageFormat::Gif || image_source.format() == ImageFormat::WebP;
  // Only one page is decoded, so re-encoding would lose an animation. A TIFF with several pages is
  // not caught here and goes on with its first page.
  if (animated_format && image_source.pages() > 1) return pass(reason::MultiFrame{image_source.pages()});
  // Must come before decode, which would allocate memory for the whole picture whatever its size.
  if (auto over = image_source.pixel_limit_error()) return source_failure({SourceStage::decode, std::move(*over)});
  const int shrink = image_source.format() == ImageFormat::Jpeg
                         ? jpeg_shrink(image_source.width(), image_source.height(), cfg)
                         : 1;
  auto decoded = image_source.decode(shrink);
  if (!decoded) return source_failure(decoded.error());
  vips::VImage image = std::move(*decoded);

  // The header's size is the image's true size; a decoder that scaled down only changes `image`.
  std::uint64_t width = image_source.width();
  std::uint64_t height = image_source.height();
  const int before_w = image.width();
  const int before_h = image.height();
  if (auto oriented = apply_exif_orientation(image, src); !oriented) {
    // A failed orientation step is not fatal: files without an EXIF block end up here too and go
    // on unturned.
    log::debug(kImageProcessorLog, fmt::format("EXIF AutoOrient skipped for {}: {}", src, oriented.error().message));
  }
  // Swaps the true size only if the turn really exchanged the sides: 3000x2000 that became
  // 2000x3000 does, while a half turn or a square image needs no swap.
  if (image.width() != before_w && image.width() == before_h && image.height() == before_w) std::swap(width, height);

  if (const auto fitted = fitted_size(width, height, cfg)) {
    try {
      // The target comes from the true size, the scale from the decoded one. A 6000x4000 JPEG
      // decoded at half size is 3000 wide; for a target width of 1620 the scale is 1620 / 3000 =
      // 0.54. Each axis has its own scale because the target sides are rounded separately.
      const double hscale = static_cast<double>(fitted->width) / image.width();
      const double vscale = static_cast<double>(fitted->height) / image.height();
      // This only sets up the resize. The pixels are computed when write_encoded_image saves them,
      // so a failure at that point is reported as an encode error.
      image = image.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    } catch (const vips::VError& e) {
      return error::fail(error::AppError::internal(fmt::format("Decode {}: {}", src, vips_error_text(e))));
    }
    log::debug(kImageProcessorLog, fmt::format("Resized {}: {}x{} -> {}x{}", src, width, height, fitted->width, fitted->height));
  }

  if (const fs::path dir = out.path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error::fail(io_error(fmt::format("Create output dir: {}", ec.message())));
  }
  if (auto written = write_encoded_image(image, out.path, out.format, cfg.jpeg_quality); !written) {
    return error::fail(std::move(written.error()));
  }
  const auto written_info = detail::file_info(out.path.string());
  // If the new file cannot be examined after the rename, the source's size is reported in its
  // place.
  return ProcessedImage{out.path.string(), out.mime, written_info ? written_info->size : info->size, true};
}

}  // namespace qm::media
