#pragma once
// `count_backup_messages`: the source page's figures for one backup, per source (iMessage, WhatsApp):
// what the backup holds and how much of it the service does not have yet, or null for a source that is
// absent or cannot be counted; `unreadable` says which stores are there but could not be read, and why.
// The new figures are judged chat by chat against the service's cutoffs; when that count fails, the
// whole-database new figures stand. Overlapping calls for one backup path
// share one computation. Does not wait for the session restore.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browse/browse_state.h"
#include "browse/chat_cutoffs.h"
#include "browse/chat_summary.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"

namespace qm::browse {

struct NewContentCounts {
  std::int64_t total = 0;
  std::int64_t new_ = 0;  // "new"
  std::int64_t totalMedia = 0;
  std::int64_t newMedia = 0;

  bool operator==(const NewContentCounts&) const = default;
};

struct BackupMessageCounts {
  std::optional<NewContentCounts> imessage;
  std::optional<NewContentCounts> whatsapp;
  // Stores the backup holds that could not be counted, and why; their counts are null.
  UnreadableStores unreadable;

  bool operator==(const BackupMessageCounts&) const = default;
};

nlohmann::ordered_json to_json(const BackupMessageCounts& counts);

// What the network steps hand to the counting job; floors of the history start in Apple time.
struct BackupCountsInputs {
  std::filesystem::path backup;
  PerChatCutoffs cutoffs;
  std::optional<imessage::GuidLedger> ledger;
  std::int64_t imessage_floor_s = 0;
  std::int64_t imessage_floor_ns = 0;
  std::int64_t whatsapp_floor_s = 0;
};

using BackupCountsJob = std::function<BackupMessageCounts(const BackupCountsInputs&)>;

// The counting job; never fails. Blocking.
BackupMessageCounts source_page_snapshot(const BackupCountsInputs& inputs);

// The command, and the same with a given counting job (a test seam).
error::Result<nlohmann::ordered_json> count_backup_messages(BrowseState& state, std::string backup_path);
error::Result<nlohmann::ordered_json> count_backup_messages_with(BrowseState& state, std::string backup_path,
                                                                 const BackupCountsJob& job);

}  // namespace qm::browse
