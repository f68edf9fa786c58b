#pragma once
// The end of a device backup: removing the partial device folder a cancelled or out-of-space backup
// left, measuring a finished one, and reporting the one outcome the front end gets.
//
// Thread-safety: stateless; `backup_folder_size` and the removal block (the runner runs them on the
// blocking pool).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "device/backup_stream.h"
#include "runtime/event_sink.h"
#include "time/clock.h"

namespace qm::device {

// a + b, or the largest 64-bit value when the sum does not fit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// The bytes of everything below `folder` that is not a folder or a symbolic link (links are neither
// counted nor entered), saturating at the largest 64-bit value. Walks with an explicit stack of
// folders; folders that cannot be listed and entries that cannot be read are skipped.
std::uint64_t backup_folder_size(const std::filesystem::path& folder);

// After a cancel or an out-of-space failure: keeps `<root>/<udid>` when it existed before the backup
// (INFO), else removes it on the blocking pool when it is a real folder directly inside the root (INFO
// on success, nothing when it is already gone, WARN otherwise). Never fails.
void discard_partial_device_folder(const std::filesystem::path& root, const std::string& udid, bool existed_before);

// How one backup ended.
struct BackupEnd {
  std::string udid;
  bool cancelled = false;  // the backup's token fired first
  // The last sidecar run's result; none when cancelled (or, defensively, when nothing came).
  std::optional<sidecar::Outcome<BackupOutcome>> result;
  std::int64_t duration_ms = 0;
};

// Logs and emits exactly one outcome: the cancelled `backup-progress`, `backup-complete` (with the
// folder's size in the log), or `backup-error`. For an internal error the tail is read once its
// collectors ended, waiting at most `tail_wait`. `events` may be null.
void report_backup_end(runtime::EventSink* events, const BackupEnd& end, const StderrTail& tail,
                       time::Duration tail_wait);

}  // namespace qm::device
