// make_private_dir: the checks that keep staging and temp folders from being redirected by a
// planted symlink or shared with another user.

#include <fcntl.h>

#include "sys/unique_fd.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/env.h"
#include "sys/os_error.h"

namespace qm::platform {
namespace {

constexpr mode_t kPrivateMode = 0700;

std::string context_for(const std::filesystem::path& path) {
  return fmt::format("creating the private folder {}", path.string());
}

qm::error::AppError refusal(const std::filesystem::path& path, int errno_value, std::string why) {
  return qm::error::AppError::io(context_for(path), sys::OsError::posix(errno_value, std::move(why)));
}

// Missing ancestors are created 0700 as well: nothing under a private folder's new parents is meant
// for others. Existing ancestors are left as they are.
error::Result<void> make_parents(const std::filesystem::path& path) {
  std::filesystem::path partial;
  const std::filesystem::path parent = path.parent_path();
  for (const auto& part : parent) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) continue;
    if (::mkdir(partial.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      return error::fail(qm::error::AppError::io(context_for(path), sys::OsError::posix(errno)));
    }
  }
  return {};
}

using Fd = sys::UniqueFd;

}  // namespace

error::Result<void> make_private_dir(const std::filesystem::path& path) {
  if (path.empty()) return error::fail(refusal(path, ENOENT, "empty path"));
  if (auto parents = make_parents(path); !parents) return parents;

  if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    return error::fail(qm::error::AppError::io(context_for(path), sys::OsError::posix(errno)));
  }

  // Checked on an open descriptor that refuses a symlink, so the folder verified is the folder
  // chmod-ed, whatever is renamed into place meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return error::fail(refusal(path, ELOOP, "is a symbolic link"));
      if (!S_ISDIR(st.st_mode)) return error::fail(refusal(path, ENOTDIR, "not a directory"));
    }
    return error::fail(qm::error::AppError::io(context_for(path), sys::OsError::posix(err)));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return error::fail(qm::error::AppError::io(context_for(path), sys::OsError::posix(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return error::fail(refusal(path, EPERM, fmt::format("owned by another user (uid {})", st.st_uid)));
  }
  if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0) {
    return error::fail(qm::error::AppError::io(context_for(path), sys::OsError::posix(errno)));
  }
  return {};
}

}  // namespace qm::platform
