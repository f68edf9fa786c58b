#pragma once
// One row of the chat picker and the two lists the chat listing commands answer with. Written to the
// front end as JSON only (never read back). Plain values: a copy is a deep copy, which is what the
// chat-list cache keeps so that callers may change the rows they were handed.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::browse {

struct ChatMember {
  std::optional<std::string> name;  // null when no display name is known
  std::string identifier;

  bool operator==(const ChatMember&) const = default;
};

struct ChatSummary {
  std::string chat_id;
  std::string display_name;
  std::string identifier;
  std::int64_t message_count = 0;
  std::int64_t media_count = 0;
  bool is_group = false;
  std::optional<std::string> first_activity;  // RFC 3339 UTC, whole seconds, "+00:00"
  std::optional<std::string> last_activity;
  std::optional<std::int64_t> last_message_id;
  std::optional<std::string> window_first_activity;
  std::vector<ChatMember> members;
  std::int64_t media_missing = 0;
  std::int64_t media_not_in_backup = 0;
  std::int64_t media_pending_retry = 0;

  bool operator==(const ChatSummary&) const = default;
};

// Per source, the sentence saying why a store the backup holds could not be read; absent when it was
// read or is not there. An unreadable source's list is empty.
struct UnreadableStores {
  std::optional<std::string> imessage;
  std::optional<std::string> whatsapp;

  bool operator==(const UnreadableStores&) const = default;
};

struct BackupChatLists {
  std::vector<ChatSummary> imessage;
  std::vector<ChatSummary> whatsapp;
  UnreadableStores unreadable;

  bool operator==(const BackupChatLists&) const = default;
};

// {"name","identifier"}.
nlohmann::ordered_json to_json(const ChatMember& member);
// The 14 keys, always all of them, absent values as null, `members` always an array.
nlohmann::ordered_json to_json(const ChatSummary& summary);
// {"imessage":<text|null>,"whatsapp":<text|null>}.
nlohmann::ordered_json to_json(const UnreadableStores& unreadable);
// {"imessage":[...],"whatsapp":[...],"unreadable":{...}}.
nlohmann::ordered_json to_json(const BackupChatLists& lists);

}  // namespace qm::browse
