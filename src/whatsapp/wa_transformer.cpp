#include "whatsapp/wa_transformer.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/huge_pages.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/rfc3339.h"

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

namespace {

constexpr std::string_view kWaTransformDiag = "wa_diag";

// The transformer's own type numbers; a stored type is read against the same numbers.
constexpr std::int32_t kWaTypeText = 0;
constexpr std::int32_t kWaTypeImage = 1;
constexpr std::int32_t kWaTypeAudio = 2;
constexpr std::int32_t kWaTypeVideo = 3;
constexpr std::int32_t kWaTypeDocument = 8;

std::string_view wa_user_part(std::string_view jid) { return jid.substr(0, jid.find('@')); }

const RE2& wa_mention_pattern() {
  // \p{Nd}: any Unicode decimal digit, which std::regex cannot express.
  static const RE2 pattern("@(\\p{Nd}{5,20})");
  return pattern;
}

struct WaSessionCounters {
  std::size_t dropped_video = 0;
  std::size_t null_stanza_kept = 0;
};

struct WaTransformContext {
  std::unordered_map<std::int64_t, const WaMediaItem*> media;            // table 1
  std::unordered_map<std::int64_t, const WaGroupMember*> members;        // table 2
  std::unordered_map<std::string_view, std::string_view> push_names;     // table 3
  std::unordered_map<std::string_view, std::string_view> partner_names;  // table 4
  std::unordered_map<std::string_view, std::string_view> mention_names;  // table 5
};

WaTransformContext wa_build_tables(const WaParseResult& in) {
  WaTransformContext t;
  for (const auto& m : in.media_items) t.media.emplace(m.z_pk, &m);
  for (const auto& m : in.group_members) t.members.emplace(m.z_pk, &m);
  for (const auto& p : in.push_names) t.push_names.insert_or_assign(p.jid, p.push_name);
  for (const auto& s : in.sessions) {
    if (s.session_type == 0 && s.partner_name && !s.partner_name->empty()) {
      t.partner_names.insert_or_assign(s.contact_jid, *s.partner_name);
    }
  }
  // Push name < group member < partner name; within a pass, rows in input order, the later winning.
  for (const auto& p : in.push_names) t.mention_names.insert_or_assign(wa_user_part(p.jid), p.push_name);
  for (const auto& m : in.group_members) {
    if (m.contact_name && is_usable_contact_name(*m.contact_name)) {
      t.mention_names.insert_or_assign(wa_user_part(m.member_jid), *m.contact_name);
    } else if (m.first_name && is_usable_contact_name(*m.first_name)) {
      t.mention_names.insert_or_assign(wa_user_part(m.member_jid), *m.first_name);
    }
  }
  for (const auto& s : in.sessions) {
    if (s.session_type == 0 && s.partner_name && !s.partner_name->empty()) {
      t.mention_names.insert_or_assign(wa_user_part(s.contact_jid), *s.partner_name);
    }
  }
  return t;
}

std::string wa_replace_mentions(std::string text, const WaTransformContext& t) {
  if (text.find('@') == std::string::npos) return text;
  const RE2& pattern = wa_mention_pattern();
  const re2::StringPiece input(text);
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  re2::StringPiece groups[2];
  while (pos < input.size() && pattern.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 2)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - input.data());
    const auto end = start + groups[0].size();
    const auto found = t.mention_names.find(std::string_view(groups[1].data(), groups[1].size()));
    if (found != t.mention_names.end()) {
      out.append(text, copied, start - copied);
      out += '@';
      out.append(found->second);
      copied = end;
    }
    pos = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string wa_sender(const WaMessageRow& row, const WaSession& session, const WaTransformContext& t) {
  if (row.is_from_me) return "Me";
  const bool group = session.session_type == 1;
  const WaGroupMember* member = nullptr;
  if (row.group_member) {
    if (auto it = t.members.find(*row.group_member); it != t.members.end()) member = it->second;
  }
  std::optional<std::string_view> jid;
  if (group && member != nullptr) {
    jid = member->member_jid;
  } else if (row.from_jid) {
    jid = *row.from_jid;
  }
  if (member != nullptr) {
    if (member->contact_name && is_usable_contact_name(*member->contact_name)) return *member->contact_name;
    if (member->first_name && is_usable_contact_name(*member->first_name)) return *member->first_name;
  }
  if (!group && session.partner_name && !session.partner_name->empty()) return *session.partner_name;
  if (!jid) return "Unknown";
  if (auto it = t.partner_names.find(*jid); it != t.partner_names.end() && !it->second.empty()) {
    return std::string(it->second);
  }
  if (auto it = t.push_names.find(*jid); it != t.push_names.end() && !it->second.empty()) {
    return std::string(it->second);
  }
  if (group && *jid == session.contact_jid) return "Unknown";
  const auto user = wa_user_part(*jid);
  return user.empty() ? "Unknown" : std::string(user);
}

std::string wa_last_component(std::string_view path) {
  return text::to_valid_utf8(std::filesystem::path(path).filename().native());
}

// The row is about to go: its texts move into the record.
std::optional<WaMessage> wa_transform_message(const WaTransformContext& t, const WaSession& session,
                                              WaSessionCounters& counters, WaMessageRow& row) {
  const WaMediaItem* item = nullptr;
  if (row.media_item) {
    if (auto it = t.media.find(*row.media_item); it != t.media.end()) item = it->second;
  }
  const bool staged = item != nullptr && item->staged_path.has_value();
  const std::optional<std::string_view> mime = staged ? mime_for_extension(*item->staged_path) : std::nullopt;

  std::int32_t effective = row.message_type;
  if (mime) {
    if (mime->starts_with("audio/")) {
      effective = kWaTypeAudio;
    } else if (mime->starts_with("video/")) {
      effective = kWaTypeVideo;
    } else if (mime->starts_with("image/")) {
      effective = kWaTypeImage;
    }
  }
  const std::string_view resolved_mime = mime ? *mime : std::string_view("none");
  if (effective == kWaTypeVideo) {
    ++counters.dropped_video;
    log::debug(kWaTransformDiag, "WA transformer dropped message as video (effective_type=3)",
               {{"msg_pk", row.z_pk},
                {"db_message_type", row.message_type},
                {"effective_type", effective},
                {"resolved_mime", resolved_mime}});
    return std::nullopt;
  }
  if (effective == kWaTypeDocument) {
    log::debug(kWaTransformDiag, "WA transformer dropped message as unresolved document (effective_type=8)",
               {{"msg_pk", row.z_pk},
                {"db_message_type", row.message_type},
                {"effective_type", effective},
                {"resolved_mime", resolved_mime}});
    return std::nullopt;
  }

  WaMessage out;
  out.sender = wa_sender(row, session, t);

  std::string content;
  if (row.text && !text::trim(*row.text).empty()) {
    content = std::move(*row.text);
  } else if (item != nullptr && item->title) {
    content = *item->title;
  }
  out.content = wa_replace_mentions(std::move(content), t);

  if (staged) {
    if (effective == kWaTypeImage) out.media_type = WaMediaType::Image;
    if (effective == kWaTypeAudio) out.media_type = WaMediaType::Audio;
    std::string name = wa_last_component(*item->staged_path);
    if (name.empty()) name = item->local_path ? wa_last_component(*item->local_path) : std::string();
    if (!name.empty() || item->local_path) out.filename = std::move(name);
    out.file_length = item->file_size;
    out.file_path = item->staged_path;
  }
  out.message_type = effective == kWaTypeImage   ? WaMessageType::Image
                     : effective == kWaTypeAudio ? WaMessageType::Audio
                                                 : WaMessageType::Text;
  if ((effective == kWaTypeImage || effective == kWaTypeAudio) && !staged) {
    log::debug(kWaTransformDiag,
               "WA transformer dropped media message with no resolved file (would be an orphan row with no URL)",
               {{"msg_pk", row.z_pk}, {"db_message_type", row.message_type}, {"effective_type", effective}});
    return std::nullopt;
  }
  if (effective == kWaTypeText && text::trim(*out.content).empty() && !staged) {
    log::debug(kWaTransformDiag, "WA transformer dropped empty text message (likely deleted/revoked — no ZTEXT, no media)",
               {{"msg_pk", row.z_pk}});
    return std::nullopt;
  }

  if (row.stanza_id) {
    out.message_id = std::move(*row.stanza_id);
  } else {
    out.message_id = std::to_string(row.z_pk);
    ++counters.null_stanza_kept;
  }
  out.timestamp = time::format_rfc3339_utc_auto(row.timestamp, "+00:00");
  WaMessageMeta& meta = out.meta.emplace();
  if (row.group_member && row.from_jid) meta.group_member_jid = std::move(*row.from_jid);
  meta.original_message_type = row.message_type;
  out.is_from_me = row.is_from_me;
  out.z_pk = row.z_pk;
  return out;
}

// Each row's texts move into its record and the row is destroyed once converted, last row first, so
// the two forms never both live whole.
std::vector<WaConversation> wa_transform_rows(const WaParseResult& parsed, std::vector<WaMessageRow>& messages) {
  const std::size_t parsed_in = messages.size();
  const WaTransformContext tables = wa_build_tables(parsed);
  std::unordered_map<std::int64_t, std::size_t> input_of;  // table 6: rows per session
  std::unordered_set<std::int64_t> allowed;                  // table 7
  for (const auto& s : parsed.sessions) allowed.insert(s.z_pk);

  std::map<std::int64_t, std::size_t> drift;
  for (const auto& m : messages) {
    if (allowed.contains(m.chat_session)) {
      ++input_of[m.chat_session];
    } else {
      ++drift[m.chat_session];
    }
  }
  std::size_t drift_total = 0;
  for (const auto& [session, count] : drift) {
    drift_total += count;
    log::warn(kWaTransformDiag,
              "WA: message(s) reference a session not in the allowlist — SQL contract drift; check extract_messages "
              "JOIN",
              {{"session_id", session}, {"count", count}});
  }

  struct Place {
    const WaSession* session = nullptr;
    std::size_t input = 0;
    WaSessionCounters counters;
  };
  std::vector<WaConversation> out;
  std::vector<Place> places;
  std::unordered_map<std::int64_t, std::size_t> conversation_of;
  for (const auto& session : parsed.sessions) {
    const auto found = input_of.find(session.z_pk);
    if (found == input_of.end() || !conversation_of.try_emplace(session.z_pk, out.size()).second) continue;
    WaConversation conv;
    conv.chat_id = session.contact_jid;
    conv.chat_type = session.session_type == 1 ? WaChatType::Group : WaChatType::Individual;
    conv.name = session.partner_name && !session.partner_name->empty() ? *session.partner_name
                                                                        : std::string(wa_user_part(session.contact_jid));
    conv.messages.reserve(found->second);
    out.push_back(std::move(conv));
    places.push_back({&session, found->second, {}});
  }
  platform::consume_from_back(messages, [&](std::size_t, WaMessageRow& row) {
    const auto at = conversation_of.find(row.chat_session);
    if (at == conversation_of.end()) return;
    Place& place = places[at->second];
    if (auto m = wa_transform_message(tables, *place.session, place.counters, row)) {
      out[at->second].messages.push_back(std::move(*m));
    }
  });

  std::size_t video_total = 0;
  std::size_t kept_total = 0;
  std::size_t null_stanza_total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& list = out[i].messages;
    std::reverse(list.begin(), list.end());
    // The rows come in key order, so this is mostly a check: a sort would move every record again.
    const auto by_pk = [](const WaMessage& a, const WaMessage& b) { return a.z_pk < b.z_pk; };
    if (!std::is_sorted(list.begin(), list.end(), by_pk)) std::stable_sort(list.begin(), list.end(), by_pk);
    const Place& place = places[i];
    log::info(kWaTransformDiag, "WA transformer per-session breakdown",
              {{"session_id", place.session->z_pk},
               {"session_jid", place.session->contact_jid},
               {"session_type", place.session->session_type},
               {"input_msgs", place.input},
               {"dropped_video", place.counters.dropped_video},
               {"kept", list.size()},
               {"null_stanza_kept", place.counters.null_stanza_kept}});
    video_total += place.counters.dropped_video;
    kept_total += list.size();
    null_stanza_total += place.counters.null_stanza_kept;
  }
  log::info(kWaTransformDiag, "WA transform complete — total_msgs/conv_count should equal stats-page tiles",
            {{"parser_messages_in", parsed_in},
             {"msgs_dropped_contract_drift", drift_total},
             {"msgs_dropped_video", video_total},
             {"msgs_kept", kept_total},
             {"msgs_kept_null_stanza", null_stanza_total},
             {"conversations_out", out.size()}});
  return out;
}

}  // namespace

namespace wa_transformer {

std::vector<WaConversation> transform_taking_rows(WaParseResult& parsed) {
  auto out = wa_transform_rows(parsed, parsed.messages);
  std::vector<WaMessageRow>().swap(parsed.messages);
  return out;
}

}  // namespace wa_transformer

}  // namespace qm::whatsapp
