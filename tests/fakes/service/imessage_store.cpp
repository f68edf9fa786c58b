/*
 * Keeps the messages of store calls per account and derives the sync state from them on request. A
 * store call is validated into a temporary list first and then merged under the lock, first the
 * messages, then the named window. Checkpoints and covered times are not stored but computed from
 * the kept messages each time, so only a window's completion is remembered as a flag.
 */
#include "fakes/service/imessage_store.h"

#include <algorithm>

#include "time/wide_instant.h"

namespace qm::fake {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::int64_t> unix_seconds(const std::string& text) {
  const auto t = time::parse_wide_instant(text);
  if (!t) return std::nullopt;
  return t->seconds.time_since_epoch().count();
}

Json z_text(std::int64_t seconds) {
  return time::format_utc_seconds_z(time::WideInstant{std::chrono::sys_seconds{std::chrono::seconds{seconds}}});
}

}  // namespace

std::optional<std::string> ImessageStore::store(const std::string& email, const std::optional<StoreWindow>& window,
                                                const Json& conversations) {
  struct Incoming {
    std::string chat;
    std::int64_t id;
    Stored message;
  };
  // Everything is parsed before the lock is taken and the account touched, so an error in the last
  // message still leaves nothing of the call behind.
  std::vector<Incoming> incoming;
  std::vector<std::string> chats;
  for (const auto& conv : conversations) {
    if (!conv.contains("chat_id") || !conv["chat_id"].is_string()) return "every conversation needs a chat_id text";
    const std::string chat = conv["chat_id"].get<std::string>();
    chats.push_back(chat);
    for (const auto& m : conv["messages"]) {
      if (!m.is_object() || !m.contains("message_id") || !m["message_id"].is_number_integer()) {
        return "every message needs an integer message_id";
      }
      if (!m.contains("timestamp") || !m["timestamp"].is_string()) return "every message needs a timestamp text";
      const std::string ts = m["timestamp"].get<std::string>();
      const auto seconds = unix_seconds(ts);
      if (!seconds) return "unreadable timestamp " + ts;
      incoming.push_back({chat, m["message_id"].get<std::int64_t>(),
                          Stored{ts, *seconds, m.contains("content") ? m["content"] : Json(nullptr), 0}});
    }
  }

  std::lock_guard lock(mu_);
  Account& account = accounts_[email];
  for (auto& in : incoming) {
    auto& per_chat = account.chats[in.chat];
    // An empty map means the chat is new, so it enters the order once. A conversation without
    // messages never gets here and so has no checkpoint, though it can still get a range.
    if (per_chat.empty()) account.chat_order.push_back(in.chat);
    // For a known id try_emplace keeps the first text and time and ignores the new ones. received
    // starts at 0, so it is 1 after the first arrival and 2 after a repeat.
    const auto it = per_chat.try_emplace(in.id, std::move(in.message)).first;
    ++it->second.received;
  }
  if (!window) return std::nullopt;
  for (const auto& chat : chats) {
    // Windows are compared as texts, so the same instant written in another way makes a separate
    // range.
    auto range = std::find_if(account.ranges.begin(), account.ranges.end(), [&](const Range& r) {
      return r.chat == chat && r.target_from == window->target_from && r.target_to == window->target_to;
    });
    if (range == account.ranges.end()) {
      account.ranges.push_back(Range{chat, window->target_from, window->target_to, false});
      // push_back may move the vector's storage, so the iterator is taken anew.
      range = std::prev(account.ranges.end());
    }
    // Completion is only ever set: a later call without the flag does not reopen the range.
    if (window->range_complete) range->complete = true;
  }
  return std::nullopt;
}

Json ImessageStore::sync_state(const std::string& email) const {
  std::lock_guard lock(mu_);
  Json checkpoints = Json::array();
  Json ranges = Json::array();
  const auto account = accounts_.find(email);
  if (account == accounts_.end()) return Json{{"checkpoints", checkpoints}, {"ranges", ranges}};
  for (const auto& chat : account->second.chat_order) {
    const auto& messages = account->second.chats.at(chat);
    // A listed chat has at least one message, so begin() and rbegin() are valid. The times are
    // scanned because the highest id need not have the latest time: id 5 at second 100 and id 4 at
    // second 200 give lastId 5 and a time of 200.
    std::int64_t latest = messages.begin()->second.seconds;
    for (const auto& [id, m] : messages) latest = std::max(latest, m.seconds);
    checkpoints.push_back(Json{{"chatId", chat}, {"lastId", messages.rbegin()->first}, {"syncedThrough", z_text(latest)}});
  }
  for (const auto& r : account->second.ranges) {
    const auto from = r.target_from ? unix_seconds(*r.target_from) : std::nullopt;
    const auto to = unix_seconds(r.target_to);
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    if (const auto chat = account->second.chats.find(r.chat); chat != account->second.chats.end()) {
      for (const auto& [id, m] : chat->second) {
        // The start is included and the end is not: for 100 to 200, a message at 100 counts and
        // one at 200 does not. A missing or unreadable bound does not limit that side.
        if ((from && m.seconds < *from) || (to && m.seconds >= *to)) continue;
        first = first ? std::min(*first, m.seconds) : m.seconds;
        last = last ? std::max(*last, m.seconds) : m.seconds;
      }
    }
    ranges.push_back(Json{{"chatRef", r.chat},
                          {"targetFrom", r.target_from ? Json(*r.target_from) : Json(nullptr)},
                          {"targetTo", r.target_to},
                          {"coveredFrom", first ? z_text(*first) : Json(nullptr)},
                          {"coveredThrough", last ? z_text(*last) : Json(nullptr)},
                          {"status", r.complete ? "complete" : "in_progress"}});
  }
  return Json{{"checkpoints", checkpoints}, {"ranges", ranges}};
}

Json ImessageStore::to_json() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [email, account] : accounts_) {
    Json chats = Json::object();
    for (const auto& chat : account.chat_order) {
      Json messages = Json::object();
      for (const auto& [id, m] : account.chats.at(chat)) {
        // Ids become text because JSON keys are strings, yet the order stays numeric: the map is
        // sorted by number and ordered_json keeps insertion order, so 9 comes before 10.
        messages[std::to_string(id)] = Json{{"timestamp", m.timestamp}, {"content", m.content}, {"received", m.received}};
      }
      chats[chat] = std::move(messages);
    }
    out[email] = std::move(chats);
  }
  return out;
}

void ImessageStore::reset() {
  std::lock_guard lock(mu_);
  accounts_.clear();
}

}  // namespace qm::fake
