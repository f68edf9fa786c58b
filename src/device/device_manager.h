#pragma once
// The device manager: owns what the device layer keeps across commands: the sidecar's timings, the
// polling loop's token and last status, and the running backup's sidecar process and token.
//
// Thread-safety: every method may be called from any thread. Each slot has its own lock, held only for
// the read or write of the slot (never across a detection, an emit, a sleep or a wait). Lock order:
// polling token before last status, backup child before backup token; the exit steps take one at a
// time.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/backup_stream.h"
#include "device/device_error.h"
#include "device/events.h"
#include "device/sidecar_timings.h"
#include "platform/child_process.h"
#include "sys/unique_fd.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"

namespace qm::settings {
class SettingsStore;
}

namespace qm::device {

class DeviceManager;

// The device manager's calls into the sidecar: detection for the polling loop, and a backup's sidecar
// start and output reader for the start step and the runner. The defaults run the real ones; a test
// double overrides what it scripts. Called from the loop's and the runner's threads.
class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  virtual std::optional<DeviceStatusPayload> detect(const DeviceManager& manager,
                                                    const runtime::CancellationToken& token);
  virtual sidecar::Outcome<platform::ChildProcess> spawn_backup(const std::string& udid,
                                                               const std::filesystem::path& root, bool full);
  virtual sidecar::Outcome<BackupOutcome> drain_backup(sys::UniqueFd stdout_fd, runtime::EventSink* events,
                                                       BackupModeCell& mode, const runtime::CancellationToken& token,
                                                       std::chrono::milliseconds heartbeat);
};

// What one backup's runner is handed by the start step, in this order.
struct BackupRunInputs {
  std::string udid;
  std::filesystem::path root;
  sys::UniqueFd stdout_fd;
  std::shared_ptr<DeviceManager> manager;
  std::shared_ptr<StderrTail> tail;
  runtime::CancellationToken token;
  bool full = false;
  bool existed_before = false;
};

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
 public:
  // `events` is where device events go (the shell's sink); may be null where nothing listens.
  // `settings` gives the backup folder for the storage lines of a detection; may be null.
  // `calls` null means the real sidecar.
  explicit DeviceManager(std::shared_ptr<runtime::EventSink> events,
                         std::shared_ptr<settings::SettingsStore> settings = nullptr, SidecarTimings timings = {},
                         std::shared_ptr<DeviceCalls> calls = nullptr);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Puts the running backup's sidecar into the slot, replacing what it held.
  void set_backup_process(std::shared_ptr<platform::ChildProcess> process);
  // Empties the slot and hands back what it held (null when no backup runs).
  std::shared_ptr<platform::ChildProcess> take_backup_process();

  // Puts a backup token into its slot, replacing what it held.
  void set_backup_token(runtime::CancellationToken token);

  // At exit, one slot at a time: takes and cancels the polling token, cancels the backup's token (it
  // stays), then takes the backup sidecar out of its slot, kills its process group and reaps it. INFO
  // `lifecycle` "app exit: killed in-flight backup sidecar" on success, DEBUG "app exit: backup sidecar
  // kill failed (likely already exited)" with `error` when the kill fails; nothing without a backup.
  // Then waits a moment for a runner to end, so a sidecar it launched meanwhile is killed by it.
  void kill_backup_on_exit();

  // What is connected, from `list` and, for exactly one phone, `info` (each retried once on a dropped
  // link). Absent when `token` was cancelled: the running sidecar is killed, a retry pause abandoned.
  std::optional<DeviceStatusPayload> detect_device(const runtime::CancellationToken& token) const;

  // The polling commands' bodies. A running loop makes the start repeat the last status as
  // `device-status` (when there is one) and start nothing; otherwise a new loop starts on the worker
  // pool. The manager must be owned by a shared_ptr.
  void start_polling();
  void stop_polling();

  // Detects once a second, every 3 s once a ready phone stayed unchanged for three polls (never
  // while a backup's token is registered: that pause leaves the loop's memory as it was), keeps the
  // answer as the last status and emits `device-status` on the first answer and whenever the state,
  // the phone's udid or the error code changed. Ends when `token` is cancelled.
  void poll_loop(runtime::CancellationToken token);

  // The phone's storage and the backup folder's volume, logged when a phone is newly seen.
  void log_detection_storage(const DeviceRecord& record) const;

  // A copy of the last status's device record; none before the first detection or without a device.
  std::optional<DeviceRecord> cached_device() const;
  std::optional<DeviceStatusPayload> last_status() const;

  // Whether a backup token is registered (a backup runs or is ending).
  bool backup_running() const;

  // The start step of a backup: refuses while a child or a token is registered (AlreadyRunning),
  // starts the sidecar, registers it with a new token and starts the runner on the worker pool.
  std::expected<void, DeviceError> start_backup(const std::string& udid, const std::filesystem::path& root, bool full);
  // Cancels the registered token (it stays registered); NotRunning when none is.
  std::expected<void, DeviceError> cancel_backup();

  // At most three sidecar runs per backup; a run is followed by another only after a dropped link.
  static constexpr std::uint32_t kMaxBackupRuns = 3;

  // One backup from its first sidecar's output to the reported outcome: a new sidecar run
  // (`backup-reconnecting`, then the wait, then the same arguments) after a dropped link, up to
  // `kMaxBackupRuns`; the partial device folder removed after a cancel or an out-of-space failure
  // unless it existed before; exactly one outcome reported.
  static void run_backup(BackupRunInputs inputs);

  const std::shared_ptr<runtime::EventSink>& events() const { return events_; }
  const SidecarTimings& timings() const { return timings_; }

 private:
  void emit_status(const DeviceStatusPayload& status) const;
  // Empties the token slot only while it holds `token` (the same shared flag).
  void clear_backup_token(const runtime::CancellationToken& token);
  // A reconnect's new sidecar; false when the run could not start (`result` or `cancelled` say why).
  bool launch_backup_run(const BackupRunInputs& inputs, sys::UniqueFd& out,
                         std::optional<sidecar::Outcome<BackupOutcome>>& result, bool& cancelled);

  std::shared_ptr<runtime::EventSink> events_;
  std::shared_ptr<settings::SettingsStore> settings_;
  const SidecarTimings timings_;
  const std::shared_ptr<DeviceCalls> calls_;

  std::mutex loops_mu_;
  std::condition_variable loops_cv_;
  int loops_ = 0;    // polling loops started and not yet ended
  int runners_ = 0;  // backup runners started and not yet ended
  mutable std::mutex poll_mu_;
  std::optional<runtime::CancellationToken> poll_cancel_;
  mutable std::mutex status_mu_;
  std::optional<DeviceStatusPayload> last_status_;
  mutable std::mutex child_mu_;
  std::shared_ptr<platform::ChildProcess> backup_child_;
  mutable std::mutex backup_token_mu_;
  std::optional<runtime::CancellationToken> backup_cancel_;
};

}  // namespace qm::device
