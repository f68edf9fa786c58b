#pragma once
// Pieces of the WhatsApp chat store reader shared by the runs, the chat listing and the counts: which
// member strings are participants, and the SQL clauses that pick the media a sync counts. Pure;
// thread-safe.

#include <string>
#include <string_view>

namespace qm::whatsapp {

// The domain every phone-number user JID carries.
inline constexpr std::string_view kPhoneJidSuffix = "@s.whatsapp.net";

// After trimming white space, the part before the first "@" (all of it without one) is one or more
// ASCII digits, optionally after one "+".
bool is_participant_jid(std::string_view text);

// The caller aliases the message table `m` and the media item table `mi`.
// Audio messages (type 3) with an audio file.
std::string audio_media_clause();
// Document messages (type 8) with an image file.
std::string document_image_clause();
// No media file, or one that is not a video.
std::string not_video_clause();

}  // namespace qm::whatsapp
