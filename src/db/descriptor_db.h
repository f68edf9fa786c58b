#pragma once
// A read-only SQLite connection on a database file the caller has already opened.
//
// Opening by name lets whatever lies at the name when SQLite opens it be read, even when the caller
// checked that name a moment earlier. Here SQLite reads the database only through a duplicate of the
// caller's descriptor (a VFS of our own, "qm-descriptor"): it never opens the file again by name, takes
// no locks and never looks for or creates a journal, WAL or shared-memory file. Everything else goes
// through SQLite's default VFS, as on any connection: names, temporary files (sorting, temporary
// tables) and databases attached to the connection.
//
// Fit for files nobody writes while they are read, such as a finished device backup. Thread-safe;
// the connection is used by the thread that opened it, as every `Connection`.

#include <string>
#include <string_view>

#include "db/connection.h"

namespace qm::db {

// `fd` must be open for reading; it is duplicated, so the caller may close it once this returns.
// `name` is the file's path, which SQLite shows (`sqlite3_db_filename`) but never opens. Read-only,
// immutable, no-mutex; fails as `Connection::open` does (a file that is not a database fails at the
// first statement, as with any open).
SqlResult<Connection> open_descriptor(int fd, std::string_view name);

// `path` for a "file:" URI: letters, digits and "-./:_~" stay; every other byte (a backslash
// included: on Linux it is an ordinary file-name byte) becomes %XX, upper-case hex.
std::string uri_path_text(std::string_view path);

}  // namespace qm::db
