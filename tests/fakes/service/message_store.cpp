/*
 * Keeps, per account, the messages and windows that store calls deliver, and derives the sync
 * state and two dump views from them on demand. A store call is checked and converted in full
 * before the mutex is taken, so a rejected call changes nothing. Messages sit in maps ordered by
 * chat and id, while a separate list remembers the order in which chats first arrived: the sync
 * state and the JSON dump walk that list, the records view walks the sorted maps. Readers hold the
 * same mutex while they compute, so they see whole calls.
 */
#include "fakes/service/message_store.h"

#include <algorithm>
#include <tuple>

#include "time/wide_instant.h"

namespace qm::fake {

namespace {

using Json = nlohmann::ordered_json;

// Text that cannot be parsed gives nullopt, which store turns into an error and sync_state treats
// as an open bound. "1970-01-01T00:01:00Z" gives 60.
std::optional<std::int64_t> unix_seconds(const std::string& text) {
  const auto t = time::parse_wide_instant(text);
  if (!t) return std::nullopt;
  return t->seconds.time_since_epoch().count();
}

// Built from whole seconds, so a fraction sent in a timestamp does not show in the sync state.
Json z_text(std::int64_t seconds) {
  return time::format_utc_seconds_z(time::WideInstant{std::chrono::sys_seconds{std::chrono::seconds{seconds}}});
}

}  // namespace

// A store uses one half of its keys: integer ids leave the text empty, text ids leave the number
// at 0. Comparing whole pairs therefore orders by the half in use.
std::string MessageStore::id_text(const Key& key) const {
  return kind_ == MessageIdKind::Integer ? std::to_string(key.first) : key.second;
}

std::optional<std::string> MessageStore::store(const std::string& email, const std::optional<StoreWindow>& window,
                                               const Json& conversations) {
  struct Incoming {
    std::string chat;
    Key id;
    Stored message;
  };
  std::vector<Incoming> incoming;
  std::vector<std::string> chats;
  for (const auto& conv : conversations) {
    if (!conv.contains("chat_id") || !conv["chat_id"].is_string()) return "every conversation needs a chat_id text";
    const std::string chat = conv["chat_id"].get<std::string>();
    // Noted even when the conversation has no messages, so that a window can still be recorded for
    // that chat below.
    chats.push_back(chat);
    for (const auto& m : conv["messages"]) {
      if (!m.is_object() || !m.contains("message_id")) return "every message needs a message_id";
      Key id;
      if (kind_ == MessageIdKind::Integer) {
        // Both 7.0 and "7" are refused here; the value must be a JSON integer.
        if (!m["message_id"].is_number_integer()) return "every message needs an integer message_id";
        id.first = m["message_id"].get<std::int64_t>();
      } else {
        if (!m["message_id"].is_string() || m["message_id"].get_ref<const std::string&>().empty()) {
          return "every message needs a message_id text";
        }
        id.second = m["message_id"].get<std::string>();
      }
      if (!m.contains("timestamp") || !m["timestamp"].is_string()) return "every message needs a timestamp text";
      const std::string ts = m["timestamp"].get<std::string>();
      const auto seconds = unix_seconds(ts);
      if (!seconds) return "unreadable timestamp " + ts;
      // Starting with chat_id puts it first in the ordered object. If the message has a chat_id of
      // its own, the loop replaces the value but the position stays.
      Json kept{{"chat_id", chat}};
      for (const auto& [key, value] : m.items()) kept[key] = value;
      incoming.push_back({chat, std::move(id), Stored{ts, *seconds, std::move(kept), 0}});
    }
  }

  std::lock_guard lock(mu_);
  // Creates the account on its first accepted call, even one without messages, so it then appears
  // in the dump views with empty contents.
  Account& account = accounts_[email];
  for (auto& in : incoming) {
    auto& per_chat = account.chats[in.chat];
    // An empty map means the chat is new, and the next statement fills it. So each chat enters
    // chat_order once and has at least one message, which sync_state needs when it dereferences
    // begin and rbegin.
    if (per_chat.empty()) account.chat_order.push_back(in.chat);
    // For a known id try_emplace keeps the stored entry, so the first version's content and time
    // stay. Id 7 sent twice with different contents keeps the first and ends with received at 2.
    const auto it = per_chat.try_emplace(std::move(in.id), std::move(in.message)).first;
    ++it->second.received;
  }
  if (!window) return std::nullopt;
  for (const auto& chat : chats) {
    // Bounds are compared as texts, so the same instant written with "Z" and with "+00:00" makes
    // two ranges. A missing target_from matches only another missing one.
    auto range = std::find_if(account.ranges.begin(), account.ranges.end(), [&](const Range& r) {
      return r.chat == chat && r.target_from == window->target_from && r.target_to == window->target_to;
    });
    if (range == account.ranges.end()) {
      account.ranges.push_back(Range{chat, window->target_from, window->target_to, false});
      // push_back invalidates the end iterator that find_if returned, so the position of the new
      // range is taken afresh.
      range = std::prev(account.ranges.end());
    }
    // Only ever raised: a later call for the same window without the flag does not reopen it.
    if (window->range_complete) range->complete = true;
  }
  return std::nullopt;
}

Json MessageStore::sync_state(const std::string& email) const {
  std::lock_guard lock(mu_);
  Json checkpoints = Json::array();
  Json ranges = Json::array();
  const auto account = accounts_.find(email);
  // Looked up with find so that asking about an unknown account does not create it.
  if (account == accounts_.end()) return Json{{"checkpoints", checkpoints}, {"ranges", ranges}};
  for (const auto& chat : account->second.chat_order) {
    const auto& messages = account->second.chats.at(chat);
    std::int64_t latest = messages.begin()->second.seconds;
    // The map is ordered by id, not by time, so the latest time needs a scan of the whole chat.
    for (const auto& [id, m] : messages) latest = std::max(latest, m.seconds);
    if (kind_ == MessageIdKind::Integer) {
      checkpoints.push_back(
          Json{{"chatId", chat}, {"lastId", messages.rbegin()->first.first}, {"syncedThrough", z_text(latest)}});
    } else {
      checkpoints.push_back(Json{{"chatJid", chat}, {"syncedThrough", z_text(latest)}, {"syncComplete", false}});
    }
  }
  for (const auto& r : account->second.ranges) {
    const auto from = r.target_from ? unix_seconds(*r.target_from) : std::nullopt;
    const auto to = unix_seconds(r.target_to);
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    // A range can name a chat that has no stored message and hence no map entry; both covered
    // times then stay null.
    if (const auto chat = account->second.chats.find(r.chat); chat != account->second.chats.end()) {
      for (const auto& [id, m] : chat->second) {
        // The window is half open. With bounds 100 and 200, messages at 100, 150 and 200 give a
        // first of 100 and a last of 150.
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

Json MessageStore::to_json() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [email, account] : accounts_) {
    Json chats = Json::object();
    for (const auto& chat : account.chat_order) {
      Json messages = Json::object();
      for (const auto& [id, m] : account.chats.at(chat)) {
        messages[id_text(id)] = Json{
            {"timestamp", m.timestamp}, {"content", m.message.contains("content") ? m.message["content"] : Json(nullptr)},
            {"received", m.received}};
      }
      chats[chat] = std::move(messages);
    }
    out[email] = std::move(chats);
  }
  return out;
}

std::map<std::string, MessageStore::AccountRecords> MessageStore::records() const {
  std::lock_guard lock(mu_);
  std::map<std::string, AccountRecords> out;
  for (const auto& [email, account] : accounts_) {
    AccountRecords& r = out[email];
    // std::map orders chats and ids already.
    for (const auto& [chat, messages] : account.chats) {
      for (const auto& [id, m] : messages) r.messages.push_back(m.message);
    }
    // Sorting pointers leaves the ranges themselves in arrival order, which sync_state reports.
    std::vector<const Range*> ranges;
    for (const auto& range : account.ranges) ranges.push_back(&range);
    std::sort(ranges.begin(), ranges.end(), [](const Range* a, const Range* b) {
      // An empty optional compares less than any text, so windows without a lower bound come first
      // within their chat.
      return std::tie(a->chat, a->target_from, a->target_to) < std::tie(b->chat, b->target_from, b->target_to);
    });
    for (const Range* range : ranges) {
      r.windows.push_back(Json{{"chat_ref", range->chat},
                               {"target_from", range->target_from ? Json(*range->target_from) : Json(nullptr)},
                               {"target_to", range->target_to},
                               {"status", range->complete ? "complete" : "in_progress"}});
    }
  }
  return out;
}

void MessageStore::reset() {
  std::lock_guard lock(mu_);
  accounts_.clear();
}

}  // namespace qm::fake
