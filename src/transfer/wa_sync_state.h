#pragma once
// The reply record of GET "whatsapp/sync-state": one forward checkpoint per chat and the date ranges
// the service has recorded. Read by `read_wa_sync_state` under the same strict rules as the
// iMessage record (transfer/sync_state.h). Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "time/clock.h"

namespace qm::transfer {

// Unlisted keys with their values, in the order they first occur; always a JSON object.
using WaJsonExtra = nlohmann::ordered_json;

struct WaSyncStateCheckpoint {
  std::string chat_jid;                            // "chatJid", required
  std::optional<time::SystemTime> synced_through;  // "syncedThrough", UTC
  bool sync_complete = false;                      // "syncComplete"
  WaJsonExtra extra = WaJsonExtra::object();
};

// The same keys and rules as the iMessage range entry; the four date texts are kept as received.
struct WaSyncRangeEntry {
  std::string chat_ref;                        // "chatRef", required
  std::optional<std::string> target_from;      // "targetFrom"
  std::string target_to;                       // "targetTo", required
  std::optional<std::string> covered_from;     // "coveredFrom"
  std::optional<std::string> covered_through;  // "coveredThrough"
  std::optional<std::int64_t> first_msg_id;    // "firstMsgId"
  std::optional<std::int64_t> last_msg_id;     // "lastMsgId"
  std::string status;                          // "status", required
  WaJsonExtra extra = WaJsonExtra::object();
};

struct WaSyncState {
  std::vector<WaSyncStateCheckpoint> checkpoints;
  std::vector<WaSyncRangeEntry> ranges;
  WaJsonExtra extra = WaJsonExtra::object();
};

}  // namespace qm::transfer
