/*
 * Runs the cache database helpers against real SQLite files in a temporary folder and checks what
 * they return, leave on disk and log. A test builds a file through open() or make_cache_file(),
 * calls a helper, and often reads the outcome back with the sqlite3 shell, which shares no code
 * with the wrapper under test. Where log events are counted, LogCapture is created after the
 * setup, so the events come from the helper calls and not from building the file. Expected paths
 * are derived from temp_, whose environment the path helpers read.
 */
#include "db/cache_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/query_lenient.h"
#include "db/schema_upgrade.h"
#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"

namespace qm::db {
namespace {

namespace fs = std::filesystem;
using qm::log::Level;

// What the sqlite3 command-line shell prints for `sql` on `file`, trailing line break removed.
std::string sqlite3_cli(const std::string& file, const std::string& sql) {
  // Single quotes wrap both arguments for the shell, so neither may contain one. Callers therefore
  // write SQL strings in double quotes, as in type="table", which SQLite reads as a string when no
  // column has that name. 2>&1 puts error text into the result, where a comparison shows it.
  std::string cmd = "sqlite3 '" + file + "' '" + sql + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // Returned as text, so the caller's comparison fails with a readable value.
  if (p == nullptr) return "<popen failed>";
  std::string out;
  // fgets takes at most 255 characters a round; longer lines are joined again by the loop.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Binary mode keeps line breaks and control bytes unchanged, and the empty second iterator marks
// the end of the stream. A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CacheDb : public qm::test::TempFolderTest {
 protected:
  // Spelled out by hand instead of calling cache_db_path(), so that function is tested against an
  // independent value.
  std::string db_path() const { return (temp_.roaming() / "com.vellomar.quillmere" / "quillmere.db").string(); }

  // A cache file at `version` with `synced` rows in gallery_synced_assets and `failed` rows in
  // gallery_failed_media (a table is left out when its count is negative), plus both legacy tables.
  void make_cache_file(int version, int synced, int failed) {
    // open() also makes the parent folder, so this works as the first step of a test. The
    // connection closes on return, before the helper under test opens the file.
    auto conn = open(db_path(), "cache DB");
    // ASSERT leaves this function but not the test that called it; the failure is recorded and the
    // test goes on.
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec("CREATE TABLE uploaded_attachments(id); CREATE TABLE wa_uploaded_media(id);"));
    // A count of 0 creates an empty table, which differs from a negative count. With 2 rows the
    // stored values are 0 and 1. An ASSERT in here leaves just the lambda.
    auto fill = [&](const char* table, int rows) {
      if (rows < 0) return;
      ASSERT_TRUE(conn->exec(fmt::format("CREATE TABLE {}(k)", table)));
      for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO {} VALUES ({})", table, i)));
    };
    fill("gallery_synced_assets", synced);
    fill("gallery_failed_media", failed);
    ASSERT_TRUE(conn->exec(fmt::format("PRAGMA user_version = {}", version)));
  }

  std::string tables() const {
    // The inner query sorts by name before group_concat joins the names with commas. With no
    // tables left group_concat gives NULL, which the shell prints as an empty line, so the result
    // is "".
    return sqlite3_cli(db_path(), "SELECT group_concat(name, \",\") FROM (SELECT name FROM sqlite_master "
                                  "WHERE type=\"table\" ORDER BY name)");
  }

  // Messages of the events captured, in order, each prefixed with its level letter.
  static std::vector<std::string> messages(const qm::test::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) {
      // Levels other than warn and info become "?", so an unexpected error or debug event breaks
      // the comparison.
      out.push_back(std::string(e.level == Level::warn ? "W " : e.level == Level::info ? "I " : "? ") + e.message);
    }
    return out;
  }
};

TEST_F(CacheDb, PathIsCreatedFolderAndStable) {
  auto first = cache_db_path();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, db_path());
  EXPECT_TRUE(fs::is_directory(temp_.roaming() / "com.vellomar.quillmere"));
  // The call makes the folder but not the database file, which appears once something opens it.
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(cache_db_path(), first);  // the folder already existing is fine

  // Unlike cache_db_path(), the two folder functions just compute a path; neither folder exists
  // after the call.
  auto gallery = gallery_cache_dir();
  ASSERT_TRUE(gallery);
  EXPECT_EQ(*gallery, temp_.roaming() / "com.vellomar.quillmere" / "gallery_cache");
  EXPECT_FALSE(fs::exists(*gallery));
  EXPECT_EQ(photo_tiles_dir(), temp_.roaming() / "com.vellomar.quillmere" / "photo_tiles");
  EXPECT_FALSE(fs::exists(*photo_tiles_dir()));
}

TEST_F(CacheDb, PathFailures) {
  {
    // The path helpers read this setting at call time, so it can be changed in the middle of a
    // test.
    temp_.env().roaming_data = std::nullopt;
    auto r = cache_db_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
    EXPECT_EQ(r.error().code, error::codes::io_unspecified);
    EXPECT_EQ(r.error().message, "no data dir on this platform");
    EXPECT_FALSE(gallery_cache_dir());
    EXPECT_FALSE(photo_tiles_dir());
    EXPECT_FALSE(fs::exists(temp_.roaming() / "com.vellomar.quillmere"));
  }
  {
    std::ofstream(temp_.root() / "file") << "x";
    // A regular file stands where the data folder should be, so creating a folder beneath it
    // fails. The system's text comes through bare here, while open() puts the folder in front of
    // it.
    temp_.env().roaming_data = temp_.root() / "file";
    auto r = cache_db_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::codes::io_unspecified);
    EXPECT_EQ(r.error().message, "Not a directory");
  }
}

TEST_F(CacheDb, OpenCreatesParentAndReportsFailures) {
  // Both a and b are missing, so the whole chain of parents has to be created, not just the last
  // one.
  std::string nested = (temp_.root() / "a" / "b" / "x.db").string();
  auto conn = open(nested, "cache DB");
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(fs::exists(nested));
  // The setting is read back from SQLite itself: a statement that meets a lock keeps trying for up
  // to 5000 ms before it fails as busy.
  auto st = conn->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::int64_t>(0).value_or(0), 5000);

  // The file in the middle of the path makes creating the parent fail before SQLite is asked to
  // open anything, hence an Io error and not a Database one.
  std::ofstream(temp_.root() / "plain") << "x";
  auto no_dir = open((temp_.root() / "plain" / "sub" / "x.db").string(), "cache DB");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(no_dir.error().code, error::codes::io_unspecified);
  EXPECT_EQ(no_dir.error().message,
            "Cannot create cache dir " + (temp_.root() / "plain" / "sub").string() + ": Not a directory");

  // Neither path needs a parent folder made, so the failure comes from opening the database. The
  // length 5 keeps the characters after the NUL; without it the string would end at "x".
  for (const std::string& bad : {temp_.root().string(), std::string("x\0.db", 5)}) {
    auto r = open(bad, "WA failed store");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().code, error::codes::db_unspecified);
    EXPECT_EQ(r.error().operation, "unknown");
    // Just the prefix is compared, because the two paths fail for different reasons.
    EXPECT_TRUE(r.error().message.starts_with("Cannot open WA failed store: ")) << r.error().message;
  }
}

TEST_F(CacheDb, HeldConnectionKeepsTheLogUntilItGoesAndLosesNoRow) {
  EXPECT_FALSE(hold_cache_db_open());
  EXPECT_FALSE(fs::exists(db_path())) << "holding never creates the file";

  // Opens and closes its own connection per row, since closing is what this test observes. WAL
  // mode is stored in the file, so setting it again changes nothing.
  const auto write_row = [&](int i) {
    auto conn = open(db_path(), "cache DB");
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(x)"));
    ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO t VALUES ({})", i)));
  };
  const fs::path wal = db_path() + "-wal";
  write_row(0);
  EXPECT_FALSE(fs::exists(wal)) << "the last connection to close checkpoints and deletes the log";
  {
    // While held lives, a writer that closes is not the last connection, so SQLite does not delete
    // the log.
    auto held = hold_cache_db_open();
    ASSERT_TRUE(held);
    for (int i = 1; i <= 3; ++i) {
      write_row(i);
      EXPECT_TRUE(fs::exists(wal)) << "closed while another is held, a connection leaves the log";
    }
    // Row 0 from before plus rows 1 to 3 make 4; the shell sees them although the log is still
    // there.
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM t"), "4");
  }
  // The end of the block released the held connection as the last one, which moved the log into
  // the main file and removed it.
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(x) FROM t"), "0,1,2,3");
}

TEST_F(CacheDb, AddColumnIfMissing) {
  auto conn = open(db_path(), "cache DB");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE items(a INTEGER)"));
  qm::test::LogCapture cap;
  // Attached after CREATE TABLE, so it sees the statements of the helper calls and not the setup.
  qm::test::SqliteTrace trace;
  trace.attach(*conn);

  // Present: probe only.
  ASSERT_TRUE(add_column_if_missing(*conn, "items", "a", "ALTER TABLE items ADD COLUMN a INTEGER"));
  EXPECT_EQ(trace.count_containing("ALTER"), 0u);
  EXPECT_EQ(cap.size(), 0u);

  // Missing: one ALTER, one INFO; a second call finds it.
  ASSERT_TRUE(add_column_if_missing(*conn, "items", "b", "ALTER TABLE items ADD COLUMN b TEXT"));
  ASSERT_TRUE(add_column_if_missing(*conn, "items", "b", "ALTER TABLE items ADD COLUMN b TEXT"));
  EXPECT_EQ(trace.count_containing("ALTER TABLE items ADD COLUMN b"), 1u);
  ASSERT_EQ(cap.size(), 1u);
  auto e = cap.events()[0];
  EXPECT_EQ(e.level, Level::info);
  EXPECT_EQ(e.target, "cache_db");
  EXPECT_EQ(e.message, "added missing column on legacy table");
  EXPECT_EQ(e.field("table"), "items");
  EXPECT_EQ(e.field("column"), "b");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(name) FROM pragma_table_info(\"items\")"), "a,b");

  // Another connection added it between the probe and the ALTER: success, no line.
  cap.clear();
  // The probe looks for c, which is missing, but the SQL adds a, which exists. SQLite answers with
  // the same duplicate column error as if another connection had won the race, so no second thread
  // is needed.
  ASSERT_TRUE(add_column_if_missing(*conn, "items", "c", "ALTER TABLE items ADD COLUMN a INTEGER"));
  EXPECT_EQ(cap.size(), 0u);

  // Probing a table that does not exist finds no columns and raises no error. The failure comes
  // from the ALTER, and its message carries table, column and SQLite's own text.
  auto missing = add_column_if_missing(*conn, "T", "c", "ALTER TABLE T ADD COLUMN c INTEGER");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Database);
  EXPECT_EQ(missing.error().operation, "unknown");
  EXPECT_EQ(missing.error().message, "T ALTER (c): no such table: T");

  // A duplicate column is the tolerated failure; a syntax error like this one is passed on.
  auto bad_sql = add_column_if_missing(*conn, "items", "d", "ALTER TABLE items ADD");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().message, "items ALTER (d): incomplete input");
}

// Both fields are required, so a NULL or a wrong storage type in either one rejects the row.
struct Mapped {
  std::int64_t id;
  std::string name;
};

SqlResult<Mapped> map_row(const Row& r) {
  // Reads both columns or gives the first error, which query_lenient then logs as the reason for
  // the drop.
  auto t = r.columns<std::int64_t, std::string>();
  if (!t) return std::unexpected(t.error());
  return Mapped{std::get<0>(*t), std::get<1>(*t)};
}

TEST_F(CacheDb, QueryLenientKeepsGoodRowsInOrder) {
  auto conn = open(db_path(), "cache DB");
  ASSERT_TRUE(conn);
  // The columns have no declared type, so values keep the storage they are written with: 'x' stays
  // TEXT in id and x'00' stays BLOB in name. A typed column could convert some of them.
  ASSERT_TRUE(conn->exec("CREATE TABLE r(id, name);"
                         "INSERT INTO r VALUES (1, 'one'), (2, NULL), (3, 'three'), ('x', 'four'),"
                         " (5, 'five'), (6, x'00');"));
  qm::test::LogCapture cap;
  // Single drops are logged at debug level, so the filter opens that level for their target.
  cap.set_filter("row_drop=debug");

  // The fixed order lets drops[0], [1] and [2] be matched to the second, fourth and sixth row.
  auto st = conn->prepare("SELECT id, name FROM r ORDER BY rowid");
  ASSERT_TRUE(st);
  auto rows = query_lenient(*st, map_row, "failed_store::load_retryable");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "one");
  EXPECT_EQ(rows[1].name, "three");
  EXPECT_EQ(rows[2].name, "five");

  auto drops = cap.find_all("row dropped");
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].level, Level::debug);
  EXPECT_EQ(drops[0].target, "row_drop");
  EXPECT_EQ(drops[0].field("context"), "failed_store::load_retryable");
  EXPECT_EQ(drops[0].field("error"), "column 1 (`name`): expected TEXT, found NULL");
  EXPECT_EQ(drops[1].field("error"), "column 0 (`id`): expected INTEGER, found TEXT");
  EXPECT_EQ(drops[2].field("error"), "column 1 (`name`): expected TEXT, found BLOB");
  auto summary = cap.find("rows dropped due to row-level mapping errors");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->level, Level::warn);
  EXPECT_EQ(summary->target, "row_drop");
  // Compares the formatted end of the line, which also fixes the order and quoting of the fields.
  EXPECT_TRUE(summary->line.ends_with(
      "rows dropped due to row-level mapping errors context=\"failed_store::load_retryable\" dropped=3 kept=3\n"))
      << summary->line;
  // Three drops and one summary; the three good rows log nothing.
  EXPECT_EQ(cap.size(), 4u);
}

TEST_F(CacheDb, QueryLenientStopsAtAFailingStepAndLogsNothingForNoRows) {
  auto conn = open(db_path(), "cache DB");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE r(id, name); INSERT INTO r VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e');"));
  qm::test::LogCapture cap;
  cap.set_filter("row_drop=debug");

  auto empty = conn->prepare("SELECT id, name FROM r WHERE id > 99");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(query_lenient(*empty, map_row, "ctx").empty());
  EXPECT_EQ(cap.size(), 0u);

  // abs() of the smallest integer raises an error while the fourth row is fetched.
  auto st = conn->prepare(
      "SELECT CASE WHEN id = 4 THEN abs(-9223372036854775807 - 1) ELSE id END, name FROM r");
  ASSERT_TRUE(st);
  // Rows 1 to 3 are kept, the fourth step fails and reading ends there.
  auto rows = query_lenient(*st, map_row, "ctx");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].name, "c");
  auto drops = cap.find_all("row dropped");
  // The failed step counts as one drop. Row 5 lies behind it and is neither kept nor counted.
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("error"), "integer overflow");
  auto summary = cap.find("rows dropped due to row-level mapping errors");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("dropped"), "1");
  EXPECT_EQ(summary->field("kept"), "3");
  // The statement was reset, so it can run again from the start.
  EXPECT_EQ(query_lenient(*st, map_row, "ctx").size(), 3u);
}

TEST_F(CacheDb, UpgradeFromVersion3WipesBothGalleryTables) {
  // The row counts differ, so swapped dropped_rows values would show up below.
  make_cache_file(3, 2, 4);
  qm::test::LogCapture cap;
  drop_legacy_upload_dedup_tables(db_path());

  // Version 3 lies below the limits of both wipes, and the number goes to 6 in one step.
  EXPECT_EQ(sqlite3_cli(db_path(), "PRAGMA user_version"), "6");
  EXPECT_EQ(tables(), "");
  // The first two messages are the same text, one for each legacy table; their targets and sql
  // fields, checked below, tell them apart.
  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "I drop_legacy_upload_dedup_tables: ok",
                               "I drop_legacy_upload_dedup_tables: ok",
                               "I cache DB migration: stepping user_version",
                               "I one-shot gallery_synced_assets wipe: ok",
                               "I one-shot gallery_failed_media wipe: ok",
                               "I cache DB user_version bumped",
                           }));
  auto ev = cap.events();
  EXPECT_EQ(ev[0].target, "im_diag");
  EXPECT_EQ(ev[0].field("sql"), "DROP TABLE IF EXISTS uploaded_attachments");
  EXPECT_EQ(ev[1].target, "wa_diag");
  EXPECT_EQ(ev[1].field("sql"), "DROP TABLE IF EXISTS wa_uploaded_media");
  EXPECT_EQ(ev[2].target, "gallery_diag");
  EXPECT_EQ(ev[2].field("from"), "3");
  EXPECT_EQ(ev[2].field("to"), "6");
  EXPECT_EQ(ev[3].field("sql"), "DROP TABLE IF EXISTS gallery_synced_assets");
  // The rows are counted before the drop, as afterwards there is no table to count.
  EXPECT_EQ(ev[3].field("dropped_rows"), "2");
  EXPECT_EQ(ev[4].field("sql"), "DROP TABLE IF EXISTS gallery_failed_media");
  EXPECT_EQ(ev[4].field("dropped_rows"), "4");
  EXPECT_EQ(ev[5].field("to"), "6");
}

TEST_F(CacheDb, UpgradeThresholds) {
  // The starting version decides what is wiped. From 5 gallery_failed_media goes and
  // gallery_synced_assets stays; from 6 both stay. A file at 7 keeps its number and is not lowered
  // to 6. The legacy tables are dropped in all three cases.
  struct Case {
    int version;
    std::string tables_after;
    std::string version_after;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {5, "gallery_synced_assets", "6",
       {"I drop_legacy_upload_dedup_tables: ok", "I drop_legacy_upload_dedup_tables: ok",
        "I cache DB migration: stepping user_version", "I one-shot gallery_failed_media wipe: ok",
        "I cache DB user_version bumped"}},
      {6, "gallery_failed_media,gallery_synced_assets", "6",
       {"I drop_legacy_upload_dedup_tables: ok", "I drop_legacy_upload_dedup_tables: ok"}},
      {7, "gallery_failed_media,gallery_synced_assets", "7",
       {"I drop_legacy_upload_dedup_tables: ok", "I drop_legacy_upload_dedup_tables: ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // make_cache_file uses plain CREATE TABLE, which would fail on tables left by the previous
    // case. In the first round there is no file, and remove just returns false.
    fs::remove(db_path());
    make_cache_file(c.version, 1, 1);
    // Created inside the loop, so each case starts with no events.
    qm::test::LogCapture cap;
    drop_legacy_upload_dedup_tables(db_path());
    EXPECT_EQ(sqlite3_cli(db_path(), "PRAGMA user_version"), c.version_after);
    EXPECT_EQ(tables(), c.tables_after);
    EXPECT_EQ(messages(cap), c.messages);
  }
}

TEST_F(CacheDb, UpgradeOfANewFile) {
  // This makes the folder but no file, so the upgrade starts on a new database. Its user_version
  // is 0, and both wipes run.
  auto path = cache_db_path();
  ASSERT_TRUE(path);
  qm::test::LogCapture cap;
  drop_legacy_upload_dedup_tables(*path);
  EXPECT_EQ(sqlite3_cli(*path, "PRAGMA user_version"), "6");
  std::vector<std::string> dropped;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("one-shot")) {
      EXPECT_EQ(e.level, Level::info) << e.message;
      dropped.push_back(e.field("dropped_rows").value_or("?"));
    }
  }
  // Neither table exists, so there is nothing to count and -1 is logged. DROP TABLE IF EXISTS
  // still succeeds, which keeps the level at info.
  EXPECT_EQ(dropped, (std::vector<std::string>{"-1", "-1"}));
  EXPECT_EQ(cap.size(), 6u);
}

TEST_F(CacheDb, UpgradeLeavesAFileThatIsNotADatabaseAlone) {
  // ofstream creates no folders, so the parent has to exist first.
  fs::create_directories(fs::path(db_path()).parent_path());
  const std::string content = "just some text, not a database\n\x01\x02 padding padding padding padding padding\n";
  std::ofstream(db_path(), std::ios::binary) << content;
  qm::test::LogCapture cap;
  // SQLite does not read the header while opening, so the open succeeds and the first statements
  // fail. That gives one warning per DROP and one for the version probe, and no wipe is tried
  // without a known version.
  drop_legacy_upload_dedup_tables(db_path());

  // Byte for byte the same: none of the failed statements wrote to the file.
  EXPECT_EQ(read_bytes(db_path()), content);
  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "W drop_legacy_upload_dedup_tables: DROP failed (non-fatal)",
                               "W drop_legacy_upload_dedup_tables: DROP failed (non-fatal)",
                               "W cache DB user_version probe failed; skipping gallery wipe migration",
                           }));
  auto ev = cap.events();
  EXPECT_EQ(ev[0].target, "im_diag");
  EXPECT_EQ(ev[0].field("error"), "file is not a database");
  EXPECT_EQ(ev[0].field("sql"), "DROP TABLE IF EXISTS uploaded_attachments");
  EXPECT_EQ(ev[1].target, "wa_diag");
  EXPECT_EQ(ev[2].target, "gallery_diag");
  EXPECT_EQ(ev[2].field("error"), "file is not a database");
}

TEST_F(CacheDb, UpgradeThatCannotOpenLogsAndReturns) {
  fs::create_directories(db_path());  // a folder where the file should be
  qm::test::LogCapture cap;
  drop_legacy_upload_dedup_tables(db_path());
  // One warning in all: with no connection the function returns before the DROPs, unlike the case
  // above where the open succeeds.
  ASSERT_EQ(cap.size(), 1u);
  auto e = cap.events()[0];
  EXPECT_EQ(e.level, Level::warn);
  EXPECT_EQ(e.target, "im_diag");
  EXPECT_EQ(e.message, "drop_legacy_upload_dedup_tables: cannot open cache DB; skipping migration");
  EXPECT_EQ(e.field("path"), db_path());
  // SQLite's bare text, without the "Cannot open" prefix that open() puts into its message.
  EXPECT_EQ(e.field("error"), "unable to open database file");
}

}  // namespace
}  // namespace qm::db
