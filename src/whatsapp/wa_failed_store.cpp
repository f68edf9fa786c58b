/*
 * Stores failed WhatsApp media uploads as SQLite rows and hands them back until their failure
 * count reaches the retry limit. Both saves run one upsert and differ only in the SQL fragment
 * that sets the count. The counting and loading reads share the test `retry_count < limit`, and
 * pruning uses its exact opposite, so a row is either retryable or prunable. `open` prepares the
 * folder, WAL mode and the table; the other methods reopen the path themselves and do not create
 * the table, so they rely on `open` having run.
 */
#include "whatsapp/wa_failed_store.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "auth/user_scoped_state.h"
#include "db/cache_db.h"
#include "db/query_lenient.h"
#include "transfer/retry.h"
#include "transfer/store_sql.h"

namespace qm::whatsapp {

namespace {

constexpr std::string_view kWaFailedLabel = "WA failed store";

// The composite key is what the upsert's ON CONFLICT clause names, so the two must change
// together. `created_at_utc` is filled by its default and is absent from the upsert, so it keeps
// the time of the first failure while `updated_at_utc` moves.
constexpr std::string_view kWaFailedCreate =
    "CREATE TABLE IF NOT EXISTS wa_failed_media ("
    "message_id TEXT NOT NULL, "
    "chat_jid TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "error_message TEXT NOT NULL DEFAULT '', "
    "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (message_id, chat_jid)"
    ");";

// Deliberately ends in the middle of the statement: `wa_upsert` appends the count assignment and
// then the columns that both saves replace.
constexpr std::string_view kWaInsert =
    "INSERT INTO wa_failed_media (message_id, chat_jid, file_path, filename, retry_count, error_message, "
    "updated_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) ON CONFLICT(message_id, chat_jid) DO UPDATE SET ";

std::unexpected<error::AppError> wa_sql_fail(std::string_view prefix, const db::SqlError& e) {
  return error::fail(e.app(prefix));
}

// `count_update` becomes part of the SQL text, so it must be a fixed fragment and not carry data.
// In it `wa_failed_media.retry_count` is the stored value, while `excluded` is the row offered.
// With 2 stored and a row saying 0, `save_failed` leaves 3 and `save_failed_keep_count` leaves 2.
error::Result<void> wa_upsert(const std::string& path, const WaFailedMediaRow& row, std::string_view count_update,
                              std::string_view prefix) {
  auto conn = db::open(path, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(std::string(kWaInsert) + std::string(count_update) +
                          ", file_path = excluded.file_path, error_message = excluded.error_message, "
                          "updated_at_utc = datetime('now')");
  if (!st) return wa_sql_fail(prefix, st.error());
  // Each step runs only if the one before it succeeded, so `r` ends up holding the first error and
  // the statement does not run with a missing value.
  db::SqlResult<void> r = st->bind(1, row.message_id);
  if (r) r = st->bind(2, row.chat_jid);
  if (r) r = st->bind(3, row.file_path);
  if (r) r = st->bind(4, row.filename);
  if (r) r = st->bind(5, row.retry_count);
  if (r) r = st->bind(6, row.error_message);
  if (r) r = st->run();
  if (!r) return wa_sql_fail(prefix, r.error());
  return {};
}

// Columns are matched by position with the SELECT in `load_retryable`. Four of them are adjacent
// texts, so swapping two there would map without an error and mix up the fields.
db::SqlResult<WaFailedMediaRow> map_wa_failed_row(const db::Row& row) {
  auto cols = row.columns<std::string, std::string, std::string, std::string, std::int32_t, std::string>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto& [message_id, chat_jid, file_path, filename, retry_count, error_message] = *cols;
  return WaFailedMediaRow{std::move(message_id), std::move(chat_jid), std::move(file_path),
                          std::move(filename),   retry_count,         std::move(error_message)};
}

}  // namespace

error::Result<WaFailedStore> WaFailedStore::open(std::string path) {
  auth::user_scoped_state::register_table(kWaFailedMediaTable);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as `cache.db` has no parent, and then there is no folder to create. A folder
  // that already exists is not an error for `create_directories`.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               fmt::format("Cannot create db dir: {}", ec.message())));
  }
  auto conn = db::open(path, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = transfer::enable_wal(*conn); !r) return wa_sql_fail("WA failed store init", r.error());
  if (auto r = conn->exec(kWaFailedCreate); !r) return wa_sql_fail("WA failed store init", r.error());
  // The path is moved only after its last use here. The connection closes on return, as the store
  // keeps nothing but the path.
  return WaFailedStore(std::move(path));
}

error::Result<void> WaFailedStore::save_failed(const WaFailedMediaRow& row) const {
  return wa_upsert(path_, row, "retry_count = wa_failed_media.retry_count + 1", "WA save_failed");
}

error::Result<void> WaFailedStore::save_failed_keep_count(const WaFailedMediaRow& row) const {
  return wa_upsert(path_, row, "retry_count = wa_failed_media.retry_count", "WA save_failed_keep_count");
}

error::Result<std::int64_t> WaFailedStore::pending_count() const {
  constexpr std::string_view prefix = "WA pending_count";
  auto conn = db::open(path_, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("SELECT COUNT(*) FROM wa_failed_media WHERE retry_count < ?1");
  if (!st) return wa_sql_fail(prefix, st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return wa_sql_fail(prefix, b.error());
  auto more = st->step();
  if (!more) return wa_sql_fail(prefix, more.error());
  // COUNT(*) without GROUP BY yields one row even for an empty table, so a missing row is reported
  // as an error and not taken for zero.
  if (!*more) return wa_sql_fail(prefix, db::SqlError{SQLITE_DONE, "no row returned"});
  auto n = st->row().get<std::int64_t>(0);
  if (!n) return wa_sql_fail(prefix, n.error());
  return *n;
}

error::Result<std::vector<WaFailedMediaRow>> WaFailedStore::load_retryable() const {
  auto conn = db::open(path_, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "SELECT message_id, chat_jid, file_path, filename, retry_count, error_message FROM wa_failed_media "
      "WHERE retry_count < ?1");
  if (!st) return wa_sql_fail("WA load_retryable prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return wa_sql_fail("WA load_retryable query", b.error());
  return db::query_lenient(*st, map_wa_failed_row, "wa_failed_store::load_retryable");
}

error::Result<std::unordered_map<std::string, std::int64_t>> WaFailedStore::pending_by_chat() const {
  auto conn = db::open(path_, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("SELECT chat_jid, COUNT(*) FROM wa_failed_media WHERE retry_count < ?1 GROUP BY chat_jid");
  if (!st) return wa_sql_fail("WA per-chat pending prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return wa_sql_fail("WA per-chat pending", b.error());
  auto pairs = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::string, std::int64_t>(); }, "wa_failed_store pending_by_chat");
  std::unordered_map<std::string, std::int64_t> out;
  // GROUP BY returns a chat once, so the assignment does not overwrite an earlier count.
  for (auto& [chat, n] : pairs) out[std::move(chat)] = n;
  return out;
}

// One DELETE ... RETURNING, so a row reaching the limit meanwhile cannot leave without its path.
error::Result<std::vector<std::string>> WaFailedStore::prune_exhausted() const {
  auto conn = db::open(path_, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("DELETE FROM wa_failed_media WHERE retry_count >= ?1 RETURNING file_path");
  if (!st) return wa_sql_fail("WA prune prepare", st.error());
  if (auto b = st->bind(1, transfer::kRowRetryLimit); !b) return wa_sql_fail("WA prune select", b.error());
  std::vector<std::string> paths;
  // SQLite carries out all the deletions during the first step and then hands out the RETURNING
  // rows one per step, so the loop collects paths of rows that are already gone from the table.
  for (;;) {
    auto more = st->step();
    if (!more) return wa_sql_fail("WA prune delete", more.error());
    if (!*more) break;
    if (auto p = st->row().get<std::string>(0)) paths.push_back(std::move(*p));
  }
  return paths;
}

error::Result<void> WaFailedStore::remove_succeeded(std::span<const WaMediaKey> keys) const {
  if (keys.empty()) return {};
  auto conn = db::open(path_, kWaFailedLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // One transaction covers the whole list: an error return below skips the commit, and then none
  // of the deletions last.
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return wa_sql_fail("WA remove_succeeded begin", tx.error());
  {
    // The inner block ends the statement's life before the commit that follows it.
    auto st = conn->prepare("DELETE FROM wa_failed_media WHERE message_id = ?1 AND chat_jid = ?2");
    if (!st) return wa_sql_fail("WA remove_succeeded exec", st.error());
    for (const auto& [message_id, chat_jid] : keys) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A key
      // without a row deletes nothing and is no error, so repeated keys do no harm.
      st->reset();
      db::SqlResult<void> r = st->bind(1, message_id);
      if (r) r = st->bind(2, chat_jid);
      if (r) r = st->run();
      if (!r) return wa_sql_fail("WA remove_succeeded exec", r.error());
    }
  }
  if (auto c = tx->commit(*conn); !c) return wa_sql_fail("WA remove_succeeded commit", c.error());
  return {};
}

}  // namespace qm::whatsapp
