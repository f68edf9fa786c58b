#pragma once
// SQL steps the cache-database stores share.
//
// `DeferredTx`: "BEGIN DEFERRED" … "COMMIT" for the stores' batch writes. The destructor rolls back when the
// connection is still inside a transaction (a failed step, or a failed commit that left it open),
// ignoring the rollback's own outcome, so a batch is written whole or not at all. One connection, one
// thread; destroy it before the connection.

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db/connection.h"

namespace qm::transfer {

class DeferredTx {
 public:
  static db::SqlResult<DeferredTx> begin(db::Connection& conn) {
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
    return DeferredTx(conn.handle());
  }

  DeferredTx(DeferredTx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  DeferredTx& operator=(DeferredTx&&) = delete;
  DeferredTx(const DeferredTx&) = delete;
  DeferredTx& operator=(const DeferredTx&) = delete;

  ~DeferredTx() {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  db::SqlResult<void> commit(db::Connection& conn) {
    auto r = conn.exec("COMMIT");
    if (r) db_ = nullptr;
    return r;
  }

 private:
  explicit DeferredTx(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "PRAGMA journal_mode=WAL". The first switch of a file needs it to itself for a moment, and SQLite
// answers a concurrent reader (such as a second store opening at the same time) with "database is
// locked" at once instead of waiting; wait for it here, within the usual busy time-out. Once the file
// is in WAL mode the statement takes no lock.
inline db::SqlResult<void> enable_wal(db::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(db::kBusyTimeoutMs);
  for (;;) {
    auto r = conn.exec("PRAGMA journal_mode=WAL;");
    if (r || (r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qm::transfer
