#pragma once
// What the message store calls leave on the stand-in, one instance per source: per account the
// messages stored (one per chat and message id: a repeat is counted, not stored again) and the
// windows the calls named, and the sync state derived from them:
//   checkpoints  per chat with a stored message, in the source's shape:
//                iMessage (integer ids)  {"chatId", "lastId": the highest id, "syncedThrough"}
//                WhatsApp (text ids)     {"chatJid", "syncedThrough", "syncComplete": false}
//                syncedThrough is the latest stored message time ("…Z");
//   ranges       per chat and window (target_from, target_to) of a store call, "in_progress" until a
//                call with range_complete=true names the same window, then "complete"; coveredFrom and
//                coveredThrough are the earliest and latest stored message times inside it (null when
//                none).
// Windows are kept as the texts received; message times must read as RFC 3339. Each message is also
// kept as sent, for the records view.
//
// Thread-safety: every member may be called from any server thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::fake {

struct StoreWindow {
  std::optional<std::string> target_from;
  std::string target_to;
  bool range_complete = false;
};

enum class MessageIdKind { Integer, Text };

class MessageStore {
 public:
  explicit MessageStore(MessageIdKind kind) : kind_(kind) {}

  // Records one call's conversations (an array of {chat_id, messages:[{message_id, timestamp, …}]}) and,
  // when given, its window; an error text when a message lacks an id of the store's kind or a
  // readable time (nothing is kept then).
  std::optional<std::string> store(const std::string& email, const std::optional<StoreWindow>& window,
                                   const nlohmann::ordered_json& conversations);

  // {"checkpoints":[…],"ranges":[…]} in the order chats and windows first arrived.
  nlohmann::ordered_json sync_state(const std::string& email) const;

  // {email: {chat: {"<message id>": {"timestamp", "content", "received"}}}}.
  nlohmann::ordered_json to_json() const;

  // Per account, every stored message as sent with its chat's "chat_id" first, sorted by chat and id;
  // and every window {"chat_ref", "target_from", "target_to", "status"}, sorted likewise.
  struct AccountRecords {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  };
  std::map<std::string, AccountRecords> records() const;

  void reset();

 private:
  // Integer ids sort by value, text ids by their bytes.
  using Key = std::pair<std::int64_t, std::string>;
  struct Stored {
    std::string timestamp;
    std::int64_t seconds = 0;  // Unix seconds of `timestamp`
    nlohmann::ordered_json message;
    std::uint64_t received = 0;
  };
  struct Range {
    std::string chat;
    std::optional<std::string> target_from;
    std::string target_to;
    bool complete = false;
  };
  struct Account {
    std::vector<std::string> chat_order;
    std::map<std::string, std::map<Key, Stored>> chats;
    std::vector<Range> ranges;
  };

  std::string id_text(const Key& key) const;

  const MessageIdKind kind_;
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
};

}  // namespace qm::fake
