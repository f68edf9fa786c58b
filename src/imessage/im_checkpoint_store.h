#pragma once
// Two stores of the iMessage runs in the cache database ("iMessage checkpoint DB"):
//
// `ImCheckpointStore` (`im_checkpoint`, one row with id 1): whether the last forward run was marked
// started and never cleared. The next run then distrusts the service's per-chat cursors.
//
// `GuidLedger` (`im_guid_ledger`, `mac_messages_cursor`, `im_read_mark`): per signed-in user, which messages were
// uploaded under which message id and how many of their attachments are resolved (both counts only
// grow; source and message id keep their first value), plus the Mac Messages cursor, which only moves
// forward, and how far the forward runs have read each backup. Every statement filters on the ledger's user. Reads are strict: a row that does not read
// fails the call.
//
// Both hold only the path (and the user); every operation opens its own connection and closes it, so
// any thread may call them and copies are interchangeable. Failures are Database errors
// (db.unspecified, operation "unknown"): a fixed prefix naming the step followed by SQLite's text.
// The stores never log (apart from the added-column lines) and never retry.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"

namespace qm::imessage {

inline constexpr std::string_view kImCheckpointTable = "im_checkpoint";
inline constexpr std::string_view kGuidLedgerTable = "im_guid_ledger";
inline constexpr std::string_view kMacCursorTable = "mac_messages_cursor";
inline constexpr std::string_view kReadMarkTable = "im_read_mark";

class ImCheckpointStore {
 public:
  // Creates the table (switching the file to WAL) and adds `run_start_anchor` and `run_in_progress`.
  static error::Result<ImCheckpointStore> init(std::string cache_db_path);

  // True while a run is marked started and not cleared; no row is false.
  error::Result<bool> read_forward_run() const;
  error::Result<void> mark_forward_run_started() const;
  error::Result<void> clear_forward_run() const;

 private:
  explicit ImCheckpointStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct GuidLedgerRow {
  std::string message_guid;
  std::string source;  // "backup" or "mac_messages"
  std::int64_t message_id = 0;
  std::int64_t attachments_total = 0;
  std::int64_t attachments_resolved = 0;
};

struct GuidLedgerEntry {
  std::int64_t message_id = 0;
  std::int64_t attachments_total = 0;
  std::int64_t attachments_resolved = 0;
  std::string source;

  bool operator==(const GuidLedgerEntry&) const = default;
};

struct IncompleteGuid {
  std::int64_t attachments_resolved = 0;
  bool backup_seen = false;

  bool operator==(const IncompleteGuid&) const = default;
};

// How far a clean forward run of one source ("backup": sms.db, "whatsapp": ChatStorage.sqlite) read
// one backup's message database: every message up to row `rowid` (whose GUID or stanza id was `guid`)
// dated from `from_seconds` (Unix seconds) on was sent or found held by the service, with all its files.
struct ReadMark {
  std::int64_t rowid = 0;
  std::string guid;
  std::int64_t from_seconds = 0;

  bool operator==(const ReadMark&) const = default;
};

class GuidLedger {
 public:
  // Creates the tables, adds `backup_seen` and moves a ledger an earlier version kept in a rowid table
  // into the keyed one, in one transaction, leaving the retired "backup_seed" rows of every user behind.
  static error::Result<GuidLedger> open(std::string cache_db_path, std::string user_id);

  const std::string& user_id() const { return user_id_; }
  const std::string& path() const { return path_; }  // the cache database file

  // Deletes this user's ledger rows and read marks (the cursor stays); the number of ledger rows deleted.
  error::Result<std::int64_t> clear_guid_ledger() const;
  // This user's read mark of `source` in the backup at `backup_path`; nullopt when there is none.
  error::Result<std::optional<ReadMark>> read_mark(std::string_view source, std::string_view backup_path) const;
  error::Result<void> write_read_mark(std::string_view source, std::string_view backup_path,
                                      const ReadMark& mark) const;
  // 0 when the user has no cursor.
  error::Result<std::int64_t> read_mac_cursor() const;
  // Keeps the larger of the stored and the new cursor.
  error::Result<void> write_mac_cursor(std::int64_t last_id) const;
  // "mac_messages" rows whose resolved count is below their total.
  error::Result<std::unordered_map<std::string, IncompleteGuid>> guid_ledger_incomplete() const;
  // The GUIDs of the "mac_messages" rows no backup has seen yet: the only rows a backup run's gaps
  // can mark. Recording rows never adds one (an upsert keeps the row's source).
  error::Result<std::unordered_set<std::string>> guid_ledger_unseen_mac() const;
  // Marks "mac_messages" rows as seen by a backup, in statements of 500 GUIDs; chunks before a failing
  // one stay applied.
  error::Result<void> mark_backup_seen(std::span<const std::string> guids) const;
  // The rows of these GUIDs (missing ones are absent), in statements of 500 GUIDs.
  error::Result<std::unordered_map<std::string, GuidLedgerEntry>> lookup_guid_ledger(
      std::span<const std::string> guids) const;
  // Upserts every row in one transaction, keeping the larger counts; nothing is written on failure.
  error::Result<void> record_guid_ledger(std::span<const GuidLedgerRow> rows) const;
  // The same for the rows `next` gives batch by batch until it gives none, so a caller need not hold
  // them all at once. `next` is not called again after a failure.
  error::Result<void> record_guid_ledger(const std::function<std::span<const GuidLedgerRow>()>& next) const;

 private:
  GuidLedger(std::string path, std::string user_id) : path_(std::move(path)), user_id_(std::move(user_id)) {}
  std::string path_;
  std::string user_id_;
};

}  // namespace qm::imessage
