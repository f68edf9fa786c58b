#include "device/device_manager.h"

#include <chrono>
#include <utility>

#include "device/error_codes.h"
#include "device/sidecar.h"
#include "log/log.h"

namespace qm::device {

namespace {
// A SIGKILLed process ends at once; the bound only keeps exit from hanging on a kernel stuck in I/O.
constexpr auto kReapWait = std::chrono::seconds(10);
}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<runtime::EventSink> events, SidecarTimings timings)
    : events_(std::move(events)), timings_(timings) {}

void DeviceManager::set_backup_process(std::shared_ptr<platform::ChildProcess> process) {
  std::lock_guard lock(mu_);
  backup_ = std::move(process);
}

std::shared_ptr<platform::ChildProcess> DeviceManager::take_backup_process() {
  std::lock_guard lock(mu_);
  return std::exchange(backup_, nullptr);
}

void DeviceManager::kill_backup_on_exit() {
  std::shared_ptr<platform::ChildProcess> process = take_backup_process();
  if (!process) return;
  if (auto killed = process->kill(); !killed) {
    log::debug("lifecycle", "app exit: backup sidecar kill failed (likely already exited)",
               {{"error", killed.error().text}});
    return;
  }
  log::info("lifecycle", "app exit: killed in-flight backup sidecar");
  (void)process->wait(std::chrono::steady_clock::now() + kReapWait);
}

std::optional<DeviceStatusPayload> DeviceManager::detect_device(const runtime::CancellationToken& token) const {
  auto is_cancel = [&](const DeviceError& e) { return e.kind() == DeviceError::Kind::Cancelled || token.cancelled(); };

  auto listed = sidecar::with_transient_retry([&] { return sidecar::list(timings_, token); }, token,
                                              timings_.retry_pause);
  if (!listed) {
    const DeviceError& e = listed.error();
    if (is_cancel(e)) return std::nullopt;
    if (e.kind() == DeviceError::Kind::Reported && e.code() == codes::kUsbMuxdUnavailable) {
      return DeviceStatusPayload{DeviceState::drivers_not_installed, std::nullopt, e.code(), e.detail()};
    }
    return DeviceStatusPayload{DeviceState::disconnected, std::nullopt, std::string(codes::kListFailed), e.text()};
  }
  if (listed->udids.empty()) return DeviceStatusPayload{DeviceState::disconnected, std::nullopt, {}, {}};
  if (listed->udids.size() > 1) return DeviceStatusPayload{DeviceState::multiple_devices, std::nullopt, {}, {}};

  const std::string& udid = listed->udids.front();
  auto record = sidecar::with_transient_retry([&] { return sidecar::info(udid, timings_, token); }, token,
                                              timings_.retry_pause);
  if (!record) {
    const DeviceError& e = record.error();
    if (is_cancel(e)) return std::nullopt;
    if (e.kind() == DeviceError::Kind::Reported) {
      if (e.code() == codes::kDeviceLocked) {
        return DeviceStatusPayload{DeviceState::locked, std::nullopt, e.code(), e.detail()};
      }
      if (e.code() == codes::kTrustRequiredOrDenied || codes::is_pairing_code(e.code())) {
        return DeviceStatusPayload{DeviceState::needs_pairing, std::nullopt, e.code(), e.detail()};
      }
    }
    return DeviceStatusPayload{DeviceState::detecting, std::nullopt, std::string(codes::kInfoFailed), e.text()};
  }
  const DeviceState state = record->paired ? DeviceState::ready : DeviceState::needs_pairing;
  return DeviceStatusPayload{state, std::move(*record), {}, {}};
}

}  // namespace qm::device
