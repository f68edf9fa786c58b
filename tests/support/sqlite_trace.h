#pragma once
// Records the SQL text of every statement SQLite starts, for tests that count what code under test ran.
//
//   qm::test::SqliteTrace trace;              // follows every connection opened while alive
//   run_the_store_operation();
//   EXPECT_EQ(trace.count_containing("ALTER TABLE"), 0u);
//
// `attach` adds a connection opened before the trace existed. Statements are recorded as written
// (parameters unexpanded); each statement of an exec batch is one entry. Only one trace may be alive
// at a time. Thread-safe; connections may outlive the trace (they then record nothing).
//
// `SqliteOpenHook` is what the trace is built on: while alive, `attach` is called with every
// connection the process opens (SQLite's automatic extensions run it inside sqlite3_open_v2, on the
// opening thread), so a test or benchmark can trace connections the code under test opens itself.
// Only one hook may be alive at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace qm::test {

class SqliteOpenHook {
 public:
  explicit SqliteOpenHook(void (*attach)(sqlite3* db));
  ~SqliteOpenHook();
  SqliteOpenHook(const SqliteOpenHook&) = delete;
  SqliteOpenHook& operator=(const SqliteOpenHook&) = delete;
};

class SqliteTrace {
 public:
  SqliteTrace();
  ~SqliteTrace();
  SqliteTrace(const SqliteTrace&) = delete;
  SqliteTrace& operator=(const SqliteTrace&) = delete;

  void attach(const qm::db::Connection& conn);
  void attach(sqlite3* db);

  std::vector<std::string> statements() const;
  std::size_t count_containing(std::string_view text) const;
  void clear();

 private:
  SqliteOpenHook hook_;
};

}  // namespace qm::test
