/*
 * Tests run-history records in two layers. The first turns a record into JSON text and back with
 * record_text and read_sync_run_record, with no database involved. The second opens a store on a
 * database file in a temporary folder, then inserts, settles and queries rows. Most store tests
 * look at the file through the SQL helpers as well as through the store, so they check what was
 * written and not just what the store reports. Rows that have to exist before the store opens are
 * seeded first, because opening deletes rows already marked pushed.
 */
#include "history/run_history_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_history_fixtures.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"

namespace qm::history_test {
namespace {

using history::kPendingRunsSql;
using history::kRecentRunsSql;
using history::kRunHistoryStoreTarget;
using history::QueryParam;
using history::read_sync_run_record;
using history::record_text;
using history::SyncRunRecord;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The fixture has the same name as the class under test, so code in this file has to write
// history::RunHistoryStore in full to reach the store.
class RunHistoryStore : public test::TempFolderTest {
 protected:
  fs::path db() const { return temp_.roaming() / "quillmere.db"; }
  // A failed open is reported with EXPECT, because the gtest ASSERT macros return without a value
  // and cannot be used in a function that returns a store.
  history::RunHistoryStore open() {
    auto store = history::RunHistoryStore::open(db().string());
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }
  // A failed query gives an empty list, but the EXPECT has already marked the test as failed, so a
  // caller that expects no rows cannot pass by accident.
  std::vector<SyncRunRecord> pending(const history::RunHistoryStore& store, const std::string& user) {
    auto rows = store.query_records(kPendingRunsSql, {user});
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<SyncRunRecord>{};
  }
};

TEST_F(RunHistoryStore, RecordTextHasTheSevenKeysInOrderAndRoundTripsByteForByte) {
  auto rec = test::run_record("r1", "2024-05-01T10:00:00Z");
  // The source puts "z" before "a" and nests an array, a null and an escaped non-ASCII letter, so
  // the round trip covers key order, nesting and text encoding inside a source.
  rec.sources.push_back(ordered_json::parse(R"({"attempted":true,"z":1,"a":[2,{"y":null,"b":"\u00e9"}],"source":"gallery"})"));
  const std::string text = record_text(rec);
  // The prefix stops inside the seventh key, right after the bracket that opens sources. An unset
  // dateTo is written as null and not left out.
  EXPECT_TRUE(text.starts_with(R"({"runId":"r1","startedAt":"2024-05-01T09:59:00Z","finishedAt":"2024-05-01T10:00:00Z",)"
                               R"("mode":"forward","dateFrom":"2024-04-01T00:00:00Z","dateTo":null,"sources":[)"))
      << text;
  auto back = read_sync_run_record(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, rec);
  // Equal records are not enough: writing the record again must give the same bytes.
  EXPECT_EQ(record_text(*back), text);

  // Text that is not UTF-8 never makes the writer fail.
  rec.mode = std::string("for\xffward");
  // The byte FF cannot occur in UTF-8. The writer puts U+FFFD in its place, whose UTF-8 form is EF
  // BF BD, and keeps the letters on both sides.
  EXPECT_NE(record_text(rec).find("for\xef\xbf\xbdward"), std::string::npos);
}

TEST_F(RunHistoryStore, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Leaving out sources reads as an empty list, but an explicit null or an object is an error,
  // whereas dateFrom may be null. Unknown keys are ignored together with their content, so the
  // repeated "y" inside "x" passes while a repeated runId at the top level is refused.
  const Case cases[] = {
      {R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"odd"})", ""},  // no sources: empty, mode not checked
      {R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"m","dateFrom":null,"x":{"y":1,"y":2}})", ""},
      {R"({"startedAt":"s","finishedAt":"f","mode":"m"})", "missing field `runId`"},
      {R"({"runId":"r","finishedAt":"f","mode":"m"})", "missing field `startedAt`"},
      {R"({"runId":"r","startedAt":"s","mode":"m"})", "missing field `finishedAt`"},
      {R"({"runId":"r","startedAt":"s","finishedAt":"f"})", "missing field `mode`"},
      {R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"m","sources":null})", "sources"},
      {R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"m","sources":{}})", "sources"},
      {R"({"runId":"r","runId":"q","startedAt":"s","finishedAt":"f","mode":"m"})", "duplicate field `runId`"},
      {R"({"runId":7,"startedAt":"s","finishedAt":"f","mode":"m"})", "runId"},
      {R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"m","dateTo":1})", "dateTo"},
      {"not json", "parse"},
      {"[]", "object"},
  };
  for (const auto& c : cases) {
    const auto r = read_sync_run_record(c.text);
    // An empty expected error marks a text that must read. The streamed message is evaluated only
    // when the check fails, so r.error() is not called on a good result.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The expected text needs to appear somewhere in the message, so the wording around it can
      // change without breaking the table.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
  const auto r = read_sync_run_record(R"({"runId":"r","startedAt":"s","finishedAt":"f","mode":"m"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sources.empty());
  EXPECT_FALSE(r->date_from);
  EXPECT_FALSE(r->date_to);
}

TEST_F(RunHistoryStore, OpenCreatesTheTableInWalAndDropsOnlyPushedRows) {
  // The pushed rows belong to two different users, which shows that the clean-up on opening is not
  // limited to one user. The pending and rejected rows must survive it.
  test::seed_sync_runs(db(), {{.run_id = "a", .user_id = "u1", .record_json = "{}", .push_status = "pushed"},
                              {.run_id = "b", .user_id = "u2", .record_json = "{}", .push_status = "pushed"},
                              {.run_id = "c", .user_id = "u1", .record_json = "{}", .push_status = "pending"},
                              {.run_id = "d", .user_id = "u2", .record_json = "{}", .push_status = "rejected"}});
  // The returned store is a temporary that is destroyed at the end of this statement, so the
  // checks below see what it left in the file. WAL mode is recorded in the database file itself
  // and outlives the connection that set it.
  open();
  EXPECT_EQ(test::query_text(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM sync_runs"), 2);
  EXPECT_EQ(test::query_text(db(), "SELECT group_concat(run_id) FROM sync_runs ORDER BY run_id"), "c,d");
  // SQLite keeps the text of the CREATE INDEX statement, so this pins the column order and the
  // DESC, and a change of spacing in the schema would fail here too.
  EXPECT_EQ(test::query_text(db(), "SELECT sql FROM sqlite_master WHERE name = 'sync_runs_finished_idx'"),
            "CREATE INDEX sync_runs_finished_idx ON sync_runs (user_id, finished_at DESC)");
  EXPECT_EQ(test::column_names(db(), "sync_runs").size(), 10u);
}

TEST_F(RunHistoryStore, InsertKeepsTheFirstWriteAndStoresBoundsAsNull) {
  const auto store = open();
  auto rec = test::run_record("r1", "2024-05-01T10:00:00Z");
  rec.date_from.reset();
  // The first write of r1 sets the owner and the mode. The second insert below has the same run id
  // with another user and mode; it must report success and change nothing.
  ASSERT_TRUE(store.insert("u1", rec));
  auto second = rec;
  second.mode = "backfill";
  ASSERT_TRUE(store.insert("u2", second));
  EXPECT_EQ(test::query_text(db(), "SELECT user_id || '|' || mode || '|' || push_status FROM sync_runs"),
            "u1|forward|pending");
  // A count of 1 shows two things at once: both unset bounds are stored as SQL NULL, and the
  // second insert added no row.
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM sync_runs WHERE date_from IS NULL AND date_to IS NULL"), 1);
  EXPECT_EQ(test::query_text(db(), "SELECT record_json FROM sync_runs"), record_text(rec));
  EXPECT_NE(record_text(rec).find(R"("dateFrom":null,"dateTo":null)"), std::string::npos);
}

TEST_F(RunHistoryStore, RejectAndRemoveSettleOneRowAndSucceedWithoutOne) {
  const auto store = open();
  ASSERT_TRUE(store.insert("u1", test::run_record("r1", "2024-05-01T10:00:00Z")));
  ASSERT_TRUE(store.insert("u1", test::run_record("r2", "2024-05-01T11:00:00Z")));
  ASSERT_TRUE(store.mark_rejected("r1"));
  // An unknown run id counts as success for mark_rejected and for remove, so settling a run twice
  // or settling one already gone is no error.
  ASSERT_TRUE(store.mark_rejected("nope"));
  ASSERT_TRUE(store.remove("r2"));
  ASSERT_TRUE(store.remove("nope"));
  EXPECT_EQ(test::sync_run_rows(db()).size(), 1u);
  EXPECT_EQ(test::sync_run_rows(db())[0].first, "rejected");
  // The rejected r1 is still in the table but is no longer listed as pending.
  EXPECT_TRUE(pending(store, "u1").empty());
}

TEST_F(RunHistoryStore, QueriesSkipRowsThatDoNotDecodeAndKeepTheirOrder) {
  // The finishedAt inside these records is a dummy such as "x", while the finished_at column holds
  // a real time. Sorting by the text in the record would therefore give a different order from the
  // one expected below.
  const auto good = [](const char* id, const char* at) { return test::run_record_text(test::run_record(id, at)); };
  test::seed_sync_runs(
      db(), {{.run_id = "n1", .user_id = "u1", .finished_at = "2024-05-01T10:00:00Z", .record_json = good("n1", "x")},
             {.run_id = "n2", .user_id = "u1", .finished_at = "2024-05-03T10:00:00Z", .record_json = "not json"},
             {.run_id = "n3", .user_id = "u1", .finished_at = "2024-05-02T10:00:00Z",
              .record_json = R"({"startedAt":"s","finishedAt":"f","mode":"m"})"},
             {.run_id = "n4", .user_id = "u1", .finished_at = "2024-05-04T10:00:00Z",
              .record_json = R"({"runId":"n4","startedAt":"s","finishedAt":"f","mode":"m","extra":1})"},
             {.run_id = "n5", .user_id = "u1", .finished_at = "2024-05-05T10:00:00Z", .record_json = good("n5", "y"),
              .push_status = "rejected"},
             {.run_id = "v1", .user_id = "u2", .finished_at = "2024-05-06T10:00:00Z", .record_json = good("v1", "z")}});
  const auto store = open();
  // Capturing starts after the store is open, so lines logged while opening do not enter the
  // counts.
  test::LogCapture cap;
  auto recent = store.query_records(kRecentRunsSql, {std::string("u1"), std::int64_t{10}});
  ASSERT_TRUE(recent) << recent.error().display();
  std::vector<std::string> ids;
  for (const auto& r : *recent) ids.push_back(r.run_id);
  // Newest first by column: n5 (May 5), n4 (May 4), n1 (May 1). n2 is not JSON and n3 has no
  // runId, so both are left out, and v1 belongs to another user. The rejected n5 stays in, since
  // this query does not filter on push status.
  EXPECT_EQ(ids, (std::vector<std::string>{"n5", "n4", "n1"}));
  EXPECT_TRUE((*recent)[1].sources.empty());
  // Each undecodable row logs one line, and one further line gives the total for the query.
  EXPECT_EQ(cap.count("run-history: undecodable record_json row dropped"), 2u);
  const auto* dropped = cap.find("run-history: dropped rows while listing", kRunHistoryStoreTarget);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->field("dropped"), "2");
  // Dropped means left out of the result: the two bad rows are still in the table.
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM sync_runs"), 6);

  cap.clear();
  // The limit of 0 excludes even the good row of u2. With nothing dropped there is no summary line
  // either.
  auto limited = store.query_records(kRecentRunsSql, {std::string("u2"), std::int64_t{0}});
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->empty());
  EXPECT_EQ(cap.size(), 0u);

  ids.clear();
  for (const auto& r : pending(store, "u1")) ids.push_back(r.run_id);
  // Pending runs come oldest first, the reverse of the recent list, and the rejected n5 is not
  // among them.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n4"}));
}

TEST_F(RunHistoryStore, FailuresCarryTheirPrefixes) {
  const auto store = open();
  struct Case {
    const char* sql;
    std::vector<QueryParam> params;
    const char* prefix;
  };
  // The first statement cannot be compiled, as its table does not exist. The second compiles but
  // gets one value where the recent-runs query takes a user and a limit, so it fails in the later
  // step and carries the other prefix.
  const Case cases[] = {
      {"SELECT record_json FROM no_such_table", {}, "Run-history prepare: "},
      {kRecentRunsSql.data(), {std::string("u1")}, "Run-history query: "},
  };
  for (const auto& c : cases) {
    auto r = store.query_records(c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code, "db.unspecified");
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
  // A folder where the file should be: nothing opens.
  fs::create_directories(temp_.root() / "dir.db");
  auto bad = history::RunHistoryStore::open((temp_.root() / "dir.db").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Run-history store open: ")) << bad.error().message;
  // A text file in place of the database: the schema batch fails.
  std::ofstream(temp_.root() / "text.db") << "this is not a database, just a long enough line of text to look at";
  // SQLite does not read the file header until the first statement needs it, so a file with the
  // wrong content opens and then fails in the schema step, under a different prefix from the
  // folder above.
  auto text = history::RunHistoryStore::open((temp_.root() / "text.db").string());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("Run-history store init: ")) << text.error().message;
}

}  // namespace
}  // namespace qm::history_test
