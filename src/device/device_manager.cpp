#include "device/device_manager.h"

#include <chrono>
#include <utility>

#include "log/log.h"

namespace qm::device {

namespace {
// A SIGKILLed process ends at once; the bound only keeps exit from hanging on a kernel stuck in I/O.
constexpr auto kReapWait = std::chrono::seconds(10);
}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<runtime::EventSink> events) : events_(std::move(events)) {}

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

}  // namespace qm::device
