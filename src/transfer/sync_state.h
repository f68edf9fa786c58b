#pragma once
// The service's sync state of a source: one forward checkpoint per chat and one range entry per date
// window an upload run asked for. The readers take the body of GET "imessages/sync-state" and
// "whatsapp/sync-state" under the strict rules of transfer/record_reader.h (exact camelCase keys, listed
// duplicates and missing required keys refused, unlisted keys kept in order in `extra`, only white
// space after the object); nothing of a refused reply is kept. The range writer hands entries on to the
// front end unchanged; the status views are the per-chat summary the front end shows.
//
// Plain values and pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "time/clock.h"
#include "transfer/record_reader.h"
#include "transfer/wa_sync_state.h"

namespace qm::transfer {

struct IMessageSyncStateCheckpoint {
  std::string chat_id;                             // "chatId", required
  std::optional<std::int64_t> last_id;             // "lastId"
  std::optional<time::SystemTime> synced_through;  // "syncedThrough", UTC
  bool sync_complete = false;                      // "syncComplete", null refused
  JsonExtra extra = JsonExtra::object();
};

// The four date texts are kept exactly as received.
struct IMessageSyncRangeEntry {
  std::string chat_ref;                        // "chatRef", required
  std::optional<std::string> target_from;      // "targetFrom"
  std::string target_to;                       // "targetTo", required
  std::optional<std::string> covered_from;     // "coveredFrom"
  std::optional<std::string> covered_through;  // "coveredThrough"
  std::optional<std::int64_t> first_msg_id;    // "firstMsgId"
  std::optional<std::int64_t> last_msg_id;     // "lastMsgId"
  std::string status;                          // "status", required; "complete", "in_progress", ...
  JsonExtra extra = JsonExtra::object();
};

struct IMessageSyncState {
  std::vector<IMessageSyncStateCheckpoint> checkpoints;  // "checkpoints", null refused
  std::vector<IMessageSyncRangeEntry> ranges;            // "ranges", null refused
  JsonExtra extra = JsonExtra::object();
};

// The record, or the reader's error text.
error::Result<IMessageSyncState> read_imessage_sync_state(std::string_view body);
error::Result<WaSyncState> read_wa_sync_state(std::string_view body);

// A compact JSON array of objects: "chatRef" … "status" in that order, absent values as null, then the
// `extra` entries in their stored order.
std::string write_range_entries(std::span<const IMessageSyncRangeEntry> entries);
std::string write_range_entries(std::span<const WaSyncRangeEntry> entries);

// The per-chat view; the front end's JSON keys are the field names.
struct ChatSyncStatus {
  std::string chatId;
  bool syncComplete = false;
  std::optional<std::string> syncedThrough;  // "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00"
  std::optional<std::int64_t> lastId;        // always absent for WhatsApp

  bool operator==(const ChatSyncStatus&) const = default;
};

// One view per checkpoint, in input order (no sorting, merging or filtering); `extra` is dropped.
std::vector<ChatSyncStatus> imessage_chat_statuses(std::vector<IMessageSyncStateCheckpoint> checkpoints);
std::vector<ChatSyncStatus> whatsapp_chat_statuses(std::vector<WaSyncStateCheckpoint> checkpoints);

// {"chatId":…,"syncComplete":…,"syncedThrough":…,"lastId":…}; an absent value is left out, never null.
nlohmann::ordered_json chat_status_json(const ChatSyncStatus& status);

}  // namespace qm::transfer
