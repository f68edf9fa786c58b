#pragma once
// A `DeviceCalls` double for the device manager's tests: detections, backup sidecar starts and backup
// output reads answered from scripts, with a record of what was asked.
//
//   auto calls = std::make_shared<qm::test::ScriptedDeviceCalls>();
//   calls->drains = {qm::test::ScriptedDeviceCalls::returns(reported("LockdowndConnectFailed")), ...};
//   auto manager = std::make_shared<DeviceManager>(events, nullptr, timings, calls);
//
// Unset scripts fall back to: detection → the real one; a spawn → `true` with its output piped; a
// drain beyond the script → the script's last entry. Set the scripts before the manager runs; the
// record may be read from any thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_manager.h"

namespace qm::test {

class ScriptedDeviceCalls : public device::DeviceCalls {
 public:
  using Drain = std::function<device::sidecar::Outcome<device::BackupOutcome>(const runtime::CancellationToken&)>;
  using Spawn = std::function<device::sidecar::Outcome<platform::ChildProcess>(std::size_t n)>;
  using Detect = std::function<std::optional<device::DeviceStatusPayload>(const runtime::CancellationToken&)>;

  struct SpawnCall {
    std::string udid;
    std::string root;
    bool full = false;
  };

  // A drain that answers `outcome` at once.
  static Drain returns(device::sidecar::Outcome<device::BackupOutcome> outcome);
  // A drain that runs until the token fires, then answers Cancelled (as the real reader does).
  static Drain until_cancelled();
  // A child started from `argv` with its output piped (or not), for a spawn script.
  static device::sidecar::Outcome<platform::ChildProcess> child(std::vector<std::string> argv,
                                                               bool stdout_pipe = true);

  Detect on_detect;
  Spawn on_spawn;  // n counts from 0 over the whole backup
  std::vector<Drain> drains;

  std::vector<SpawnCall> spawns() const;
  std::size_t drain_count() const { return drain_calls_.load(); }

  std::optional<device::DeviceStatusPayload> detect(const device::DeviceManager& manager,
                                                    const runtime::CancellationToken& token) override;
  device::sidecar::Outcome<platform::ChildProcess> spawn_backup(const std::string& udid,
                                                               const std::filesystem::path& root,
                                                               bool full) override;
  device::sidecar::Outcome<device::BackupOutcome> drain_backup(sys::UniqueFd stdout_fd,
                                                              runtime::EventSink* events,
                                                              device::BackupModeCell& mode,
                                                              const runtime::CancellationToken& token,
                                                              std::chrono::milliseconds heartbeat) override;

 private:
  mutable std::mutex mu_;
  std::vector<SpawnCall> spawns_;
  std::atomic<std::size_t> drain_calls_{0};
};

}  // namespace qm::test
