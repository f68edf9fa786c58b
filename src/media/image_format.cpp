/*
 * Maps format values to names and MIME types, and extensions or magic bytes to format values, from
 * the arguments alone. The lookups by extension and by content are separate and return nothing
 * when they find no match, so a caller can try the content first and fall back to the name.
 */
#include "media/image_format.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "text/utf8.h"

namespace qm::media {

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Png: return "Png";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Heif: return "Heif";
  }
  return "Jpeg";
}

std::string_view mime_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::Bmp: return "image/bmp";
    case ImageFormat::Tiff: return "image/tiff";
    case ImageFormat::WebP: return "image/webp";
    case ImageFormat::Heif: return "image/heic";
  }
  return "image/jpeg";
}

std::string lowercase_extension(std::string_view name) {
  const std::string ext = std::filesystem::path(std::string(name)).extension().string();
  // extension() keeps the dot, so "photo." gives "." and counts as none, while "Photo.JPG" ends up
  // as "jpg".
  if (ext.size() <= 1 || !text::is_valid_utf8(ext)) return {};
  std::string out = ext.substr(1);
  // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
  // intact.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::optional<ImageFormat> convertible_format(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "bmp") return ImageFormat::Bmp;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  if (ext == "webp") return ImageFormat::WebP;
  return std::nullopt;
}

std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The length is checked first, so a short or empty head simply does not match.
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return ImageFormat::Png;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return ImageFormat::Gif;
  if (starts("BM"sv)) return ImageFormat::Bmp;
  // The sv suffix keeps the zero byte; as a plain C string "MM\0*" would end after "MM".
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return ImageFormat::Tiff;
  // WAV and AVI files start with RIFF too, so the type at byte 8 must match as well.
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return ImageFormat::WebP;
  return std::nullopt;
}

bool sniff_heif(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  // Only the major brand at bytes 8 to 11 is compared, not the compatible brands that follow it.
  const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
  for (const std::string_view known : {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv, "mif1"sv, "msf1"sv}) {
    if (brand == known) return true;
  }
  return false;
}

}  // namespace qm::media
