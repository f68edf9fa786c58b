#include "imessage/failed_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "db/query_lenient.h"
#include "log/log.h"
#include "media/retry_stage.h"
#include "transfer/retry.h"
#include "transfer/store_sql.h"

namespace qm::imessage {

namespace {

constexpr std::string_view kLabel = "cache DB";

// SQLite's default limit on host parameters is far above this; one statement never carries more.
constexpr std::size_t kIdsPerStatement = 500;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS failed_attachments ("
    "attachment_id INTEGER NOT NULL, "
    "message_id INTEGER NOT NULL, "
    "chat_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "mime_type TEXT, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "error_message TEXT NOT NULL DEFAULT '', "
    "state TEXT NOT NULL DEFAULT 'failed', "
    "backup_path TEXT NOT NULL DEFAULT '', "
    "latitude REAL, "
    "longitude REAL, "
    "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (attachment_id)"
    ");";

constexpr std::string_view kUpsertColumns =
    "INSERT INTO failed_attachments (attachment_id, message_id, chat_id, file_path, filename, mime_type, "
    "retry_count, error_message, state, backup_path, latitude, longitude, updated_at_utc) ";

const std::string kSaveFailed = fmt::format(
    "{}VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'failed', ?9, ?10, ?11, datetime('now')) "
    "ON CONFLICT(attachment_id) DO UPDATE SET state = 'failed', retry_count = excluded.retry_count, "
    "file_path = excluded.file_path, error_message = excluded.error_message, backup_path = excluded.backup_path, "
    "latitude = excluded.latitude, longitude = excluded.longitude, updated_at_utc = datetime('now')",
    kUpsertColumns);

const std::string kSaveFailedKeepCount = fmt::format(
    "{}VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'failed', ?9, ?10, ?11, datetime('now')) "
    "ON CONFLICT(attachment_id) DO UPDATE SET state = 'failed', retry_count = failed_attachments.retry_count, "
    "file_path = excluded.file_path, error_message = excluded.error_message, backup_path = excluded.backup_path, "
    "latitude = excluded.latitude, longitude = excluded.longitude, updated_at_utc = datetime('now')",
    kUpsertColumns);

const std::string kSeedPending = fmt::format(
    "{}VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, '', 'pending', ?7, ?8, ?9, datetime('now')) "
    "ON CONFLICT(attachment_id) DO UPDATE SET state = 'pending', error_message = '', "
    "backup_path = excluded.backup_path, latitude = excluded.latitude, longitude = excluded.longitude, "
    "updated_at_utc = datetime('now')",
    kUpsertColumns);

constexpr std::string_view kRetryableWhere = "WHERE state = 'pending' OR (state = 'failed' AND retry_count < ?1)";

// The created_at_utc column has one-second resolution; attachment_id makes the order total.
const std::string kLoadRetryable = fmt::format(
    "SELECT attachment_id, message_id, chat_id, file_path, filename, mime_type, retry_count, error_message, "
    "backup_path, latitude, longitude FROM failed_attachments {} ORDER BY created_at_utc ASC, attachment_id ASC",
    kRetryableWhere);

std::unexpected<error::AppError> sql_fail(std::string_view prefix, const db::SqlError& e) {
  return error::fail(e.app(prefix));
}

// Both spellings of one probe-and-add step; the texts differ only in the column name.
error::Result<void> add_legacy_column(db::Connection& conn, std::string_view column, std::string_view alter_sql) {
  auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM pragma_table_info('failed_attachments') WHERE name = '{}'",
                                     column));
  if (!st) return sql_fail("Failed store pragma_table_info", st.error());
  auto more = st->step();
  if (!more) return sql_fail("Failed store pragma_table_info", more.error());
  auto count = *more ? st->row().get<std::int64_t>(0)
                     : db::SqlResult<std::int64_t>(std::unexpected(db::SqlError{SQLITE_DONE, "no row returned"}));
  if (!count) return sql_fail("Failed store pragma_table_info", count.error());
  st->reset();
  if (*count > 0) return {};

  auto altered = conn.exec(alter_sql);
  if (altered) {
    log::info("im_diag", fmt::format("failed_attachments: added missing `{}` column on legacy store", column));
    return {};
  }
  if (altered.error().text.find("duplicate column name") != std::string::npos) {
    log::debug("im_diag", fmt::format("failed_attachments: {} column already added by concurrent open() — no-op", column));
    return {};
  }
  return sql_fail("Failed store ALTER", altered.error());
}

enum class Upsert { failed, failed_keep_count, pending };

error::Result<void> write_batch(const std::string& path, std::span<const FailedAttachmentRow> rows, Upsert kind) {
  struct Texts {
    const std::string& sql;
    std::string_view prepare;
    std::string_view row;
  };
  const Texts t = kind == Upsert::failed              ? Texts{kSaveFailed, "Failed store save prepare", "Failed store save"}
                  : kind == Upsert::failed_keep_count ? Texts{kSaveFailedKeepCount, "Failed store keep-count prepare",
                                                              "Failed store keep-count save"}
                                                      : Texts{kSeedPending, "Failed store seed prepare", "Failed store seed"};
  auto conn = db::open(path, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return sql_fail("Failed store begin", tx.error());
  {
    auto st = conn->prepare(t.sql);
    if (!st) return sql_fail(t.prepare, st.error());
    for (const auto& r : rows) {
      st->reset();
      db::SqlResult<void> b;
      if (kind == Upsert::pending) {
        if (b) b = st->bind(1, r.attachment_id);
        if (b) b = st->bind(2, r.message_id);
        if (b) b = st->bind(3, r.chat_id);
        if (b) b = st->bind(4, r.file_path);
        if (b) b = st->bind(5, r.filename);
        if (b) b = st->bind(6, r.mime_type);
        if (b) b = st->bind(7, r.backup_path);
        if (b) b = st->bind(8, r.latitude);
        if (b) b = st->bind(9, r.longitude);
      } else {
        if (b) b = st->bind(1, r.attachment_id);
        if (b) b = st->bind(2, r.message_id);
        if (b) b = st->bind(3, r.chat_id);
        if (b) b = st->bind(4, r.file_path);
        if (b) b = st->bind(5, r.filename);
        if (b) b = st->bind(6, r.mime_type);
        if (b) b = st->bind(7, r.retry_count);
        if (b) b = st->bind(8, r.error_message);
        if (b) b = st->bind(9, r.backup_path);
        if (b) b = st->bind(10, r.latitude);
        if (b) b = st->bind(11, r.longitude);
      }
      if (b) b = st->run();
      if (!b) return sql_fail(t.row, b.error());
    }
  }
  if (auto c = tx->commit(*conn); !c) return sql_fail("Failed store commit", c.error());
  return {};
}

db::SqlResult<FailedAttachmentRow> map_row(const db::Row& row) {
  auto cols = row.columns<std::int64_t, std::int64_t, std::string, std::string, std::string, std::optional<std::string>,
                          std::int32_t, std::string, std::string, std::optional<double>, std::optional<double>>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto& [attachment_id, message_id, chat_id, file_path, filename, mime_type, retry_count, error_message, backup_path,
         latitude, longitude] = *cols;
  return FailedAttachmentRow{attachment_id,         message_id,     std::move(chat_id),     std::move(file_path),
                             std::move(filename),   std::move(mime_type), retry_count,      std::move(error_message),
                             std::move(backup_path), latitude,      longitude};
}

db::SqlResult<std::string> map_path(const db::Row& row) { return row.get<std::string>(0); }

error::Result<std::int64_t> count(const std::string& path, std::string_view sql, std::string_view prefix) {
  auto conn = db::open(path, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return sql_fail(prefix, st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return sql_fail(prefix, b.error());
  auto more = st->step();
  if (!more) return sql_fail(prefix, more.error());
  if (!*more) return sql_fail(prefix, db::SqlError{SQLITE_DONE, "no row returned"});
  auto n = st->row().get<std::int64_t>(0);
  if (!n) return sql_fail(prefix, n.error());
  return *n;
}

}  // namespace

error::Result<FailedStore> FailedStore::open(std::string cache_db_path) {
  auto conn = db::open(cache_db_path, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(kCreateTable); !r) return sql_fail("Failed store init", r.error());
  if (auto r = transfer::enable_wal(*conn); !r) return sql_fail("Failed store init", r.error());
  if (auto r = add_legacy_column(*conn, "state", "ALTER TABLE failed_attachments ADD COLUMN state TEXT NOT NULL DEFAULT 'failed'");
      !r) {
    return error::fail(std::move(r.error()));
  }
  if (auto r = add_legacy_column(*conn, "backup_path",
                                 "ALTER TABLE failed_attachments ADD COLUMN backup_path TEXT NOT NULL DEFAULT ''");
      !r) {
    return error::fail(std::move(r.error()));
  }
  // Added without a probe: the only expected failure is that the column is already there.
  (void)conn->exec("ALTER TABLE failed_attachments ADD COLUMN latitude REAL");
  (void)conn->exec("ALTER TABLE failed_attachments ADD COLUMN longitude REAL");
  return FailedStore(std::move(cache_db_path));
}

error::Result<void> FailedStore::save_failed(std::span<const FailedAttachmentRow> rows) const {
  return write_batch(path_, rows, Upsert::failed);
}

error::Result<void> FailedStore::save_failed_keep_count(std::span<const FailedAttachmentRow> rows) const {
  return write_batch(path_, rows, Upsert::failed_keep_count);
}

error::Result<void> FailedStore::seed_pending_batch(std::span<const FailedAttachmentRow> rows) const {
  if (rows.empty()) return {};
  return write_batch(path_, rows, Upsert::pending);
}

error::Result<void> FailedStore::set_retry_count(std::int64_t attachment_id, std::int32_t count) const {
  constexpr std::string_view prefix = "Failed store set_retry_count";
  auto conn = db::open(path_, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "UPDATE failed_attachments SET retry_count = ?2, state = 'failed', updated_at_utc = datetime('now') "
      "WHERE attachment_id = ?1");
  if (!st) return sql_fail(prefix, st.error());
  db::SqlResult<void> r = st->bind(1, attachment_id);
  if (r) r = st->bind(2, count);
  if (r) r = st->run();
  if (!r) return sql_fail(prefix, r.error());
  return {};
}

error::Result<void> FailedStore::remove_succeeded(std::span<const std::int64_t> attachment_ids) const {
  constexpr std::string_view prefix = "Failed store remove";
  if (attachment_ids.empty()) return {};
  auto conn = db::open(path_, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));

  auto delete_chunk = [&](std::span<const std::int64_t> ids) -> db::SqlResult<void> {
    std::string sql = "DELETE FROM failed_attachments WHERE attachment_id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) fmt::format_to(std::back_inserter(sql), "{}?{}", i == 0 ? "" : ", ", i + 1);
    sql.push_back(')');
    auto st = conn->prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto b = st->bind(static_cast<int>(i + 1), ids[i]); !b) return b;
    }
    return st->run();
  };

  if (attachment_ids.size() <= kIdsPerStatement) {
    if (auto r = delete_chunk(attachment_ids); !r) return sql_fail(prefix, r.error());
    return {};
  }
  // Longer lists: statements of 500 inside one transaction, so the delete stays all or nothing.
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return sql_fail(prefix, tx.error());
  for (std::size_t at = 0; at < attachment_ids.size(); at += kIdsPerStatement) {
    const auto chunk = attachment_ids.subspan(at, std::min(kIdsPerStatement, attachment_ids.size() - at));
    if (auto r = delete_chunk(chunk); !r) return sql_fail(prefix, r.error());
  }
  if (auto c = tx->commit(*conn); !c) return sql_fail(prefix, c.error());
  return {};
}

error::Result<std::int64_t> FailedStore::count_retryable() const {
  return count(path_, "SELECT COUNT(*) FROM failed_attachments WHERE retry_count < ?1", "Failed store count");
}

error::Result<std::int64_t> FailedStore::count_pending_or_failed() const {
  return count(path_, fmt::format("SELECT COUNT(*) FROM failed_attachments {}", kRetryableWhere),
               "Failed store pending+failed count");
}

error::Result<std::vector<FailedAttachmentRow>> FailedStore::load_retryable() const {
  auto conn = db::open(path_, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(kLoadRetryable);
  if (!st) return sql_fail("Failed store load prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return sql_fail("Failed store load", b.error());
  return db::query_lenient(*st, map_row, "failed_store::load_retryable");
}

error::Result<std::map<std::string, std::int64_t>> FailedStore::pending_by_chat() const {
  auto conn = db::open(path_, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(fmt::format("SELECT chat_id, COUNT(*) FROM failed_attachments {} GROUP BY chat_id", kRetryableWhere));
  if (!st) return sql_fail("Failed store per-chat count prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return sql_fail("Failed store per-chat count", b.error());
  auto pairs = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::string, std::int64_t>(); }, "failed_store pending_by_chat");
  std::map<std::string, std::int64_t> out;
  for (auto& [chat, n] : pairs) out[std::move(chat)] = n;
  return out;
}

namespace {

// One DELETE ... RETURNING file_path with the limit as ?1, so no row leaves without its path. A
// failing step rolls the statement back whole.
error::Result<std::vector<std::string>> delete_returning_paths(const std::string& path, std::string_view sql) {
  auto conn = db::open(path, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return sql_fail("Failed store prune prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return sql_fail("Failed store prune select", b.error());
  std::vector<std::string> paths;
  for (;;) {
    auto more = st->step();
    if (!more) return sql_fail("Failed store prune delete", more.error());
    if (!*more) break;
    if (auto p = map_path(st->row())) paths.push_back(std::move(*p));
  }
  return paths;
}

}  // namespace

error::Result<std::vector<std::string>> FailedStore::prune_exhausted() const {
  return delete_returning_paths(
      path_, "DELETE FROM failed_attachments WHERE state = 'failed' AND retry_count >= ?1 RETURNING file_path");
}

error::Result<std::vector<std::string>> FailedStore::prune_stuck_pending() const {
  return delete_returning_paths(
      path_, "DELETE FROM failed_attachments WHERE state = 'pending' AND retry_count >= ?1 RETURNING file_path");
}

error::Result<void> FailedStore::delete_by_backup_path(std::string_view backup_path) const {
  auto conn = db::open(path_, kLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  std::vector<std::string> paths;
  {
    auto st = conn->prepare("SELECT file_path FROM failed_attachments WHERE backup_path = ?1");
    if (!st) return sql_fail("Failed store backup-path select", st.error());
    if (auto b = st->bind(1, backup_path); !b) return sql_fail("Failed store backup-path query", b.error());
    paths = db::query_lenient(*st, map_path, "failed_store::delete_by_backup_path");
  }
  // Only copies inside the retry folder are deleted; a row naming a file elsewhere leaves it alone.
  for (const auto& p : paths) media::retry_stage::remove(p);
  auto del = conn->prepare("DELETE FROM failed_attachments WHERE backup_path = ?1");
  if (!del) return sql_fail("Failed store delete by backup_path", del.error());
  db::SqlResult<void> r = del->bind(1, backup_path);
  if (r) r = del->run();
  if (!r) return sql_fail("Failed store delete by backup_path", r.error());
  return {};
}

}  // namespace qm::imessage
