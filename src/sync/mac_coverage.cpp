#include "sync/mac_coverage.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

#include "sync/ledger_steps.h"

namespace qm::sync {

namespace {

constexpr std::chrono::seconds kOneDay{86'400};

std::optional<time::WideInstant> read_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = time::parse_wide_instant(*text);
  if (!t) return std::nullopt;
  return *t;
}

// The earlier (or later) of `t` and its local reading; `t` when there is none.
time::WideInstant narrowed(time::WideInstant t, bool take_later) {
  const auto local = time::local_reading(t);
  if (!local) return t;
  return take_later ? std::max(t, *local) : std::min(t, *local);
}

time::WideInstant plus(time::WideInstant t, std::chrono::seconds d) { return time::WideInstant{t.seconds + d, t.nanos}; }

}  // namespace

CompleteWindows covered_intervals_by_chat(std::span<const transfer::IMessageSyncRangeEntry> ranges) {
  CompleteWindows covered;
  for (const auto& r : ranges) {
    if (r.status == "complete") {
      const auto from = r.target_from ? read_instant(r.target_from) : std::optional(time::WideInstant::earliest());
      const auto to = read_instant(r.target_to);
      if (from && to) covered[r.chat_ref].emplace_back(*from, *to);
      continue;
    }
    const auto from = read_instant(r.covered_from);
    const auto through = read_instant(r.covered_through);
    if (!from || !through) continue;
    const auto start = narrowed(*from, true);
    const auto end = plus(narrowed(*through, false), std::chrono::seconds{1});
    if (start < end) covered[r.chat_ref].emplace_back(start, end);
  }
  return covered;
}

ChatFloors synced_through_by_chat(std::span<const transfer::IMessageSyncStateCheckpoint> checkpoints) {
  ChatFloors out;
  for (const auto& c : checkpoints) {
    if (c.synced_through) out.insert_or_assign(c.chat_id, narrowed(time::WideInstant::from(*c.synced_through), false));
  }
  return out;
}

HistoryFloor collect_history_floors(std::span<const transfer::IMessageSyncRangeEntry> ranges,
                                    const imessage::SmsParseResult& parsed, time::WideInstant window_start) {
  std::unordered_map<std::string, time::WideInstant> coverage;
  for (const auto& r : ranges) {
    const auto from = read_instant(r.covered_from);
    if (!from) continue;
    auto [it, added] = coverage.try_emplace(r.chat_ref, *from);
    if (!added) it->second = std::min(it->second, *from);
  }
  HistoryFloor floor;
  if (coverage.empty()) return floor;
  const auto chats = imessage::transformer::index_chats(parsed.chats);
  std::unordered_map<std::string, time::WideInstant> earliest_mac;
  for (const auto& m : parsed.messages) {
    if (!m.chat_id) continue;
    const auto chat = chats.find(*m.chat_id);
    if (chat == chats.end()) continue;
    const time::WideInstant t{m.date};
    auto [it, added] = earliest_mac.try_emplace(chat->second->chat_identifier, t);
    if (!added) it->second = std::min(it->second, t);
  }
  for (const auto& [chat, first] : earliest_mac) {
    const auto covered = coverage.find(chat);
    if (first <= plus(window_start, kOneDay) || covered == coverage.end()) continue;
    if (!(covered->second < plus(first, -kOneDay))) continue;
    ++floor.chats;
    floor.earliest = floor.earliest ? std::min(*floor.earliest, first) : first;
  }
  return floor;
}

bool keep_mac_message(const std::unordered_set<std::int64_t>& refill_ids, std::int64_t cursor,
                      const imessage::transformer::ChatIndex& chats, const CompleteWindows& covered,
                      const ChatFloors& synced_through, const imessage::SmsMessage& message) {
  if (refill_ids.contains(message.rowid)) return true;
  if (cursor > 0 && message.rowid > cursor) return true;
  if (!message.chat_id) return false;
  const auto chat = chats.find(*message.chat_id);
  if (chat == chats.end()) return false;
  return outside_server_coverage(covered, synced_through, chat->second->chat_identifier, time::WideInstant{message.date});
}

std::vector<imessage::GuidLedgerRow> photo_only_ledger_rows(
    const imessage::SmsParseResult& parsed, std::span<const imessage::UploadConversation> conversations) {
  std::unordered_set<std::int64_t> carried;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) carried.insert(m.message_id);
  }
  std::vector<imessage::GuidLedgerRow> rows;
  for (const auto& m : parsed.messages) {
    if (carried.contains(m.rowid) || m.attachment_ids.empty() || !m.guid) continue;
    rows.push_back({*m.guid, std::string(kMacLedgerSource), m.rowid,
                    static_cast<std::int64_t>(m.attachment_ids.size()), 0});
  }
  return rows;
}

}  // namespace qm::sync
