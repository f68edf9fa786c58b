/*
 * Keeps a process-wide list of table names and empties those tables in one step when asked. Names
 * are checked on registration, because they are later placed into the DELETE text, where SQL
 * parameters cannot stand for a table name. Clearing works on a copy of the list and runs inside a
 * savepoint that rolls back on every early return.
 */
#include "auth/user_scoped_state.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace qm::auth::user_scoped_state {
namespace {

// Both are built on first use, so registrations from other translation units' static objects are
// safe, and never destroyed: a launch task still opening a store while the process exits must not
// find them gone.
std::mutex& registry_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<std::string>& registry() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges keep the test independent of the locale. "_queue2" passes, while "2queue"
  // fails on its first character and "my-queue" on the hyphen.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
}

error::AppError step_error(std::string_view step, const db::SqlError& e) {
  return e.app(fmt::format("user_scoped_state clear {}", step));
}

error::Result<bool> table_exists(db::Connection& conn, const std::string& table) {
  // SQLite compares this name case-sensitively, although table names in statements are not, so a
  // table must be registered in the spelling it was created with. Views do not match either.
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return error::fail(step_error("probe", st.error()));
  if (auto b = st->bind(1, table); !b) return error::fail(step_error("probe", b.error()));
  auto row = st->step();
  if (!row) return error::fail(step_error("probe", row.error()));
  return *row;
}

// Undoes the savepoint unless released.
class Savepoint {
 public:
  explicit Savepoint(db::Connection& conn) : conn_(conn) {}
  ~Savepoint() {
    // ROLLBACK TO undoes the changes but leaves the savepoint itself open, so the RELEASE is
    // needed to remove it.
    if (open_) (void)conn_.exec("ROLLBACK TO user_scoped_clear; RELEASE user_scoped_clear");
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  db::SqlResult<void> begin() {
    auto r = conn_.exec("SAVEPOINT user_scoped_clear");
    // After a failed start the destructor must not roll back, as no savepoint of this object
    // exists.
    open_ = r.has_value();
    return r;
  }
  db::SqlResult<void> release() {
    auto r = conn_.exec("RELEASE user_scoped_clear");
    // A failed release leaves the flag set, so the destructor still undoes the deletions.
    if (r) open_ = false;
    return r;
  }

 private:
  db::Connection& conn_;
  bool open_ = false;
};

}  // namespace

bool register_table(std::string_view table) {
  if (!is_identifier(table)) return false;
  std::lock_guard lock(registry_mutex());
  auto& names = registry();
  if (std::find(names.begin(), names.end(), table) == names.end()) names.emplace_back(table);
  return true;
}

std::vector<std::string> tables() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

error::Result<std::vector<ClearedTable>> clear_all(db::Connection& conn) {
  // Taking a copy means the registry lock is not held while SQL runs.
  const std::vector<std::string> names = tables();
  Savepoint savepoint(conn);
  if (auto r = savepoint.begin(); !r) return error::fail(step_error("begin", r.error()));

  std::vector<ClearedTable> cleared;
  for (const std::string& table : names) {
    auto exists = table_exists(conn, table);
    if (!exists) return error::fail(std::move(exists.error()));
    if (!*exists) continue;
    // The name is a checked identifier; quoting keeps keywords ("order") working.
    if (auto r = conn.exec(fmt::format("DELETE FROM \"{}\"", table)); !r) {
      return error::fail(step_error(fmt::format("delete {}", table), r.error()));
    }
    // The count belongs to the latest DELETE, so it has to be read before the next statement
    // changes it.
    cleared.push_back({table, conn.changes()});
  }
  if (auto r = savepoint.release(); !r) return error::fail(step_error("commit", r.error()));
  return cleared;
}

}  // namespace qm::auth::user_scoped_state
