#pragma once
// The Mac Messages source of a sync run: a private snapshot of the home folder's
// `Library/Messages/chat.db`, parsed inside the run's window, with every message and attachment id
// moved above `kMacIdOffset` so that they never meet the ids of a device backup.
//
// Blocking: call it on the blocking pool. The snapshot file has one fixed name, so calls must not
// overlap (the sync runs one source at a time). It is deleted on every path before the call returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "imessage/sms_backup_parse.h"
#include "time/clock.h"

namespace qm::imessage {

inline constexpr std::int64_t kMacIdOffset = 1'000'000'000;
inline constexpr std::string_view kMacSnapshotName = "quillmere_mac_chat.db";

struct MacMessagesSnapshot {
  ParsedImessage parsed;
  // The highest ROWID of the whole message table (0 when empty), plus the offset.
  std::int64_t max_message_id = kMacIdOffset;
};

// Errors: Io "Cannot resolve home directory", Io "Cannot create chat.db snapshot dir: …", Database
// "Cannot open chat.db: …", "chat.db snapshot failed: …", "chat.db max ROWID: …", the parser's, and
// Parse "chat.db ROWID <n> exceeds the Mac ID namespace offset".
error::Result<MacMessagesSnapshot> mac_messages_snapshot(std::optional<time::SystemTime> window_start,
                                                         std::optional<time::SystemTime> window_end,
                                                         const std::optional<std::vector<std::string>>& chats);

}  // namespace qm::imessage
