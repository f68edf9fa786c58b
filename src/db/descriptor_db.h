#pragma once
// A read-only SQLite connection on a database file the caller has already opened.
//
// Opening by name lets whatever lies at the name when SQLite opens it be read, even when the caller
// checked that name a moment earlier. Here SQLite reads the database only through a duplicate of the
// caller's descriptor (a VFS of our own, "qm-descriptor"): it never opens the file again by name, takes
// no locks and never looks for or creates a journal, WAL or shared-memory file. Temporary files
// (sorting, temporary tables) and databases attached to the connection go through SQLite's default
// VFS, as on any connection.
//
// Fit for files nobody writes while they are read, such as a finished device backup. Thread-safe;
// the connection is used by the thread that opened it, as every `Connection`.

#include "db/connection.h"

namespace qm::db {

// `fd` must be open for reading; it is duplicated, so the caller may close it once this returns.
// Read-only, immutable, no-mutex; fails as `Connection::open` does (a file that is not a database
// fails at the first statement, as with any open).
SqlResult<Connection> open_descriptor(int fd);

}  // namespace qm::db
