/*
 * Turns a photo into a smaller JPEG in a cache folder, or decides that the source is uploaded as
 * it is. compress_photo runs its tests from cheap to costly: the file's size and time, its name
 * and the settings, an existing copy, the image header, and only then the pixels. Decoded pixels
 * are turned upright and go through an encode loop that changes `image` and `dims` in place, and
 * the resulting bytes are published by a rename. The target, quality and box rules depend only on
 * their arguments.
 */
#include "gallery/gallery_image_compressor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ids/siphash.h"
#include "log/log.h"
#include "media/image_decode.h"
#include "media/image_format.h"
#include "media/retry_stage.h"
#include "text/utf8.h"

namespace qm::gallery {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCompressorMiB = 1'048'576;
// The largest 32-bit unsigned value, which a double holds exactly, so a clamped side fits the cast
// in rounded_side.
constexpr double kMaxSide = 4'294'967'295.0;

error::AppError compressor_io(std::string message) {
  return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, std::move(message));
}

// Rounds to a whole pixel and never yields 0: 0.4 becomes 1, 2.5 becomes 3.
std::uint32_t rounded_side(double v) {
  return static_cast<std::uint32_t>(std::clamp(std::round(std::max(v, 1.0)), 0.0, kMaxSide));
}

std::string dims_text(GalleryDims d) { return fmt::format("{}x{}", d.width, d.height); }

// How far the JPEG decoder may scale down while decoding and still leave at least the first pass's
// output, whichever way the orientation turns the image.
int gallery_jpeg_shrink(GalleryDims header, GalleryDims box) {
  // Orientation is applied only after decoding, so both ways round are tried. For 4000x3000 in a
  // 1920x1080 box, upright gives 1440x1080 and turned gives 810x1080, so the decoder must leave at
  // least 1440x1080; a factor of 4 leaves 1000x750, a factor of 2 leaves 2000x1500, and 2 is
  // chosen.
  const GalleryDims upright = fit_inside(header, box);
  const GalleryDims turned = fit_inside({header.height, header.width}, box);
  // An image that fits the box either way round may need no resize at all, so it has to be decoded
  // at full size.
  if (upright == header || turned == GalleryDims{header.height, header.width}) return 1;
  const std::uint64_t need_w = std::max(upright.width, turned.height);
  const std::uint64_t need_h = std::max(upright.height, turned.width);
  // The largest factor is tried first; the integer division rounds down, which errs towards
  // decoding more pixels.
  for (int s : {8, 4, 2}) {
    const auto f = static_cast<std::uint64_t>(s);
    if (header.width / f >= need_w && header.height / f >= need_h) return s;
  }
  return 1;
}

std::string source_error_text(const media::SourceError& e, std::string_view src) {
  const std::string_view word = e.stage == media::SourceStage::open    ? "Open"
                                : e.stage == media::SourceStage::guess ? "Guess"
                                                                       : "Decode";
  return fmt::format("{} {}: {}", word, src, e.message);
}

// The last pass's bytes, with the quality they were encoded at and the number of passes run, at
// least 1.
struct GalleryEncoded {
  std::string buffer;
  std::uint32_t iterations = 0;
  std::uint8_t quality = 0;
};

// Encodes `image` as JPEG, lowering the quality and shrinking the box pass by pass until the bytes fit
// `target` or the quality floor is reached; `dims` follows the image's resizes.
error::Result<GalleryEncoded> gallery_encode_to_target(vips::VImage& image, GalleryDims& dims, std::uint8_t quality,
                                                       std::uint64_t target, const GalleryCompressConfig& cfg,
                                                       std::string_view src, const std::string& shown) {
  std::string buffer;
  std::uint32_t iterations = 0;
  // With the default settings and a first quality of 80 the passes run at 80, 70 and so on down to
  // 10, eight at most.
  for (;;) {
    // The box is taken before the counter goes up, so the first pass uses the unshrunk box;
    // compress_photo relies on that same box when it picks the decoder's shrink factor.
    const GalleryDims box = pass_box(iterations, cfg);
    ++iterations;
    const GalleryDims next = fit_inside(dims, box);
    try {
      // After a scaled-down decode `dims` is larger than the pixels, so both are compared with the
      // wanted size. When neither differs the pass only lowers the quality.
      if (next != dims || image.width() != static_cast<int>(next.width) ||
          image.height() != static_cast<int>(next.height)) {
        // The scales come from the real pixels, not from `dims`: 2000x1500 pixels going to
        // 1440x1080 need 0.72, whatever the header said. Each axis has its own scale because the
        // rounded sides may not keep the exact ratio.
        const double hscale = static_cast<double>(next.width) / image.width();
        const double vscale = static_cast<double>(next.height) / image.height();
        // The first pass usually makes the big reduction and gets the sharper kernel; later ones
        // shrink by little more than shrink_factor.
        const VipsKernel kernel = iterations == 1 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
        vips::VImage resized =
            image.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", kernel));
        // libvips works out the output size from the scales, so it is checked here before `dims`
        // is allowed to claim it.
        if (resized.width() != static_cast<int>(next.width) || resized.height() != static_cast<int>(next.height)) {
          return error::fail(error::AppError::internal(fmt::format(
              "Gallery resize {}: {}x{} instead of {}", src, resized.width(), resized.height(), dims_text(next))));
        }
        // libvips evaluates lazily; rendering into memory here keeps later passes from running the
        // earlier resizes again.
        image = resized.copy_memory();
        dims = next;
      }
      // Each pass encodes from the pixels, not from the previous JPEG, so compression losses do
      // not add up.
      auto jpeg = media::detail::jpeg_bytes(media::detail::rgb_for_jpeg(image), quality);
      if (!jpeg)
        return error::fail(error::AppError::internal(fmt::format("Gallery JPEG encode: {}", jpeg.error().message)));
      buffer = std::move(*jpeg);
    } catch (const vips::VError& e) {
      return error::fail(error::AppError::internal(fmt::format("Gallery JPEG encode: {}", media::vips_error_text(e))));
    }
    // Built before the quality is lowered, so the line shows the values that produced this buffer.
    const log::Fields fields{{"source", shown},          {"target_bytes", target}, {"achieved_bytes", buffer.size()},
                             {"iterations", iterations}, {"quality", quality},     {"width", dims.width},
                             {"height", dims.height}};
    if (buffer.size() <= target) {
      log::debug(kGalleryDiag, "Gallery: hit target", fields);
      break;
    }
    // The buffer is still above the target here, yet it is returned as a success and written. As
    // compress_photo reuses only copies within the target, a later call encodes such a photo
    // again.
    if (quality <= cfg.min_quality) {
      log::debug(kGalleryDiag, "Gallery: floor quality reached, accepting best-effort buffer", fields);
      break;
    }
    // Computed as int because an 8-bit value would wrap below 0; the next line then lifts the
    // result to the floor. From 15 with step 10 and floor 10 the quality goes to 5, then 10.
    quality = static_cast<std::uint8_t>(std::max<int>(quality - cfg.quality_step, 0));
    quality = std::max(quality, cfg.min_quality);
  }
  return GalleryEncoded{std::move(buffer), iterations, quality};
}

// Writes the compressed copy through a temporary name in the cache folder.
error::Result<void> gallery_write_copy(const fs::path& out_dir, const fs::path& copy, const std::string& buffer,
                                       const std::string& copy_text) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return error::fail(compressor_io(fmt::format("Create gallery out dir: {}", ec.message())));
  auto pending = media::detail::PendingFile::create(copy);
  // Used in error texts only; PendingFile itself handles the temporary file.
  const auto tmp_text = [&] { return text::to_valid_utf8(copy.string() + ".quillmere-tmp"); };
  if (!pending) {
    return error::fail(compressor_io(fmt::format("Create {}: {}", tmp_text(), std::strerror(pending.error().err))));
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
  auto done = pending->write(bytes);
  // The rename happens only after a complete write, and `done` keeps the step that failed for the
  // message below.
  if (done) done = pending->commit();
  if (!done) {
    const int err = done.error().err;
    switch (done.error().step) {
      case media::detail::PendingFile::Step::create:
      case media::detail::PendingFile::Step::write:
        return error::fail(compressor_io(fmt::format("Write {}: {}", tmp_text(), std::strerror(err))));
      case media::detail::PendingFile::Step::flush:
        return error::fail(compressor_io(fmt::format("Flush {}: {}", tmp_text(), std::strerror(err))));
      case media::detail::PendingFile::Step::rename:
        return error::fail(
            compressor_io(fmt::format("Rename {} -> {}: {}", tmp_text(), copy_text, std::strerror(err))));
    }
  }
  return {};
}

}  // namespace

// With the defaults a 200,000-byte file aims at 36,000 bytes and one of 307,200 or more at 81,920;
// an empty file gets 1, so the result is not 0 on this branch.
std::uint64_t compress_target(std::uint64_t size, const GalleryCompressConfig& cfg) {
  if (size >= cfg.small_file_bytes) return cfg.target_bytes;
  return static_cast<std::uint64_t>(std::max(static_cast<double>(size) * cfg.small_file_ratio, 1.0));
}

// A 4,000,000-byte source with target 81,920 has a ratio near 49 and starts at 25; 200,000 against
// 36,000 is about 5.6 and starts at 40. The upper bound is raised to min_quality when max_quality
// lies below it, since std::clamp needs ordered bounds.
std::uint8_t first_quality(std::uint64_t size, std::uint64_t target, const GalleryCompressConfig& cfg) {
  const double ratio = target == 0 ? 1.0 : static_cast<double>(size) / static_cast<double>(target);
  const int q = ratio <= 2.0 ? 80 : ratio <= 5.0 ? 60 : ratio <= 15.0 ? 40 : 25;
  return static_cast<std::uint8_t>(std::clamp<int>(q, cfg.min_quality, std::max(cfg.min_quality, cfg.max_quality)));
}

// Multiplies unrounded sides and rounds once at the end, so rounding errors do not build up. The
// defaults give 1920x1080, 1728x972, then 1555x875.
GalleryDims pass_box(std::uint32_t pass, const GalleryCompressConfig& cfg) {
  double w = cfg.max_width;
  double h = cfg.max_height;
  for (std::uint32_t i = 0; i < pass; ++i) {
    w *= cfg.shrink_factor;
    h *= cfg.shrink_factor;
  }
  return {rounded_side(w), rounded_side(h)};
}

// Never enlarges. The tighter side sets the scale: 10000x2 in 1920x1080 scales by 0.192 to 1920x1,
// the height of 0.384 being lifted to 1.
GalleryDims fit_inside(GalleryDims image, GalleryDims box) {
  if (image.width <= box.width && image.height <= box.height) return image;
  const double scale = std::min(static_cast<double>(box.width) / image.width,
                                static_cast<double>(box.height) / image.height);
  return {rounded_side(image.width * scale), rounded_side(image.height * scale)};
}

fs::path gallery_copy_path(std::string_view src, const fs::path& dir) {
  std::string name = fs::path{std::string(src)}.filename().string();
  // A path ending in a slash has no file name. The fallback cannot mix up sources, because the
  // digits are hashed from the whole path.
  if (name.empty() || !text::is_valid_utf8(name)) name = "image";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(src.data()), src.size());
  // The other hash arguments are constants, so the digits depend on the path alone and a later run
  // finds the same copy.
  return dir / fmt::format("{}_{:016x}_optimized.jpg", name, ids::siphash(0, 0, 1, 3, bytes));
}

// `src` is the file that is read and hashed; `filename` serves only for its extension, so the two
// may differ.
error::Result<media::ProcessedImage> compress_photo(std::string_view src, std::string_view filename,
                                                    const GalleryCompressConfig& cfg) {
  const std::string source(src);
  if (!media::detail::file_info(source)) {
    return error::fail(compressor_io(fmt::format("Gallery compressor: source file not found: {}", src)));
  }
  // Asked again to obtain the errno text; this second answer supplies the size and time used from
  // here on.
  int stat_err = 0;
  const auto info = media::detail::file_info(source, &stat_err);
  if (!info) return error::fail(compressor_io(fmt::format("Cannot stat {}: {}", src, std::strerror(stat_err))));
  const std::string shown = text::to_valid_utf8(src);
  const auto pass = [&] { return media::ProcessedImage::passthrough(source, info->size); };

  const std::string ext = media::lowercase_extension(filename);
  if (ext == "heic" || ext == "heif") {
    log::debug(kGalleryDiag, "HEIC compiled out — passthrough", {{"source", shown}});
    return pass();
  }
  if (!cfg.enabled) return pass();
  // The default of 50 gives 52,428,800 bytes, and a file of exactly that size is still compressed.
  const std::uint64_t cap = static_cast<std::uint64_t>(cfg.size_cap_mb) * kCompressorMiB;
  if (cfg.size_cap_mb != 0 && info->size > cap) {
    log::warn(kGalleryDiag, "Gallery compressor: file exceeds size cap, passthrough",
              {{"source", shown}, {"size_mb", info->size / kCompressorMiB}, {"cap_mb", cfg.size_cap_mb}});
    return pass();
  }
  static constexpr std::string_view kRaster[] = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};
  if (std::find(std::begin(kRaster), std::end(kRaster), ext) == std::end(kRaster)) return pass();

  const std::uint64_t target = compress_target(info->size, cfg);
  // Without the cache folder the copy would land beside the source, inside the backup.
  if (!cfg.out_dir) return pass();
  const fs::path copy = gallery_copy_path(src, *cfg.out_dir);
  const std::string copy_text = text::to_valid_utf8(copy.string());
  // Only size and time are compared: a lower target makes an old copy unusable, while a new
  // max_width alone does not. An empty copy is never reused.
  if (const auto cached = media::detail::file_info(copy.string());
      cached && cached->size >= 1 && cached->size <= target && media::detail::not_earlier(cached->mtime, info->mtime)) {
    log::debug(kGalleryDiag, "Reusing cached gallery compression", {{"source", shown}, {"cached_bytes", cached->size}});
    return media::ProcessedImage{copy_text, "image/jpeg", cached->size, true};
  }

  auto opened = media::ImageSource::open(src);
  if (!opened) return error::fail(error::AppError::internal(source_error_text(opened.error(), src)));
  media::ImageSource& image_source = *opened;
  const auto format = image_source.format();
  // The copy is a single JPEG picture, so the other frames would be lost.
  if ((format == media::ImageFormat::Gif || format == media::ImageFormat::WebP) && image_source.pages() > 1) {
    log::debug(kGalleryDiag, "Gallery compressor: multi-frame image, passthrough",
               {{"source", shown}, {"frames", image_source.pages()}});
    return pass();
  }
  // Tested from the opened source before decode, and reported as an error instead of a
  // passthrough.
  if (auto over = image_source.pixel_limit_error()) {
    return error::fail(
        error::AppError::internal(source_error_text({media::SourceStage::decode, std::move(*over)}, src)));
  }
  const GalleryDims header{static_cast<std::uint32_t>(image_source.width()),
                           static_cast<std::uint32_t>(image_source.height())};
  const int shrink = format == media::ImageFormat::Jpeg ? gallery_jpeg_shrink(header, pass_box(0, cfg)) : 1;
  auto decoded = image_source.decode(shrink);
  if (!decoded) return error::fail(error::AppError::internal(source_error_text(decoded.error(), src)));
  vips::VImage image = std::move(*decoded);

  // The header's size is the image's own; a decoder that scaled down only changed `image`.
  GalleryDims dims = header;
  const int before_w = image.width();
  const int before_h = image.height();
  // A failure here is not fatal; the photo goes on with the pixels as decoded.
  if (auto oriented = media::apply_exif_orientation(image, src); !oriented) {
    log::debug(kGalleryDiag, "EXIF auto-orient skipped", {{"source", shown}, {"error", oriented.error().display()}});
  }
  // Exchanged sides mean a quarter turn. With header 4000x3000 and pixels turned from 2000x1500 to
  // 1500x2000, `dims` becomes 3000x4000; left as it was, the resize would squash a portrait
  // picture into a landscape size.
  if (image.width() != before_w && image.width() == before_h && image.height() == before_w) {
    std::swap(dims.width, dims.height);
  }
  // Kept for the log, because the encoder overwrites `dims`.
  const GalleryDims original = dims;

  auto encoded = gallery_encode_to_target(image, dims, first_quality(info->size, target, cfg), target, cfg, src, shown);
  if (!encoded) return error::fail(std::move(encoded.error()));
  const std::string& buffer = encoded->buffer;
  if (auto written = gallery_write_copy(*cfg.out_dir, copy, buffer, copy_text); !written) {
    return error::fail(std::move(written.error()));
  }

  log::debug(kGalleryDiag, "Gallery compress complete",
             {{"source", shown},
              {"original_bytes", info->size},
              {"target_bytes", target},
              {"final_bytes", buffer.size()},
              {"original_dims", dims_text(original)},
              {"final_dims", dims_text(dims)},
              {"iterations", encoded->iterations},
              {"final_quality", encoded->quality}});
  return media::ProcessedImage{copy_text, "image/jpeg", buffer.size(), true};
}

void cleanup_gallery_cache(std::string_view path, const fs::path& dir) {
  // Normalising comes first, so that "/cache/a/../../x" is compared as "/x" and not by its leading
  // folder.
  const fs::path target = fs::path{std::string(path)}.lexically_normal();
  if (!media::retry_stage::is_inside(target, dir)) return;
  std::error_code ec;
  // Only the parent is resolved, never the last name, so a link in that place stays visible to
  // lstat and is left alone. An error in either resolution counts as outside.
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  const fs::path real_parent = ec ? fs::path{} : fs::weakly_canonical(target.parent_path(), ec);
  const bool parent_inside = !ec && (real_parent == real_dir || media::retry_stage::is_inside(real_parent, real_dir));
  struct stat st {};
  std::string error;
  if (!parent_inside) {
    return;
  } else if (::lstat(target.c_str(), &st) != 0) {
    error = fmt::format("stat {}: {}", target.string(), std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return;
  } else if (::unlink(target.c_str()) != 0) {
    error = fmt::format("delete {}: {}", target.string(), std::strerror(errno));
  }
  // A file that is already gone ends here too, through the failed lstat.
  if (!error.empty()) {
    log::debug(kGalleryDiag, "gallery cache cleanup failed (non-fatal)",
               {{"error", text::to_valid_utf8(error)}, {"path", text::to_valid_utf8(path)}});
  }
}

}  // namespace qm::gallery
