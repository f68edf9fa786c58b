#pragma once
// Image and EXIF fixtures for the media and gallery tests, built in code: libvips encodes the pixels, exiv2's
// encoder builds EXIF blocks (any byte order, tag type and count), and the blocks are embedded into
// JPEG (APP1), PNG (eXIf), WebP (EXIF chunk), TIFF (through exiv2) and HEIC/HEIF (libheif).
// Only the savers the processor itself may use are needed, so the operation block stays as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "media/image_format.h"
#include "support/files.h"

namespace qm::test::media {

inline constexpr std::size_t kMiB = 1'048'576;

using qm::media::ImageFormat;

enum class ByteOrder { little, big };

// One EXIF tag: an exiv2 key ("Exif.Image.Orientation"), an exiv2 type name ("Short", "SShort",
// "Rational", "Ascii", ...) and the value in exiv2's text form ("6", "51/1 30/1 0/1", "N").
struct ExifTag {
  std::string key;
  std::string type;
  std::string value;
};

// A raw EXIF block (TIFF header first) holding `tags`.
std::string exif_block(const std::vector<ExifTag>& tags, ByteOrder order);

// A w x h 8-bit RGB image whose pixels are (x*7+y*3, x*5, y*11) mod 256: no two neighbours alike.
vips::VImage pattern(int width, int height);

// A w x h 8-bit grey image of uniform noise (a fixed generator, so the same each run).
vips::VImage noise_grey(int width, int height, std::uint32_t seed = 1);

// Smooth light and colour with grain of `sigma`, as a phone photo: it compresses as one does.
vips::VImage phone_photo(int width, int height, double sigma);

// `image` encoded in `format` (JPEG at `quality`), with no EXIF block and the ICC profile, if any.
std::string encode(const vips::VImage& image, ImageFormat format, int quality = 90);

// `bytes` grown to `min_size` without changing the picture: JPEG COM segments and PNG private chunks
// (exactly `min_size`), GIF comment extensions (at least); otherwise trailing bytes.
std::string pad(std::string bytes, ImageFormat format, std::size_t min_size);

// `bytes` with `exif` embedded: JPEG APP1, PNG eXIf, WebP EXIF chunk (the file made extended).
// TIFF is handled by write_tiff_with_exif; GIF and BMP have no EXIF.
std::string with_exif(const std::string& bytes, ImageFormat format, const std::string& exif, int width, int height);

// A TIFF of `image` whose tags include `tags`, written in `order` by exiv2.
void write_tiff_with_exif(const std::filesystem::path& path, const vips::VImage& image,
                          const std::vector<ExifTag>& tags, ByteOrder order);

// Whether libheif can encode HEVC here.
bool heic_encoder_available();
// A HEIC/HEIF file of `image` with `exif` (may be empty) as its Exif item.
void write_heic(const std::filesystem::path& path, const vips::VImage& image, const std::string& exif);

// A 3-frame GIF of w x h frames, padded to at least `min_size`.
std::string animated_gif(int width, int height, int frames, std::size_t min_size);

// A PNG whose header claims w x h while holding almost no data, padded to `min_size`.
std::string png_claiming(std::uint32_t width, std::uint32_t height, std::size_t min_size);

using qm::test::read_file;
using qm::test::write_file;
// A sparse file of exactly `size` bytes.
void write_sparse(const std::filesystem::path& path, std::uint64_t size);

// The decoded pixel at (x, y), all bands.
std::vector<double> pixel(const vips::VImage& image, int x, int y);

}  // namespace qm::test::media
