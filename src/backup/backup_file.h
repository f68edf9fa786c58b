#pragma once
// Files read from a device backup, opened without following any link inside it.
//
// A backup is outside input: a blob, a folder of blobs or `Manifest.db` replaced by a symbolic link
// would have the readers parse or upload a file from anywhere on the machine. So every file a reader
// takes from a backup comes through here. The backup folder is opened as given (it may itself be a
// link: the user picked it); below it, each folder on the way is opened with `openat` and
// `O_NOFOLLOW` from the descriptor of the one above, and the file is checked without following
// (`fstatat`, `AT_SYMLINK_NOFOLLOW`), opened with `O_NOFOLLOW` and compared with what was checked. A
// link, a folder where a file should be, a FIFO or a device counts as missing, with its reason.
// Databases are then read through the opened descriptor only (db/descriptor_db.h).
//
// The readers name backup files by two shapes: `<backup>/<name>` (`Manifest.db`) and
// `manifest::blob_path`, `<backup>/<xx>/<fileID>`. The path forms below split a path back into the
// backup folder and the part inside it by that rule.
//
// Nothing here logs; callers count and log refusals. A `BackupFolder` only reads its descriptor, so
// calls on one may run in parallel.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "sys/os_error.h"
#include "sys/unique_fd.h"

namespace qm::backup {

enum class BackupFileProblem { missing, link, not_regular, unreadable };

// `not_regular` also covers a file where a folder should be on the way.
struct BackupFileError {
  BackupFileProblem problem = BackupFileProblem::missing;
  std::string path;    // what was refused (the file, or a folder on the way), valid UTF-8
  std::string reason;  // "is a symbolic link (…)", "is not a regular file", or the system's text
  int code = ENOENT;   // the errno `os_error` carries

  // "<path> is a symbolic link (links inside a backup are not followed)", "<path>: <reason>".
  std::string message() const;
  // The message with `code`: ENOENT, ELOOP, EINVAL, or the failed call's own.
  sys::OsError os_error() const;
};

template <class T>
using BackupFileResult = std::expected<T, BackupFileError>;

class BackupFolder {
 public:
  // Opens `folder`, following a link to it.
  static BackupFileResult<BackupFolder> open(const std::filesystem::path& folder);

  BackupFolder(BackupFolder&&) noexcept = default;
  BackupFolder& operator=(BackupFolder&&) noexcept = default;
  BackupFolder(const BackupFolder&) = delete;
  BackupFolder& operator=(const BackupFolder&) = delete;

  // `relative`: names separated by "/"; an empty, "." or ".." name makes it missing. The file is
  // opened read-only, close-on-exec.
  BackupFileResult<sys::UniqueFd> open_file(std::string_view relative) const;
  // The regular file's metadata, found the same way, without opening it.
  BackupFileResult<struct stat> stat_file(std::string_view relative) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class BackupFileLooks;
  BackupFolder(sys::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  sys::UniqueFd fd_;
  std::filesystem::path path_;
};

// Many files of one backup looked at one after another, for presence and size (blobs by the
// thousand): the backup folder stays open, and so does each folder inside it once it was opened from
// the one above without following a link (a link or a file in its place makes everything below it
// refused), so a look costs one `fstatat` of a bare name, which does not follow the file either.
// Past `kBackupLooksKeptFolders` folders, one is opened for each look. Whatever is then read goes
// through `open_file` or `open_backup_file`, which check every step at the time. One thread at a time.
// A phone's backup spreads its blobs over 256 folders; keeping every one open held that many
// descriptors through each pass over the blobs, most of what a sync has open at its peak, so only a
// quarter of them are kept.
inline constexpr std::size_t kBackupLooksKeptFolders = 64;

class BackupFileLooks {
 public:
  explicit BackupFileLooks(const std::filesystem::path& folder);
  BackupFileLooks(const BackupFileLooks&) = delete;
  BackupFileLooks& operator=(const BackupFileLooks&) = delete;

  // As `BackupFolder::stat_file`.
  BackupFileResult<struct stat> stat_file(std::string_view relative);
  // Which of many files are regular files, as `stat_file` tells it (nothing) or why not, in the order
  // given, without their sizes: each folder holding some of them is listed once and an entry's type
  // in the listing tells a file from a link or anything else, instead of a call per file.
  std::vector<std::optional<BackupFileProblem>> regular_files(std::span<const std::string_view> relatives);

 private:
  struct FolderHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  BackupFileResult<BackupFolder> folder_;
  // folder inside the backup -> its descriptor or its refusal
  std::unordered_map<std::string, BackupFileResult<sys::UniqueFd>, FolderHash, std::equal_to<>> folders_;
  std::string name_;  // the name being looked at, NUL-terminated for the call
};

// A path a reader built, as its backup folder and the part inside it.
struct BackupPath {
  std::filesystem::path folder;
  std::string relative;
};
// `<folder>/<xx>/<fileID>` (a valid identifier under its first two characters) is a blob; any other
// path is a file directly in its parent folder.
BackupPath split_backup_path(const std::filesystem::path& path);

// One-off forms on a path as `split_backup_path` reads it; the folder is opened for the call.
BackupFileResult<sys::UniqueFd> open_backup_file(const std::filesystem::path& path);
BackupFileResult<struct stat> stat_backup_file(const std::filesystem::path& path);

// A database of the backup, read-only and immutable, read only through the descriptor opened here. A
// blob whose manifest entry has a write-ahead log with frames beside it is read with the log replayed
// (backup/database_log.h: `open_with_log`). A refusal is SQLITE_CANTOPEN with the refusal's message.
db::SqlResult<db::Connection> open_backup_db(const std::filesystem::path& path);

// Copies a backup file into a new file `to` (see `copy_to_new_file`); a refusal is its `os_error()`.
std::expected<void, sys::OsError> copy_backup_file(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Copies what `from` reads from its current offset to its end into `to`, created 0600 and never
// through a link: it must not exist. Copied in the kernel (copy_file_range) where the two files allow
// it, else read and written through one buffer per thread; on failure no partial file is left behind.
std::expected<void, sys::OsError> copy_to_new_file(int from, const std::filesystem::path& to);

// A blob the phone wrote holds its recorded size; one far over it is not that file (a copy gone
// wrong, a sparse file of gigabytes) and is not uploaded. Far: more than twice the record and more
// than 1 MiB over it, so small files whose record rounds or omits metadata are never caught.
inline constexpr std::uintmax_t kFarOverFactor = 2;
inline constexpr std::uintmax_t kFarOverSlackBytes = std::uintmax_t{1} << 20;

// Whether `on_disk` bytes is far over `recorded` (0 or less: the backup records no size).
bool far_over_recorded_size(std::uintmax_t on_disk, std::int64_t recorded);

}  // namespace qm::backup
