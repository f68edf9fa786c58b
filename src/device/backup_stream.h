#pragma once
// The running backup's output: its standard output as a stream of JSON lines turned into
// `backup-progress` events and an outcome, and its standard error logged and kept as a short tail.
//
// Thread-safety: `BackupModeCell` and `StderrTail` are shared between the drain, the tail task and the
// runner behind their own short-held locks; a drain belongs to one thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/records.h"
#include "device/sidecar.h"
#include "platform/child_process.h"
#include "sys/unique_fd.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"

namespace qm::device {

// The mode of the run's "started" event, known to every later event of that run (across drains).
class BackupModeCell {
 public:
  std::optional<BackupMode> get() const;
  void set(BackupMode mode);

 private:
  mutable std::mutex mu_;
  std::optional<BackupMode> mode_;
};

struct BackupOutcome {
  std::string udid;
  std::string backup_path;
  double duration_sec = 0;

  bool operator==(const BackupOutcome&) const = default;
};

// The newest standard-error lines of a backup's sidecars, redacted, oldest first. One tail serves
// every sidecar run of a backup; each run's collector announces its stream and marks its end.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 20;

  void push(std::string redacted_line);
  std::vector<std::string> lines() const;
  // Called before a collector starts on a stream, so a wait covers it.
  void expect_stream();
  // Set by a collector once its stream ended.
  void mark_ended();
  // Whether a stream ended and none announced is still open.
  bool ended() const;
  // Whether that holds within `bound`.
  bool wait_ended(std::chrono::steady_clock::duration bound) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t open_streams_ = 0;
  bool ended_ = false;
};

namespace sidecar {

inline constexpr std::chrono::milliseconds kBackupHeartbeat{10'000};

// Reads the backup's standard output to its end and emits a `backup-progress` event per decoded
// event line, with an INFO heartbeat "Backup in progress" every `heartbeat`. Ends with the outcome at
// the end of the output when "started" and "complete" came (Cancelled after a "cancelled" event,
// ExitStatus -1 "no started event" / "no complete event" otherwise), or at once with Reported for an
// `"ok": false` envelope. A read error or an invalid UTF-8 line counts as the end (after a WARN). The
// token is checked before every read and every emit: once cancelled, nothing more is emitted and the
// drain answers Cancelled. `events` may be null.
Outcome<BackupOutcome> drain_backup_events(sys::UniqueFd stdout_fd, runtime::EventSink* events,
                                           BackupModeCell& mode, const runtime::CancellationToken& token,
                                           std::chrono::milliseconds heartbeat = kBackupHeartbeat);

// Logs each standard-error line (WARN, `stream` "stderr", `line` redacted) and keeps the newest 20 in
// the tail; marks the tail ended when the stream ends.
void collect_stderr_tail(LineReader reader, const std::shared_ptr<StderrTail>& tail);
// Announces the stream to the tail, starts `collect_stderr_tail` on a detached thread and returns.
void spawn_stderr_tail(sys::UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail);

// Starts `backup --udid UDID --dir ROOT [--full]` in its own process group, standard input the null
// device, standard output and error as pipes for the caller to take; the process is killed when the
// handle goes. SidecarMissing or SpawnFailed.
Outcome<platform::ChildProcess> spawn_backup(const std::string& udid, const std::filesystem::path& root, bool full);

}  // namespace sidecar
}  // namespace qm::device
