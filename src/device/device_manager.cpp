#include "device/device_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/settings_store.h"
#include "device/backup_stream.h"
#include "device/disk_space.h"
#include "device/error_codes.h"
#include "device/sidecar.h"
#include "log/log.h"
#include "power/wake_lock.h"
#include "runtime/select_cancel_or_sleep.h"
#include "runtime/worker_pool.h"

namespace qm::device {

namespace {

constexpr std::string_view kManagerTarget = "device";
// A ready phone unchanged for this many polls is polled at the slower pace.
constexpr std::uint32_t kSettledPolls = 3;
constexpr auto kLoopEndWait = std::chrono::seconds(2);

// Detection storage figures: bytes / 2^30 with one decimal and " GB".
std::string detection_gb(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  return fmt::format("{:.1f} GB", static_cast<double>(*bytes) / static_cast<double>(1ULL << 30));
}

// Equal for the loop's purpose: state, the phone's identity and the error code (never the detail).
bool same_poll_status(const DeviceStatusPayload& a, const DeviceStatusPayload& b) {
  if (a.state != b.state || a.device.has_value() != b.device.has_value()) return false;
  if (a.device && a.device->udid != b.device->udid) return false;
  return a.error_code == b.error_code;
}

bool newly_seen(const std::optional<DeviceStatusPayload>& previous, const DeviceStatusPayload& now) {
  if (!now.device) return false;
  return !previous || !previous->device || previous->device->udid != now.device->udid;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

void emit_progress(runtime::EventSink* events, BackupPhase phase) {
  if (events) (void)events->emit(kBackupProgressEvent, to_json(BackupProgressPayload{phase, 0, std::nullopt}));
}

// Reaps the run's sidecar: killed first when the run was cancelled, then awaited at most `bound`,
// killed when it outstays it.
void reap_backup_child(platform::ChildProcess& child, bool cancelled, const std::string& udid,
                       time::Duration bound) {
  if (cancelled) {
    if (auto killed = child.kill(); !killed) {
      log::debug(kManagerTarget, "backup child kill failed (likely already-exited)",
                 {{"error", killed.error().text}, {"udid", udid}});
    }
  }
  const auto deadline = [&] { return std::chrono::steady_clock::now() + bound; };
  auto waited = child.wait(deadline());
  if (!waited) {
    log::warn(kManagerTarget, "backup child reap (wait) failed — possible zombie process",
              {{"error", waited.error().text}, {"udid", udid}});
    return;
  }
  if (waited->end != platform::WaitOutcome::End::deadline) return;
  log::warn(kManagerTarget, "backup sidecar did not exit after its output ended — killing it",
            {{"udid", udid},
             {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(bound).count()}});
  if (auto killed = child.kill(); !killed) {
    log::warn(kManagerTarget, "backup sidecar kill after reap timeout failed",
              {{"error", killed.error().text}, {"udid", udid}});
    return;
  }
  (void)child.wait(deadline());
}

}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<runtime::EventSink> events,
                             std::shared_ptr<auth::SettingsStore> settings, SidecarTimings timings)
    : events_(std::move(events)), settings_(std::move(settings)), timings_(timings) {}

void DeviceManager::set_backup_process(std::shared_ptr<platform::ChildProcess> process) {
  std::lock_guard lock(child_mu_);
  backup_child_ = std::move(process);
}

std::shared_ptr<platform::ChildProcess> DeviceManager::take_backup_process() {
  std::lock_guard lock(child_mu_);
  return std::exchange(backup_child_, nullptr);
}

void DeviceManager::kill_backup_on_exit() {
  {
    std::lock_guard lock(poll_mu_);
    if (poll_cancel_) poll_cancel_->cancel();
    poll_cancel_.reset();
  }
  {
    // A loop ends at once once cancelled (its sidecar run is killed); its last line should make the log.
    std::unique_lock loops(loops_mu_);
    (void)loops_cv_.wait_for(loops, kLoopEndWait, [&] { return loops_ == 0; });
  }
  {
    std::lock_guard lock(backup_token_mu_);
    if (backup_cancel_) backup_cancel_->cancel();
  }
  std::shared_ptr<platform::ChildProcess> process = take_backup_process();
  if (!process) return;
  if (auto killed = process->kill(); !killed) {
    log::debug("lifecycle", "app exit: backup sidecar kill failed (likely already exited)",
               {{"error", killed.error().text}});
    return;
  }
  log::info("lifecycle", "app exit: killed in-flight backup sidecar");
  (void)process->wait(std::chrono::steady_clock::now() + timings_.backup_reap);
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

void DeviceManager::emit_status(const DeviceStatusPayload& status) const {
  if (events_) (void)events_->emit(kDeviceStatusEvent, to_json(status));
}

void DeviceManager::start_polling() {
  std::optional<DeviceStatusPayload> repeat;
  {
    std::lock_guard lock(poll_mu_);
    if (poll_cancel_ && !poll_cancel_->cancelled()) {
      repeat = last_status();
    } else {
      runtime::CancellationToken token;
      poll_cancel_ = token;
      {
        std::lock_guard loops(loops_mu_);
        ++loops_;
      }
      (void)runtime::worker_pool().spawn([self = shared_from_this(), token] {
        self->poll_loop(token);
        {
          std::lock_guard loops(self->loops_mu_);
          --self->loops_;
        }
        self->loops_cv_.notify_all();
      });
    }
  }
  if (repeat) emit_status(*repeat);
}

void DeviceManager::stop_polling() {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(poll_mu_);
    token = std::exchange(poll_cancel_, std::nullopt);
  }
  if (token) token->cancel();
}

void DeviceManager::poll_loop(runtime::CancellationToken token) {
  log::info(kManagerTarget, "device polling started");
  std::optional<DeviceStatusPayload> previous;
  std::uint32_t unchanged = 0;
  while (!token.cancelled()) {
    if (backup_running()) {
      if (runtime::select_cancel_or_sleep(timings_.poll_backup_pause, token)) break;
      continue;
    }
    std::optional<DeviceStatusPayload> status = detect_device(token);
    if (!status) break;
    {
      std::lock_guard lock(status_mu_);
      last_status_ = *status;
    }
    if (previous && same_poll_status(*previous, *status)) {
      if (unchanged < std::numeric_limits<std::uint32_t>::max()) ++unchanged;
    } else {
      unchanged = 0;
      if (newly_seen(previous, *status)) log_detection_storage(*status->device);
      emit_status(*status);
    }
    const bool settled = status->state == DeviceState::ready && unchanged >= kSettledPolls;
    previous = std::move(status);
    if (runtime::select_cancel_or_sleep(settled ? timings_.poll_pause_settled : timings_.poll_pause, token)) break;
  }
  log::info(kManagerTarget, "device polling stopped");
}

void DeviceManager::log_detection_storage(const DeviceRecord& record) const {
  if (log::enabled(log::Level::info, kManagerTarget)) {
    const auto total = record.device_total_bytes;
    const auto free = record.device_free_bytes;
    // Spelled without an optional difference: GCC 12 at -O3 misreads one as maybe uninitialised.
    const std::string used = total && free && *total >= *free ? detection_gb(*total - *free) : "unknown";
    log::info(kManagerTarget, "iphone storage on detection",
              {{"udid", record.udid},
               {"device_total", detection_gb(total)},
               {"device_free", detection_gb(free)},
               {"device_used", used}});
  }
  if (!settings_) return;
  auto dir = settings_->backup_dir();
  if (!dir) {
    log::warn(kManagerTarget, "backup dir unavailable for detection storage log", {{"error", dir.error().text()}});
    return;
  }
  auto space = disk_space(*dir);
  if (!space) {
    log::warn(kManagerTarget, "host disk space probe failed on detection",
              {{"backup_dir", *dir}, {"error", space.error().message}});
    return;
  }
  const std::uint64_t used = space->free_bytes > space->total_bytes ? 0 : space->total_bytes - space->free_bytes;
  log::info(kManagerTarget, "host disk space on detection",
            {{"backup_dir", *dir},
             {"host_total", detection_gb(space->total_bytes)},
             {"host_free", detection_gb(space->free_bytes)},
             {"host_used", detection_gb(used)}});
}

std::optional<DeviceStatusPayload> DeviceManager::last_status() const {
  std::lock_guard lock(status_mu_);
  return last_status_;
}

std::optional<DeviceRecord> DeviceManager::cached_device() const {
  std::lock_guard lock(status_mu_);
  if (!last_status_ || !last_status_->device) return std::nullopt;
  return last_status_->device;
}

bool DeviceManager::backup_running() const {
  std::lock_guard lock(backup_token_mu_);
  return backup_cancel_.has_value();
}

void DeviceManager::clear_backup_token() {
  std::lock_guard lock(backup_token_mu_);
  backup_cancel_.reset();
}

std::expected<void, DeviceError> DeviceManager::start_backup(const std::string& udid,
                                                             const std::filesystem::path& root, bool full) {
  std::unique_lock child_lock(child_mu_);
  if (backup_child_) return std::unexpected(DeviceError::AlreadyRunning());
  {
    std::lock_guard token_lock(backup_token_mu_);
    if (backup_cancel_) return std::unexpected(DeviceError::AlreadyRunning());
  }
  struct stat st {};
  const bool existed_before = ::lstat((root / udid).c_str(), &st) == 0;

  auto spawned = sidecar::spawn_backup(udid, root, full);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));
  platform::UniqueFd out = child->take_stdout();
  auto tail = std::make_shared<StderrTail>();
  sidecar::spawn_stderr_tail(child->take_stderr(), tail);

  // The token goes in while the child slot is still held, so a cancel or the polling loop never sees
  // a starting backup as idle.
  runtime::CancellationToken token;
  {
    std::lock_guard token_lock(backup_token_mu_);
    backup_cancel_ = token;
  }
  backup_child_ = std::move(child);
  child_lock.unlock();

  auto inputs = std::make_shared<BackupRunInputs>(BackupRunInputs{
      udid, root, std::move(out), shared_from_this(), std::move(tail), token, full, existed_before});
  (void)runtime::worker_pool().spawn([inputs] { run_backup(std::move(*inputs)); });
  return {};
}

std::expected<void, DeviceError> DeviceManager::cancel_backup() {
  std::lock_guard lock(backup_token_mu_);
  if (!backup_cancel_) return std::unexpected(DeviceError::NotRunning());
  backup_cancel_->cancel();
  return {};
}

void DeviceManager::run_backup(BackupRunInputs inputs) {
  const power::WakeLock awake = power::acquire_wake_lock();
  const auto started = std::chrono::steady_clock::now();
  DeviceManager& manager = *inputs.manager;
  runtime::EventSink* events = manager.events_.get();
  log::info("backup_timing", "Backup started", {{"udid", inputs.udid}, {"full", inputs.full}});
  emit_progress(events, BackupPhase::starting);

  BackupModeCell mode;
  auto result = sidecar::drain_backup_events(std::move(inputs.stdout_fd), events, mode, inputs.token,
                                             manager.timings_.backup_heartbeat);
  const bool cancelled =
      !result && result.error().kind() == DeviceError::Kind::Cancelled && inputs.token.cancelled();

  if (auto child = manager.take_backup_process()) {
    reap_backup_child(*child, cancelled, inputs.udid, manager.timings_.backup_reap);
  }
  manager.clear_backup_token();

  if (cancelled) {
    log::info("backup_timing", "Backup cancelled", {{"udid", inputs.udid}, {"duration_ms", elapsed_ms(started)}});
    emit_progress(events, BackupPhase::cancelled);
  }
}

}  // namespace qm::device
