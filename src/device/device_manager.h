#pragma once
// The device manager: owns what the device layer keeps across commands: the sidecar's timings, the
// slot of the running backup's sidecar process (which the exit handling empties), and detection.
//
// Thread-safety: every method may be called from any thread; the slot is guarded by the manager's lock.

#include <memory>
#include <mutex>
#include <optional>

#include "device/events.h"
#include "device/sidecar_timings.h"
#include "platform/child_process.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"

namespace qm::device {

class DeviceManager {
 public:
  // `events` is where device events go (the shell's sink); may be null where nothing listens.
  explicit DeviceManager(std::shared_ptr<runtime::EventSink> events, SidecarTimings timings = {});
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Puts the running backup's sidecar into the slot, replacing what it held.
  void set_backup_process(std::shared_ptr<platform::ChildProcess> process);
  // Empties the slot and hands back what it held (null when no backup runs).
  std::shared_ptr<platform::ChildProcess> take_backup_process();

  // At exit: takes the backup sidecar out of the slot, kills its process group and reaps it. INFO
  // `lifecycle` "app exit: killed in-flight backup sidecar" on success, DEBUG "app exit: backup sidecar
  // kill failed (likely already exited)" with `error` when the kill fails; nothing without a backup.
  // Returns once the sidecar has been reaped (or another holder of the process is left to reap it).
  void kill_backup_on_exit();

  // What is connected, from `list` and, for exactly one phone, `info` (each retried once on a dropped
  // link). Absent when `token` was cancelled: the running sidecar is killed, a retry pause abandoned.
  std::optional<DeviceStatusPayload> detect_device(const runtime::CancellationToken& token) const;

  const std::shared_ptr<runtime::EventSink>& events() const { return events_; }
  const SidecarTimings& timings() const { return timings_; }

 private:
  std::shared_ptr<runtime::EventSink> events_;
  const SidecarTimings timings_;
  std::mutex mu_;
  std::shared_ptr<platform::ChildProcess> backup_;
};

}  // namespace qm::device
