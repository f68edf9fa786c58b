#include "imessage/im_checkpoint_store.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/cache_db.h"
#include "db/numbered_placeholders.h"
#include "transfer/store_sql.h"

namespace qm::imessage {

namespace {

constexpr std::string_view kCheckpointDbLabel = "iMessage checkpoint DB";

// GUIDs per IN list; with the user that is at most 501 parameters per statement.
constexpr std::size_t kGuidsPerStatement = 500;

std::unexpected<error::AppError> checkpoint_sql_fail(std::string_view prefix, const db::SqlError& e) {
  return error::fail(e.app(prefix));
}

// Runs a statement that binds no parameters and returns no rows the caller wants.
error::Result<void> run_plain(const std::string& path, std::string_view sql, std::string_view prefix) {
  auto conn = db::open(path, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(sql); !r) return checkpoint_sql_fail(prefix, r.error());
  return {};
}

error::Result<db::Connection> open_ledger(const std::string& path) {
  // The page cache every cache connection gets (db::open) also holds the ledger's key index.
  auto conn = db::open(path, kCheckpointDbLabel);
  if (!conn) return conn;
  // A statement of many upserts keeps the pages it may have to undo in a statement journal, which
  // would otherwise spill to a temporary file past 64 KiB: one statement's pages are a few hundred KiB.
  if (auto r = conn->exec("PRAGMA temp_store = MEMORY"); !r) return checkpoint_sql_fail("im_guid_ledger open", r.error());
  return conn;
}

// Rows per upsert statement: one statement costs SQLite about as much as the rows it writes, so
// many rows share one; larger lists cost more to prepare than they save.
constexpr std::size_t kLedgerRowsPerStatement = 128;
constexpr std::size_t kLedgerUpsertParams = 5;  // per row, after the user's ?1

// The upsert of `rows` rows; the later of two rows with one GUID updates the earlier's.
std::string ledger_upsert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO im_guid_ledger (user_id, message_guid, source, message_id, attachments_total, "
      "attachments_resolved) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t p = 2 + i * kLedgerUpsertParams;
    fmt::format_to(std::back_inserter(sql), "{}(?1, ?{}, ?{}, ?{}, ?{}, ?{})", i == 0 ? "" : ", ", p, p + 1, p + 2,
                   p + 3, p + 4);
  }
  sql +=
      " ON CONFLICT(user_id, message_guid) DO UPDATE SET "
      "attachments_total = MAX(attachments_total, excluded.attachments_total), "
      "attachments_resolved = MAX(attachments_resolved, excluded.attachments_resolved)";
  return sql;
}

// The ledger keeps its rows in the key's own B-tree (WITHOUT ROWID): a rowid table beside its key
// index wrote every row into two trees. The GUID leads the key because nearly every comparison is
// then settled by its first field; the user's rows are still found by the indexes below, and the
// statements that read all of a user's rows (clear, the browse copy) read them whole anyway.
constexpr std::string_view kLedgerTableShape =
    "(user_id TEXT NOT NULL, "
    "message_guid TEXT NOT NULL, "
    "source TEXT NOT NULL, "
    "message_id INTEGER NOT NULL, "
    "attachments_total INTEGER NOT NULL, "
    "attachments_resolved INTEGER NOT NULL, "
    "backup_seen INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (message_guid, user_id)"
    ") WITHOUT ROWID";

constexpr std::string_view kLedgerMacIndexes =
    "CREATE INDEX IF NOT EXISTS im_guid_ledger_mac_unseen ON im_guid_ledger (user_id) "
    "WHERE source = 'mac_messages' AND backup_seen = 0;"
    "CREATE INDEX IF NOT EXISTS im_guid_ledger_mac_incomplete ON im_guid_ledger (user_id) "
    "WHERE source = 'mac_messages' AND attachments_resolved < attachments_total;";

// Moves a ledger that earlier versions kept in a rowid table (keyed by user, then GUID) into this shape, in one
// transaction so that a kill or a failure leaves the old table whole. Another connection may have
// done it meanwhile: the shape is checked again once the write lock is held.
db::SqlResult<void> rekey_rowid_ledger(db::Connection& conn) {
  const auto keyed = [&]() -> db::SqlResult<bool> {
    auto st = conn.prepare("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = 'im_guid_ledger'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return true;  // no ledger table: nothing to move
    auto wr = st->row().get<std::int64_t>(0);
    if (!wr) return std::unexpected(std::move(wr.error()));
    return *wr != 0;
  };
  auto before = keyed();
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before) return {};
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto still = keyed();
  if (!still) return std::unexpected(std::move(still.error()));
  if (*still) return tx->commit();
  constexpr std::string_view kColumns =
      "user_id, message_guid, source, message_id, attachments_total, attachments_resolved, backup_seen";
  // In key order the rows go in at the end of the new tree. The retired "backup_seed" rows stay
  // behind: nothing writes them any more, so the keyed table needs neither their index nor a purge.
  if (auto r = conn.exec(fmt::format(
          "CREATE TABLE im_guid_ledger_keyed {0};"
          "INSERT INTO im_guid_ledger_keyed ({1}) SELECT {1} FROM im_guid_ledger WHERE source <> 'backup_seed' "
          "ORDER BY message_guid, user_id;"
          "DROP TABLE im_guid_ledger;"
          "ALTER TABLE im_guid_ledger_keyed RENAME TO im_guid_ledger;{2}",
          kLedgerTableShape, kColumns, kLedgerMacIndexes));
      !r) {
    return r;
  }
  return tx->commit();
}

// "?2,?3,…" for `n` GUIDs after the user's ?1.
std::string guid_placeholders(std::size_t n) { return fmt::format("{}", fmt::join(db::numbered_placeholders(n), ",")); }

}  // namespace

// ---- ImCheckpointStore

error::Result<ImCheckpointStore> ImCheckpointStore::init(std::string cache_db_path) {
  auto conn = db::open(cache_db_path, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto r = conn->exec(
          "CREATE TABLE IF NOT EXISTS im_checkpoint ("
          "id INTEGER PRIMARY KEY CHECK (id = 1), "
          "last_known_id INTEGER NOT NULL DEFAULT 0, "
          "first_known_id INTEGER NOT NULL DEFAULT 0, "
          "updated_at_utc TEXT NOT NULL DEFAULT (datetime('now'))"
          ");");
      !r) {
    return checkpoint_sql_fail("iMessage checkpoint store init", r.error());
  }
  if (auto r = transfer::enable_wal(*conn); !r) return checkpoint_sql_fail("iMessage checkpoint store init", r.error());
  if (auto r = db::add_column_if_missing(*conn, "im_checkpoint", "run_start_anchor",
                                         "ALTER TABLE im_checkpoint ADD COLUMN run_start_anchor INTEGER NOT NULL DEFAULT 0");
      !r) {
    return error::fail(std::move(r.error()));
  }
  if (auto r = db::add_column_if_missing(*conn, "im_checkpoint", "run_in_progress",
                                         "ALTER TABLE im_checkpoint ADD COLUMN run_in_progress INTEGER NOT NULL DEFAULT 0");
      !r) {
    return error::fail(std::move(r.error()));
  }
  return ImCheckpointStore(std::move(cache_db_path));
}

error::Result<bool> ImCheckpointStore::read_forward_run() const {
  constexpr std::string_view prefix = "im_checkpoint read_forward_run";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("SELECT run_in_progress FROM im_checkpoint WHERE id = 1");
  if (!st) return checkpoint_sql_fail(prefix, st.error());
  auto more = st->step();
  if (!more) return checkpoint_sql_fail(prefix, more.error());
  if (!*more) return false;
  auto v = st->row().get<std::int64_t>(0);
  if (!v) return checkpoint_sql_fail(prefix, v.error());
  return *v != 0;
}

error::Result<void> ImCheckpointStore::mark_forward_run_started() const {
  return run_plain(path_,
                   "INSERT INTO im_checkpoint (id, run_in_progress, updated_at_utc) VALUES (1, 1, datetime('now')) "
                   "ON CONFLICT(id) DO UPDATE SET run_in_progress = 1, updated_at_utc = datetime('now')",
                   "iMessage checkpoint mark_forward_run");
}

error::Result<void> ImCheckpointStore::clear_forward_run() const {
  return run_plain(path_,
                   "INSERT INTO im_checkpoint (id, run_start_anchor, run_in_progress, updated_at_utc) "
                   "VALUES (1, 0, 0, datetime('now')) "
                   "ON CONFLICT(id) DO UPDATE SET run_start_anchor = 0, run_in_progress = 0, "
                   "updated_at_utc = datetime('now')",
                   "iMessage checkpoint clear_forward_run");
}

// ---- GuidLedger

error::Result<GuidLedger> GuidLedger::open(std::string cache_db_path, std::string user_id) {
  auto conn = db::open(cache_db_path, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  // No journal-mode statement: the other stores of this file have switched it to WAL, which persists.
  if (auto r = conn->exec(fmt::format(
          "CREATE TABLE IF NOT EXISTS im_guid_ledger {};"
          "CREATE TABLE IF NOT EXISTS mac_messages_cursor ("
          "user_id TEXT PRIMARY KEY, "
          "last_id INTEGER NOT NULL"
          ");"
          "CREATE TABLE IF NOT EXISTS im_read_mark ("
          "user_id TEXT NOT NULL, "
          "source TEXT NOT NULL, "
          "backup_path TEXT NOT NULL, "
          "last_rowid INTEGER NOT NULL, "
          "last_guid TEXT NOT NULL, "
          "from_seconds INTEGER NOT NULL, "
          "PRIMARY KEY (user_id, source, backup_path)"
          ");",
          kLedgerTableShape));
      !r) {
    return checkpoint_sql_fail("im_guid_ledger create", r.error());
  }
  if (auto r = db::add_column_if_missing(*conn, "im_guid_ledger", "backup_seen",
                                         "ALTER TABLE im_guid_ledger ADD COLUMN backup_seen INTEGER NOT NULL DEFAULT 0");
      !r) {
    return error::fail(std::move(r.error()));
  }
  if (auto r = rekey_rowid_ledger(*conn); !r) return checkpoint_sql_fail("im_guid_ledger rekey", r.error());
  // Every run asks for the few Mac rows still open; without these it reads the whole ledger to find them.
  if (auto r = conn->exec(kLedgerMacIndexes); !r) return checkpoint_sql_fail("im_guid_ledger index", r.error());
  return GuidLedger(std::move(cache_db_path), std::move(user_id));
}

error::Result<std::int64_t> GuidLedger::clear_guid_ledger() const {
  constexpr std::string_view prefix = "im_guid_ledger clear";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return checkpoint_sql_fail(prefix, tx.error());
  std::int64_t deleted = 0;
  // A mark says the service holds what it covers: it goes with the ledger.
  for (std::string_view sql : {"DELETE FROM im_read_mark WHERE user_id = ?1", "DELETE FROM im_guid_ledger WHERE user_id = ?1"}) {
    auto st = conn->prepare(sql);
    if (!st) return checkpoint_sql_fail(prefix, st.error());
    db::SqlResult<void> r = st->bind(1, user_id_);
    if (r) r = st->run();
    if (!r) return checkpoint_sql_fail(prefix, r.error());
    deleted = conn->changes();
  }
  if (auto c = tx->commit(*conn); !c) return checkpoint_sql_fail(prefix, c.error());
  return deleted;
}

error::Result<std::optional<ReadMark>> GuidLedger::read_mark(std::string_view source,
                                                             std::string_view backup_path) const {
  constexpr std::string_view prefix = "im_read_mark read";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "SELECT last_rowid, last_guid, from_seconds FROM im_read_mark WHERE user_id = ?1 AND source = ?2 "
      "AND backup_path = ?3");
  if (!st) return checkpoint_sql_fail(prefix, st.error());
  db::SqlResult<void> b = st->bind(1, user_id_);
  if (b) b = st->bind(2, source);
  if (b) b = st->bind(3, backup_path);
  if (!b) return checkpoint_sql_fail(prefix, b.error());
  auto more = st->step();
  if (!more) return checkpoint_sql_fail(prefix, more.error());
  if (!*more) return std::optional<ReadMark>();
  auto row = st->row().columns<std::int64_t, std::string, std::int64_t>();
  if (!row) return checkpoint_sql_fail(prefix, row.error());
  auto& [rowid, guid, from] = *row;
  return std::optional(ReadMark{rowid, std::move(guid), from});
}

error::Result<void> GuidLedger::write_read_mark(std::string_view source, std::string_view backup_path,
                                                const ReadMark& mark) const {
  constexpr std::string_view prefix = "im_read_mark write";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "INSERT INTO im_read_mark (user_id, source, backup_path, last_rowid, last_guid, from_seconds) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(user_id, source, backup_path) DO UPDATE SET last_rowid = excluded.last_rowid, "
      "last_guid = excluded.last_guid, from_seconds = excluded.from_seconds");
  if (!st) return checkpoint_sql_fail(prefix, st.error());
  db::SqlResult<void> r = st->bind(1, user_id_);
  if (r) r = st->bind(2, source);
  if (r) r = st->bind(3, backup_path);
  if (r) r = st->bind(4, mark.rowid);
  if (r) r = st->bind(5, mark.guid);
  if (r) r = st->bind(6, mark.from_seconds);
  if (r) r = st->run();
  if (!r) return checkpoint_sql_fail(prefix, r.error());
  return {};
}

error::Result<std::int64_t> GuidLedger::read_mac_cursor() const {
  constexpr std::string_view prefix = "mac_messages_cursor read";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare("SELECT COALESCE(MAX(last_id), 0) FROM mac_messages_cursor WHERE user_id = ?1");
  if (!st) return checkpoint_sql_fail(prefix, st.error());
  if (auto b = st->bind(1, user_id_); !b) return checkpoint_sql_fail(prefix, b.error());
  auto more = st->step();
  if (!more) return checkpoint_sql_fail(prefix, more.error());
  if (!*more) return checkpoint_sql_fail(prefix, db::SqlError{SQLITE_DONE, "no row returned"});
  auto v = st->row().get<std::int64_t>(0);
  if (!v) return checkpoint_sql_fail(prefix, v.error());
  return *v;
}

error::Result<void> GuidLedger::write_mac_cursor(std::int64_t last_id) const {
  constexpr std::string_view prefix = "mac_messages_cursor write";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "INSERT INTO mac_messages_cursor (user_id, last_id) VALUES (?1, ?2) "
      "ON CONFLICT(user_id) DO UPDATE SET last_id = MAX(last_id, excluded.last_id)");
  if (!st) return checkpoint_sql_fail(prefix, st.error());
  db::SqlResult<void> r = st->bind(1, user_id_);
  if (r) r = st->bind(2, last_id);
  if (r) r = st->run();
  if (!r) return checkpoint_sql_fail(prefix, r.error());
  return {};
}

error::Result<std::unordered_map<std::string, IncompleteGuid>> GuidLedger::guid_ledger_incomplete() const {
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "SELECT message_guid, attachments_resolved, backup_seen FROM im_guid_ledger "
      "WHERE user_id = ?1 AND source = 'mac_messages' AND attachments_resolved < attachments_total");
  if (!st) return checkpoint_sql_fail("im_guid_ledger incomplete prepare", st.error());
  if (auto b = st->bind(1, user_id_); !b) return checkpoint_sql_fail("im_guid_ledger incomplete", b.error());
  std::unordered_map<std::string, IncompleteGuid> out;
  for (;;) {
    auto more = st->step();
    if (!more) return checkpoint_sql_fail("im_guid_ledger incomplete row", more.error());
    if (!*more) break;
    auto row = st->row().columns<std::string, std::int64_t, std::int64_t>();
    if (!row) return checkpoint_sql_fail("im_guid_ledger incomplete row", row.error());
    auto& [guid, resolved, seen] = *row;
    out[std::move(guid)] = IncompleteGuid{resolved, seen != 0};
  }
  return out;
}

error::Result<std::unordered_set<std::string>> GuidLedger::guid_ledger_unseen_mac() const {
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(
      "SELECT message_guid FROM im_guid_ledger WHERE user_id = ?1 AND source = 'mac_messages' AND backup_seen = 0");
  if (!st) return checkpoint_sql_fail("im_guid_ledger unseen prepare", st.error());
  if (auto b = st->bind(1, user_id_); !b) return checkpoint_sql_fail("im_guid_ledger unseen", b.error());
  std::unordered_set<std::string> out;
  for (;;) {
    auto more = st->step();
    if (!more) return checkpoint_sql_fail("im_guid_ledger unseen row", more.error());
    if (!*more) break;
    auto guid = st->row().get<std::string>(0);
    if (!guid) return checkpoint_sql_fail("im_guid_ledger unseen row", guid.error());
    out.insert(std::move(*guid));
  }
  return out;
}

error::Result<void> GuidLedger::mark_backup_seen(std::span<const std::string> guids) const {
  constexpr std::string_view prefix = "im_guid_ledger mark_backup_seen";
  auto conn = db::open(path_, kCheckpointDbLabel);
  if (!conn) return error::fail(std::move(conn.error()));
  for (std::size_t at = 0; at < guids.size(); at += kGuidsPerStatement) {
    const auto chunk = guids.subspan(at, std::min(kGuidsPerStatement, guids.size() - at));
    auto st = conn->prepare(fmt::format(
        "UPDATE im_guid_ledger SET backup_seen = 1 WHERE user_id = ?1 AND source = 'mac_messages' "
        "AND message_guid IN ({})",
        guid_placeholders(chunk.size())));
    if (!st) return checkpoint_sql_fail(prefix, st.error());
    db::SqlResult<void> r = st->bind(1, user_id_);
    for (std::size_t i = 0; r && i < chunk.size(); ++i) r = st->bind(static_cast<int>(i + 2), chunk[i]);
    if (r) r = st->run();
    if (!r) return checkpoint_sql_fail(prefix, r.error());
  }
  return {};
}

error::Result<std::unordered_map<std::string, GuidLedgerEntry>> GuidLedger::lookup_guid_ledger(
    std::span<const std::string> guids) const {
  auto conn = open_ledger(path_);
  if (!conn) return error::fail(std::move(conn.error()));
  std::unordered_map<std::string, GuidLedgerEntry> out;
  for (std::size_t at = 0; at < guids.size(); at += kGuidsPerStatement) {
    const auto chunk = guids.subspan(at, std::min(kGuidsPerStatement, guids.size() - at));
    auto st = conn->prepare(fmt::format(
        "SELECT message_guid, message_id, attachments_total, attachments_resolved, source FROM im_guid_ledger "
        "WHERE user_id = ?1 AND message_guid IN ({})",
        guid_placeholders(chunk.size())));
    if (!st) return checkpoint_sql_fail("im_guid_ledger lookup prepare", st.error());
    db::SqlResult<void> b = st->bind(1, user_id_);
    for (std::size_t i = 0; b && i < chunk.size(); ++i) b = st->bind(static_cast<int>(i + 2), chunk[i]);
    if (!b) return checkpoint_sql_fail("im_guid_ledger lookup", b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return checkpoint_sql_fail("im_guid_ledger row", more.error());
      if (!*more) break;
      auto row = st->row().columns<std::string, std::int64_t, std::int64_t, std::int64_t, std::string>();
      if (!row) return checkpoint_sql_fail("im_guid_ledger row", row.error());
      auto& [guid, message_id, total, resolved, source] = *row;
      out[std::move(guid)] = GuidLedgerEntry{message_id, total, resolved, std::move(source)};
    }
  }
  return out;
}

error::Result<void> GuidLedger::record_guid_ledger(std::span<const GuidLedgerRow> rows) const {
  bool given = false;
  return record_guid_ledger([&]() -> std::span<const GuidLedgerRow> {
    if (given) return {};
    given = true;
    return rows;
  });
}

error::Result<void> GuidLedger::record_guid_ledger(const std::function<std::span<const GuidLedgerRow>()>& next) const {
  std::span<const GuidLedgerRow> rows = next();
  if (rows.empty()) return {};
  auto conn = open_ledger(path_);
  if (!conn) return error::fail(std::move(conn.error()));
  auto tx = transfer::DeferredTx::begin(*conn);
  if (!tx) return checkpoint_sql_fail("im_guid_ledger tx", tx.error());
  {
    // The transaction's destructor rolls back only while the connection is still inside it.
    std::optional<db::Statement> st;
    std::size_t prepared_rows = 0;
    // In key order a batch's upserts walk the tree once instead of jumping about it. Rows of one GUID
    // keep their order, so the first one given is the one whose source and message id stay.
    std::vector<const GuidLedgerRow*> ordered;
    const auto before = [](const GuidLedgerRow* a, const GuidLedgerRow* b) { return a->message_guid < b->message_guid; };
    for (; !rows.empty(); rows = next()) {
      ordered.clear();
      for (const auto& row : rows) ordered.push_back(&row);
      if (!std::is_sorted(ordered.begin(), ordered.end(), before)) std::stable_sort(ordered.begin(), ordered.end(), before);
      for (std::size_t at = 0; at < ordered.size(); at += kLedgerRowsPerStatement) {
        const std::size_t count = std::min(kLedgerRowsPerStatement, ordered.size() - at);
        if (count != prepared_rows) {
          st.reset();
          auto made = conn->prepare(ledger_upsert_sql(count));
          if (!made) return checkpoint_sql_fail("im_guid_ledger insert prepare", made.error());
          st.emplace(std::move(*made));
          prepared_rows = count;
        } else {
          st->reset();
        }
        db::SqlResult<void> r = st->bind(1, user_id_);
        for (std::size_t i = 0; r && i < count; ++i) {
          const GuidLedgerRow& row = *ordered[at + i];
          const int first = static_cast<int>(2 + i * kLedgerUpsertParams);
          r = st->bind_in_place(first, row.message_guid);
          if (r) r = st->bind_in_place(first + 1, row.source);
          if (r) r = st->bind(first + 2, row.message_id);
          if (r) r = st->bind(first + 3, row.attachments_total);
          if (r) r = st->bind(first + 4, row.attachments_resolved);
        }
        if (r) r = st->run();
        // The texts bound in place belong to the batch, which `next` may replace.
        st->clear_bindings();
        if (!r) return checkpoint_sql_fail("im_guid_ledger insert", r.error());
      }
    }
  }
  if (auto c = tx->commit(*conn); !c) return checkpoint_sql_fail("im_guid_ledger commit", c.error());
  return {};
}

}  // namespace qm::imessage
