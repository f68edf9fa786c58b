/*
 * Keeps run records in a SQLite table and converts them to and from JSON text. The text in
 * `record_json` is what the listing queries give back; the columns beside it serve to filter, sort
 * and identify rows. open prepares the file and hands out the store, which the other operations
 * rely on for the table to exist. Writes go through run_one and reads through query_records, each
 * on a fresh connection from connect, so calls share nothing in memory but the path. Writes report
 * their first failure, while reads skip bad rows and return the rest.
 */
#include "history/run_history_store.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"

namespace qm::history {

namespace {

using nlohmann::ordered_json;

// Failure prefixes, one per step.
constexpr std::string_view kOpenContext = "Run-history store open";
constexpr std::string_view kInitContext = "Run-history store init";
constexpr std::string_view kCleanupContext = "Run-history pushed-row cleanup";
constexpr std::string_view kInsertContext = "Run-history insert";
constexpr std::string_view kSetStatusContext = "Run-history set_status";
constexpr std::string_view kRemoveContext = "Run-history remove";
constexpr std::string_view kPrepareContext = "Run-history prepare";
constexpr std::string_view kQueryContext = "Run-history query";

// Runs at every open, which IF NOT EXISTS makes repeatable; for the same reason a column added
// here would not reach a table that already exists. The index serves the user filter and can be
// walked in either direction, so it fits both the newest-first and the oldest-first query. WAL
// mode is stored in the file and holds for later connections.
constexpr std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS sync_runs (run_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, started_at TEXT NOT NULL, "
    "finished_at TEXT NOT NULL, mode TEXT NOT NULL, date_from TEXT, date_to TEXT, record_json TEXT NOT NULL, "
    "push_status TEXT NOT NULL DEFAULT 'pending', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS sync_runs_finished_idx ON sync_runs (user_id, finished_at DESC);"
    "PRAGMA journal_mode=WAL;";
// Rows of the older outbox scheme, which kept pushed rows; nothing writes 'pushed' any more.
constexpr std::string_view kCleanupSql = "DELETE FROM sync_runs WHERE push_status = 'pushed'";
// `push_status` is left out, so the column default queues a new row as 'pending'. With OR IGNORE,
// inserting a run again does not turn its 'rejected' row back into a pending one.
constexpr std::string_view kInsertSql =
    "INSERT OR IGNORE INTO sync_runs (run_id, user_id, started_at, finished_at, mode, date_from, date_to, "
    "record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The numbers follow the order of the arguments, not their place in the text: ?1 is the run id
// although ?2 stands first.
constexpr std::string_view kSetStatusSql = "UPDATE sync_runs SET push_status = ?2 WHERE run_id = ?1";
constexpr std::string_view kRemoveSql = "DELETE FROM sync_runs WHERE run_id = ?1";

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// One statement with text parameters bound in order.
error::Result<void> run_one(const std::string& path, std::string_view sql, std::string_view context,
                            std::initializer_list<std::optional<std::string_view>> params) {
  auto conn = RunHistoryStore::connect(path);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return error::fail(st.error().app(context));
  // SQLite counts parameters from 1.
  int index = 1;
  for (const auto& p : params) {
    // An empty optional binds NULL and still uses up its index. For an insert without a start
    // date, ?6 becomes NULL and ?7 still receives the end date.
    auto bound = p ? st->bind(index, *p) : st->bind(index, nullptr);
    if (!bound) return error::fail(bound.error().app(context));
    ++index;
  }
  if (auto done = st->run(); !done) return error::fail(done.error().app(context));
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these lines fixes the bytes that are stored
// and posted. A new key must also join the list in read_sync_run_record, or it is skipped on
// reading.
ordered_json to_json(const SyncRunRecord& r) {
  ordered_json j = ordered_json::object();
  j["runId"] = r.run_id;
  j["startedAt"] = r.started_at;
  j["finishedAt"] = r.finished_at;
  j["mode"] = r.mode;
  j["dateFrom"] = optional_text(r.date_from);
  j["dateTo"] = optional_text(r.date_to);
  // Set to an array before the loop, so a run without sources writes [] and not null, which the
  // reader refuses.
  j["sources"] = ordered_json::array();
  for (const auto& s : r.sources) j["sources"].push_back(s);
  return j;
}

// insert stores this text and push_run posts it, so a change of format reaches both the table and
// the service.
std::string record_text(const SyncRunRecord& record) { return json::dump_compact(to_json(record)); }

error::Result<SyncRunRecord> read_sync_run_record(
    const ordered_json& value, std::string path, const std::map<std::string, std::vector<std::string>>& duplicates) {
  auto opened =
      transfer::RecordFields::open(value, std::move(path), duplicates, "SyncRunRecord",
                                   {"runId", "startedAt", "finishedAt", "mode", "dateFrom", "dateTo", "sources"});
  if (!opened) return std::unexpected(std::move(opened.error()));
  const transfer::RecordFields& f = *opened;
  SyncRunRecord r;
  QM_READ(r.run_id, f.required_string("runId"));
  QM_READ(r.started_at, f.required_string("startedAt"));
  QM_READ(r.finished_at, f.required_string("finishedAt"));
  QM_READ(r.mode, f.required_string("mode"));
  QM_READ(r.date_from, f.optional_string("dateFrom"));
  QM_READ(r.date_to, f.optional_string("dateTo"));
  // Present means an array: a null `sources` is refused like any other wrong type.
  const ordered_json::array_t* sources = nullptr;
  QM_READ(sources, f.array_or_empty("sources"));
  // The elements are copied because the pointer may lead into the parsed document, which the text
  // overload below destroys when it returns.
  r.sources.assign(sources->begin(), sources->end());
  return r;
}

error::Result<SyncRunRecord> read_sync_run_record(std::string_view text) {
  auto parsed = json::parse_reporting_duplicates(text);
  if (!parsed) return transfer::refuse(std::move(parsed.error()));
  // A record on its own is the document root, hence the empty pointer.
  return read_sync_run_record(parsed->value, "", parsed->duplicates);
}

error::Result<db::Connection> RunHistoryStore::connect(const std::string& path) {
  // The wrapper sets the 5 s busy timeout on every connection it opens.
  auto conn = db::Connection::open(path, db::kReadWriteCreate);
  if (!conn) return error::fail(conn.error().app(kOpenContext));
  return std::move(*conn);
}

error::Result<RunHistoryStore> RunHistoryStore::open(const std::string& path) {
  auto conn = connect(path);
  if (!conn) return error::fail(std::move(conn.error()));
  if (auto init = conn->exec(kSchemaSql); !init) return error::fail(init.error().app(kInitContext));
  // Must follow the schema step: in a new file the table would not exist yet and the DELETE would
  // fail. A failed cleanup refuses the store as a failed schema step does.
  if (auto cleanup = conn->exec(kCleanupSql); !cleanup) return error::fail(cleanup.error().app(kCleanupContext));
  return RunHistoryStore(path);
}

error::Result<void> RunHistoryStore::insert(const std::string& user_id, const SyncRunRecord& r) const {
  const std::string text = record_text(r);
  // The views borrow from `r` and `text`; run_one binds and runs the statement before it returns,
  // so they do not outlive their strings.
  auto from = r.date_from ? std::optional<std::string_view>(*r.date_from) : std::nullopt;
  auto to = r.date_to ? std::optional<std::string_view>(*r.date_to) : std::nullopt;
  return run_one(path_, kInsertSql, kInsertContext,
                 {r.run_id, user_id, r.started_at, r.finished_at, r.mode, from, to, text});
}

error::Result<void> RunHistoryStore::mark_rejected(const std::string& run_id) const {
  // Any value but 'pending' takes the row out of kPendingRunsSql, while kRecentRunsSql, which
  // ignores the status, still lists it.
  return run_one(path_, kSetStatusSql, kSetStatusContext, {run_id, "rejected"});
}

error::Result<void> RunHistoryStore::remove(const std::string& run_id) const {
  return run_one(path_, kRemoveSql, kRemoveContext, {run_id});
}

error::Result<std::vector<SyncRunRecord>> RunHistoryStore::query_records(std::string_view sql,
                                                                         const std::vector<QueryParam>& params) const {
  auto conn = connect(path_);
  if (!conn) return error::fail(std::move(conn.error()));
  auto st = conn->prepare(sql);
  if (!st) return error::fail(st.error().app(kPrepareContext));
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches nothing. A
  // forgotten argument would therefore look like an empty outbox instead of an error.
  if (static_cast<std::size_t>(st->parameter_count()) != params.size()) {
    return error::fail(db::SqlError{.code = SQLITE_RANGE,
                                    .text = fmt::format("statement takes {} parameters, {} given",
                                                        st->parameter_count(), params.size())}
                           .app(kQueryContext));
  }
  int index = 1;
  for (const auto& p : params) {
    // The variant's type picks the bind overload, so a row limit is bound as an integer and a user
    // id as text.
    auto bound = std::visit([&](const auto& v) { return st->bind(index, v); }, p);
    if (!bound) return error::fail(bound.error().app(kQueryContext));
    ++index;
  }

  std::vector<SyncRunRecord> out;
  // Goes to the log only: callers get a shorter list and no sign that rows were left out.
  std::uint64_t dropped = 0;
  // Each pass ends the listing, adds one record or counts one drop. With three rows whose second
  // does not decode, `out` gets two records, `dropped` ends at 1 and the call succeeds.
  for (;;) {
    auto more = st->step();
    std::optional<std::string> text;
    if (more && !*more) break;
    if (more) {
      auto col = st->row().get<std::string>(0);
      if (col) {
        text = std::move(*col);
      } else {
        log::warn(kRunHistoryStoreTarget, "run-history: unreadable row dropped", {{"error", col.error().text}});
        ++dropped;
        continue;
      }
    } else {
      // A failed step ends the result set.
      log::warn(kRunHistoryStoreTarget, "run-history: unreadable row dropped", {{"error", more.error().text}});
      ++dropped;
      break;
    }
    // `text` is set here, since the branches that leave it empty have already left the pass.
    auto record = read_sync_run_record(*text);
    if (!record) {
      log::warn(kRunHistoryStoreTarget, "run-history: undecodable record_json row dropped",
                {{"error", record.error().message}});
      ++dropped;
      continue;
    }
    out.push_back(std::move(*record));
  }
  if (dropped > 0) log::warn(kRunHistoryStoreTarget, "run-history: dropped rows while listing", {{"dropped", dropped}});
  return out;
}

}  // namespace qm::history
