#pragma once
// How far the service holds each chat, for the count commands: per iMessage chat the highest message
// row id it holds, per WhatsApp chat the Apple second up to which it holds the chat. A failed fetch is
// never an error: that source gets no cutoffs, so every chat of it counts as never synced.
//
// Blocking (two requests at once); call it from a command's task, never from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browse/browse_state.h"
#include "imessage/im_checkpoint_store.h"
#include "time/clock.h"

namespace qm::browse {

struct PerChatCutoffs {
  // (chatId, lastId) in the reply's order; duplicates kept, the consumer lets the later one win.
  std::vector<std::pair<std::string, std::int64_t>> imessage;
  // chatJid -> whole Apple seconds; a later checkpoint of the same JID replaces an earlier one.
  std::unordered_map<std::string, std::int64_t> whatsapp;
};

// With a ledger, a successful iMessage reply without any checkpoint clears that user's ledger.
PerChatCutoffs fetch_per_chat_cutoffs(const BrowseState& state, const std::optional<imessage::GuidLedger>& ledger);

// Whole seconds since 2001-01-01Z, rounded toward the earlier second (negative before 2001).
std::int64_t apple_seconds_floor(time::SystemTime t);

}  // namespace qm::browse
