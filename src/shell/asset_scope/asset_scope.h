#pragma once
// The folders whose files the window's asset protocol may hand to the page. Starts empty; commands add
// backup folders at run time, the protocol's handler asks `allows` before it serves a file.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <filesystem>
#include <mutex>
#include <vector>

namespace qm::shell {

class AssetScope {
 public:
  // Stores the canonical form of `path` and everything below it. Refuses (WARN, false) a path that
  // cannot be made canonical, "/" and the home folder itself.
  bool allow_dir_recursive(const std::filesystem::path& path);
  // Whether `path`, made canonical, lies at or below an allowed folder. A missing file is not allowed.
  bool allows(const std::filesystem::path& path) const;
  // Whether an already canonical path lies at or below an allowed folder; resolves nothing.
  bool contains_canonical(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace qm::shell
