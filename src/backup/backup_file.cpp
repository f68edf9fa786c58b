#include "backup/backup_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/database_log.h"
#include "backup/manifest.h"
#include "db/descriptor_db.h"
#include "sys/write_all.h"
#include "text/utf8.h"

namespace qm::backup {

namespace {

namespace fs = std::filesystem;
using sys::UniqueFd;

constexpr std::size_t kBackupCopyBlockBytes = 128 * 1024;
constexpr std::size_t kBackupCopyRangeBytes = 8 << 20;  // per copy_file_range call
constexpr std::string_view kBackupLinkReason = "is a symbolic link (links inside a backup are not followed)";
constexpr std::string_view kBackupNotRegularReason = "is not a regular file";
constexpr std::string_view kBackupNotFolderReason = "is not a folder";

BackupFileError backup_refusal(BackupFileProblem problem, const fs::path& path, std::string_view reason, int code) {
  return BackupFileError{problem, text::to_valid_utf8(path.native()), std::string(reason), code};
}

BackupFileError backup_errno(const fs::path& path, int code) {
  const BackupFileProblem problem = code == ENOENT || code == ENOTDIR ? BackupFileProblem::missing
                                    : code == ELOOP                   ? BackupFileProblem::link
                                                                      : BackupFileProblem::unreadable;
  if (problem == BackupFileProblem::link) return backup_refusal(problem, path, kBackupLinkReason, code);
  return backup_refusal(problem, path, sys::OsError::posix(code).text, code);
}

// The refusal of what `st` (not following links) describes.
BackupFileError backup_not_a_file(const struct stat& st, const fs::path& path) {
  if (S_ISLNK(st.st_mode)) return backup_refusal(BackupFileProblem::link, path, kBackupLinkReason, ELOOP);
  return backup_refusal(BackupFileProblem::not_regular, path, kBackupNotRegularReason, EINVAL);
}

fs::path backup_path_of(const fs::path& root, std::string_view relative) {
  return root / fs::path(std::string(relative));
}

// The folder holding the file `relative` names, opened without following anything below the root,
// and the file's name in it. Paths for messages are only built for a refusal: a look per photo is
// the readers' hot path.
struct WalkedPath {
  UniqueFd folder;       // -1: the file lies directly in the root
  std::string relative;  // as given
  std::size_t name_at = 0;

  const char* name() const { return relative.c_str() + name_at; }
};

// The folder `name` in `dir`, never through a link; `path` names it in a refusal.
BackupFileResult<UniqueFd> open_backup_subfolder(int dir, const char* name, const auto& path) {
  UniqueFd fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  const int err = errno;
  // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY refuses it, as anything else.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(backup_refusal(BackupFileProblem::link, path(), kBackupLinkReason, ELOOP));
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(backup_refusal(BackupFileProblem::not_regular, path(), kBackupNotFolderReason, ENOTDIR));
    }
  }
  return std::unexpected(backup_errno(path(), err));
}

BackupFileResult<WalkedPath> walk_backup_path(int root, const fs::path& root_path, std::string_view relative) {
  auto refused = [&](std::string_view reason) {
    return std::unexpected(
        backup_refusal(BackupFileProblem::missing, backup_path_of(root_path, relative), reason, ENOENT));
  };
  if (relative.find('\0') != std::string_view::npos) return refused("path contains a NUL character");
  WalkedPath out{UniqueFd{}, std::string(relative)};
  std::string& text = out.relative;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view name = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    if (name.empty() || name == "." || name == "..") return refused("not a path inside the backup");
    if (end == std::string::npos) {
      out.name_at = start;
      return out;
    }
    const int dir = out.folder.get() >= 0 ? out.folder.get() : root;
    text[end] = '\0';
    auto next = open_backup_subfolder(dir, text.c_str() + start,
                                      [&] { return backup_path_of(root_path, std::string_view(text).substr(0, end)); });
    if (!next) return std::unexpected(std::move(next.error()));
    text[end] = '/';
    out.folder = std::move(*next);
    start = end + 1;
  }
}

int walked_folder(const WalkedPath& walked, int root) { return walked.folder.get() >= 0 ? walked.folder.get() : root; }

BackupFileResult<struct stat> backup_lstat_regular(int dir, const WalkedPath& walked, const fs::path& root_path) {
  struct stat st {};
  if (::fstatat(dir, walked.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(backup_errno(backup_path_of(root_path, walked.relative), errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(backup_not_a_file(st, backup_path_of(root_path, walked.relative)));
  return st;
}

}  // namespace

std::string BackupFileError::message() const {
  if (problem == BackupFileProblem::link || problem == BackupFileProblem::not_regular) {
    return fmt::format("{} {}", path, reason);
  }
  return fmt::format("{}: {}", path, reason);
}

sys::OsError BackupFileError::os_error() const { return sys::OsError::posix(code, message()); }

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
  return backup_lstat_regular(walked_folder(*walked, fd_.get()), *walked, path_);
}

BackupFileResult<UniqueFd> BackupFolder::open_file(std::string_view relative) const {
  auto walked = walk_backup_path(fd_.get(), path_, relative);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const int dir = walked_folder(*walked, fd_.get());
  // Checked before opening, so that no FIFO or device is ever opened; compared after, so that what
  // was opened is what was checked.
  auto checked = backup_lstat_regular(dir, *walked, path_);
  if (!checked) return std::unexpected(std::move(checked.error()));
  UniqueFd fd(::openat(dir, walked->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(backup_errno(backup_path_of(path_, relative), errno));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != checked->st_dev || opened.st_ino != checked->st_ino) {
    return std::unexpected(backup_refusal(BackupFileProblem::unreadable, backup_path_of(path_, relative),
                                          "changed while it was opened", EAGAIN));
  }
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

BackupFileLooks::BackupFileLooks(const fs::path& folder) : folder_(BackupFolder::open(folder)) {}

BackupFileResult<struct stat> BackupFileLooks::stat_file(std::string_view relative) {
  if (!folder_) return std::unexpected(folder_.error());
  const int root = folder_->fd_.get();
  const fs::path& root_path = folder_->path_;
  auto refused = [&](std::string_view reason) {
    return std::unexpected(
        backup_refusal(BackupFileProblem::missing, backup_path_of(root_path, relative), reason, ENOENT));
  };
  if (relative.find('\0') != std::string_view::npos) return refused("path contains a NUL character");
  int dir = root;
  UniqueFd passing;  // a folder opened for this look only, past kBackupLooksKeptFolders
  for (std::size_t start = 0;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view name = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty() || name == "." || name == "..") return refused("not a path inside the backup");
    name_.assign(name);
    if (end == std::string_view::npos) break;
    // Opened in order from the one above, so that no folder is looked through before it passed.
    const std::string_view folder = relative.substr(0, end);
    auto at = folders_.find(folder);
    if (at == folders_.end()) {
      auto opened = open_backup_subfolder(dir, name_.c_str(), [&] { return backup_path_of(root_path, folder); });
      if (folders_.size() < kBackupLooksKeptFolders) {
        at = folders_.emplace(std::string(folder), std::move(opened)).first;
      } else if (opened) {
        passing = std::move(*opened);
        dir = passing.get();
        start = end + 1;
        continue;
      } else {
        return std::unexpected(std::move(opened.error()));
      }
    }
    if (!at->second) return std::unexpected(at->second.error());
    dir = at->second->get();
    start = end + 1;
  }
  struct stat st {};
  if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(backup_errno(backup_path_of(root_path, relative), errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(backup_not_a_file(st, backup_path_of(root_path, relative)));
  return st;
}

std::vector<std::optional<BackupFileProblem>> BackupFileLooks::regular_files(
    std::span<const std::string_view> relatives) {
  std::vector<std::optional<BackupFileProblem>> out(relatives.size(), BackupFileProblem::missing);
  const auto one = [&](std::size_t i) {
    auto st = stat_file(relatives[i]);
    out[i] = st ? std::nullopt : std::optional(st.error().problem);
  };
  // By folder, then name: each folder's run of names is then matched against its listing.
  struct Wanted {
    std::string_view folder, name;
    std::size_t index;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(relatives.size());
  for (std::size_t i = 0; i < relatives.size(); ++i) {
    const std::string_view r = relatives[i];
    const std::size_t slash = r.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? r : r.substr(slash + 1);
    // Anything a listing cannot tell is looked at alone.
    if (slash == std::string_view::npos || name.empty() || name == "." || name == ".." ||
        r.find('\0') != std::string_view::npos) {
      one(i);
    } else {
      wanted.push_back({r.substr(0, slash), name, i});
    }
  }
  std::ranges::sort(wanted, {}, [](const Wanted& w) { return std::pair(w.folder, w.name); });
  for (std::size_t from = 0; from < wanted.size();) {
    const std::string_view folder = wanted[from].folder;
    std::size_t to = from + 1;
    while (to < wanted.size() && wanted[to].folder == folder) ++to;
    // The first look opens and checks the folder (and those above it) as any look does.
    one(wanted[from].index);
    const auto at = folders_.find(folder);
    UniqueFd listing;
    if (at != folders_.end() && at->second) {
      listing = UniqueFd(::openat(at->second->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
      for (std::size_t k = from + 1; k < to; ++k) one(wanted[k].index);
      from = to;
      continue;
    }
    (void)listing.release();  // the stream owns it now
    const auto names = std::span(wanted).subspan(from + 1, to - from - 1);
    while (const struct dirent* e = ::readdir(dir)) {
      const auto [lo, hi] = std::ranges::equal_range(names, std::string_view(e->d_name), {}, &Wanted::name);
      for (auto it = lo; it != hi; ++it) {
        // The listing's type is what `fstatat` without following would tell, where it is known.
        if (e->d_type == DT_REG) out[it->index] = std::nullopt;
        else if (e->d_type == DT_LNK) out[it->index] = BackupFileProblem::link;
        else if (e->d_type == DT_UNKNOWN) one(it->index);
        else out[it->index] = BackupFileProblem::not_regular;
      }
    }
    ::closedir(dir);
    from = to;
  }
  return out;
}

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

// SQLite reads the checked descriptor itself: opened by name, the file could be swapped for a link
// between the check and SQLite's open, and "/proc/self/fd/N" would not help, as SQLite resolves it
// back to the name before opening.
db::SqlResult<db::Connection> open_backup_db(const fs::path& path) {
  auto fd = open_backup_file(path);
  if (!fd) return std::unexpected(db::SqlError{SQLITE_CANTOPEN, fd.error().message(), false});
  if (split_backup_path(path).relative.find('/') != std::string::npos) {
    // A manifest that cannot be read here fails the reader's own lookups with its error.
    if (auto log = find_database_log(path); log && log->has_frames()) return open_with_log(fd->get(), path, *log);
  }
  return db::open_descriptor(fd->get(), path.native());
}

std::expected<void, sys::OsError> copy_backup_file(const fs::path& from, const fs::path& to) {
  auto fd = open_backup_file(from);
  if (!fd) return std::unexpected(fd.error().os_error());
  return copy_to_new_file(fd->get(), to);
}

namespace {

// Errors after which copy_file_range cannot serve this pair of descriptors (another filesystem, a
// pipe or a file system without it, a kernel or sandbox without the call), but read and write can.
bool copy_range_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF || err == EPERM;
}

// Copies in the kernel, without the data passing through this process. False (with `err` 0) when
// the call cannot serve these descriptors: the rest is then copied by read and write from where it
// stopped, as both offsets moved with what it copied.
bool copy_in_kernel(int from, int to, int& err) {
  err = 0;
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kBackupCopyRangeBytes, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some file systems (procfs, sysfs) answer 0 at once for files that read as non-empty.
      return copied_any;
    }
    if (errno == EINTR) continue;
    if (!copy_range_unsupported(errno)) err = errno;
    return false;
  }
}

// Read and write through one buffer per thread, allocated once and never cleared.
int copy_through_buffer(int from, int to) {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBackupCopyBlockBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.get(), kBackupCopyBlockBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = sys::write_all(to, {buffer.get(), static_cast<std::size_t>(n)}); err != 0) return err;
  }
}

}  // namespace

std::expected<void, sys::OsError> copy_to_new_file(int from, const fs::path& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(sys::OsError::posix(errno));
  auto failed = [&](int err) {
    out.close();
    ::unlink(to.c_str());
    return std::unexpected(sys::OsError::posix(err));
  };
  int err = 0;
  if (!copy_in_kernel(from, out.get(), err)) {
    if (err != 0) return failed(err);
    if (const int read_err = copy_through_buffer(from, out.get()); read_err != 0) return failed(read_err);
  }
  if (out.close() != 0) return failed(errno);
  return {};
}

bool far_over_recorded_size(std::uintmax_t on_disk, std::int64_t recorded) {
  if (recorded <= 0) return false;
  const auto record = static_cast<std::uintmax_t>(recorded);
  // A record fits in 63 bits, so twice it cannot overflow.
  return on_disk > record * kFarOverFactor && on_disk - record > kFarOverSlackBytes;
}

}  // namespace qm::backup
