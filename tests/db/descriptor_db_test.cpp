/*
 * Checks that a SQLite connection made from an already open file descriptor reads that very file,
 * refuses writes, and treats attached databases as ordinary files. The tests put files in a
 * scratch folder, open one read-only, hand the descriptor and its path to open_descriptor, and
 * close their own descriptor straight after, so later queries show that the connection does not
 * need the caller's descriptor.
 */
#include "db/descriptor_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace qm::db {
namespace {

namespace fs = std::filesystem;

class DescriptorDb : public ::testing::Test {
 protected:
  // A database at `name` whose one row says `word`.
  fs::path make(const char* name, const char* word) {
    const fs::path file = dir_.path() / name;
    auto conn = Connection::open(file.native(), kReadWriteCreate);
    EXPECT_TRUE(conn) << conn.error().text;
    // The word is pasted between single quotes without escaping, so callers must pass text that
    // has no quote in it.
    EXPECT_TRUE(conn->exec(std::string("CREATE TABLE t(w TEXT); INSERT INTO t VALUES ('") + word + "')"));
    return file;
  }

  static std::string word(Connection& conn) {
    auto st = conn.prepare("SELECT w FROM t");
    EXPECT_TRUE(st) << st.error().text;
    auto more = st->step();
    EXPECT_TRUE(more && *more) << (more ? "no row" : more.error().text);
    return st->row().get<std::string>(0).value_or("");
  }

  // gtest builds a new fixture object for each test, so file names such as a.db cannot clash
  // between tests.
  qm::test::ScratchDir dir_;
};

// What is read is the file that was opened, whatever comes to lie at its name afterwards, and
// nothing is created beside it.
TEST_F(DescriptorDb, ReadsOnlyThroughTheOpenedFile) {
  const fs::path original = make("a.db", "original");
  const fs::path other = make("b.db", "swapped");
  const int fd = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto conn = open_descriptor(fd, original.native());
  ::close(fd);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(std::string(sqlite3_db_filename(conn->handle(), "main")), original.native());

  // The rename puts b.db's file at the name a.db. The first file then has no name left and lives
  // on through the open connection, so reading "original" shows that the path is not opened again.
  fs::rename(other, original);
  EXPECT_EQ(word(*conn), "original");
  auto write = conn->exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(write);
  // The low eight bits hold SQLite's primary result code; extended codes add detail above them.
  // SQLITE_READONLY_DBMOVED is 1032, and 1032 & 0xff gives 8, which is SQLITE_READONLY.
  EXPECT_EQ(write.error().code & 0xff, SQLITE_READONLY);
  EXPECT_EQ(word(*conn), "original");
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(original.native() + side)) << side;

  // Two at once, and sorting that spills to temporary files, which go through the default VFS.
  const int fd2 = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
  // The same path now leads to the other file, so two connections with equal names must give
  // different words.
  auto second = open_descriptor(fd2, original.native());
  ::close(fd2);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(word(*second), "swapped");
  ASSERT_TRUE(second->exec("PRAGMA cache_size = 10; PRAGMA temp_store = FILE"));
  auto sorted = second->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT i FROM n ORDER BY (i * 7919) % 100003 LIMIT 1");
  ASSERT_TRUE(sorted) << sorted.error().text;
  auto row = sorted->step();
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().text);
  // 100003 is prime, so the remainders for 1 to 100000 are all different and none is 0. The lowest
  // possible key is therefore 1, and exactly one row has it.
  EXPECT_EQ(sorted->row().get<std::int64_t>(0).value_or(-1), 47318);  // 47318 * 7919 = 1 (mod 100003)
  EXPECT_EQ(word(*conn), "original");
}

// A database attached to such a connection is an ordinary file: its log is read.
TEST_F(DescriptorDb, AttachedDatabasesAreOrdinaryFiles) {
  const fs::path main = make("main.db", "main");
  const fs::path logged = dir_.path() / "logged.db";
  auto writer = Connection::open(logged.native(), kReadWriteCreate);
  ASSERT_TRUE(writer);
  // With automatic checkpoints off and the writer still open, the row stays in the -wal file.
  // Closing the writer here would move it into logged.db, and the test would no longer show that
  // the log is read.
  ASSERT_TRUE(writer->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(w TEXT); "
                           "INSERT INTO t VALUES ('in the log')"));
  const int fd = ::open(main.c_str(), O_RDONLY | O_CLOEXEC);
  auto conn = open_descriptor(fd, main.native());
  ::close(fd);
  ASSERT_TRUE(conn) << conn.error().text;
  auto attach = conn->prepare("ATTACH DATABASE ?1 AS other");
  ASSERT_TRUE(attach && attach->bind(1, logged.native()));
  ASSERT_TRUE(attach->run());
  auto st = conn->prepare("SELECT w FROM other.t");
  ASSERT_TRUE(st) << st.error().text;
  auto row = st->step();
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().text);
  EXPECT_EQ(st->row().get<std::string>(0).value_or(""), "in the log");
  // Both databases have a table t; the unqualified name finds the one in main before the attached
  // one.
  EXPECT_EQ(word(*conn), "main");
}

TEST_F(DescriptorDb, RefusesWhatCannotBeRead) {
  EXPECT_EQ(open_descriptor(-1, "x.db").error().code, SQLITE_CANTOPEN);
  const fs::path text = dir_.path() / "note.txt";
  std::ofstream(text) << std::string(4096, 'x');
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  auto conn = open_descriptor(fd, text.native());
  ::close(fd);
  ASSERT_TRUE(conn) << conn.error().text;
  // SQLite reads the file header when it first needs the schema, so opening the text file succeeds
  // and preparing this statement is what fails.
  auto st = conn->prepare("SELECT 1 FROM sqlite_master");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, SQLITE_NOTADB);
}

}  // namespace
}  // namespace qm::db
