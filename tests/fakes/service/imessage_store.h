#pragma once
// What the iMessage store calls leave on the stand-in: per account the messages stored (one per
// chat and message id: a repeat is counted, not stored again) and the windows the calls named, and
// the sync state derived from them:
//   checkpoints  per chat with a stored message: lastId = the highest numeric message id,
//                syncedThrough = the latest stored message time ("…Z");
//   ranges       per chat and window (target_from, target_to) of a store call, "in_progress" until a
//                call with range_complete=true names the same window, then "complete"; coveredFrom and
//                coveredThrough are the earliest and latest stored message times inside it (null when
//                none).
// Windows are kept as the texts received; message times must read as RFC 3339.
//
// Thread-safety: every member may be called from any server thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::fake {

struct StoreWindow {
  std::optional<std::string> target_from;
  std::string target_to;
  bool range_complete = false;
};

class ImessageStore {
 public:
  // Records one call's conversations (an array of {chat_id, messages:[{message_id, timestamp, …}]}) and,
  // when given, its window; an error text when a message lacks an integer id or a readable time
  // (nothing is kept then).
  std::optional<std::string> store(const std::string& email, const std::optional<StoreWindow>& window,
                                   const nlohmann::ordered_json& conversations);

  // {"checkpoints":[…],"ranges":[…]} in the order chats and windows first arrived.
  nlohmann::ordered_json sync_state(const std::string& email) const;

  // {email: {chat: {"<message id>": {"timestamp", "content", "received"}}}}.
  nlohmann::ordered_json to_json() const;

  void reset();

 private:
  struct Stored {
    std::string timestamp;
    std::int64_t seconds = 0;  // Unix seconds of `timestamp`
    nlohmann::ordered_json content;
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
    std::map<std::string, std::map<std::int64_t, Stored>> chats;
    std::vector<Range> ranges;
  };

  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
};

}  // namespace qm::fake
