/*
 * Deletes temporary SQLite database copies with their side files, and ignores failures throughout.
 * One function sweeps a folder for leftovers by name, the other removes a single known copy.
 */
#include "backup/temp_copies.h"

#include <string>
#include <system_error>

namespace qm::backup {

namespace {

// A copy and the files SQLite leaves beside it.
bool is_db_copy_name(std::string_view name) {
  return name.ends_with(".db") || name.ends_with(".db-wal") || name.ends_with(".db-shm") ||
         name.ends_with(".db-journal");
}

}  // namespace

void remove_stale_temp_copies(const std::filesystem::path& folder, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (name.size() <= 2 || !name.starts_with(prefix) || !is_db_copy_name(name)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a plain file passes the first test; the second
    // one rules it out.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;  // a link is never followed
    fs::remove(it->path(), type_ec);
  }
}

void remove_db_copy(const std::filesystem::path& copy) {
  // Each file is tried on its own, so a missing -wal does not keep -shm from being removed.
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(copy.native() + std::string(suffix)), ec);
  }
}

}  // namespace qm::backup
