/*
 * Remembers photos whose transfer failed, per user, so that they can be counted, retried and
 * removed once they succeed. Opening the store prepares the table and adds columns that older
 * databases lack; after that each call opens its own connection and limits its SQL to the store's
 * user. A failed batch is written row by row, and repeated failures of one asset raise its retry
 * count. Once that count reaches the retry limit, the row is no longer pending or loaded for
 * retry, but it stays in the table and in the total.
 */
#include "gallery/gallery_failed_store.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "db/query_lenient.h"
#include "gallery/gallery_photos_db.h"
#include "gallery/gallery_user_tables.h"
#include "log/log.h"
#include "transfer/retry.h"
#include "transfer/store_sql.h"

namespace qm::gallery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFailedLabel = "gallery failed store";

// The key is user and asset, without the backup path. An asset that fails from two backups
// therefore has one row, which belongs to the backup saved last.
constexpr std::string_view kFailedCreate =
    "CREATE TABLE IF NOT EXISTS gallery_failed_media ("
    "user_id TEXT NOT NULL, "
    "asset_id TEXT NOT NULL, "
    "backup_path TEXT NOT NULL DEFAULT '', "
    "file_path TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "taken_at TEXT NOT NULL, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "error_message TEXT NOT NULL DEFAULT '', "
    "sha256 TEXT, "
    "latitude REAL, "
    "longitude REAL, "
    "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (user_id, asset_id))";

// Column name and the statement that adds it. SQLite adds a NOT NULL column only with a non-null
// default, hence the empty text for `backup_path`.
constexpr std::pair<std::string_view, std::string_view> kFailedLegacyColumns[] = {
    {"backup_path", "ALTER TABLE gallery_failed_media ADD COLUMN backup_path TEXT NOT NULL DEFAULT ''"},
    {"sha256", "ALTER TABLE gallery_failed_media ADD COLUMN sha256 TEXT"},
    {"latitude", "ALTER TABLE gallery_failed_media ADD COLUMN latitude REAL"},
    {"longitude", "ALTER TABLE gallery_failed_media ADD COLUMN longitude REAL"},
};

// On conflict the count rises by at least one: stored 2 and given 0 makes 3, while given 7 makes
// 7. A null hash or coordinate keeps the stored value, and `filename`, `taken_at` and the creation
// time stay as first saved.
constexpr std::string_view kFailedUpsert =
    "INSERT INTO gallery_failed_media (user_id, asset_id, backup_path, file_path, filename, taken_at, retry_count, "
    "error_message, sha256, latitude, longitude, updated_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, datetime('now')) ON CONFLICT(user_id, asset_id) DO UPDATE SET backup_path = excluded.backup_path, "
    "file_path = excluded.file_path, retry_count = MAX(retry_count + 1, excluded.retry_count), "
    "error_message = excluded.error_message, "
    "sha256 = COALESCE(excluded.sha256, sha256), latitude = COALESCE(excluded.latitude, latitude), "
    "longitude = COALESCE(excluded.longitude, longitude), updated_at_utc = datetime('now')";

std::unexpected<error::AppError> failed_sql(std::string_view prefix, const db::SqlError& e) {
  return error::fail(e.app(prefix));
}

// One COUNT(*) statement with its parameters bound in order; every failure carries `prefix`.
template <class... Args>
error::Result<std::int64_t> failed_count(const std::string& path, std::string_view sql, std::string_view prefix,
                                         const Args&... args) {
  auto conn = db::open(path, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return failed_sql(prefix, st.error());
  // SQLite numbers parameters from 1, hence the increment before use. The fold below binds the
  // arguments from left to right, so their order must match ?1, ?2 and so on.
  int index = 0;
  // Starts as success; after the first failed bind the fold passes that error along and binds
  // nothing more.
  db::SqlResult<void> bound;
  ((bound = bound ? st->bind(++index, args) : bound), ...);
  if (!bound) return failed_sql(prefix, bound.error());
  auto more = st->step();
  if (!more) return failed_sql(prefix, more.error());
  // COUNT(*) gives a row even for an empty table, so a missing row is reported as an error and not
  // as zero.
  if (!*more) return failed_sql(prefix, db::SqlError{SQLITE_DONE, "no row returned"});
  auto n = st->row().get<std::int64_t>(0);
  if (!n) return failed_sql(prefix, n.error());
  return *n;
}

}  // namespace

error::Result<GalleryFailedStore> GalleryFailedStore::open(std::string db_path, std::string user_id) {
  // SQLite creates a missing database file but not its folder. A bare file name has no parent and
  // skips this step.
  if (const fs::path parent = fs::path(db_path).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               "Cannot create db dir: " + ec.message()));
  }
  auto conn = db::open(db_path, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = transfer::enable_wal(*conn); !r) return failed_sql("Gallery failed store init", r.error());
  if (auto r = conn->exec(kFailedCreate); !r) return failed_sql("Gallery failed store init", r.error());
  // Runs after the CREATE, which leaves an existing table as it is; a table just created already
  // has these columns.
  for (const auto& [column, alter] : kFailedLegacyColumns) {
    if (auto r = db::add_column_if_missing(*conn, kGalleryFailedTable, column, alter); !r) {
      return error::fail(std::move(r.error()));
    }
  }
  // Needs `backup_path`, so it follows the column upgrade. It counts the rows of all users and
  // only feeds the log, so a failure here does not stop the store from opening.
  if (auto st = conn->prepare("SELECT COUNT(*) FROM gallery_failed_media WHERE backup_path = ''")) {
    if (auto more = st->step(); more && *more) {
      if (auto n = st->row().get<std::int64_t>(0); n && *n > 0) {
        log::info(kGalleryDiag,
                  "gallery_failed_media: pre-migration rows with no backup_path — these won't be retried "
                  "automatically and won't appear in the SourcePicker count for any backup",
                  {{"orphan_rows", *n}});
      }
    }
  }
  return GalleryFailedStore(std::move(db_path), std::move(user_id));
}

// Inserts the row or updates the one already stored for this user and asset. The user comes from
// the store, not from `row`.
error::Result<void> GalleryFailedStore::save_failed(const GalleryFailedRow& row) const {
  constexpr std::string_view kPrefix = "Gallery save_failed";
  auto conn = db::open(db_path_, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(kFailedUpsert);
  if (!st) return failed_sql(kPrefix, st.error());
  auto r = st->bind(1, user_id_);
  // Each step runs only if the one before succeeded, so the statement never runs partly bound and
  // `r` ends up holding the first error.
  if (r) r = st->bind(2, row.asset_id);
  if (r) r = st->bind(3, row.backup_path);
  if (r) r = st->bind(4, row.file_path);
  if (r) r = st->bind(5, row.filename);
  if (r) r = st->bind(6, row.taken_at);
  if (r) r = st->bind(7, row.retry_count);
  if (r) r = st->bind(8, row.error_message);
  if (r) r = st->bind(9, row.sha256);
  if (r) r = st->bind(10, row.latitude);
  if (r) r = st->bind(11, row.longitude);
  if (r) r = st->run();
  if (!r) return failed_sql(kPrefix, r.error());
  return {};
}

error::Result<std::vector<std::pair<std::string, std::int64_t>>> GalleryFailedStore::top_reasons(
    std::int64_t limit) const {
  auto conn = db::open(db_path_, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // Rows without a message are left out. Messages with equal counts come in no fixed order, so
  // which of them makes the limit may vary.
  auto st = conn->prepare(
      "SELECT error_message, COUNT(*) AS cnt FROM gallery_failed_media WHERE error_message <> '' AND user_id = ?2 "
      "GROUP BY error_message ORDER BY cnt DESC LIMIT ?1");
  if (!st) return failed_sql("Gallery top_reasons prepare", st.error());
  auto b = st->bind(1, limit);
  if (b) b = st->bind(2, user_id_);
  if (!b) return failed_sql("Gallery top_reasons query", b.error());
  // The rows come back as a plain list and not as a result, so trouble while reading them does not
  // fail this call; only the steps above can.
  auto rows = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::string, std::int64_t>(); }, "gallery_failed_store::top_reasons");
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(rows.size());
  for (auto& [text, n] : rows) out.emplace_back(std::move(text), n);
  return out;
}

// Includes rows that have used up their retries, so it can be larger than `pending_count`.
error::Result<std::int64_t> GalleryFailedStore::total_count() const {
  return failed_count(db_path_, "SELECT COUNT(*) FROM gallery_failed_media WHERE user_id = ?1", "Gallery total_count",
                      user_id_);
}

// The comparison is strict: a row whose count equals the limit is no longer pending.
error::Result<std::int64_t> GalleryFailedStore::pending_count() const {
  return failed_count(db_path_, "SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count < ?1 AND user_id = ?2",
                      "Gallery pending_count", transfer::kRowRetryLimit, user_id_);
}

// Applies the same conditions as `load_retryable`, so the count and the loaded rows agree. The
// path is compared as exact text and must be spelled as it was when saved.
error::Result<std::int64_t> GalleryFailedStore::pending_count_for_backup(std::string_view backup_path) const {
  return failed_count(
      db_path_,
      "SELECT COUNT(*) FROM gallery_failed_media WHERE retry_count < ?1 AND backup_path = ?2 AND user_id = ?3",
      "Gallery pending_count_for_backup", transfer::kRowRetryLimit, backup_path, user_id_);
}

error::Result<std::vector<GalleryFailedRow>> GalleryFailedStore::load_retryable(std::string_view backup_path) const {
  auto conn = db::open(db_path_, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // The column order here, the types in `columns` and the fields of `GalleryFailedRow` have to
  // agree. Changing one means changing all three.
  auto st = conn->prepare(
      "SELECT asset_id, backup_path, file_path, filename, taken_at, retry_count, error_message, sha256, latitude, "
      "longitude FROM gallery_failed_media WHERE retry_count < ?1 AND backup_path = ?2 AND user_id = ?3");
  if (!st) return failed_sql("Gallery load_retryable prepare", st.error());
  auto b = st->bind(1, transfer::kRowRetryLimit);
  if (b) b = st->bind(2, backup_path);
  if (b) b = st->bind(3, user_id_);
  if (!b) return failed_sql("Gallery load_retryable query", b.error());
  auto rows = db::query_lenient(
      *st,
      [](const db::Row& r) -> db::SqlResult<GalleryFailedRow> {
        auto t = r.columns<std::string, std::string, std::string, std::string, std::string, std::int32_t, std::string,
                           std::optional<std::string>, std::optional<double>, std::optional<double>>();
        // Handing the error back leaves it to `query_lenient` to deal with a row that does not
        // convert.
        if (!t) return std::unexpected(std::move(t.error()));
        auto& [asset, backup, file, name, taken, retries, text, sha, lat, lon] = *t;
        return GalleryFailedRow{std::move(asset), std::move(backup), std::move(file), std::move(name),
                                std::move(taken), retries,           std::move(text), std::move(sha),
                                lat,              lon};
      },
      "gallery_failed_store::load_retryable");
  return rows;
}

error::Result<void> GalleryFailedStore::remove_succeeded(std::span<const std::string> asset_ids) const {
  // Nothing to delete, so no connection is opened.
  if (asset_ids.empty()) return {};
  auto conn = db::open(db_path_, kFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // One transaction covers all the deletes, and a failure on any id returns before the commit.
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return failed_sql("Gallery remove_succeeded begin", tx.error());
  {
    // The inner block ends the statement's life before the commit. An id without a row deletes
    // nothing and is not an error.
    auto st = conn->prepare("DELETE FROM gallery_failed_media WHERE asset_id = ?1 AND user_id = ?2");
    if (!st) return failed_sql("Gallery remove_succeeded exec", st.error());
    for (const auto& id : asset_ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st->reset();
      auto r = st->bind(1, id);
      if (r) r = st->bind(2, user_id_);
      if (r) r = st->run();
      if (!r) return failed_sql("Gallery remove_succeeded exec", r.error());
    }
  }
  if (auto r = tx->commit(*conn); !r) return failed_sql("Gallery remove_succeeded commit", r.error());
  return {};
}

// Best effort: each photo is saved on its own, and a failed write is logged without stopping the
// rest, so the caller learns nothing of it.
void persist_failed_batch(const GalleryFailedStore& store, std::span<const GalleryAsset> photos,
                          const error::AppError& error, std::string_view backup_path) {
  // All photos of the batch share this text, which lets `top_reasons` group them under one
  // message.
  const std::string text = error.display();
  for (const auto& photo : photos) {
    // The table requires a file path, so a photo without one is not recorded.
    if (!photo.file_path) continue;
    // The zero count matters only for a new row. If the same asset fails three times, the stored
    // count goes 0, 1, 2, because the upsert adds one on each conflict.
    GalleryFailedRow row{.asset_id = photo.asset_id,
                         .backup_path = std::string(backup_path),
                         .file_path = *photo.file_path,
                         .filename = photo.filename,
                         .taken_at = photo.taken_at,
                         .retry_count = 0,
                         .error_message = text,
                         .sha256 = photo.sha256,
                         .latitude = photo.latitude,
                         .longitude = photo.longitude};
    if (auto r = store.save_failed(row); !r) {
      log::warn(kGalleryDiag, "Gallery failed-store write failed",
                {{"asset_id", photo.asset_id}, {"error", r.error().display()}});
    }
  }
}

}  // namespace qm::gallery
