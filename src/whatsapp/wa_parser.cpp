#include "whatsapp/wa_parser.h"

#include <array>

#include "text/white_space.h"

namespace qm::whatsapp {

namespace {

template <std::size_t N>
std::string wa_like_terms(const std::array<std::string_view, N>& extensions) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += " OR ";
    out += "LOWER(mi.ZMEDIALOCALPATH) LIKE '%.";
    out += extensions[i];
    out += '\'';
  }
  return out;
}

}  // namespace

bool is_participant_jid(std::string_view text) {
  std::string_view user = text::trim(text);
  user = user.substr(0, user.find('@'));
  if (!user.empty() && user.front() == '+') user.remove_prefix(1);
  if (user.empty()) return false;
  for (const char c : user) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string audio_media_clause() {
  static constexpr std::array<std::string_view, 7> kAudio = {"opus", "m4a", "aac", "mp3", "ogg", "oga", "wav"};
  return "(m.ZMESSAGETYPE = 3 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + wa_like_terms(kAudio) + "))";
}

std::string document_image_clause() {
  static constexpr std::array<std::string_view, 7> kImages = {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"};
  return "(m.ZMESSAGETYPE = 8 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + wa_like_terms(kImages) + "))";
}

std::string not_video_clause() {
  static constexpr std::array<std::string_view, 8> kVideo = {"mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp"};
  return "(mi.ZMEDIALOCALPATH IS NULL OR NOT (" + wa_like_terms(kVideo) + "))";
}

}  // namespace qm::whatsapp
