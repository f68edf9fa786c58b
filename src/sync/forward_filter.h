#pragma once
// What the iMessage forward run drops before staging: messages the service already holds by its
// per-chat cursor, unless they fall into a gap between the chat's complete windows. Messages kept
// for a refill always stay; a cursor in the Mac id range (uploads of a Mac's chat.db, whose ids are
// the row number plus 1,000,000,000) is not compared with a backup's row numbers, so for those chats
// the windows decide alone. Attachments no kept message lists go too.
//
// Pure in-memory work on the caller's thread, apart from one log line.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "imessage/sms_parser.h"
#include "sync/run_utilities.h"
#include "transfer/sync_state.h"

namespace qm::sync {

// A cursor above this came from a Mac upload.
inline constexpr std::int64_t kMacIdThreshold = 999'999'999;

// chat identifier -> the highest message id the service holds for it.
using CursorMap = std::unordered_map<std::string, std::int64_t>;

// Checkpoints without `lastId` add nothing; a later checkpoint of the same chat wins.
CursorMap cursor_map_from_checkpoints(std::span<const transfer::IMessageSyncStateCheckpoint> checkpoints);

// Removes the messages the keep rules reject (kept ones keep their order), then the attachments no
// remaining message lists, then INFO on `im_diag`. Messages are keyed as the transformer files them.
void apply_last_id_filter(imessage::SmsParseResult& parsed, const CursorMap& cursors, const CompleteWindows& windows,
                          const std::unordered_set<std::int64_t>& refill_ids,
                          const std::unordered_set<std::int64_t>& mac_chat_ids);

}  // namespace qm::sync
