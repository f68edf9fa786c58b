#pragma once
// Records the names of files made in some folders while it lives (inotify), so a test can tell where
// a file went that was removed again at once: SQLite unlinks its temporary files as it opens them.
//
// Not thread-safe; one object per test thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm::test {

class CreationWatch {
 public:
  // Each folder must exist. A watch that cannot be set up fails the current test.
  explicit CreationWatch(const std::vector<std::filesystem::path>& folders);
  ~CreationWatch();
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Names made in `folder` (one of those watched) so far, in order, that start with `prefix`.
  std::vector<std::string> created_in(const std::filesystem::path& folder, std::string_view prefix = "");

 private:
  void drain();

  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;  // by watch descriptor
  std::map<std::filesystem::path, std::vector<std::string>> created_;
};

}  // namespace qm::test
