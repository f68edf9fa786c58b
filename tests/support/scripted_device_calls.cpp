/*
 * Answers backup starts and output reads from a test's scripts and keeps a record of both. Starts
 * and reads are counted separately, so a start's number need not match that of the read that
 * follows it. Detections are passed on without being recorded.
 */
#include "support/scripted_device_calls.h"

#include <chrono>
#include <thread>

namespace qm::test {

ScriptedDeviceCalls::Drain ScriptedDeviceCalls::returns(device::sidecar::Outcome<device::BackupOutcome> outcome) {
  // The captured outcome is copied out on each call, so the same drain can answer repeatedly.
  return [outcome = std::move(outcome)](const runtime::CancellationToken&) { return outcome; };
}

ScriptedDeviceCalls::Drain ScriptedDeviceCalls::until_cancelled() {
  // Polls the token every 5 ms and blocks its thread for good if nothing cancels it.
  return [](const runtime::CancellationToken& token) -> device::sidecar::Outcome<device::BackupOutcome> {
    while (!token.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unexpected(device::DeviceError::Cancelled());
  };
}

device::sidecar::Outcome<platform::ChildProcess> ScriptedDeviceCalls::child(std::vector<std::string> argv,
                                                                           bool stdout_pipe) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = stdout_pipe ? platform::Stdio::pipe : platform::Stdio::null;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned) return std::unexpected(device::DeviceError::SpawnFailed(spawned.error()));
  return std::move(*spawned);
}

std::vector<ScriptedDeviceCalls::SpawnCall> ScriptedDeviceCalls::spawns() const {
  std::lock_guard lock(mu_);
  return spawns_;
}

std::optional<device::DeviceStatusPayload> ScriptedDeviceCalls::detect(const device::DeviceManager& manager,
                                                                       const runtime::CancellationToken& token) {
  if (on_detect) return on_detect(token);
  return DeviceCalls::detect(manager, token);
}

device::sidecar::Outcome<platform::ChildProcess> ScriptedDeviceCalls::spawn_backup(const std::string& udid,
                                                                                  const std::filesystem::path& root,
                                                                                  bool full) {
  std::size_t n = 0;
  {
    // n is the size before the push, so the first start is 0. The lock ends before on_spawn runs,
    // which lets a script call spawns() without deadlock.
    std::lock_guard lock(mu_);
    n = spawns_.size();
    spawns_.push_back({udid, root.string(), full});
  }
  if (on_spawn) return on_spawn(n);
  return child({"true"});
}

device::sidecar::Outcome<device::BackupOutcome> ScriptedDeviceCalls::drain_backup(
    sys::UniqueFd, runtime::EventSink*, device::BackupModeCell&, const runtime::CancellationToken& token,
    std::chrono::milliseconds) {
  // fetch_add gives the count before this call: with two drains, calls 0, 1 and 2 use entries 0, 1
  // and 1. The empty check must come first, as size() - 1 would wrap around.
  const std::size_t n = drain_calls_.fetch_add(1);
  if (drains.empty()) return std::unexpected(device::DeviceError::ExitStatus(-1, "no started event"));
  return drains[std::min(n, drains.size() - 1)](token);
}

}  // namespace qm::test
