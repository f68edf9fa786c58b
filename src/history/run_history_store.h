#pragma once
// The run-history outbox: one row per finished sync run in the cache database's `sync_runs`, written
// when a run ends, deleted once the service accepted it, marked 'rejected' when the service refused
// its content for good, and read back for the run list and the pending flush.
//
// `SyncRunRecord` is one compact JSON text, the same in the table, in the push body and in run
// lists. Reading (`read_sync_run_record`): `runId`, `startedAt`, `finishedAt`, `mode` required
// strings; `dateFrom` / `dateTo` string, null or missing; `sources` an array or missing (empty),
// never null; a listed key given twice refuses the record, other keys are skipped. The elements of
// `sources` are kept as read, so a record this program wrote reads back and writes out byte for byte.
// Writing never fails: text that is not UTF-8 is written with U+FFFD.
//
// The store holds only the database path: every operation opens its own connection (read-write,
// created when missing, 5 s busy timeout), runs one statement and closes it on every path. Nothing
// is retried; failures are Database `db.unspecified` with the prefixes of the table in the .cpp.
// The table has a `user_id` column, so it is not registered in the user-scoped state.
//
// Thread-safety: plain values; any number of stores may work on one file at once (SQLite serialises
// the writers; the file is in WAL mode).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "error/app_error.h"
#include "transfer/record_reader.h"

namespace qm::history {

inline constexpr std::string_view kRunHistoryStoreTarget = "history::run_history_store";

struct SyncRunRecord {
  std::string run_id;
  std::string started_at;
  std::string finished_at;
  std::string mode;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::vector<nlohmann::ordered_json> sources;  // kept exactly as built or read

  bool operator==(const SyncRunRecord&) const = default;
};

// The seven keys in order, absent bounds as null.
nlohmann::ordered_json to_json(const SyncRunRecord& record);
std::string record_text(const SyncRunRecord& record);

// The record from its text, or the strict reader's error text.
error::Result<SyncRunRecord> read_sync_run_record(std::string_view text);
// One record inside a document read with duplicates reported, at JSON pointer `path`.
error::Result<SyncRunRecord> read_sync_run_record(
    const nlohmann::ordered_json& value, std::string path,
    const std::map<std::string, std::vector<std::string>>& duplicates);

// A bound parameter of `query_records`.
using QueryParam = std::variant<std::string, std::int64_t>;

// The two queries the store's callers run.
inline constexpr std::string_view kRecentRunsSql =
    "SELECT record_json FROM sync_runs WHERE user_id = ?1 ORDER BY finished_at DESC LIMIT ?2";
inline constexpr std::string_view kPendingRunsSql =
    "SELECT record_json FROM sync_runs WHERE user_id = ?1 AND push_status = 'pending' ORDER BY finished_at ASC";

class RunHistoryStore {
 public:
  // Creates the table and its index, switches the file to WAL and deletes rows of the older scheme's
  // 'pushed' state.
  static error::Result<RunHistoryStore> open(const std::string& path);
  // The connection every operation opens.
  static error::Result<db::Connection> connect(const std::string& path);

  // First write wins: a row with the same `runId` is left as it is, and the call still succeeds.
  error::Result<void> insert(const std::string& user_id, const SyncRunRecord& record) const;
  // Succeed also when no row matches.
  error::Result<void> mark_rejected(const std::string& run_id) const;
  error::Result<void> remove(const std::string& run_id) const;

  // The decoded records of a query whose one column is `record_json`, in row order; rows that do not
  // read or decode are logged, skipped and left in the table.
  error::Result<std::vector<SyncRunRecord>> query_records(std::string_view sql,
                                                          const std::vector<QueryParam>& params) const;

  const std::string& path() const { return path_; }

 private:
  explicit RunHistoryStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qm::history
