/*
 * Persists the forward-run mark in a table that can hold only the row with id 1. `open` prepares
 * the schema and must succeed first, because the read and write methods neither create the table
 * nor add its columns. Both writes are single upserts, so they work on an empty table too and
 * leave the columns they do not name as they were.
 */
#include "whatsapp/wa_checkpoint_store.h"

#include "auth/user_scoped_state.h"
#include "db/cache_db.h"
#include "transfer/store_sql.h"

namespace qm::whatsapp {

namespace {

constexpr std::string_view kWaCheckpointLabel = "WA cache DB";

// The CHECK on `id` limits the table to one row, which the upserts below rely on for their
// conflict target. The two run columns are absent here; `open` adds them to new and legacy tables
// alike.
constexpr std::string_view kWaCheckpointCreate =
    "CREATE TABLE IF NOT EXISTS wa_checkpoint ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "last_known_pk INTEGER NOT NULL DEFAULT 0, "
    "first_known_pk INTEGER NOT NULL DEFAULT 0, "
    "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now'))"
    ");";

error::Result<void> wa_checkpoint_exec(const std::string& path, std::string_view sql, std::string_view prefix) {
  auto conn = db::open(path, kWaCheckpointLabel);
  // Connection errors pass through as they are; `prefix` is added only to errors from running the
  // statement.
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(sql); !r) return error::fail(r.error().app(prefix));
  return {};
}

}  // namespace

error::Result<WaCheckpointStore> WaCheckpointStore::open(std::string path) {
  // Registered before the database is touched, so the table is known to the per-user state even
  // when a later step fails.
  auth::user_scoped_state::register_table(kWaCheckpointTable);
  auto conn = db::open(path, kWaCheckpointLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(kWaCheckpointCreate); !r) return error::fail(r.error().app("WA checkpoint store init"));
  if (auto r = transfer::enable_wal(*conn); !r) return error::fail(r.error().app("WA checkpoint store init"));
  // Must follow the CREATE, since a column can only be added to an existing table. NOT NULL needs
  // the default here: SQLite refuses to add such a column without a non-null one.
  if (auto r = db::add_column_if_missing(*conn, kWaCheckpointTable, "run_start_anchor",
                                         "ALTER TABLE wa_checkpoint ADD COLUMN run_start_anchor INTEGER NOT NULL "
                                         "DEFAULT 0");
      !r) {
    return error::fail(std::move(r.error()));
  }
  if (auto r = db::add_column_if_missing(*conn, kWaCheckpointTable, "run_in_progress",
                                         "ALTER TABLE wa_checkpoint ADD COLUMN run_in_progress INTEGER NOT NULL "
                                         "DEFAULT 0");
      !r) {
    return error::fail(std::move(r.error()));
  }
  return WaCheckpointStore(std::move(path));
}

error::Result<bool> WaCheckpointStore::read_forward_run() const {
  constexpr std::string_view prefix = "wa_checkpoint read_forward_run";
  auto conn = db::open(path_, kWaCheckpointLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("SELECT run_in_progress FROM wa_checkpoint WHERE id = 1");
  if (!st) return error::fail(st.error().app(prefix));
  auto more = st->step();
  if (!more) return error::fail(more.error().app(prefix));
  // No row means nothing was ever marked or the table was emptied, which reads as no run in
  // progress rather than an error.
  if (!*more) return false;
  auto flag = st->row().get<std::int64_t>(0);
  if (!flag) return error::fail(flag.error().app(prefix));
  return *flag != 0;
}

// On an existing row only the flag and the timestamp change, so marking twice is harmless and the
// stored anchor and known keys survive.
error::Result<void> WaCheckpointStore::mark_forward_run() const {
  return wa_checkpoint_exec(path_,
                            "INSERT INTO wa_checkpoint (id, run_in_progress, updated_at_utc) VALUES (1, 1, "
                            "datetime('now')) ON CONFLICT(id) DO UPDATE SET run_in_progress = 1, updated_at_utc = "
                            "datetime('now')",
                            "WhatsApp checkpoint mark_forward_run");
}

// Resets anchor and flag in one statement, so no reader sees one cleared without the other.
// `last_known_pk` and `first_known_pk` keep their values.
error::Result<void> WaCheckpointStore::clear_forward_run() const {
  return wa_checkpoint_exec(path_,
                            "INSERT INTO wa_checkpoint (id, run_start_anchor, run_in_progress, updated_at_utc) VALUES "
                            "(1, 0, 0, datetime('now')) ON CONFLICT(id) DO UPDATE SET run_start_anchor = 0, "
                            "run_in_progress = 0, updated_at_utc = datetime('now')",
                            "WA checkpoint clear_forward_run");
}

}  // namespace qm::whatsapp
