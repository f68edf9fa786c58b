/*
 * Closes a backup run by turning its end state into log lines and one event, and looks after the
 * folder the run wrote. The report tests the cancel flag first, then a lost result, success and
 * the kinds of device error; each path emits its event and returns, so the order of the tests
 * decides what is announced. Partial folders are removed only after checks on where they really
 * lie. Measuring for the report and removal run on the blocking pool, but the caller waits for
 * them to finish.
 */
#include "device/backup_end.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "device/error_codes.h"
#include "device/events.h"
#include "log/log.h"
#include "runtime/blocking_pool.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupEndTarget = "device";
constexpr std::string_view kDiscardFailed = "failed to discard partial backup directory after cancel";
constexpr std::string_view kNoResultDetail = "backup ended without a result";

// A null sink is allowed, and the end is then only logged. The result of `emit` is dropped, so a
// failed delivery does not change the course of the report.
void emit_backup_event(runtime::EventSink* events, std::string_view name, const Json& payload) {
  if (events != nullptr) (void)events->emit(name, payload);
}

// Only a real folder whose canonical path sits directly in the canonical root may go: a planted link
// or a path leading elsewhere is never removed through.
bool removable_device_folder(const fs::path& root, const fs::path& folder) {
  // lstat looks at the entry itself, so a symbolic link to a folder is refused here, before
  // `canonical` would follow it.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  // With root /b, the folder /b/x passes, while /b/x/y fails because its parent is /b/x. The
  // second test matters when the root is "/", which is its own parent.
  return real_folder.parent_path() == real_root && real_folder != real_root;
}

// Counts a dangling link as present, where a check that follows links would find nothing.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction because a + b could wrap before it was tested: with `a` five below the
  // maximum and `b` 10, 10 > 5 holds and the maximum is returned.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t backup_folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  // A list of pending folders takes the place of recursion, so a deep tree does not use up the
  // call stack. Whatever cannot be opened or examined is left out, which makes the total a best
  // effort.
  std::vector<std::string> pending{folder.string()};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was listed, so
    // the walk does not leave the tree that way.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // On success the listing owns `fd`, and `closedir` closes it; only the failure branch has to
    // close it by hand. Until then `fstatat` uses the same descriptor to resolve the entry names.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        std::string child = dir;
        if (child.empty() || child.back() != '/') child.push_back('/');
        child.append(name);
        pending.push_back(std::move(child));
        continue;
      }
      // Adds the file's length, not the disk blocks it takes up; a file with two hard links in the
      // tree counts twice.
      total = add_saturating(total, static_cast<std::uint64_t>(st.st_size));
    }
    ::closedir(listing);
  }
  return total;
}

void discard_partial_device_folder(const fs::path& root, const std::string& udid, bool existed_before) {
  const fs::path folder = root / udid;
  // The flag must be taken before the run creates anything, or a folder the run made itself would
  // pass for an earlier backup and stay.
  if (existed_before) {
    log::info(kBackupEndTarget,
              "preserved existing backup directory after cancel/out-of-space (pre-existing incremental state, not "
              "partial work)",
              {{"path", folder.string()}});
    return;
  }
  // A run that stopped before making its folder leaves nothing to discard. Without this return the
  // next check would warn about a folder that was never there.
  if (!entry_exists(folder)) return;
  if (!removable_device_folder(root, folder)) {
    log::warn(kBackupEndTarget, kDiscardFailed,
              {{"path", folder.string()}, {"error", "not a directory inside the backup root"}});
    return;
  }
  // Two failures are kept apart: the outer result says whether the task ran, the inner error code
  // whether the removal worked. The path is captured by value, so the task holds its own copy.
  auto removed = runtime::blocking_pool()
                     .spawn([folder] {
                       std::error_code ec;
                       fs::remove_all(folder, ec);
                       return ec;
                     })
                     .get();
  if (!removed) {
    log::warn(kBackupEndTarget, kDiscardFailed, {{"path", folder.string()}, {"error", "background task failed"}});
    return;
  }
  const std::error_code ec = *removed;
  if (!ec) {
    log::info(kBackupEndTarget, "discarded partial backup directory after cancel/out-of-space",
              {{"path", folder.string()}});
  } else if (ec != std::errc::no_such_file_or_directory) {
    // A folder that vanished in the meantime is as good as discarded, so that error gives no
    // warning.
    log::warn(kBackupEndTarget, kDiscardFailed, {{"path", folder.string()}, {"error", ec.message()}});
  }
}

void report_backup_end(runtime::EventSink* events, const BackupEnd& end, const StderrTail& tail,
                       time::Duration tail_wait) {
  const std::string& udid = end.udid;
  // Tested before the result, so a run with this flag is reported as cancelled even if a result
  // arrived.
  if (end.cancelled) {
    log::info("backup_timing", "Backup cancelled", {{"udid", udid}, {"duration_ms", end.duration_ms}});
    emit_backup_event(events, kBackupProgressEvent, to_json(BackupProgressPayload{BackupPhase::cancelled, 0, {}}));
    return;
  }
  if (!end.result) {
    log::warn(kBackupEndTarget, "backup runner failed", {{"error", kNoResultDetail}});
    log::warn("backup_timing", "Backup failed",
              {{"udid", udid},
               {"duration_ms", end.duration_ms},
               {"error_code", codes::kInternalError},
               {"detail", kNoResultDetail}});
    emit_backup_event(events, kBackupErrorEvent,
                      to_json(BackupErrorPayload{std::string(codes::kInternalError), std::string(kNoResultDetail), false}));
    return;
  }
  const auto& result = *end.result;
  if (result) {
    log::info(kBackupEndTarget, "backup complete", {{"udid", result->udid}});
    const fs::path measured = result->backup_path;
    // The size is for the log line only: a failed task is logged as 0 bytes, and the completion
    // event carries no size.
    auto size = runtime::blocking_pool().spawn([measured] { return backup_folder_size(measured); }).get();
    const std::uint64_t bytes = size ? *size : 0;
    log::info("backup_timing", "Backup completed",
              {{"udid", result->udid}, {"duration_ms", end.duration_ms}, {"bytes", bytes}});
    emit_backup_event(events, kBackupCompleteEvent,
                      to_json(BackupCompletePayload{result->backup_path, result->duration_sec, result->udid}));
    return;
  }
  const DeviceError& error = result.error();
  // This kind brings its own error code, which also decides whether the event is marked retryable.
  // The redacted copy is for the log; the event carries the detail as received.
  if (error.kind() == DeviceError::Kind::Reported) {
    const std::string logged_detail = sidecar::redact_diagnostics(error.detail());
    log::warn(kBackupEndTarget, "backup failed", {{"error", error.code()}, {"detail", logged_detail}});
    log::warn("backup_timing", "Backup failed",
              {{"udid", udid}, {"duration_ms", end.duration_ms}, {"error_code", error.code()}, {"detail", logged_detail}});
    emit_backup_event(events, kBackupErrorEvent,
                      to_json(BackupErrorPayload{error.code(), error.detail(), codes::is_retryable_backup_error(error.code())}));
    return;
  }
  // A cancellation that arrives as a result goes out as an error event with the cancelled code,
  // unlike the flag above, which gives a progress event with the cancelled phase.
  if (error.kind() == DeviceError::Kind::Cancelled) {
    log::info("backup_timing", "Backup cancelled", {{"udid", udid}, {"duration_ms", end.duration_ms}});
    emit_backup_event(events, kBackupErrorEvent,
                      to_json(BackupErrorPayload{std::string(codes::kCancelled), "Cancelled by user", false}));
    return;
  }
  const std::string text = error.text();
  log::warn(kBackupEndTarget, "backup runner failed", {{"error", sidecar::redact_diagnostics(text)}});
  log::warn("backup_timing", "Backup failed",
            {{"udid", udid},
             {"duration_ms", end.duration_ms},
             {"error_code", codes::kInternalError},
             {"detail", sidecar::redact_diagnostics(text)}});
  // The last sidecar's collector may still be reading its final lines.
  (void)tail.wait_ended(tail_wait);
  // Fetched after the wait, so lines that arrived during it are included; if the wait runs out,
  // the lines collected so far are used. Each one follows the error text on a line of its own.
  const std::vector<std::string> lines = tail.lines();
  std::string detail = text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    detail += '\n';
    detail += lines[i];
  }
  emit_backup_event(events, kBackupErrorEvent,
                    to_json(BackupErrorPayload{std::string(codes::kInternalError), std::move(detail), false}));
}

}  // namespace qm::device
