#pragma once
// What the Mac Messages run keeps of a Mac's chat.db snapshot, and what it reports alongside: the
// service's coverage per chat (complete ranges as sent; the covered part of other ranges and the
// checkpoints' synced-through times narrowed by their local reading, since a Mac may have written them
// in local time), the chats whose history on the service is older than this Mac's (the history floor),
// and the photo-only messages the upload did not carry.
//
// Pure functions over their arguments, apart from reading the process's time zone; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "imessage/im_checkpoint_store.h"
#include "imessage/sms_parser.h"
#include "imessage/transformer.h"
#include "sync/run_utilities.h"
#include "time/wide_instant.h"
#include "transfer/sync_state.h"

namespace qm::sync {

// Per chat, the [start, end) intervals the service covers, in range order (only chats with one).
CompleteWindows covered_intervals_by_chat(std::span<const transfer::IMessageSyncRangeEntry> ranges);

// Per chat, the earlier of its synced-through time and that time's local reading; a later checkpoint
// of the same chat wins.
ChatFloors synced_through_by_chat(std::span<const transfer::IMessageSyncStateCheckpoint> checkpoints);

struct HistoryFloor {
  std::uint64_t chats = 0;
  std::optional<time::WideInstant> earliest;  // the earliest Mac message of the floor chats
};

// Chats whose earliest Mac message is more than a day after `window_start` while the service's
// earliest `coveredFrom` for them is more than a day before it.
HistoryFloor collect_history_floors(std::span<const transfer::IMessageSyncRangeEntry> ranges,
                                    const imessage::SmsParseResult& parsed, time::WideInstant window_start);

// Refills stay; so does an id above a positive cursor; a message of a parsed chat stays when the
// service does not cover its time; anything else goes.
bool keep_mac_message(const std::unordered_set<std::int64_t>& refill_ids, std::int64_t cursor,
                      const imessage::transformer::ChatIndex& chats, const CompleteWindows& covered,
                      const ChatFloors& synced_through, const imessage::SmsMessage& message);

// A ledger row (source "mac_messages", nothing resolved) for each message with attachments and a GUID
// that no conversation carries, in message order.
std::vector<imessage::GuidLedgerRow> photo_only_ledger_rows(
    const imessage::SmsParseResult& parsed, std::span<const imessage::UploadConversation> conversations);

}  // namespace qm::sync
