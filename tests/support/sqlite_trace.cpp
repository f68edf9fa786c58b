#include "support/sqlite_trace.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qm::test {

namespace {

// The callback reaches the live trace through this state rather than through a per-connection
// pointer, so a connection that outlives its trace never touches freed memory.
std::mutex g_mu;
bool g_active = false;
std::vector<std::string> g_statements;

int on_trace(unsigned type, void*, void*, void* x) {
  if (type != SQLITE_TRACE_STMT || x == nullptr) return 0;
  std::string sql(static_cast<const char*>(x));
  std::lock_guard lock(g_mu);
  if (g_active) g_statements.push_back(std::move(sql));
  return 0;
}

}  // namespace

SqliteTrace::SqliteTrace() {
  {
    std::lock_guard lock(g_mu);
    if (g_active) ADD_FAILURE() << "only one SqliteTrace may be alive at a time";
    g_active = true;
    g_statements.clear();
  }
  qm::db::set_open_hook([](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr); });
}

SqliteTrace::~SqliteTrace() {
  qm::db::set_open_hook(nullptr);
  std::lock_guard lock(g_mu);
  g_active = false;
  g_statements.clear();
}

void SqliteTrace::attach(const qm::db::Connection& conn) { attach(conn.handle()); }

void SqliteTrace::attach(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr); }

std::vector<std::string> SqliteTrace::statements() const {
  std::lock_guard lock(g_mu);
  return g_statements;
}

std::size_t SqliteTrace::count_containing(std::string_view text) const {
  std::lock_guard lock(g_mu);
  std::size_t n = 0;
  for (const auto& s : g_statements) {
    if (s.find(text) != std::string::npos) ++n;
  }
  return n;
}

void SqliteTrace::clear() {
  std::lock_guard lock(g_mu);
  g_statements.clear();
}

}  // namespace qm::test
