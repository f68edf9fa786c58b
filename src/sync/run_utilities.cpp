/*
 * Prepares the data that message runs use to decide what still has to be sent, and counts messages
 * that show text. Range entries from the service become per-chat windows, and WhatsApp cursors
 * become per-chat floors; the coverage test then checks one message time against both. The
 * overloads for iMessage and WhatsApp share templates, so the two sources follow the same rules.
 * Where a marker is unreadable or a window cannot be parsed, the code leans towards sending again
 * rather than leaving messages out.
 */
#include "sync/run_utilities.h"

#include "log/log.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::sync {

namespace {

constexpr std::string_view kInProgressStatus = "in_progress";
constexpr std::string_view kCompleteStatus = "complete";
constexpr char32_t kObjectReplacement = 0xFFFC;

// Works for both entry types because they name their fields alike. The texts are copied without
// parsing, so a malformed window is still collected.
template <class Entry>
std::vector<InProgressWindow> in_progress_of(std::span<const Entry> ranges) {
  std::vector<InProgressWindow> out;
  for (const auto& e : ranges) {
    if (e.status != kInProgressStatus) continue;
    out.push_back(InProgressWindow{e.chat_ref, e.target_from, e.target_to});
  }
  return out;
}

template <class Entry>
CompleteWindows complete_of(std::span<const Entry> ranges) {
  CompleteWindows out;
  for (const auto& e : ranges) {
    if (e.status != kCompleteStatus) continue;
    time::WideInstant from = time::WideInstant::earliest();
    if (e.target_from) {
      const auto parsed = time::parse_wide_instant(*e.target_from);
      // The whole entry is dropped, not opened to the earliest instant: a window that is too wide
      // would mark unsent messages as covered.
      if (!parsed) continue;
      from = *parsed;
    }
    const auto to = time::parse_wide_instant(e.target_to);
    if (!to) continue;
    // The chat's key is created only here, once both ends are known, so a chat in the map has at
    // least one window.
    out[e.chat_ref].emplace_back(from, *to);
  }
  return out;
}

std::int64_t unix_seconds(time::WideInstant t) { return t.seconds.time_since_epoch().count(); }

template <class Conversation>
std::uint64_t visible_in(std::span<const Conversation> conversations) {
  std::uint64_t n = 0;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) n += has_visible_text(m.content) ? 1 : 0;
  }
  return n;
}

}  // namespace

bool previous_run_unfinished(error::Result<bool> marker, std::string_view source) {
  if (marker) return *marker;
  log::warn("resync", "forward-run resume flag unreadable — treating the previous run as unfinished",
            {{"source", source}, {"error", marker.error().display()}});
  return true;
}

std::vector<InProgressWindow> collect_in_progress_windows(std::span<const transfer::IMessageSyncRangeEntry> ranges) {
  return in_progress_of(ranges);
}
std::vector<InProgressWindow> collect_in_progress_windows(std::span<const transfer::WaSyncRangeEntry> ranges) {
  return in_progress_of(ranges);
}

CompleteWindows complete_windows_by_chat(std::span<const transfer::IMessageSyncRangeEntry> ranges) {
  return complete_of(ranges);
}
CompleteWindows complete_windows_by_chat(std::span<const transfer::WaSyncRangeEntry> ranges) {
  return complete_of(ranges);
}

bool outside_server_coverage(const CompleteWindows& windows, const ChatFloors& floors, const std::string& chat_id,
                             time::WideInstant time) {
  // Once a chat has windows, its floor is not consulted. The windows are half-open: for one from
  // 10 to 20, a message at 10 is covered and one at 20 is still to be sent.
  if (const auto it = windows.find(chat_id); it != windows.end() && !it->second.empty()) {
    for (const auto& [from, to] : it->second) {
      if (from <= time && time < to) return false;
    }
    return true;
  }
  if (floors.empty()) return true;
  // The floor itself counts as covered: with a floor of 20, a message at 20 is skipped and one at
  // 21 is sent. A chat with neither window nor floor is sent whole.
  if (const auto it = floors.find(chat_id); it != floors.end()) return time > it->second;
  return true;
}

std::unordered_map<std::int64_t, std::string> wa_chat_pks(std::span<const whatsapp::WaSession> sessions) {
  std::unordered_map<std::int64_t, std::string> out;
  for (const auto& s : sessions) out[s.z_pk] = s.contact_jid;
  return out;
}

WaMessageTimes wa_message_times(std::span<const whatsapp::WaMessageRow> messages) {
  WaMessageTimes out;
  // Being a set, it keeps one entry for several messages of a chat within the same second; the
  // floors only ask whether such a second exists.
  for (const auto& m : messages) out.insert({m.chat_session, m.timestamp.time_since_epoch().count()});
  return out;
}

ChatFloors wa_forward_floors(std::span<const whatsapp::WaSession> chats,
                             const std::unordered_map<std::string, time::WideInstant>& cursors,
                             const WaMessageTimes& times) {
  ChatFloors out;
  for (const auto& chat : chats) {
    const auto it = cursors.find(chat.contact_jid);
    if (it == cursors.end()) continue;
    const time::WideInstant utc = it->second;
    // When the time has no local reading, both candidates are the same instant and the choice
    // below makes no difference.
    const time::WideInstant local = time::local_reading(utc).value_or(utc);
    const time::WideInstant earlier = std::min(utc, local);
    const time::WideInstant later = std::max(utc, local);
    const bool later_met = times.contains({chat.z_pk, unix_seconds(later)});
    const bool earlier_met = times.contains({chat.z_pk, unix_seconds(earlier)});
    // In a zone two hours ahead of UTC, a cursor of 12:00 gives the candidates 10:00 and 12:00
    // UTC. The later one is taken only if the chat has a message at 12:00:00 and none at 10:00:00.
    // When both or neither match, the earlier one stands, since a floor set too late would skip
    // messages while one set too early repeats some.
    out[chat.contact_jid] = later_met && !earlier_met ? later : earlier;
  }
  return out;
}

bool has_visible_text(std::optional<std::string_view> content) {
  if (!content) return false;
  std::size_t pos = 0;
  while (pos < content->size()) {
    // Decoding moves pos past the code point, which is what ends the loop. Content made up only of
    // U+FFFC and spaces runs to the end and gives false, as does empty content.
    const auto cp = text::decode_next(*content, pos);
    if (!cp) return true;  // an undecodable byte is shown as a replacement character
    if (*cp != kObjectReplacement && !text::is_white_space(*cp)) return true;
  }
  return false;
}

std::uint64_t count_visible_messages(std::span<const imessage::UploadConversation> conversations) {
  return visible_in(conversations);
}
std::uint64_t count_visible_messages(std::span<const whatsapp::WaConversation> conversations) {
  return visible_in(conversations);
}

}  // namespace qm::sync
