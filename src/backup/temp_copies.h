#pragma once
// Leftover temporary copies of backup databases (a run killed before it could delete its copy).

#include <filesystem>
#include <string_view>

namespace qm::backup {

// Deletes every plain file directly in `folder` whose name is longer than two bytes, begins with
// `prefix` and ends with ".db", ".db-wal", ".db-shm" or ".db-journal" (compared as bytes). Links,
// folders and other names stay. A folder that
// cannot be listed or a file that cannot be deleted is skipped; nothing is reported.
void remove_stale_temp_copies(const std::filesystem::path& folder, std::string_view prefix);

// Deletes a run's own database copy and the -wal, -shm and -journal files SQLite may leave beside
// it. Missing files and failures are ignored.
void remove_db_copy(const std::filesystem::path& copy);

}  // namespace qm::backup
