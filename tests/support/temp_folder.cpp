/*
 * Creates uniquely named scratch folders and swaps the program-wide environment for a fake one
 * that points into them. The fake is installed once its folders and fields are ready, and taken
 * out before the scratch folder is deleted.
 */
#include "support/temp_folder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A TMPDIR that is unset, empty or relative falls back to /tmp.
fs::path temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir == '/') return tmpdir;
  return "/tmp";
}

// A test may leave a folder without write or search rights; give them back so removal succeeds.
void make_removable(const fs::path& root) {
  std::error_code ec;
  // The root comes first, since the iterator below could not list it otherwise.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before the increment descends into the folder. Links are skipped so that
    // nothing outside the tree changes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

// Only the folders change: the time stays the replaced environment's (which the pointer keeps alive).
std::shared_ptr<time::Clock> clock_of(std::shared_ptr<platform::Env> env) {
  // The reference is taken before `env` is moved from.
  time::Clock& clock = env->clock();
  return std::shared_ptr<time::Clock>(std::move(env), &clock);
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so this must be a writable string and holds the real name
  // afterwards.
  std::string pattern = (temp_base() / "quillmere-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("ScratchDir: mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    make_removable(path_);
    fs::remove_all(path_, ec);
  }
}

TempFolder::TempFolder() : TempFolder(clock_of(platform::shared_env())) {}

TempFolder::TempFolder(std::shared_ptr<time::ManualClock> clock)
    : TempFolder(std::shared_ptr<time::Clock>(std::move(clock))) {}

// `scratch_` is declared first, so it exists before the folders are made and is destroyed last.
TempFolder::TempFolder(std::shared_ptr<time::Clock> clock)
    : env_(std::make_shared<FakeEnv>(std::move(clock))), previous_(platform::shared_env()) {
  for (const auto& dir : {local(), roaming(), home()}) fs::create_directory(dir);
  ::mkdir(tmp().c_str(), 0700);
  ::chmod(tmp().c_str(), 0700);
  env_->local_data = local();
  env_->roaming_data = roaming();
  env_->home = home();
  env_->temp = tmp();
  platform::set_env(env_);
}

TempFolder::~TempFolder() { platform::set_env(previous_); }

}  // namespace qm::test
