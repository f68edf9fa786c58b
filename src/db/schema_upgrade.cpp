/*
 * Brings the cache database to the current schema version by dropping tables, with SQLite's
 * `user_version` as the mark of what has been done. One connection serves all the steps: the
 * legacy drops come first, then the version probe decides whether the gallery wipes follow, and
 * the new version is written last. Failures go to the log and are not returned to the caller.
 */
#include "db/schema_upgrade.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "db/cache_db.h"
#include "db/connection.h"
#include "log/log.h"

namespace qm::db {

namespace {

// IF EXISTS in the statements passed here makes the drop succeed on an absent table too, so the
// "ok" line does not prove that a table was there.
void drop_legacy(Connection& conn, std::string_view target, std::string_view sql) {
  auto r = conn.exec(sql);
  if (r) {
    log::info(target, "drop_legacy_upload_dedup_tables: ok", {{"sql", sql}});
  } else {
    log::warn(target, "drop_legacy_upload_dedup_tables: DROP failed (non-fatal)",
              {{"error", r.error().text}, {"sql", sql}});
  }
}

// Takes the first column of the first row. An empty result becomes an error, so a caller has only
// a value or a failure to handle.
SqlResult<std::int64_t> read_single_int(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(SqlError{SQLITE_DONE, "no row returned", false});
  return st->row().get<std::int64_t>(0);
}

// Counts the rows (-1 when they cannot be counted, typically no such table), then drops the table.
void wipe_gallery_table(Connection& conn, std::string_view table) {
  // The count has to precede the drop. The table name goes into the SQL unquoted, so it must be a
  // plain identifier.
  std::int64_t dropped_rows = read_single_int(conn, fmt::format("SELECT COUNT(*) FROM {}", table)).value_or(-1);
  std::string sql = fmt::format("DROP TABLE IF EXISTS {}", table);
  auto r = conn.exec(sql);
  if (r) {
    log::info("gallery_diag", fmt::format("one-shot {} wipe: ok", table), {{"sql", sql}, {"dropped_rows", dropped_rows}});
  } else {
    log::warn("gallery_diag", fmt::format("one-shot {} wipe: DROP failed (non-fatal)", table),
              {{"error", r.error().text}, {"sql", sql}, {"dropped_rows", dropped_rows}});
  }
}

}  // namespace

void drop_legacy_upload_dedup_tables(std::string_view path) {
  // Opened directly rather than through db::open: the folder exists already (cache_db_path made it).
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    log::warn("im_diag", "drop_legacy_upload_dedup_tables: cannot open cache DB; skipping migration",
              {{"error", conn.error().text}, {"path", path}});
    return;
  }

  drop_legacy(*conn, "im_diag", "DROP TABLE IF EXISTS uploaded_attachments");
  drop_legacy(*conn, "wa_diag", "DROP TABLE IF EXISTS wa_uploaded_media");

  // A newly created database reports 0, so it passes through the wipes as well, where IF EXISTS
  // leaves them nothing to do.
  auto version = read_single_int(*conn, "PRAGMA user_version");
  if (!version) {
    log::warn("gallery_diag", "cache DB user_version probe failed; skipping gallery wipe migration",
              {{"error", version.error().text}});
    return;
  }
  // A version above the constant returns here too: its gallery tables stay and its number is not
  // lowered.
  if (*version >= kCacheSchemaVersion) return;

  log::info("gallery_diag", "cache DB migration: stepping user_version", {{"from", *version}, {"to", kCacheSchemaVersion}});
  if (*version != 5) wipe_gallery_table(*conn, gallery_synced_assets_table);
  wipe_gallery_table(*conn, gallery_failed_media_table);

  // Written after the wipes, so a run that stops before this line repeats them on the next start.
  auto bumped = conn->exec(fmt::format("PRAGMA user_version = {};", kCacheSchemaVersion));
  if (bumped) {
    log::info("gallery_diag", "cache DB user_version bumped", {{"to", kCacheSchemaVersion}});
  } else {
    log::warn("gallery_diag", "cache DB user_version bump failed — the wipe may re-run next boot",
              {{"error", bumped.error().text}});
  }
}

}  // namespace qm::db
