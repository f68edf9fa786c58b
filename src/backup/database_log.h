#pragma once
// The write-ahead log a phone leaves beside a database of its backup.
//
// A backup holds `sms.db-wal` and `sms.db-shm` (and the same for the WhatsApp chat store and the photo
// library) as manifest entries of their own, under blob names that say nothing of the database, so
// SQLite never finds them beside the database's blob and rows that are only in the log go unread.
// They are found through the manifest: the entry of the database blob's own identifier gives its
// domain and path, and "<path>-wal" and "<path>-shm" in that domain are the log's files. Copied beside
// a private copy of the database, they are replayed by SQLite when the copy is opened.
//
// Everything here blocks (manifest lookups, copies) and may run on any thread. Log files are backup
// files: read without following a link, and a link or a missing blob counts as no file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/connection.h"
#include "error/app_error.h"
#include "sys/os_error.h"

namespace qm::backup {

// A log holds frames past its 32-byte header.
inline constexpr std::uintmax_t kWalHeaderBytes = 32;
// Name prefix of the private copies `open_backup_db` replays a log into.
inline constexpr std::string_view kLogReplayCopyPrefix = "quillmere_backup_db_";

struct DatabaseLog {
  std::optional<std::filesystem::path> wal;
  std::optional<std::filesystem::path> shm;
  // Whether the -wal file holds frames: only then does the database read differently with it.
  bool has_frames() const;
};

// The log files of the database blob `blob` (`<backup>/<xx>/<fileID>`). None for a path of another
// shape, an identifier the manifest does not list or log entries without a usable blob. Errors: the
// manifest's (manifest.h).
error::Result<DatabaseLog> find_database_log(const std::filesystem::path& blob);

// Copies `log`'s files to `to` + "-wal" and `to` + "-shm" (new files, 0600). On failure neither is left.
std::expected<void, sys::OsError> copy_database_log(const DatabaseLog& log, const std::filesystem::path& to);

// A database of the backup into a new file `to`, with its log beside it (`copy_backup_file`, then
// `find_database_log` and `copy_database_log`); the copy opened by name reads what the phone's did.
// On failure nothing is left at `to` or beside it; a manifest that cannot be read fails as EIO with
// its message.
std::expected<void, sys::OsError> copy_backup_db(const std::filesystem::path& from, const std::filesystem::path& to);

// The database blob `blob` (its descriptor `db_fd`, opened by the caller) read with `log` replayed: both
// are copied into the private temporary folder, SQLite folds the log into the copy there, and the copy
// is then read through its descriptor like any backup database, its name removed before this returns,
// so nothing is left behind however the connection ends. SQLITE_CANTOPEN "Cannot replay the
// write-ahead log of <blob>: …" on failure; nothing is left then either.
db::SqlResult<db::Connection> open_with_log(int db_fd, const std::filesystem::path& blob, const DatabaseLog& log);

}  // namespace qm::backup
