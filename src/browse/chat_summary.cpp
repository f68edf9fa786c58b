/*
 * Converts the chat listing's results to the JSON that the commands return. The overloads nest:
 * the complete result converts its chat rows and its unreadable-store part, and each row converts
 * its members. Keys are written in the order of the assignments, because `ordered_json` keeps
 * insertion order.
 */
#include "browse/chat_summary.h"

namespace qm::browse {

namespace {

// Writes an absent value as null, so the key is present in every object. Only absence counts: an
// optional holding 0 or an empty string is written as that value.
template <class T>
nlohmann::ordered_json chat_summary_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const ChatMember& member) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = chat_summary_or_null(member.name);
  j["identifier"] = member.identifier;
  return j;
}

nlohmann::ordered_json to_json(const ChatSummary& s) {
  // Starts as an explicit array, so a chat without members gives `[]` and not null.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& m : s.members) members.push_back(to_json(m));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["chatId"] = s.chat_id;
  j["displayName"] = s.display_name;
  j["identifier"] = s.identifier;
  j["messageCount"] = s.message_count;
  j["mediaCount"] = s.media_count;
  j["isGroup"] = s.is_group;
  j["firstActivity"] = chat_summary_or_null(s.first_activity);
  j["lastActivity"] = chat_summary_or_null(s.last_activity);
  j["lastMessageId"] = chat_summary_or_null(s.last_message_id);
  j["windowFirstActivity"] = chat_summary_or_null(s.window_first_activity);
  j["members"] = std::move(members);
  j["mediaMissing"] = s.media_missing;
  j["mediaNotInBackup"] = s.media_not_in_backup;
  j["mediaPendingRetry"] = s.media_pending_retry;
  return j;
}

nlohmann::ordered_json to_json(const UnreadableStores& unreadable) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["imessage"] = chat_summary_or_null(unreadable.imessage);
  j["whatsapp"] = chat_summary_or_null(unreadable.whatsapp);
  return j;
}

// Both arrays are written even when empty; `unreadable` tells a store that could not be read from
// one without chats.
nlohmann::ordered_json to_json(const BackupChatLists& lists) {
  nlohmann::ordered_json im = nlohmann::ordered_json::array();
  for (const auto& s : lists.imessage) im.push_back(to_json(s));
  nlohmann::ordered_json wa = nlohmann::ordered_json::array();
  for (const auto& s : lists.whatsapp) wa.push_back(to_json(s));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["imessage"] = std::move(im);
  j["whatsapp"] = std::move(wa);
  j["unreadable"] = to_json(lists.unreadable);
  return j;
}

}  // namespace qm::browse
