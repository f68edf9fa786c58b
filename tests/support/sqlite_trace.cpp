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

void (*g_open_attach)(sqlite3*) = nullptr;  // under g_mu

int run_open_hook(sqlite3* db, char**, const sqlite3_api_routines*) {
  void (*attach)(sqlite3*) = nullptr;
  {
    std::lock_guard lock(g_mu);
    attach = g_open_attach;
  }
  if (attach != nullptr) attach(db);
  return SQLITE_OK;
}

// SQLite takes every automatic extension as a function without arguments and calls it with these.
auto open_hook_entry() { return reinterpret_cast<void (*)()>(&run_open_hook); }

void trace_statements(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr); }

}  // namespace

SqliteOpenHook::SqliteOpenHook(void (*attach)(sqlite3* db)) {
  {
    std::lock_guard lock(g_mu);
    if (g_open_attach != nullptr) ADD_FAILURE() << "only one SqliteOpenHook may be alive at a time";
    g_open_attach = attach;
  }
  qm::db::configure_sqlite();  // registering starts SQLite, after which its settings are fixed
  if (sqlite3_auto_extension(open_hook_entry()) != SQLITE_OK) ADD_FAILURE() << "sqlite3_auto_extension failed";
}

SqliteOpenHook::~SqliteOpenHook() {
  sqlite3_cancel_auto_extension(open_hook_entry());
  std::lock_guard lock(g_mu);
  g_open_attach = nullptr;
}

SqliteTrace::SqliteTrace() : hook_(trace_statements) {
  {
    std::lock_guard lock(g_mu);
    if (g_active) ADD_FAILURE() << "only one SqliteTrace may be alive at a time";
    g_active = true;
    g_statements.clear();
  }
}

SqliteTrace::~SqliteTrace() {
  std::lock_guard lock(g_mu);
  g_active = false;
  g_statements.clear();
}

void SqliteTrace::attach(const qm::db::Connection& conn) { attach(conn.handle()); }

void SqliteTrace::attach(sqlite3* db) { trace_statements(db); }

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
