#pragma once
// Opens a database that belongs to a device backup for reading only, through a `file:` URI with
// `immutable=1`: SQLite then takes no locks and never looks for or creates a journal, WAL or shared
// memory file beside it, so the backup stays exactly as it was and any number of readers may open it.
// The phone's own log, which the manifest lists as files of their own, is replayed into a private copy
// when it holds frames (backup/database_log.h).

#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace qm::backup {

// "file:" + the path percent-encoded + "?immutable=1". Letters, digits and "-./:_~" stay; every other
// byte (a backslash included: on Linux it is an ordinary file-name byte) becomes %XX, upper-case hex.
std::string immutable_uri(std::string_view path);

// Read-only and immutable, as the URI says, but opened through the backup opener
// (backup/backup_file.h) and read through its descriptor, so a link in the backup is refused and
// nothing can be swapped in after the check. A missing file fails (nothing is created). The
// connection is used by the thread that opened it.
db::SqlResult<db::Connection> open_immutable_db(const std::filesystem::path& path);

}  // namespace qm::backup
