/*
 * Opens, inspects and copies files of a backup folder while refusing symbolic links below that
 * folder. A full path is first split into the folder and a relative path; `BackupFolder` holds a
 * descriptor of the folder, and each lookup walks from it one name at a time. The last name is
 * checked to be a regular file before it is opened, and the opened file is compared with the one
 * checked. Refusals travel as `BackupFileError` and become system or SQL errors only in the
 * functions that answer with those types.
 */
#include "parse/backup_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/descriptor_db.h"
#include "parse/manifest.h"
#include "platform/write_all.h"
#include "text/utf8.h"

namespace qm::parse {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::size_t kBackupCopyBlockBytes = 128 * 1024;
constexpr std::string_view kLinkReason = "is a symbolic link (links inside a backup are not followed)";
constexpr std::string_view kNotRegularReason = "is not a regular file";
constexpr std::string_view kNotFolderReason = "is not a folder";

// File names may hold arbitrary bytes, so the path is made valid UTF-8 before it goes into a
// message.
BackupFileError backup_refusal(BackupFileProblem problem, const fs::path& path, std::string_view reason, int code) {
  return BackupFileError{problem, text::to_valid_utf8(path.native()), std::string(reason), code};
}

// ENOTDIR counts as missing because a name on the way is no folder, so nothing can exist below it.
// ELOOP gets the fixed link wording in place of the system's text.
BackupFileError backup_errno(const fs::path& path, int code) {
  const BackupFileProblem problem = code == ENOENT || code == ENOTDIR ? BackupFileProblem::missing
                                    : code == ELOOP                   ? BackupFileProblem::link
                                                                      : BackupFileProblem::unreadable;
  if (problem == BackupFileProblem::link) return backup_refusal(problem, path, kLinkReason, code);
  return backup_refusal(problem, path, platform::OsError::posix(code).text, code);
}

// The refusal of what `st` (not following links) describes; nothing for a regular file.
std::optional<BackupFileError> not_a_file(const struct stat& st, const fs::path& path) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return backup_refusal(BackupFileProblem::link, path, kLinkReason, ELOOP);
  return backup_refusal(BackupFileProblem::not_regular, path, kNotRegularReason, EINVAL);
}

// The names of `relative`; nothing when one is empty, "." or "..".
std::optional<std::vector<std::string>> backup_names(std::string_view relative) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view name = relative.substr(start, end == std::string_view::npos ? end : end - start);
    // "ab/cd" gives "ab" and "cd". An absolute path, "a//b", "a/" and "" each produce an empty
    // name and are refused, so no name can lead out of the backup folder.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

// The folder holding the last name of `relative` (opened without following anything below `root`),
// the last name, and the file's path as reported.
struct WalkedPath {
  UniqueFd folder;  // -1: the file lies directly in `root`
  std::string name;
  fs::path path;
};

// Opens each folder relative to the descriptor of the one before, so renaming a parent midway
// cannot redirect the walk. For "ab/cd" it opens "ab" and answers that descriptor with the name
// "cd"; for "cd" alone the loop does not run and `folder` stays -1.
BackupFileResult<WalkedPath> walk_backup_path(int root, const fs::path& root_path, std::string_view relative) {
  fs::path path = root_path / fs::path(std::string(relative));
  // The system calls below take C strings, which would end at the NUL and name a different file.
  if (relative.find('\0') != std::string_view::npos) {
    return std::unexpected(backup_refusal(BackupFileProblem::missing, path, "path contains a NUL character", ENOENT));
  }
  auto names = backup_names(relative);
  if (!names) return std::unexpected(backup_refusal(BackupFileProblem::missing, path, "not a path inside the backup", ENOENT));
  WalkedPath out;
  fs::path at = root_path;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    at /= name;
    const int dir = out.folder.get() >= 0 ? out.folder.get() : root;
    UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved at once, since the `fstatat` below may overwrite errno.
      const int err = errno;
      // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY refuses it, as anything else.
      struct stat st {};
      // This second look only picks the wording: a link fails the open with ENOTDIR, which
      // `backup_errno` would report as missing. If the entry is a folder after all, or is gone,
      // the saved error is reported.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(backup_refusal(BackupFileProblem::link, at, kLinkReason, ELOOP));
        if (!S_ISDIR(st.st_mode)) {
          return std::unexpected(backup_refusal(BackupFileProblem::not_regular, at, kNotFolderReason, ENOTDIR));
        }
      }
      return std::unexpected(backup_errno(at, err));
    }
    // The old folder is replaced only now, because `dir` may refer to it until both calls above
    // are done.
    out.folder = std::move(next);
  }
  // `back()` is valid because `backup_names` never answers an empty list.
  out.name = std::move(names->back());
  out.path = std::move(path);
  return out;
}

// The descriptor is borrowed from `walked` or from the caller's root, so it must not be closed or
// used after its owner is gone.
int folder_of(const WalkedPath& walked, int root) { return walked.folder.get() >= 0 ? walked.folder.get() : root; }

BackupFileResult<struct stat> lstat_regular(int dir, const WalkedPath& walked) {
  struct stat st {};
  if (::fstatat(dir, walked.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(backup_errno(walked.path, errno));
  }
  if (auto refused = not_a_file(st, walked.path)) return std::unexpected(std::move(*refused));
  return st;
}

}  // namespace

std::string BackupFileError::message() const {
  // These two reasons are worded to follow the path directly, as in "x is not a regular file"; the
  // others need a colon, as in "x: not a path inside the backup".
  if (problem == BackupFileProblem::link || problem == BackupFileProblem::not_regular) {
    return fmt::format("{} {}", path, reason);
  }
  return fmt::format("{}: {}", path, reason);
}

platform::OsError BackupFileError::os_error() const { return platform::OsError::posix(code, message()); }

// An empty path stands for the current directory, which is what `split_backup_path` yields as the
// folder of a bare file name.
BackupFileResult<BackupFolder> BackupFolder::open(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(
        backup_refusal(BackupFileProblem::missing, folder, "path contains a NUL character", ENOENT));
  }
  // The folder itself may be a link: the rule is about what lies inside it.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(backup_errno(folder, errno));
  return BackupFolder(std::move(fd), folder);
}

BackupFileResult<struct stat> BackupFolder::stat_file(std::string_view relative) const {
  auto walked = walk_backup_path(fd_.get(), path_, relative);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return lstat_regular(folder_of(*walked, fd_.get()), *walked);
}

BackupFileResult<UniqueFd> BackupFolder::open_file(std::string_view relative) const {
  auto walked = walk_backup_path(fd_.get(), path_, relative);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const int dir = folder_of(*walked, fd_.get());
  // Checked before opening, so that no FIFO or device is ever opened; compared after, so that what
  // was opened is what was checked.
  auto checked = lstat_regular(dir, *walked);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // If the file is replaced after the check, O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO
  // from blocking the open until a writer comes. The flag is cleared again once the file is known
  // to be the regular one checked.
  UniqueFd fd(::openat(dir, walked->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(backup_errno(walked->path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(backup_errno(walked->path, errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != checked->st_dev || opened.st_ino != checked->st_ino) {
    return std::unexpected(
        backup_refusal(BackupFileProblem::unreadable, walked->path, "changed while it was opened", EAGAIN));
  }
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// When the name is a valid file id starting with "ab", "/b/ab/NAME" splits into "/b" and
// "ab/NAME", so "ab" falls under the rule against links. In other cases the parent itself becomes
// the folder, and that may be a link.
BackupPath split_backup_path(const fs::path& path) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().native();
  const std::string sub = parent.filename().native();
  if (manifest::is_valid_file_id(name) && sub == std::string_view(name).substr(0, 2)) {
    return BackupPath{parent.parent_path(), sub + "/" + name};
  }
  return BackupPath{parent, name};
}

BackupFileResult<UniqueFd> open_backup_file(const fs::path& path) {
  const BackupPath where = split_backup_path(path);
  auto folder = BackupFolder::open(where.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return folder->open_file(where.relative);
}

BackupFileResult<struct stat> stat_backup_file(const fs::path& path) {
  const BackupPath where = split_backup_path(path);
  auto folder = BackupFolder::open(where.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return folder->stat_file(where.relative);
}

// Passes on the checked descriptor instead of the path, so the name is not looked up a second time
// here.
db::SqlResult<db::Connection> open_backup_db(const fs::path& path) {
  auto fd = open_backup_file(path);
  if (!fd) return std::unexpected(db::SqlError{SQLITE_CANTOPEN, fd.error().message(), false});
  return db::open_descriptor(fd->get());
}

std::expected<void, platform::OsError> copy_backup_file(const fs::path& from, const fs::path& to) {
  auto fd = open_backup_file(from);
  if (!fd) return std::unexpected(fd.error().os_error());
  return copy_to_new_file(fd->get(), to);
}

// Reads from the current offset of `from`, which stays open and remains the caller's.
std::expected<void, platform::OsError> copy_to_new_file(int from, const fs::path& to) {
  // O_EXCL makes an existing target an error. This return comes before the cleanup below, so a
  // file that was already there is never removed.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(platform::OsError::posix(errno));
  // `err` is a copy taken before the cleanup, whose calls may change errno.
  auto failed = [&](int err) {
    out.close();
    ::unlink(to.c_str());
    return std::unexpected(platform::OsError::posix(err));
  };
  // A file of 300000 bytes typically takes reads of 131072, 131072 and 37856 bytes, then one of 0
  // that ends the loop.
  std::vector<char> buffer(kBackupCopyBlockBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    if (const int err = platform::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)}); err != 0) {
      return failed(err);
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // this succeeds.
  if (out.close() != 0) return failed(errno);
  return {};
}

}  // namespace qm::parse
