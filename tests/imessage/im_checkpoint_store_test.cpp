/*
 * Drives the checkpoint store and the GUID ledger against real SQLite files, then checks the
 * results both through their own methods and through raw SQL on the same file. Files come from a
 * scratch folder, a fresh output path or a fixture script holding an older table layout. Opening a
 * store creates or upgrades its tables, so the upgrade tests build the old file first, open it,
 * and compare what survived. Statement traces pin how many statements a call runs and which ones
 * it avoids. Log captures show whether an upgrade happened, and child processes that exit in
 * mid-statement show that the table move is atomic.
 */
#include "imessage/im_checkpoint_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/upload_test_util.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScratchDir;
using namespace test::upload;

// Builds a database in the old layout by running a fixture script into a new file. The store under
// test must not have been opened on it yet, or there would be no upgrade left to observe. The file
// lives inside `dir`, so the caller keeps that object alive for as long as the path is used.
fs::path legacy_db(const ScratchDir& dir) {
  const fs::path db = dir.path() / "legacy.db";
  exec_sql(db, read_file(fixture_path("cache_db/legacy.sql")));
  return db;
}

// ---- ImCheckpointStore

TEST(ImCheckpoint, MarkAndClear) {
  const fs::path db = fresh_out_db("checkpoint.db");
  const auto store = ImCheckpointStore::init(db.string()).value();
  EXPECT_EQ(store.read_forward_run(), false);
  ASSERT_TRUE(store.mark_forward_run_started());
  EXPECT_EQ(store.read_forward_run(), true);
  // The first mark has to create row 1 itself, with zeros for the ids and the anchor, because init
  // leaves the table empty.
  EXPECT_EQ(query_int(db, "SELECT last_known_id + first_known_id + run_start_anchor FROM im_checkpoint WHERE id = 1"), 0);
  ASSERT_TRUE(store.mark_forward_run_started());  // marking twice changes nothing but the time
  EXPECT_EQ(store.read_forward_run(), true);
  ASSERT_TRUE(store.clear_forward_run());
  EXPECT_EQ(store.read_forward_run(), false);
  // Clearing ends the run by resetting the flag in row 1. The row itself stays, so the ids it
  // carries are not lost with the flag.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_checkpoint"), 1);
  EXPECT_EQ(query_int(db, "SELECT run_start_anchor FROM im_checkpoint WHERE id = 1"), 0);
  EXPECT_EQ(query_int(db, "SELECT run_in_progress FROM im_checkpoint WHERE id = 1"), 0);
}

// Clearing with no earlier mark must still succeed. It inserts row 1 with run_in_progress = 0
// instead of updating nothing.
TEST(ImCheckpoint, ClearOnEmptyTableCreatesFinishedRow) {
  ScratchDir dir;
  const fs::path db = dir.path() / "cache.db";
  const auto store = ImCheckpointStore::init(db.string()).value();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_checkpoint"), 0);
  ASSERT_TRUE(store.clear_forward_run());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_checkpoint WHERE id = 1 AND run_in_progress = 0"), 1);
}

TEST(ImCheckpoint, LegacyUpgrade) {
  ScratchDir dir;
  const fs::path db = legacy_db(dir);
  LogCapture cap;
  const auto store = ImCheckpointStore::init(db.string()).value();
  // The old table lacks two columns, and each one added is logged once. The existing row keeps its
  // last_known_id of 5000 and takes defaults that read as no run in progress.
  EXPECT_EQ(cap.find_all("added missing column on legacy table").size(), 2u);
  EXPECT_EQ(store.read_forward_run(), false);
  EXPECT_EQ(query_int(db, "SELECT last_known_id FROM im_checkpoint WHERE id = 1"), 5000);
  EXPECT_EQ(query_int(db, "SELECT run_start_anchor FROM im_checkpoint WHERE id = 1"), 0);
  cap.clear();
  // A second init on the upgraded file must find both columns present and add nothing, which is
  // why the capture is cleared first.
  ASSERT_TRUE(ImCheckpointStore::init(db.string()));
  EXPECT_EQ(cap.count("added missing column on legacy table"), 0u);
}

// Four threads initialise the same new file at once, so table creation and column upgrades race.
// Each init has to succeed, and the table must end with its six columns whichever thread got there
// first. Three rounds give the race more chances to show.
TEST(ImCheckpoint, ConcurrentInits) {
  for (int round = 0; round < 3; ++round) {
    ScratchDir dir;
    const std::string db = (dir.path() / "cache.db").string();
    // The slots start out as failures, so a thread that never stored its result would fail the
    // check below. The vector has its full size before the threads start, so the references they
    // hold stay valid.
    std::vector<error::Result<ImCheckpointStore>> results(4, error::fail(error::AppError::internal("not run")));
    {
      // The inner scope ends the jthreads, whose destructors join, before the results are read.
      // Each thread writes only its own slot, so no lock is needed.
      std::vector<std::jthread> threads;
      for (auto& r : results) threads.emplace_back([&r, &db] { r = ImCheckpointStore::init(db); });
    }
    // The message after `<<` is evaluated only when the expectation fails, so error() is not
    // called on a success.
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(column_names(db, "im_checkpoint").size(), 6u);
  }
}

TEST(ImCheckpoint, FailuresNameTheStep) {
  ScratchDir dir;
  const fs::path db = dir.path() / "cache.db";
  const auto store = ImCheckpointStore::init(db.string()).value();
  // Dropping the table behind the store's back makes the next statement of each method fail. The
  // exact texts are pinned, including the read message's prefix, which differs from that of the
  // two writes.
  exec_sql(db, "DROP TABLE im_checkpoint");
  EXPECT_EQ(store.read_forward_run().error().message, "im_checkpoint read_forward_run: no such table: im_checkpoint");
  EXPECT_EQ(store.mark_forward_run_started().error().message,
            "iMessage checkpoint mark_forward_run: no such table: im_checkpoint");
  EXPECT_EQ(store.clear_forward_run().error().message,
            "iMessage checkpoint clear_forward_run: no such table: im_checkpoint");

  const fs::path garbage = dir.path() / "garbage.db";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before init
  // opens the file. 4096 bytes of 'x' lack the SQLite header, which gives the "not a database"
  // error.
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_EQ(ImCheckpointStore::init(garbage.string()).error().message,
            "iMessage checkpoint store init: file is not a database");
}

// ---- GuidLedger

GuidLedgerRow ledger_row(std::string guid, std::string source, std::int64_t id, std::int64_t total,
                         std::int64_t resolved) {
  return GuidLedgerRow{std::move(guid), std::move(source), id, total, resolved};
}

// Hands out ledgers for different users on one file, so a test can check that one user's calls
// leave the other's rows alone. The path is made fresh once in the constructor, and later opens
// see what earlier ones wrote.
class LedgerDb {
 public:
  explicit LedgerDb(std::string_view file) : path_(fresh_out_db(file)) {}
  const fs::path& path() const { return path_; }
  GuidLedger open(std::string user) const { return GuidLedger::open(path_.string(), std::move(user)).value(); }

 private:
  fs::path path_;
};

TEST(GuidLedger, CountsOnlyGrowAndFirstSourceStays) {
  const LedgerDb db("ledger-counts.db");
  const auto ledger = db.open("user-1");
  const std::vector<GuidLedgerRow> first{ledger_row("G", "backup", 10, 3, 1)};
  // The second row disagrees with the first in every field but the GUID. The id stays 10 and the
  // source stays "backup", while the counts take the larger value: total max(3, 2) = 3 and
  // resolved max(1, 3) = 3.
  const std::vector<GuidLedgerRow> second{ledger_row("G", "mac_messages", 99, 2, 3)};
  ASSERT_TRUE(ledger.record_guid_ledger(first));
  ASSERT_TRUE(ledger.record_guid_ledger(second));
  const std::vector<std::string> guids{"G", "missing"};
  auto found = ledger.lookup_guid_ledger(guids);
  ASSERT_TRUE(found);
  // A GUID with no row is left out of the map and is not an error.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at("G"), (GuidLedgerEntry{10, 3, 3, "backup"}));
}

TEST(GuidLedger, IncompleteRowsAndBackupSeen) {
  const LedgerDb db("ledger-incomplete.db");
  const auto ledger = db.open("user-1");
  const auto other = db.open("user-2");
  // A row counts as incomplete when its source is mac_messages and fewer attachments are resolved
  // than the total. MAC-OPEN with 3 of 4 qualifies, MAC-DONE with 2 of 2 does not, and BACKUP-OPEN
  // is ruled out by its source. The entry carries the resolved count and the backup_seen flag.
  const std::vector<GuidLedgerRow> rows{ledger_row("MAC-OPEN", "mac_messages", 1, 4, 3),
                                        ledger_row("MAC-DONE", "mac_messages", 2, 2, 2),
                                        ledger_row("BACKUP-OPEN", "backup", 3, 5, 1)};
  ASSERT_TRUE(ledger.record_guid_ledger(rows));
  const std::vector<GuidLedgerRow> others{ledger_row("MAC-OTHER", "mac_messages", 4, 2, 0)};
  ASSERT_TRUE(other.record_guid_ledger(others));

  auto open = ledger.guid_ledger_incomplete();
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (std::unordered_map<std::string, IncompleteGuid>{{"MAC-OPEN", {3, false}}}));

  // Marking applies to this user's mac_messages rows. BACKUP-OPEN is skipped for its source and
  // MAC-OTHER because it belongs to user-2, yet the call still succeeds.
  const std::vector<std::string> mark{"MAC-OPEN", "BACKUP-OPEN", "MAC-OTHER"};
  ASSERT_TRUE(ledger.mark_backup_seen(mark));
  EXPECT_EQ(ledger.guid_ledger_incomplete()->at("MAC-OPEN"), (IncompleteGuid{3, true}));
  EXPECT_EQ(query_int(db.path(), "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'BACKUP-OPEN'"), 0);
  EXPECT_EQ(query_int(db.path(), "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'MAC-OTHER'"), 0);

  // A backup run that resolves the rest closes the row.
  const std::vector<GuidLedgerRow> refill{ledger_row("MAC-OPEN", "backup", 1, 4, 4)};
  ASSERT_TRUE(ledger.record_guid_ledger(refill));
  EXPECT_TRUE(ledger.guid_ledger_incomplete()->empty());
  EXPECT_EQ(ledger.lookup_guid_ledger(std::vector<std::string>{"MAC-OPEN"})->at("MAC-OPEN").source, "mac_messages");
}

TEST(GuidLedger, MacCursorOnlyMovesForward) {
  const LedgerDb db("ledger-cursor.db");
  const auto ledger = db.open("user-1");
  const auto other = db.open("user-2");
  EXPECT_EQ(ledger.read_mac_cursor(), 0);
  // The lower value 10 is accepted without an error but does not move the cursor back from 901. A
  // user who has never written one reads 0.
  for (const std::int64_t c : {900, 901, 10}) ASSERT_TRUE(ledger.write_mac_cursor(c));
  EXPECT_EQ(ledger.read_mac_cursor(), 901);
  EXPECT_EQ(other.read_mac_cursor(), 0);
}

TEST(GuidLedger, ClearTouchesOnlyTheUsersRows) {
  const LedgerDb db("ledger-clear.db");
  const auto ledger = db.open("user-1");
  const auto other = db.open("user-2");
  const std::vector<GuidLedgerRow> mine{ledger_row("A", "backup", 1, 1, 1), ledger_row("B", "backup", 2, 1, 0)};
  // Both users hold GUID "A", so rows are told apart by user and GUID together.
  const std::vector<GuidLedgerRow> theirs{ledger_row("A", "backup", 1, 1, 1)};
  ASSERT_TRUE(ledger.record_guid_ledger(mine));
  ASSERT_TRUE(other.record_guid_ledger(theirs));
  ASSERT_TRUE(ledger.write_mac_cursor(50));
  ASSERT_TRUE(other.write_mac_cursor(60));
  // Read marks are kept per user, source and backup, and a later one replaces the earlier.
  const ReadMark mark{7, "G7", 100};
  for (const char* source : {"backup", "whatsapp"}) {
    ASSERT_TRUE(ledger.write_read_mark(source, "/b", ReadMark{3, "G3", 0}));
    ASSERT_TRUE(ledger.write_read_mark(source, "/b", mark));
    ASSERT_TRUE(other.write_read_mark(source, "/b", mark));
  }
  EXPECT_EQ(ledger.read_mark("backup", "/b").value(), std::optional(mark));
  EXPECT_EQ(ledger.read_mark("backup", "/elsewhere").value(), std::nullopt);

  // The return value counts deleted ledger rows, here A and B. The read marks removed by the same
  // call are not included, so a repeat returns 0.
  EXPECT_EQ(ledger.clear_guid_ledger(), 2);
  EXPECT_EQ(ledger.clear_guid_ledger(), 0);
  EXPECT_EQ(query_int(db.path(), "SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = 'user-2'"), 1);
  // Clearing leaves the mac cursor in place, unlike the read marks.
  EXPECT_EQ(ledger.read_mac_cursor(), 50);
  EXPECT_EQ(other.read_mac_cursor(), 60);
  // A cleared ledger takes the marks with it: what they covered is no longer known to be held.
  for (const char* source : {"backup", "whatsapp"}) {
    EXPECT_EQ(ledger.read_mark(source, "/b").value(), std::nullopt);
    EXPECT_EQ(other.read_mark(source, "/b").value(), std::optional(mark));
  }
}

TEST(GuidLedger, GuidListsAreBoundInChunksOf500) {
  const LedgerDb db("ledger-chunks.db");
  const auto ledger = db.open("user-1");
  std::vector<GuidLedgerRow> rows;
  std::vector<std::string> guids;
  for (int i = 0; i < 1201; ++i) {
    guids.push_back(fmt::format("G{:04}", i));
    // Even indices get a row and odd ones do not, so a lookup of the first n GUIDs finds (n + 1) /
    // 2. For 501 that is 251, and for 1201 it is 601.
    if (i % 2 == 0) rows.push_back(ledger_row(guids.back(), "mac_messages", i, 2, 0));
  }
  ASSERT_TRUE(ledger.record_guid_ledger(rows));

  // Expected statement counts follow from chunks of 500. 1201 GUIDs split into 500, 500 and 201,
  // giving three statements, while 501 splits into 500 and 1, so its second statement binds a
  // single GUID. An empty list must run no statement at all.
  const struct {
    std::size_t guids;
    std::size_t statements;
    std::size_t long_statements;  // chunks of three or more GUIDs
  } cases[] = {{1000, 2, 2}, {501, 2, 1}, {1201, 3, 3}, {500, 1, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guids);
    const std::span<const std::string> list(guids.data(), c.guids);
    test::SqliteTrace trace;
    auto found = ledger.lookup_guid_ledger(list);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), (c.guids + 1) / 2);
    // GUID parameters start at ?2, so the lone GUID left over from 501 shows up as a one-element
    // list.
    if (c.guids == 501) {
      EXPECT_EQ(trace.count_containing("message_guid IN (?2)"), 1u);
    }
    EXPECT_EQ(trace.count_containing("message_guid IN (?2,?3,?4,"), c.long_statements);
    EXPECT_EQ(trace.count_containing("SELECT message_guid"), c.statements);
    trace.clear();
    ASSERT_TRUE(ledger.mark_backup_seen(list));
    EXPECT_EQ(trace.count_containing("UPDATE im_guid_ledger SET backup_seen = 1"), c.statements);
  }
  // The 1201 case covers the whole list, so each of the 601 recorded rows ends up marked. The
  // marks from shorter lists are repeated without harm.
  EXPECT_EQ(query_int(db.path(), "SELECT COUNT(*) FROM im_guid_ledger WHERE backup_seen = 1"), 601);
}

// Rows go in 128 to an upsert statement, batch by batch; a GUID given twice in one call keeps the
// larger counts whether its rows share a statement or not.
TEST(GuidLedger, RowsShareUpsertStatementsAndEveryOneLands) {
  // A batch is never topped up from the next one. {200, 57, 1} takes 128 + 72, then 57, then 1,
  // which is four statements, although 258 rows would fit in three. With {128} the repeated GUID
  // shares a statement with its first row, and with {129} it falls alone into the second.
  const struct {
    std::vector<std::size_t> batches;  // rows `next` gives each time; the last batch repeats G0000
    std::size_t statements;
  } cases[] = {{{3}, 1}, {{128}, 1}, {{129}, 2}, {{300}, 3}, {{200, 57, 1}, 4}};
  for (const auto& c : cases) {
    // Gives each case a distinct number in failure output, such as 3200 for {200, 57, 1} and 1003
    // for {3}.
    SCOPED_TRACE(c.batches.size() * 1000 + c.batches.front());
    const LedgerDb db("ledger-statements.db");
    const auto ledger = db.open("user-1");
    std::vector<std::vector<GuidLedgerRow>> batches;
    std::size_t given = 0;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      auto& batch = batches.emplace_back();
      // The last batch is filled one short to leave room for the repeated G0000. In {200, 57, 1}
      // that leaves it no fresh row, so `given` ends at 257 for 258 rows passed in.
      const std::size_t fresh = c.batches[b] - (b + 1 == c.batches.size() ? 1 : 0);
      for (std::size_t i = 0; i < fresh; ++i, ++given) {
        batch.push_back(ledger_row(fmt::format("G{:04}", given), "backup", static_cast<std::int64_t>(given), 2, 1));
      }
    }
    batches.back().push_back(ledger_row("G0000", "backup", 0, 3, 2));
    test::SqliteTrace trace;
    std::size_t at = 0;
    // The ledger pulls batches from this callable until it returns an empty span. The spans point
    // into `batches`, which therefore must not change or go away before the call returns.
    ASSERT_TRUE(ledger.record_guid_ledger([&]() -> std::span<const GuidLedgerRow> {
      return at < batches.size() ? std::span<const GuidLedgerRow>(batches[at++]) : std::span<const GuidLedgerRow>();
    }));
    EXPECT_EQ(trace.count_containing("INSERT INTO im_guid_ledger"), c.statements);
    EXPECT_EQ(query_int(db.path(), "SELECT COUNT(*) FROM im_guid_ledger"), static_cast<std::int64_t>(given));
    // Ids run from 0 to given - 1, so their sum shows that no row was lost or stored under a wrong
    // id. For the 300 case, given is 299 and the sum is 44551.
    EXPECT_EQ(query_int(db.path(), "SELECT SUM(message_id) FROM im_guid_ledger"),
              static_cast<std::int64_t>(given * (given - 1) / 2));
    auto found = ledger.lookup_guid_ledger(std::vector<std::string>{"G0000", fmt::format("G{:04}", given - 1)});
    ASSERT_TRUE(found);
    // G0000 was given as 2 total and 1 resolved, then as 3 and 2, so the larger pair must win.
    EXPECT_EQ(found->at("G0000"), (GuidLedgerEntry{0, 3, 2, "backup"}));
    EXPECT_EQ(found->at(fmt::format("G{:04}", given - 1)),
              (GuidLedgerEntry{static_cast<std::int64_t>(given - 1), 2, 1, "backup"}));
  }
}

TEST(GuidLedger, FailingRowLeavesNothingWritten) {
  const LedgerDb db("ledger-rollback.db");
  const auto ledger = db.open("user-1");
  // The trigger refuses the second of three rows, so the failure arrives in the middle of the
  // input. G1 must not remain, since the call writes everything or nothing.
  exec_sql(db.path(), "CREATE TRIGGER refuse_second BEFORE INSERT ON im_guid_ledger WHEN NEW.message_guid = 'G2' "
                      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  const std::vector<GuidLedgerRow> rows{ledger_row("G1", "backup", 1, 1, 1), ledger_row("G2", "backup", 2, 1, 1),
                                        ledger_row("G3", "backup", 3, 1, 1)};
  auto r = ledger.record_guid_ledger(rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("im_guid_ledger insert: ", 0), 0u) << r.error().message;
  EXPECT_EQ(query_int(db.path(), "SELECT COUNT(*) FROM im_guid_ledger"), 0);
  // The connection was left clean: the next write goes through.
  const std::vector<GuidLedgerRow> fine{ledger_row("G1", "backup", 1, 1, 1)};
  // The trigger is still installed but objects to G2 alone. A transaction left open by the failed
  // call would get in the way of this write.
  ASSERT_TRUE(ledger.record_guid_ledger(fine));
}

// Every row as `user|guid|source|id|total|resolved|seen`, in key order.
std::string ledger_dump(const fs::path& db) {
  // The inner query fixes the order before the rows are joined, so two dumps can be compared as
  // strings. group_concat over no rows yields NULL, which becomes an empty string.
  return query_text(db, "SELECT group_concat(r, ';') FROM (SELECT user_id || '|' || message_guid || '|' || source || "
                        "'|' || message_id || '|' || attachments_total || '|' || attachments_resolved || '|' || "
                        "backup_seen AS r FROM im_guid_ledger ORDER BY user_id, message_guid)")
      .value_or("");
}

bool ledger_keyed(const fs::path& db) {
  return query_int(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = 'im_guid_ledger'") == 1;
}

fs::path rowid_ledger_db(std::string_view file) {
  const fs::path db = fresh_out_db(file);
  exec_sql(db, read_file(fixture_path("cache_db/rowid_ledger.sql")));
  // WAL mode is stored in the file, so later connections inherit it. It has to be set here because
  // opening a ledger issues no journal_mode statement.
  exec_sql(db, "PRAGMA journal_mode=WAL");
  return db;
}

TEST(GuidLedger, LegacyUpgrade) {
  ScratchDir dir;
  const fs::path db = legacy_db(dir);
  LogCapture cap;
  const auto ledger = GuidLedger::open(db.string(), "user-1").value();
  const auto* added = cap.find("added missing column on legacy table", "cache_db");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->field("column"), "backup_seen");
  // Opening deletes rows whose source is backup_seed, which leaves G-KEPT alone with its counts
  // unchanged and backup_seen at 0.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_guid_ledger WHERE source = 'backup_seed'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_guid_ledger"), 1);
  EXPECT_EQ(query_int(db, "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'G-KEPT'"), 0);
  EXPECT_EQ(ledger.lookup_guid_ledger(std::vector<std::string>{"G-KEPT"})->at("G-KEPT"),
            (GuidLedgerEntry{3, 2, 1, "backup"}));
  EXPECT_TRUE(ledger_keyed(db));
  cap.clear();
  ASSERT_TRUE(GuidLedger::open(db.string(), "user-2"));
  EXPECT_EQ(cap.count("added missing column on legacy table"), 0u);
}

// A ledger the release before kept in a rowid table opens keyed, with every row and every answer.
TEST(GuidLedger, RowidLedgerIsRekeyedOnOpen) {
  const fs::path db = rowid_ledger_db("ledger-rowid.db");
  // Guards the fixture: if it were already keyed, the rest of the test would pass without any move
  // taking place.
  ASSERT_FALSE(ledger_keyed(db));
  exec_sql(db, "DELETE FROM im_guid_ledger WHERE source = 'backup_seed'");  // the move leaves these behind
  const std::string rows = ledger_dump(db);
  // The seed row goes in after the dump is taken, so the comparison below proves two things at
  // once: the seed is dropped and the other rows arrive unchanged.
  exec_sql(db, "INSERT INTO im_guid_ledger VALUES ('user-1', 'G-SEED', 'backup_seed', 3, 0, 0, 0)");

  const auto ledger = GuidLedger::open(db.string(), "user-1").value();
  const auto other = GuidLedger::open(db.string(), "user-2").value();
  EXPECT_TRUE(ledger_keyed(db));
  EXPECT_EQ(ledger_dump(db), rows);
  // Rows with a null sql are SQLite's automatic indexes, so this lists just the ones created by
  // name. They must be rebuilt under the same names, since dropping the old table drops its
  // indexes too.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type = 'index' "
                           "AND tbl_name = 'im_guid_ledger' AND sql IS NOT NULL ORDER BY name)"),
            "im_guid_ledger_mac_incomplete,im_guid_ledger_mac_unseen");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'im_guid_ledger_keyed'"), 0);

  EXPECT_EQ(ledger.guid_ledger_incomplete().value(),
            (std::unordered_map<std::string, IncompleteGuid>{{"MAC-OPEN-UNSEEN", {1, false}},
                                                             {"MAC-OPEN-SEEN", {2, true}}}));
  EXPECT_EQ(other.guid_ledger_incomplete().value(),
            (std::unordered_map<std::string, IncompleteGuid>{{"MAC-OPEN-OTHER", {0, false}}}));
  // Unseen covers complete and incomplete mac_messages rows alike, unlike the incomplete list,
  // which keeps seen rows and flags them.
  EXPECT_EQ(ledger.guid_ledger_unseen_mac().value(),
            (std::unordered_set<std::string>{"MAC-OPEN-UNSEEN", "MAC-DONE-UNSEEN"}));
  // MAC-OPEN-OTHER exists but belongs to user-2, so it is missing from this user's result.
  auto found = ledger.lookup_guid_ledger(std::vector<std::string>{"BACKUP-OPEN", "MAC-DONE-SEEN", "MAC-OPEN-OTHER"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::unordered_map<std::string, GuidLedgerEntry>{{"BACKUP-OPEN", {2, 5, 4, "backup"}},
                                                                      {"MAC-DONE-SEEN", {6, 2, 2, "mac_messages"}}}));
  EXPECT_EQ(ledger.read_mac_cursor(), 900);
  EXPECT_EQ(other.read_mac_cursor(), 40);
  EXPECT_EQ(ledger.read_mark("backup", "/backups/one").value(),
            std::optional(ReadMark{120, "BACKUP-OPEN", 1700000000}));
  EXPECT_EQ(ledger.read_mark("whatsapp", "/backups/one").value(), std::optional(ReadMark{44, "WA-44", 0}));
  EXPECT_EQ(other.read_mark("backup", "/backups/one").value(), std::optional(ReadMark{7, "BACKUP-DONE", 0}));

  // Upserts keep their rules on the keyed table, and the marks still narrow it.
  const std::vector<GuidLedgerRow> more{ledger_row("MAC-OPEN-SEEN", "backup", 80, 4, 4),
                                        ledger_row("NEW", "backup", 12, 1, 0)};
  ASSERT_TRUE(ledger.record_guid_ledger(more));
  EXPECT_EQ(ledger.lookup_guid_ledger(std::vector<std::string>{"MAC-OPEN-SEEN"})->at("MAC-OPEN-SEEN"),
            (GuidLedgerEntry{8, 4, 4, "mac_messages"}));
  ASSERT_TRUE(ledger.mark_backup_seen(std::vector<std::string>{"MAC-OPEN-UNSEEN"}));
  EXPECT_EQ(ledger.guid_ledger_unseen_mac().value(), (std::unordered_set<std::string>{"MAC-DONE-UNSEEN"}));

  // Once keyed, an open moves nothing again.
  {
    // Without a BEGIN, a routine open of a keyed ledger does not start an explicit transaction.
    test::SqliteTrace trace;
    ASSERT_TRUE(GuidLedger::open(db.string(), "user-1"));
    EXPECT_EQ(trace.count_containing("im_guid_ledger_keyed"), 0u);
    EXPECT_EQ(trace.count_containing("BEGIN"), 0u);
  }
  // The move kept eight rows, six of them for user-1. NEW makes seven, and user-2 keeps its two.
  EXPECT_EQ(ledger.clear_guid_ledger(), 7);
  EXPECT_EQ(ledger.read_mark("backup", "/backups/one").value(), std::nullopt);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = 'user-2'"), 2);
  EXPECT_EQ(other.read_mark("backup", "/backups/one").value(), std::optional(ReadMark{7, "BACKUP-DONE", 0}));
}

// The statement at which the child below dies, as a kill would stop it: no rollback, no close.
std::string g_rekey_kill_point;
// Must differ from the 0 the child exits with when open finishes, so a kill point that never
// matched fails the test.
constexpr int kRekeyKilled = 86;

// SQLite calls this as a statement starts to run, with the SQL text in `x`, so the matched
// statement has not yet taken effect. At "COMMIT" the whole move is done but not committed. _Exit
// skips destructors and exit handlers, so no connection gets to roll back or close.
int die_at_rekey_statement(unsigned type, void*, void*, void* x) {
  if (type == SQLITE_TRACE_STMT && x != nullptr &&
      std::string_view(static_cast<const char*>(x)).find(g_rekey_kill_point) != std::string_view::npos) {
    std::_Exit(kRekeyKilled);
  }
  return 0;
}

// A process killed anywhere inside the move leaves the rowid ledger as it was, and the next open
// moves it whole.
TEST(GuidLedger, KilledRekeyLosesNothing) {
  // The points follow the order of the move: create the new table, copy, drop the old one, rename,
  // rebuild an index, commit. Dying at any of them must give the same result as never having
  // started.
  const std::string_view points[] = {"CREATE TABLE im_guid_ledger_keyed", "INSERT INTO im_guid_ledger_keyed",
                                     "DROP TABLE im_guid_ledger", "ALTER TABLE im_guid_ledger_keyed",
                                     "CREATE INDEX IF NOT EXISTS im_guid_ledger_mac_incomplete", "COMMIT"};
  for (std::size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(points[i]);
    const fs::path db = rowid_ledger_db(fmt::format("ledger-rekey-kill-{}.db", i));
    const std::string rows = ledger_dump(db);
    // Set before EXPECT_EXIT so that the child process has the value when its trace callback runs.
    g_rekey_kill_point = points[i];
    EXPECT_EXIT(
        {
          const test::SqliteOpenHook hook(
              [](sqlite3* conn) { sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, die_at_rekey_statement, nullptr); });
          (void)GuidLedger::open(db.string(), "user-1");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kRekeyKilled), "");
    // The parent reads the file after the child's death. The uncommitted work must be invisible:
    // same rows, still a rowid table, and no half-built im_guid_ledger_keyed.
    EXPECT_FALSE(ledger_keyed(db));
    EXPECT_EQ(ledger_dump(db), rows);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'im_guid_ledger_keyed'"), 0);

    const auto ledger = GuidLedger::open(db.string(), "user-1").value();
    EXPECT_TRUE(ledger_keyed(db));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM im_guid_ledger"), 8);  // all but the retired seed row
    EXPECT_EQ(ledger.guid_ledger_incomplete().value().size(), 2u);
  }
}

TEST(GuidLedger, OpenRunsNoJournalStatement) {
  ScratchDir dir;
  test::SqliteTrace trace;
  ASSERT_TRUE(GuidLedger::open((dir.path() / "cache.db").string(), "user-1"));
  EXPECT_EQ(trace.count_containing("journal_mode"), 0u);
}

TEST(GuidLedger, StrictReadsAndFailurePrefixes) {
  ScratchDir dir;
  const fs::path db = dir.path() / "cache.db";
  const auto ledger = GuidLedger::open(db.string(), "user-1").value();
  // The text 'abc' sits in a number column. SQLite's own integer conversion would quietly read it
  // as 0, so the ledger has to check the type and report the row. The counts 2 and 1 keep the row
  // incomplete for the next check.
  exec_sql(db, "INSERT INTO im_guid_ledger (user_id, message_guid, source, message_id, attachments_total, "
               "attachments_resolved) VALUES ('user-1', 'BAD', 'mac_messages', 'abc', 2, 1)");
  EXPECT_EQ(ledger.lookup_guid_ledger(std::vector<std::string>{"BAD"}).error().message.rfind("im_guid_ledger row: ", 0), 0u);
  // Repairs the id and spoils backup_seen instead, so the second error can come only from that
  // flag.
  exec_sql(db, "UPDATE im_guid_ledger SET message_id = 1, backup_seen = 'x'");
  EXPECT_EQ(ledger.guid_ledger_incomplete().error().message.rfind("im_guid_ledger incomplete row: ", 0), 0u);

  // With both tables gone, each method must name its own step ahead of SQLite's message. The texts
  // are compared in full, so rewording a prefix in the ledger means changing it here too.
  exec_sql(db, "DROP TABLE im_guid_ledger; DROP TABLE mac_messages_cursor");
  const std::vector<GuidLedgerRow> rows{ledger_row("G", "backup", 1, 1, 1)};
  const std::vector<std::string> guids{"G"};
  const auto suffix = [](std::string t) { return ": no such table: " + t; };
  EXPECT_EQ(ledger.clear_guid_ledger().error().message, "im_guid_ledger clear" + suffix("im_guid_ledger"));
  EXPECT_EQ(ledger.read_mac_cursor().error().message, "mac_messages_cursor read" + suffix("mac_messages_cursor"));
  EXPECT_EQ(ledger.write_mac_cursor(1).error().message, "mac_messages_cursor write" + suffix("mac_messages_cursor"));
  EXPECT_EQ(ledger.guid_ledger_incomplete().error().message,
            "im_guid_ledger incomplete prepare" + suffix("im_guid_ledger"));
  EXPECT_EQ(ledger.mark_backup_seen(guids).error().message, "im_guid_ledger mark_backup_seen" + suffix("im_guid_ledger"));
  EXPECT_EQ(ledger.lookup_guid_ledger(guids).error().message, "im_guid_ledger lookup prepare" + suffix("im_guid_ledger"));
  EXPECT_EQ(ledger.record_guid_ledger(rows).error().message, "im_guid_ledger insert prepare" + suffix("im_guid_ledger"));
}

}  // namespace
}  // namespace qm::imessage
