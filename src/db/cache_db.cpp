#include "db/cache_db.h"

#include <fmt/format.h>

#include <system_error>

#include "log/log.h"
#include "platform/env.h"
#include "sys/os_error.h"

namespace qm::db {

error::Result<std::string> cache_db_path() {
  auto roaming = platform::env().roaming_data_dir();
  if (!roaming)
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, "no data dir on this platform"));
  std::filesystem::path dir = *roaming / kCacheDbFolder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::fail(error::AppError::from_io_error(sys::OsError::posix(ec.value())));
  return (dir / kCacheDbFile).string();
}

std::optional<std::filesystem::path> gallery_cache_dir() {
  auto path = cache_db_path();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path).replace_filename("gallery_cache");
}

std::optional<std::filesystem::path> photo_tiles_dir() {
  auto path = cache_db_path();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path).replace_filename("photo_tiles");
}

error::Result<Connection> open(std::string_view path, std::string_view label) {
  // A NUL would cut the folder name short; leave such a path to the open, which refuses it.
  if (path.find('\0') == std::string_view::npos) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        return error::fail(
            error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                  fmt::format("Cannot create cache dir {}: {}", parent.string(), ec.message())));
      }
    }
  }
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return error::fail(conn.error().app(fmt::format("Cannot open {}", label)));
  // Only sizes memory: a file that is not a database still fails at its store's first statement.
  (void)conn->exec(fmt::format("PRAGMA cache_size = -{}", kCachePageCacheKib));
  return std::move(*conn);
}

std::optional<Connection> hold_cache_db_open() {
  auto path = cache_db_path();
  if (!path) return std::nullopt;
  // Never creates the file: a store does that, on its own terms.
  auto conn = Connection::open(*path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::nullopt;
  // The stores keep the file in WAL mode; the read takes the shared lock that stays with the connection.
  if (!conn->exec("PRAGMA journal_mode = WAL") || !conn->exec("PRAGMA schema_version")) return std::nullopt;
  return std::move(*conn);
}

error::Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                          std::string_view alter_sql) {
  auto probe_error = [&](const SqlError& e) { return error::fail(e.app(fmt::format("{} pragma_table_info", table))); };
  auto st = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return probe_error(st.error());
  if (auto r = st->bind(1, table); !r) return probe_error(r.error());
  if (auto r = st->bind(2, column); !r) return probe_error(r.error());
  auto more = st->step();
  if (!more) return probe_error(more.error());
  if (!*more) return probe_error(SqlError{SQLITE_DONE, "no row returned", false});
  auto count = st->row().get<std::int64_t>(0);
  if (!count) return probe_error(count.error());
  if (*count > 0) return {};
  // A pending read would keep the schema locked against the ALTER.
  st->reset();

  auto altered = conn.exec(alter_sql);
  if (altered) {
    log::info("cache_db", "added missing column on legacy table", {{"table", table}, {"column", column}});
    return {};
  }
  if (altered.error().text.find("duplicate column name") != std::string::npos) return {};
  return error::fail(altered.error().app(fmt::format("{} ALTER ({})", table, column)));
}

}  // namespace qm::db
