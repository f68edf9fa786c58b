#pragma once
// The message media that the listings and counts count: images and audio by MIME type or file-name
// pattern, never video or documents. One list, from which every counting statement's terms are made.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::browse {

inline constexpr std::array<std::string_view, 27> kMediaMimeTypes = {
    "image/jpeg",   "image/jpg",  "image/png",   "image/bmp", "image/x-bmp", "image/webp",  "image/heic",
    "image/heif",   "audio/mpeg", "audio/mp3",   "audio/wav", "audio/x-wav", "audio/wave",  "audio/flac",
    "audio/x-flac", "audio/aac",  "audio/x-aac", "audio/mp4", "audio/m4a",   "audio/x-m4a", "audio/ogg",
    "audio/webm",   "audio/opus", "audio/x-caf", "audio/amr", "audio/aiff",  "audio/x-aiff"};

inline constexpr std::array<std::string_view, 20> kMediaFilePatterns = {
    "*.jpg", "*.jpeg", "*.png",  "*.bmp", "*.webp", "*.heic", "*.heif", "*.mp3",  "*.wav", "*.flac",
    "*.aac", "*.ogg",  "*.webm", "*.m4a", "*.opus", "*.caf",  "*.amr",  "*.aiff", "*.aif", "*.aifc"};

// "LOWER(COALESCE(<mime>, '')) IN ('image/jpeg', ...) OR LOWER(COALESCE(<name>, '')) GLOB '*.jpg' OR ..."
// over the first `mime_count` types and `pattern_count` patterns (all by default); the caller wraps it
// in parentheses.
std::string media_allowlist_terms(std::string_view mime_column, std::string_view name_column,
                                  std::size_t mime_count = kMediaMimeTypes.size(),
                                  std::size_t pattern_count = kMediaFilePatterns.size());

}  // namespace qm::browse
