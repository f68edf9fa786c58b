/*
 * Checks that a database blob inside a backup is read together with its write-ahead log. The tests
 * build real SQLite stores, place them in a BackupFixture and go through open_backup_db,
 * copy_backup_db or find_database_log. The row count then tells whether the log was applied, and
 * directory listings tell what was left on disk.
 */
#include "backup/database_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/connection.h"
#include "support/backup_fixture.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupFixture;

constexpr std::string_view kStorePath = "Library/Store/store.db";

// A store of `rows` rows 1..rows in table t.
fs::path write_store(const fs::path& file, int rows) {
  // CREATE TABLE below has no IF NOT EXISTS, so each call needs a file name that is new in its
  // folder.
  auto conn = db::Connection::open(file.string(), db::kReadWriteCreate);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").has_value());
  for (int i = 1; i <= rows; ++i) {
    EXPECT_TRUE(conn->exec("INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')").has_value());
  }
  return file;
}

std::int64_t row_count(db::Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(st.has_value());
  auto more = st->step();
  EXPECT_TRUE(more && *more);
  // A count is never negative, so -1 makes the comparison in the caller fail when the value can't
  // be read.
  return st->row().get<std::int64_t>(0).value_or(-1);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class DatabaseLog : public test::TempFolderTest {
 protected:
  // The phone's store: 2 rows in the database, 5 with its log.
  std::string place_split_store() {
    return backup_.add_db_with_wal("HomeDomain", kStorePath, write_store(files_.path() / "older.db", 2),
                                   write_store(files_.path() / "newer.db", 5));
  }
  BackupFixture backup_;
  test::ScratchDir files_;
};

TEST_F(DatabaseLog, InPlaceReadersSeeTheLoggedRowsAndLeaveNothing) {
  const auto id = place_split_store();
  // Blobs lie in a folder named after the first two characters of their ID, so this lists the
  // database blob and its neighbours there.
  const auto before = names_in(backup_.folder() / id.substr(0, 2));
  auto conn = open_backup_db(backup_.blob(id));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  // The database blob read without its log would give 2.
  EXPECT_EQ(row_count(*conn), 5);
  // The connection is still open here, so the temp folder has to stay empty during use, not just
  // after closing.
  EXPECT_TRUE(names_in(temp_.tmp()).empty());
  EXPECT_EQ(names_in(backup_.folder() / id.substr(0, 2)), before);  // nothing written into the backup
}

TEST_F(DatabaseLog, CopiesCarryTheLogBesideThem) {
  const auto id = place_split_store();
  const fs::path copy = temp_.tmp() / "copy.db";
  ASSERT_TRUE(copy_backup_db(backup_.blob(id), copy).has_value());
  EXPECT_TRUE(fs::exists(temp_.tmp() / "copy.db-wal"));
  // A read-only connection to a WAL database needs an existing -shm file or the right to create
  // one, so the file is expected before the open below.
  EXPECT_TRUE(fs::exists(temp_.tmp() / "copy.db-shm"));
  auto conn = db::Connection::open(copy.string(), db::kReadOnly);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(row_count(*conn), 5);
}

TEST_F(DatabaseLog, WhatCountsAsALog) {
  // No log entries, an empty log, a log entry without its blob, a log that is a link.
  struct Case {
    const char* label;
    std::string wal_contents;
    // Read only when the label is not BlobMissing and link is false, as the branches in the loop
    // test those first.
    bool wal_blob = true;
    bool link = false;
    bool found = true;
    bool frames = false;
  };
  const std::vector<Case> cases = {
      {"NoLog", "", false, false, false},
      {"EmptyLog", "", true, false, true},
      {"BlobMissing", "", false, false, false},
      {"Link", "", true, true, false},
  };
  for (const auto& c : cases) {
    // Each case adds the same domain and path, so each gets a backup of its own.
    BackupFixture backup;
    const auto store = write_store(files_.path() / (std::string(c.label) + ".db"), 1);
    const auto id = backup.add_file_copy("HomeDomain", kStorePath, store);
    if (std::string_view(c.label) == "BlobMissing") {
      backup.add_row("HomeDomain", std::string(kStorePath) + "-wal");
    } else if (c.link) {
      backup.add_symlink("HomeDomain", std::string(kStorePath) + "-wal", files_.path() / "elsewhere");
    } else if (c.wal_blob) {
      backup.add_file("HomeDomain", std::string(kStorePath) + "-wal", c.wal_contents);
    }
    const auto log = find_database_log(backup.blob(id));
    ASSERT_TRUE(log.has_value()) << c.label;
    // EmptyLog is the case that separates the two checks: the log is found, yet it has no frames.
    EXPECT_EQ(log->wal.has_value(), c.found) << c.label;
    EXPECT_EQ(log->has_frames(), c.frames) << c.label;
    auto conn = open_backup_db(backup.blob(id));
    ASSERT_TRUE(conn.has_value()) << c.label;
    EXPECT_EQ(row_count(*conn), 1) << c.label;
  }
  // A file that is no blob of a backup has no log to look for.
  const auto outside = find_database_log(files_.path() / "NoLog.db");
  // The first case wrote NoLog.db outside any backup; asking about it must succeed with no log,
  // not return an error.
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(outside->wal.has_value());
}

}  // namespace
}  // namespace qm::backup
