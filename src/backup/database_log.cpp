/*
 * Joins a backup database with its write-ahead log. `find_database_log` goes from a blob's name to
 * its manifest entry and from there to the blobs of the sibling log entries. The resulting
 * `DatabaseLog` holds only paths; `copy_database_log` puts those files beside a copy of the
 * database under the names SQLite looks for. `copy_backup_db` leaves that set on disk for its
 * caller, while `open_with_log` has SQLite merge the log into a temporary copy and returns a
 * connection to it.
 */
#include "backup/database_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "backup/temp_copies.h"
#include "db/descriptor_db.h"
#include "ids/uuid.h"
#include "log/log.h"
#include "platform/env.h"
#include "sys/unique_fd.h"
#include "text/utf8.h"

namespace qm::backup {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDatabaseLogTarget = "parse::database_log";
constexpr std::string_view kEntryOfIdSql = "SELECT domain, relativePath FROM Files WHERE fileID = ?1";

std::optional<fs::path> usable_log_file(const fs::path& backup, const fs::path& manifest, const std::string& domain,
                                        const std::string& path) {
  // A failed lookup counts the same as no entry, and an entry whose blob cannot be examined is
  // dropped too, so a returned path has passed `stat_backup_file`.
  auto id = manifest::lookup_file_id(manifest, domain, path);
  if (!id || !*id) return std::nullopt;
  fs::path blob = manifest::blob_path(backup, **id);
  if (!stat_backup_file(blob)) return std::nullopt;
  return blob;
}

// Appends to the whole name, keeping the extension: "x.db" becomes "x.db-wal", the name SQLite
// derives itself.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

// Names the backup's blob and not the temporary copy, whose random name would mean nothing to a
// reader.
db::SqlError replay_error(const fs::path& blob, std::string_view why) {
  return db::SqlError{
      SQLITE_CANTOPEN,
      fmt::format("Cannot replay the write-ahead log of {}: {}", text::to_valid_utf8(blob.native()), why), false};
}

}  // namespace

bool DatabaseLog::has_frames() const {
  if (!wal) return false;
  const auto st = stat_backup_file(*wal);
  // A file of exactly 32 bytes is a bare header with nothing to replay, hence the strict
  // comparison.
  return st && static_cast<std::uintmax_t>(st->st_size) > kWalHeaderBytes;
}

error::Result<DatabaseLog> find_database_log(const fs::path& blob) {
  const BackupPath where = split_backup_path(blob);
  // Without a slash the path is not of the sub-folder and identifier form, so there is no
  // identifier to look up.
  if (where.relative.find('/') == std::string::npos) return DatabaseLog{};
  const fs::path manifest = where.folder / "Manifest.db";
  auto conn = manifest::open_manifest_db(manifest);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(kEntryOfIdSql);
  if (!st) return error::fail(st.error().app("Manifest prepare"));
  if (auto b = st->bind(1, blob.filename().native()); !b) return error::fail(b.error().app("Manifest query"));
  auto more = st->step();
  if (!more) return error::fail(more.error().app("Manifest query"));
  if (!*more) return DatabaseLog{};
  auto entry = st->row().columns<std::string, std::string>();
  if (!entry) return DatabaseLog{};  // a row of odd types names no log
  const auto& [domain, path] = *entry;
  DatabaseLog log;
  log.wal = usable_log_file(where.folder, manifest, domain, path + "-wal");
  // The -shm file is only an index into the -wal file and is of no use without it.
  if (log.wal) log.shm = usable_log_file(where.folder, manifest, domain, path + "-shm");
  return log;
}

std::expected<void, sys::OsError> copy_database_log(const DatabaseLog& log, const fs::path& to) {
  // The order matters: the cleanup below removes the files listed before the one that failed.
  const std::pair<const std::optional<fs::path>*, std::string_view> files[] = {{&log.wal, "-wal"}, {&log.shm, "-shm"}};
  for (const auto& [from, suffix] : files) {
    if (!*from) continue;
    if (auto copied = copy_backup_file(**from, with_suffix(to, suffix)); !copied) {
      for (const auto& [other, other_suffix] : files) {
        // If "-shm" fails, "-wal" is removed; if "-wal" fails, the loop stops at once, as this
        // call has written nothing earlier.
        if (other_suffix == suffix) break;
        ::unlink(with_suffix(to, other_suffix).c_str());
      }
      return copied;
    }
  }
  return {};
}

std::expected<void, sys::OsError> copy_backup_db(const fs::path& from, const fs::path& to) {
  // Looked up before anything is copied, so an unreadable manifest fails with nothing yet at `to`.
  auto log = find_database_log(from);
  if (!log) return std::unexpected(sys::OsError::posix(EIO, log.error().message));
  if (auto copied = copy_backup_file(from, to); !copied) return copied;
  // `copy_database_log` has already removed its own files on failure, which leaves only the main
  // copy to delete.
  if (auto copied = copy_database_log(*log, to); !copied) {
    ::unlink(to.c_str());
    return copied;
  }
  return {};
}

db::SqlResult<db::Connection> open_with_log(int db_fd, const fs::path& blob, const DatabaseLog& log) {
  auto temp = platform::env().temp_dir();
  if (!temp) return std::unexpected(replay_error(blob, temp.error().message));
  const fs::path copy = *temp / (std::string(kLogReplayCopyPrefix) + ids::uuid_v4() + ".db");
  // Set up before the copy exists, so each return below removes it, the successful one included.
  // `path` refers to `copy`, which is declared earlier and so outlives this object.
  struct Remover {
    const fs::path& path;
    ~Remover() { remove_db_copy(path); }
  } remover{copy};
  // The caller may have left the offset anywhere; the copy has to begin at byte 0.
  if (::lseek(db_fd, 0, SEEK_SET) != 0) return std::unexpected(replay_error(blob, sys::OsError::posix(errno).text));
  if (auto copied = copy_to_new_file(db_fd, copy); !copied) {
    return std::unexpected(replay_error(blob, copied.error().text));
  }
  // The log must be in place before SQLite first opens the copy, or the copy would be read without
  // it.
  if (auto copied = copy_database_log(log, copy); !copied) {
    return std::unexpected(replay_error(blob, copied.error().text));
  }
  {
    // Leaving WAL mode checkpoints every frame into the copy and deletes its log.
    auto writer = db::Connection::open(copy.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!writer) return std::unexpected(replay_error(blob, writer.error().text));
    if (auto done = writer->exec("PRAGMA journal_mode=DELETE"); !done) {
      return std::unexpected(replay_error(blob, done.error().text));
    }
  }
  // The writer was closed at the end of its scope, so this descriptor sees the merged file. An
  // open file outlives its name on POSIX systems, which is why the copy can be unlinked while
  // still being read.
  const sys::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(replay_error(blob, sys::OsError::posix(errno).text));
  log::info(kDatabaseLogTarget, "Backup database read with its write-ahead log",
            {{"path", text::to_valid_utf8(blob.native())}});
  return db::open_descriptor(fd.get(), blob.native());
}

}  // namespace qm::backup
