#include "whatsapp/wa_transformer.h"

#include <string>
#include <utility>

#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::whatsapp {

namespace {

constexpr std::pair<std::string_view, std::string_view> kMimeByExtension[] = {
    {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},      {"png", "image/png"},
    {"gif", "image/gif"},    {"bmp", "image/bmp"},        {"tif", "image/tiff"},
    {"tiff", "image/tiff"},  {"svg", "image/svg+xml"},    {"webp", "image/webp"},
    {"heic", "image/heic"},  {"heif", "image/heic"},      {"avif", "image/avif"},
    {"mp4", "video/mp4"},    {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
    {"avi", "video/avi"},    {"mkv", "video/x-matroska"}, {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},  {"webm", "video/webm"},      {"mp3", "audio/mpeg"},
    {"aac", "audio/aac"},    {"m4a", "audio/mp4"},        {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},    {"opus", "audio/opus"},      {"wav", "audio/wav"},
    {"amr", "audio/amr"},    {"flac", "audio/flac"},
};

}  // namespace

std::optional<std::string_view> mime_for_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // No table entry is longer than four characters.
  if (ext.empty() || ext.size() > 4) return std::nullopt;
  std::string lower(ext);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, mime] : kMimeByExtension) {
    if (e == lower) return mime;
  }
  return std::nullopt;
}

bool is_usable_contact_name(std::string_view name) {
  const auto t = text::trim(name);
  if (t.empty()) return false;
  if (t.back() != '=') return true;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const auto cp = text::decode_next(t, pos);
    if (cp && text::is_white_space(*cp)) return true;
  }
  return false;
}

}  // namespace qm::whatsapp
