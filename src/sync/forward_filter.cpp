/*
 * Drops from a parsed backup the messages that the cursors and complete windows show to be held
 * already. Each message is traced to a conversation key through its chat row or handle row, the
 * key's cursor and windows are looked up, and the keep test decides from row number and date. The
 * lookups are memoised as pointers into the caller's maps, so those maps must not change during
 * the call. Where there is no evidence that a message is held, it stays.
 */
#include "sync/forward_filter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "imessage/transformer.h"
#include "log/log.h"
#include "sync/ledger_steps.h"

namespace qm::sync {

namespace {

using WindowList = std::vector<std::pair<time::WideInstant, time::WideInstant>>;

// What applies to every message of one conversation key; looked up once per chat or handle row.
struct KeyRules {
  const std::int64_t* cursor = nullptr;  // null: no cursor, keep
  const WindowList* windows = nullptr;   // null: the chat has no complete window
};

// Windows are half-open: for one from 10 to 20, t = 10 is inside and t = 20 is not, so adjoining
// windows share no instant. An empty list gives false.
bool in_any_window(const WindowList& windows, time::WideInstant t) {
  return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.first <= t && t < w.second; });
}

}  // namespace

CursorMap cursor_map_from_checkpoints(std::span<const transfer::IMessageSyncStateCheckpoint> checkpoints) {
  CursorMap cursors;
  for (const auto& c : checkpoints) {
    if (c.last_id) cursors.insert_or_assign(c.chat_id, *c.last_id);
  }
  return cursors;
}

void apply_last_id_filter(imessage::SmsParseResult& parsed, const CursorMap& cursors, const CompleteWindows& windows,
                          const std::unordered_set<std::int64_t>& refill_ids,
                          const std::unordered_set<std::int64_t>& mac_chat_ids) {
  const std::size_t before = parsed.messages.size();
  const auto chats = imessage::transformer::index_chats(parsed.chats);
  const auto handles = imessage::transformer::index_handles(parsed.handles);

  // The key depends only on the chat row (or, without one, the handle row), so its rules are
  // resolved once per row rather than once per message.
  std::unordered_map<std::int64_t, KeyRules> by_chat;
  std::unordered_map<std::int64_t, KeyRules> by_handle;
  const auto rules_of = [&](const imessage::SmsMessage& m) -> const KeyRules& {
    // Chat rows and handle rows are numbered separately, so chat 7 and handle 7 need separate
    // memos.
    auto& memo = m.chat_id ? by_chat : by_handle;
    const std::int64_t row = m.chat_id ? *m.chat_id : m.handle_id;
    // The reference returned below stays valid as the memo grows, because unordered_map does not
    // move its elements on a rehash.
    auto [it, added] = memo.try_emplace(row);
    if (added) {
      const std::string key = imessage::transformer::conversation_key(m, chats, handles);
      if (const auto c = cursors.find(key); c != cursors.end()) it->second.cursor = &c->second;
      if (const auto w = windows.find(key); w != windows.end()) it->second.windows = &w->second;
    }
    return it->second;
  };

  const auto keep = [&](const imessage::SmsMessage& m) {
    // Tested before the cursor, since a refill message may lie below it and would be dropped
    // there.
    if (!refill_ids.empty() && refill_ids.contains(m.rowid)) return true;
    const KeyRules& rules = rules_of(m);
    if (rules.cursor == nullptr) return true;
    const std::int64_t last = *rules.cursor;
    if (last > kMacIdThreshold) {
      if (m.chat_id && mac_chat_ids.contains(*m.chat_id)) return true;
      // Without windows nothing shows what this chat already holds, so the message stays; below, a
      // backup cursor alone is enough to drop it.
      if (rules.windows == nullptr) return true;
      return !in_any_window(*rules.windows, time::WideInstant{m.date});
    }
    // With a cursor of 500, row 501 stays. Row 400 goes if its date is in a complete window or the
    // chat has none, and stays if it falls outside them all.
    if (m.rowid > last) return true;
    return rules.windows != nullptr && !in_any_window(*rules.windows, time::WideInstant{m.date});
  };
  std::erase_if(parsed.messages, [&](const imessage::SmsMessage& m) { return !keep(m); });
  prune_unreferenced_attachments(parsed);

  log::info("im_diag", "iMessage forward: per-chat lastId filter applied (dropped already-synced messages)",
            {{"messages_before", before},
             {"messages_after", parsed.messages.size()},
             {"attachments_after", parsed.attachments.size()},
             {"chats_with_cursor", cursors.size()}});
}

}  // namespace qm::sync
