#pragma once
// What the program keeps about a person (cache database, settings, install marker, logs, support
// bundles) is for that person's eyes only: folders 0700, files 0600.
//
// `restrict_new_files` sets the process's file-creation mask to 077, so everything made from then on
// (by us, SQLite's -wal/-shm files, libzip, child processes) is private. `narrow_existing` takes the
// group and other bits off each folder in `roots` and everything inside it, so files left by an older
// build are narrowed too; owner bits are never changed, links are never followed, and anything under
// one of `keep` (a user's chosen backup folder) is left as it is. Problems are logged and skipped.

#include <filesystem>
#include <vector>

namespace qm::app {

void restrict_new_files();

// The app's own folders: the local app folder (settings, marker, logs) and the cache database's.
std::vector<std::filesystem::path> private_roots();

void narrow_existing(const std::vector<std::filesystem::path>& roots, const std::vector<std::filesystem::path>& keep);

}  // namespace qm::app
