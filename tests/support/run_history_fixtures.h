#pragma once
// Cache-database rows for the run-history and sync-command tests, written straight with SQL so the
// code under test meets them as another version (or another account) left them.
//
//   auto rec = test::run_record("r1", "2024-05-01T10:00:00Z");        // a record as the sync command writes it
//   test::seed_sync_runs(db, {{.run_id = "r1", .user_id = "u1", .record_json = test::run_record_text(rec)}});
//   test::seed_failed_attachments(db, {{"pending", 9, "/bk/a"}, {"failed", 2, "/bk/b"}});
//
// Failures fail the current test. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/run_history_store.h"
#include "sync/sync_types.h"

namespace qm::test {

// One attempted iMessage source with its chat list, as the sync command builds it.
history::SyncRunRecord run_record(std::string run_id, std::string finished_at, std::string mode = "forward");
std::string run_record_text(const history::SyncRunRecord& record);

struct SyncRunRow {
  std::string run_id;
  std::string user_id;
  std::string finished_at = "2024-05-01T10:00:00Z";
  std::string record_json;  // any text: not JSON, without `runId`, with extra keys
  std::string push_status = "pending";
};

// Creates the table as the store does (when missing) and inserts the rows.
void seed_sync_runs(const std::filesystem::path& db, const std::vector<SyncRunRow>& rows);

// (push_status, record_json) of every row, ordered by run_id.
std::vector<std::pair<std::string, std::string>> sync_run_rows(const std::filesystem::path& db);

struct FailedAttachmentSeed {
  std::string state;
  std::int64_t retry_count = 0;
  std::string backup_path;
};

// Rows of `failed_attachments` (the table as the failed store creates it).
void seed_failed_attachments(const std::filesystem::path& db, const std::vector<FailedAttachmentSeed>& rows);

}  // namespace qm::test
