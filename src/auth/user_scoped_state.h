#pragma once
// The cache-database tables whose rows belong to whoever is signed in, although they hold no user
// column (the failed-attachment queue, the forward checkpoint, the message ledger, ...). When a
// different account signs in on this machine (account_owner.h), every registered table is emptied, so
// one person's queued media or cursors never flow into another person's account.
//
// The tables are registered at start-up from the one list in app/user_scoped_tables.cpp; a store with
// such a table adds it there (a namespace-scope object in the store's own file would not be linked
// into the program when nothing else refers to that file).
// Names are plain SQL identifiers ([A-Za-z_][A-Za-z0-9_]*); anything else is refused, so a name can
// never change what the DELETE does.
//
// `clear_all` deletes the rows of every registered table that exists (a store that never ran has no
// table; it is skipped), all or nothing, inside a savepoint of the given connection, so it may run
// inside the caller's transaction. Nothing else is touched.
//
// Thread-safety: registration and listing may happen from any thread at any time. `clear_all` uses
// the connection it is given, which the caller does not share meanwhile.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error/app_error.h"

namespace qm::auth::user_scoped_state {

// Adds `table` to the registry (a repeated name is kept once). False for a name that is not a plain
// identifier; it is then not registered.
bool register_table(std::string_view table);

// The registered names, in registration order.
std::vector<std::string> tables();

struct ClearedTable {
  std::string table;
  std::int64_t rows = 0;

  bool operator==(const ClearedTable&) const = default;
};

// Empties every registered table present in `conn`'s database. Result: the tables that existed with
// the rows each lost, in registration order. Error (Database, nothing deleted):
// "user_scoped_state clear <step>: <sqlite text>".
error::Result<std::vector<ClearedTable>> clear_all(db::Connection& conn);

}  // namespace qm::auth::user_scoped_state
