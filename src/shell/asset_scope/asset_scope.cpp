/*
 * Keeps a mutex-guarded list of canonical folders and tells whether a path lies inside one of
 * them. A folder is resolved and vetted before the lock is taken, so the lock covers only the
 * list. Queries resolve their path first and then compare it, since the stored roots are canonical
 * too.
 */
#include "shell/asset_scope/asset_scope.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "log/log.h"
#include "platform/env.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetScopeLog = "asset_scope";

// The root must be used up before the paths differ: for root /a/b, the path /a/b/c matches and
// /a/bc stops at the second component. Equal paths match as well.
bool is_within(const fs::path& root, const fs::path& path) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

}  // namespace

bool AssetScope::allow_dir_recursive(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    log::warn(kAssetScopeLog, "asset scope: folder refused", {{"reason", "not resolvable"}, {"error", ec.message()}});
    return false;
  }
  if (canonical == canonical.root_path()) {
    log::warn(kAssetScopeLog, "asset scope: folder refused", {{"reason", "filesystem root"}});
    return false;
  }
  if (const auto home = platform::env().home_dir()) {
    const fs::path home_canonical = fs::weakly_canonical(*home, ec);
    if (!ec && canonical == home_canonical) {
      log::warn(kAssetScopeLog, "asset scope: folder refused", {{"reason", "home folder"}});
      return false;
    }
  }
  std::lock_guard lock(mu_);
  // Adding the same folder twice, even through a symlink, leaves one entry and still succeeds.
  if (std::ranges::find(roots_, canonical) == roots_.end()) roots_.push_back(canonical);
  return true;
}

bool AssetScope::allows(const fs::path& path) const {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  return contains_canonical(canonical);
}

bool AssetScope::contains_canonical(const fs::path& canonical) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(roots_, [&](const fs::path& root) { return is_within(root, canonical); });
}

}  // namespace qm::shell
