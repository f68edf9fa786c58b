/*
 * Keeps the program's own files private in two ways: a process-wide creation mask for files still
 * to be made, and a walk over the existing folders that strips group and other permissions. The
 * walk takes its roots from the caller, normally `private_roots`, and leaves out whatever lies
 * under a kept folder.
 */
#include "app/private_modes.h"

#include <sys/stat.h>

#include <system_error>

#include "db/cache_db.h"
#include "log/log.h"
#include "platform/env.h"
#include "settings/first_run.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivateModesLog = "lifecycle";

// Compares path text only, without touching the disk. Against a kept "/a/b", "/a/b/c" gives "c"
// and "/a/b" itself gives ".", so both count as under it; "/a/bc" gives "../bc" and does not.
bool is_under(const fs::path& path, const std::vector<fs::path>& keep) {
  for (const fs::path& k : keep) {
    if (k.empty()) continue;
    auto rel = path.lexically_normal().lexically_relative(k.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

void narrow(const fs::path& path, fs::file_status status) {
  const fs::perms perms = status.permissions();
  constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
  // Skips the mode change when nothing needs removing. Otherwise 0755 becomes 0700 and 0644
  // becomes 0600.
  if ((perms & kOthers) == fs::perms::none) return;
  std::error_code ec;
  fs::permissions(path, kOthers, fs::perm_options::remove | fs::perm_options::nofollow, ec);
  if (ec) log::warn(kPrivateModesLog, "cannot narrow the mode of a private file", {{"path", path.string()}, {"error", ec.message()}});
}

}  // namespace

void restrict_new_files() { ::umask(077); }

std::vector<fs::path> private_roots() {
  std::vector<fs::path> roots;
  if (auto marker = settings::first_run::install_marker_path()) roots.push_back(marker->parent_path());
  if (auto roaming = platform::env().roaming_data_dir()) roots.push_back(*roaming / db::kCacheDbFolder);
  return roots;
}

void narrow_existing(const std::vector<fs::path>& roots, const std::vector<fs::path>& keep) {
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::file_status top = fs::symlink_status(root, ec);
    // The status is that of the entry itself, so a root that is a link is not a directory here and
    // is skipped, as is one that does not exist.
    if (ec || !fs::is_directory(top) || is_under(root, keep)) continue;
    narrow(root, top);
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec || fs::is_symlink(status)) continue;
      if (is_under(it->path(), keep)) {
        // Stops the walk from going down into a kept folder, so its contents are not even listed.
        if (fs::is_directory(status)) it.disable_recursion_pending();
        continue;
      }
      narrow(it->path(), status);
    }
    if (ec) log::warn(kPrivateModesLog, "cannot list a private folder", {{"path", root.string()}, {"error", ec.message()}});
  }
}

}  // namespace qm::app
