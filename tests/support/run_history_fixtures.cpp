/*
 * Builds sync-run records and moves rows in and out of the cache database with plain SQL. Each
 * seeding function first opens the matching store, so that its table exists, and then inserts
 * through a second, raw connection. Reading back opens no store, so sync_run_rows needs the table
 * to be there already.
 */
#include "support/run_history_fixtures.h"

#include <gtest/gtest.h>

#include "db/connection.h"
#include "imessage/failed_store.h"

namespace qm::test {

namespace {

db::Connection open_db(const std::filesystem::path& db) {
  auto conn = db::Connection::open(db.string(), db::kReadWriteCreate);
  if (!conn) {
    // ADD_FAILURE only records the failure, and there is no connection to return, so the whole
    // test process stops here.
    ADD_FAILURE() << "open " << db << ": " << conn.error().text;
    std::abort();
  }
  return std::move(*conn);
}

void run_bound(db::Connection& conn, std::string_view sql, const std::vector<std::string>& params) {
  auto st = conn.prepare(sql);
  ASSERT_TRUE(st) << st.error().text;
  // SQL parameters count from 1, so params[0] fills ?1. A failed ASSERT returns from this helper
  // only: the caller's loop still goes on to its next row.
  for (std::size_t i = 0; i < params.size(); ++i) ASSERT_TRUE(st->bind(static_cast<int>(i + 1), params[i]));
  auto done = st->run();
  ASSERT_TRUE(done) << done.error().text;
}

}  // namespace

history::SyncRunRecord run_record(std::string run_id, std::string finished_at, std::string mode) {
  sync::SourceResult result;
  result.attempted = true;
  result.success = true;
  result.messages_synced = 3;
  auto source = sync::to_json(result);
  source["source"] = "imessage";
  source["chatIds"] = nlohmann::ordered_json::array({"chat-1"});
  return history::SyncRunRecord{
      .run_id = std::move(run_id),
      .started_at = "2024-05-01T09:59:00Z",
      .finished_at = std::move(finished_at),
      .mode = std::move(mode),
      .date_from = "2024-04-01T00:00:00Z",
      .date_to = std::nullopt,
      .sources = {std::move(source)},
  };
}

std::string run_record_text(const history::SyncRunRecord& record) { return history::record_text(record); }

void seed_sync_runs(const std::filesystem::path& db, const std::vector<SyncRunRow>& rows) {
  auto opened = history::RunHistoryStore::open(db.string());
  ASSERT_TRUE(opened) << opened.error().display();
  auto conn = open_db(db);
  for (const auto& r : rows) {
    // Only started_at and mode are fixed. The other columns come from the row as given, so
    // record_json may hold text that no store would write.
    run_bound(conn,
              "INSERT INTO sync_runs (run_id, user_id, started_at, finished_at, mode, record_json, push_status) "
              "VALUES (?1, ?2, '2024-05-01T09:59:00Z', ?3, 'forward', ?4, ?5)",
              {r.run_id, r.user_id, r.finished_at, r.record_json, r.push_status});
  }
}

std::vector<std::pair<std::string, std::string>> sync_run_rows(const std::filesystem::path& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto conn = open_db(db);
  auto st = conn.prepare("SELECT push_status, record_json FROM sync_runs ORDER BY run_id");
  if (!st) {
    ADD_FAILURE() << st.error().text;
    return out;
  }
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto row = st->row().columns<std::string, std::string>();
    if (!row) break;
    out.emplace_back(std::get<0>(*row), std::get<1>(*row));
  }
  return out;
}

void seed_failed_attachments(const std::filesystem::path& db, const std::vector<FailedAttachmentSeed>& rows) {
  auto store = imessage::FailedStore::open(db.string());
  ASSERT_TRUE(store) << store.error().display();
  auto conn = open_db(db);
  // Ids follow the order of the rows: the first gets attachment 1 and message 101, the second 2
  // and 102. Numbers are spliced into the SQL because run_bound binds strings only.
  std::int64_t id = 1;
  for (const auto& r : rows) {
    run_bound(conn,
              "INSERT INTO failed_attachments (attachment_id, message_id, chat_id, file_path, filename, mime_type, "
              "retry_count, error_message, state, backup_path) VALUES (" +
                  std::to_string(id) + ", " + std::to_string(100 + id) +
                  ", 'chat', '/staged/f', 'f.jpg', 'image/jpeg', " + std::to_string(r.retry_count) +
                  ", 'err', ?1, ?2)",
              {r.state, r.backup_path});
    ++id;
  }
}

}  // namespace qm::test
