#pragma once
// Records the SQL text of every statement SQLite starts, for tests that count what code under test ran.
//
//   qm::test::SqliteTrace trace;              // follows every Connection::open while alive
//   run_the_store_operation();
//   EXPECT_EQ(trace.count_containing("ALTER TABLE"), 0u);
//
// `attach` adds a connection opened before the trace existed. Statements are recorded as written
// (parameters unexpanded); each statement of an exec batch is one entry. Only one trace may be alive
// at a time. Thread-safe; connections may outlive the trace (they then record nothing).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace qm::test {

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
};

}  // namespace qm::test
