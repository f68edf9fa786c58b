#pragma once
// The support bundle: one zip holding a system-information text and the log files, written where the
// user chose (or beside the log folder) for sending to support.
//
//   validate_destination  checks the user's path; the canonical parent joined with the file name
//   snapshot_logs         copies the daily logs and the installer log into a private snapshot folder,
//                         so the archive is built from files that no longer grow
//   support_readme        the text of "system-info.txt"
//   write_zip             the archive: "system-info.txt", then each snapshot file in listing order,
//                         deflated at the default level, dated 1980-01-01 00:00:00, no folders,
//                         comments, encryption or extra fields. Each log entry streams from its open
//                         file, so memory stays flat whatever the size of the logs.
//   run                   the whole export; blocking (the two file steps run on the blocking pool
//                         while the caller waits), so call it from a task, not an event loop.
//
// Problems with single files are logged (target "auth::commands") and skipped; the operations fail
// only for the folder- or archive-level errors named below. `run` removes its snapshot folder on every
// outcome and deletes a partial archive. Thread-safety: all functions may run concurrently; two
// exports in the same second share a snapshot name and must not overlap.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "sys/os_error.h"

namespace qm::commands::support_bundle {

inline constexpr std::string_view kLogTarget = "auth::commands";
inline constexpr std::string_view kInstallerLogName = "msi-update.log";
inline constexpr std::string_view kReadmeName = "system-info.txt";

// The file operations of the snapshot and the archive. Tests replace them to inject errors, such as
// the Windows sharing violation (code 32 of the windows domain), which gets one retry after 50 ms.
struct FileOps {
  // Copies `from` to `to`, replacing `to`.
  std::function<std::expected<void, sys::OsError>(const std::filesystem::path& from,
                                                       const std::filesystem::path& to)>
      copy_file;
  // Opens `path` for reading; the caller owns (and closes) the descriptor.
  std::function<std::expected<int, sys::OsError>(const std::filesystem::path& path)> open_read;
};

FileOps default_file_ops();

// Checks a destination chosen by the user, in this order: not blank; extension "zip" in any case;
// has a parent; the parent exists; it canonicalises; it is not under a protected system folder; it
// is not itself a symlink. Other "other.unspecified" with the failed check's message.
error::Result<std::filesystem::path> validate_destination(std::string_view destination);

// Creates `snapshot_dir` (private, with missing parents) and copies into it every regular file of
// `log_dir` named "quillmere.*" or "msi-update.log". Fails (Io) only when the folder cannot be made
// or `log_dir` cannot be listed; a file that cannot be copied is logged and left out.
error::Result<void> snapshot_logs(const std::filesystem::path& snapshot_dir, const std::filesystem::path& log_dir,
                                  const FileOps& ops = default_file_ops());

// Thirteen LF-ended lines; values from column 16.
std::string support_readme();

// Writes the archive to `destination`, replacing any file there. Fails (Io) when the file cannot be
// created, the snapshot folder cannot be listed or the archive cannot be finished; the destination
// then holds no archive (the caller deletes what is left). An entry that cannot be added is logged and
// left out; a log file whose reading fails midway keeps the bytes read so far.
error::Result<void> write_zip(const std::filesystem::path& destination, std::string_view readme,
                              const std::filesystem::path& snapshot_dir, const FileOps& ops = default_file_ops());

// The shell's "reveal in folder" for the finished archive.
using Reveal = std::function<error::Result<void>(const std::filesystem::path&)>;

// Seams for tests; the defaults are the real operations.
struct Hooks {
  FileOps files = default_file_ops();
  // Replaces `write_zip` when set.
  std::function<error::Result<void>(const std::filesystem::path&, std::string_view, const std::filesystem::path&)>
      archive;
};

// The export: checks the log folder, takes the UTC stamp, picks the destination (validated, or
// "logs_export_<stamp>.zip" beside the log folder), snapshots into "quillmere_logs_export_<stamp>" in
// the private temp folder, writes the archive, removes the snapshot, and reveals the archive when no
// destination was given. Result: the archive's path. A failed check keeps its Other error; every other
// failure is Internal.
error::Result<std::string> run(const std::optional<std::string>& destination, const Reveal& reveal,
                               const Hooks& hooks = {});

}  // namespace qm::commands::support_bundle
