/*
 * Runs device polling and the single backup on the worker pool and owns the state they share. The
 * poll loop detects the phone, stores the status and emits changes, and pauses while a backup
 * token is set. `start_backup` spawns the sidecar, stores child and token, and hands the rest to
 * `run_backup`, which drains, reaps, reconnects and reports. Where both locks are held,
 * `child_mu_` is taken before `backup_token_mu_`. The exit path cancels the token before taking
 * the child, which `launch_backup_run` depends on.
 */
#include "device/device_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "device/backup_end.h"
#include "device/backup_stream.h"
#include "device/disk_space.h"
#include "device/error_codes.h"
#include "device/poll_tracker.h"
#include "device/sidecar.h"
#include "log/log.h"
#include "platform/env.h"
#include "power/wake_lock.h"
#include "runtime/select_cancel_or_sleep.h"
#include "runtime/worker_pool.h"
#include "settings/settings_store.h"
#include "time/clock.h"

namespace qm::device {

namespace {

constexpr std::string_view kManagerTarget = "device";
constexpr auto kLoopEndWait = std::chrono::seconds(2);

// Detection storage figures: bytes / 2^30 with one decimal and " GB".
std::string detection_gb(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  // For example 64,000,000,000 bytes give 59.6 GB.
  return fmt::format("{:.1f} GB", static_cast<double>(*bytes) / static_cast<double>(1ULL << 30));
}

void emit_progress(runtime::EventSink* events, BackupPhase phase) {
  if (events) (void)events->emit(kBackupProgressEvent, to_json(BackupProgressPayload{phase, 0, std::nullopt}));
}

// The run ended with one of the two codes of a dropped link, byte for byte.
bool link_dropped(const std::optional<sidecar::Outcome<BackupOutcome>>& result) {
  // Two layers are tested: no result at all, then a result that is a success. Only after both is
  // `error()` valid to call.
  if (!result || *result) return false;
  const DeviceError& e = result->error();
  return e.kind() == DeviceError::Kind::Reported && codes::is_transient_code(e.code());
}

// A partial folder goes after a cancel and when a disk ran full; every other ending keeps it.
bool discards_folder(bool cancelled, const std::optional<sidecar::Outcome<BackupOutcome>>& result) {
  // A cancelled run has no result, so this has to be decided before looking at one.
  if (cancelled) return true;
  if (!result || *result || result->error().kind() != DeviceError::Kind::Reported) return false;
  const std::string& code = result->error().code();
  return code == codes::kDeviceStorageFull || code == codes::kDiskFull;
}

// Kills (when still running) and reaps a sidecar nobody else will.
void kill_and_reap(platform::ChildProcess& child, time::Duration bound) {
  (void)child.kill();
  (void)child.wait(std::chrono::steady_clock::now() + bound);
}

// Reaps the run's sidecar: killed first when the run was cancelled, then awaited at most `bound`,
// killed when it outstays it.
void reap_backup_child(platform::ChildProcess& child, bool cancelled, const std::string& udid,
                       time::Duration bound) {
  // After a cancel the sidecar may still be working, so waiting first would use up the whole
  // bound. The kill can fail because the process is already gone, hence only a debug line; the
  // wait below still reaps it.
  if (cancelled) {
    if (auto killed = child.kill(); !killed) {
      log::debug(kManagerTarget, "backup child kill failed (likely already-exited)",
                 {{"error", killed.error().text}, {"udid", udid}});
    }
  }
  // A function rather than a value, so the wait after the late kill gets a full bound of its own
  // instead of a deadline already passed.
  const auto deadline = [&] { return std::chrono::steady_clock::now() + bound; };
  auto waited = child.wait(deadline());
  if (!waited) {
    log::warn(kManagerTarget, "backup child reap (wait) failed — possible zombie process",
              {{"error", waited.error().text}, {"udid", udid}});
    return;
  }
  // Only a wait that ran into its deadline leaves a process to deal with.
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

// The manager's loops go through `calls_` for detection, spawning and draining; these three bodies
// simply forward to the real functions.
std::optional<DeviceStatusPayload> DeviceCalls::detect(const DeviceManager& manager,
                                                       const runtime::CancellationToken& token) {
  return manager.detect_device(token);
}

sidecar::Outcome<platform::ChildProcess> DeviceCalls::spawn_backup(const std::string& udid,
                                                                  const std::filesystem::path& root, bool full) {
  return sidecar::spawn_backup(udid, root, full);
}

sidecar::Outcome<BackupOutcome> DeviceCalls::drain_backup(sys::UniqueFd stdout_fd, runtime::EventSink* events,
                                                          BackupModeCell& mode, const runtime::CancellationToken& token,
                                                          std::chrono::milliseconds heartbeat) {
  return sidecar::drain_backup_events(std::move(stdout_fd), events, mode, token, heartbeat);
}

// A null `calls` selects the plain forwarding object, so `calls_` can be used without a check.
// `events` and `settings` may be null and are tested where they are used.
DeviceManager::DeviceManager(std::shared_ptr<runtime::EventSink> events,
                             std::shared_ptr<settings::SettingsStore> settings, SidecarTimings timings,
                             std::shared_ptr<DeviceCalls> calls)
    : events_(std::move(events)),
      settings_(std::move(settings)),
      timings_(timings),
      calls_(calls ? std::move(calls) : std::make_shared<DeviceCalls>()) {}

void DeviceManager::set_backup_token(runtime::CancellationToken token) {
  std::lock_guard lock(backup_token_mu_);
  backup_cancel_ = std::move(token);
}

void DeviceManager::set_backup_process(std::shared_ptr<platform::ChildProcess> process) {
  std::lock_guard lock(child_mu_);
  backup_child_ = std::move(process);
}

std::shared_ptr<platform::ChildProcess> DeviceManager::take_backup_process() {
  std::lock_guard lock(child_mu_);
  // Emptying the slot under the lock gives the process to one taker. The runner and the exit path
  // both come here, and whoever is second gets null and leaves the process alone.
  return std::exchange(backup_child_, nullptr);
}

// The order of the steps matters: polling is cancelled and awaited, then the backup token is
// cancelled, then the child is taken and killed, then the runners are awaited. Both waits are
// bounded by `kLoopEndWait`, so a stuck task delays the exit but cannot block it for good.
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
    // Cancelled before the child is taken, because `launch_backup_run` checks the token under the
    // child lock. If it stores its child first, the take below finds it; if it comes later, it
    // sees the cancel and kills the child itself. The token is left in place for the runner to
    // clear.
    std::lock_guard lock(backup_token_mu_);
    if (backup_cancel_) backup_cancel_->cancel();
  }
  // Null when no sidecar is stored, for instance while the runner pauses before a reconnect or
  // when it has already taken the child to reap it.
  if (std::shared_ptr<platform::ChildProcess> process = take_backup_process()) {
    if (auto killed = process->kill(); !killed) {
      log::debug("lifecycle", "app exit: backup sidecar kill failed (likely already exited)",
                 {{"error", killed.error().text}});
    } else {
      log::info("lifecycle", "app exit: killed in-flight backup sidecar");
      (void)process->wait(std::chrono::steady_clock::now() + timings_.backup_reap);
    }
  }
  // A runner between a reconnect's launch and storing the child kills that child itself once it sees
  // the cancelled token; the process must still be here for that.
  std::unique_lock loops(loops_mu_);
  (void)loops_cv_.wait_for(loops, kLoopEndWait, [&] { return runners_ == 0; });
}

// Lists the devices, then asks the only one for its record. An empty answer means the detection
// was cancelled; every other failure becomes a status, so the caller has something to show.
std::optional<DeviceStatusPayload> DeviceManager::detect_device(const runtime::CancellationToken& token) const {
  // The token is checked besides the error kind, since a cancel can surface as some other failure
  // of the sidecar, which would then be shown as a disconnected phone.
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
  // No phone and several phones are valid answers, not errors, so these statuses carry neither a
  // code nor a detail.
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
      // These codes mean the user has to act on the phone, so they become a state of their own;
      // failures not singled out here end as `detecting` with the error's text.
      if (e.code() == codes::kTrustRequiredOrDenied || codes::is_pairing_code(e.code())) {
        return DeviceStatusPayload{DeviceState::needs_pairing, std::nullopt, e.code(), e.detail()};
      }
    }
    return DeviceStatusPayload{DeviceState::detecting, std::nullopt, std::string(codes::kInfoFailed), e.text()};
  }
  // An unpaired phone still passes its record on, so `cached_device` can answer for it.
  const DeviceState state = record->paired ? DeviceState::ready : DeviceState::needs_pairing;
  return DeviceStatusPayload{state, std::move(*record), {}, {}};
}

void DeviceManager::emit_status(const DeviceStatusPayload& status) const {
  if (events_) (void)events_->emit(kDeviceStatusEvent, to_json(status));
}

// Keeps at most one uncancelled loop. A call while one runs repeats the last known status, so a
// listener that arrives late need not wait for the next change. The manager must be owned by a
// shared pointer, because the task holds on to it through `shared_from_this`.
void DeviceManager::start_polling() {
  std::optional<DeviceStatusPayload> repeat;
  {
    std::lock_guard lock(poll_mu_);
    if (poll_cancel_ && !poll_cancel_->cancelled()) {
      // Only copied here and emitted after the lock is released, so a slow or re-entrant listener
      // does not hold `poll_mu_`. It stays empty when no detection has finished yet.
      repeat = last_status();
    } else {
      runtime::CancellationToken token;
      poll_cancel_ = token;
      {
        std::lock_guard loops(loops_mu_);
        // Counted before the task is queued; an exit that begins before the task runs then still
        // waits for it. It is a count because a stopped loop may still be finishing when a new one
        // starts.
        ++loops_;
      }
      (void)runtime::worker_pool().spawn([self = shared_from_this(), token] {
        self->poll_loop(token);
        {
          std::lock_guard loops(self->loops_mu_);
          --self->loops_;
        }
        // `self` is still held here, so the condition variable outlives the notification.
        self->loops_cv_.notify_all();
      });
    }
  }
  if (repeat) emit_status(*repeat);
}

// Does not wait for the loop to finish. Emptying the slot lets a following `start_polling` begin a
// new loop at once, with a token of its own.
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
  // Belongs to this loop alone, so restarting the polling also starts the tracking afresh.
  PollTracker tracker;
  while (!token.cancelled()) {
    if (backup_running()) {
      // True means cancelled. While a backup runs no detection sidecar is started, and the last
      // status stays as it was.
      if (runtime::select_cancel_or_sleep(timings_.poll_backup_pause, token, platform::env().clock())) break;
      continue;
    }
    std::optional<DeviceStatusPayload> status = calls_->detect(*this, token);
    // The token is checked again after the detection, so a loop stopped meanwhile does not
    // overwrite a status that a newer loop may have stored.
    if (!status || token.cancelled()) break;
    {
      std::lock_guard lock(status_mu_);
      // Stored before it is emitted, so a listener that reacts by asking for the cached device
      // does not find the previous status.
      last_status_ = *status;
    }
    const PollTracker::Verdict verdict = tracker.observe(*status);
    // The record is dereferenced unchecked: `newly_seen` must be reported only for a status that
    // has one.
    if (verdict.newly_seen) log_detection_storage(*status->device);
    if (verdict.emit) emit_status(*status);
    if (runtime::select_cancel_or_sleep(tracker.next_pause(timings_), token, platform::env().clock())) break;
  }
  log::info(kManagerTarget, "device polling stopped");
}

void DeviceManager::log_detection_storage(const DeviceRecord& record) const {
  // Spares the formatting when INFO is off. The host disk part below is outside this test and runs
  // either way.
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
  // Without a settings store there is no backup folder to measure, so only the phone's figures are
  // logged.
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
  // The subtraction is unsigned: 120 free of 100 total must give 0, not a number close to 2^64.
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
  // Empty both before the first detection and when the last status came without a record, as with
  // a locked phone or several phones.
  if (!last_status_ || !last_status_->device) return std::nullopt;
  return last_status_->device;
}

bool DeviceManager::backup_running() const {
  std::lock_guard lock(backup_token_mu_);
  // Judged by the token, not the child: between two runs of one backup the child slot is empty,
  // yet the backup still goes on.
  return backup_cancel_.has_value();
}

void DeviceManager::clear_backup_token(const runtime::CancellationToken& token) {
  std::lock_guard lock(backup_token_mu_);
  // Clears the slot only if it still holds the caller's own token, so a runner that ends late
  // cannot make a newer backup look idle.
  if (backup_cancel_ && backup_cancel_->stop_token() == token.stop_token()) backup_cancel_.reset();
}

std::expected<void, DeviceError> DeviceManager::start_backup(const std::string& udid,
                                                             const std::filesystem::path& root, bool full) {
  // Held until the child and the token are both stored, so two simultaneous starts cannot both
  // pass the checks and spawn.
  std::unique_lock child_lock(child_mu_);
  if (backup_child_) return std::unexpected(DeviceError::AlreadyRunning());
  {
    std::lock_guard token_lock(backup_token_mu_);
    // Catches a backup in its reconnect pause, when the child slot is empty but the token is still
    // set.
    if (backup_cancel_) return std::unexpected(DeviceError::AlreadyRunning());
  }
  struct stat st {};
  // Looked up before the spawn, because afterwards the folder could be the sidecar's own. `lstat`
  // does not follow links, so a symbolic link counts as existing even when its target is gone.
  const bool existed_before = ::lstat((root / udid).c_str(), &st) == 0;

  auto spawned = calls_->spawn_backup(udid, root, full);
  // Nothing has been stored at this point, so a failed spawn leaves the manager idle and a new
  // start is possible.
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));
  sys::UniqueFd out = child->take_stdout();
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

  // Held through a shared pointer so the task stays copyable although the inputs own a descriptor;
  // the runner then moves the contents out once.
  auto inputs = std::make_shared<BackupRunInputs>(BackupRunInputs{
      udid, root, std::move(out), shared_from_this(), std::move(tail), token, full, existed_before});
  {
    std::lock_guard loops(loops_mu_);
    // Counted before the task is queued, like the poll loops, so that the exit waits for a runner
    // that has not begun.
    ++runners_;
  }
  (void)runtime::worker_pool().spawn([inputs, self = shared_from_this()] {
    run_backup(std::move(*inputs));
    {
      std::lock_guard loops(self->loops_mu_);
      // Comes after `run_backup` has returned, so an exit waiting for zero also covers the final
      // report.
      --self->runners_;
    }
    self->loops_cv_.notify_all();
  });
  return {};
}

// Only signals. The runner notices the token, kills the sidecar, handles the folder and reports,
// so this returns before the backup is over; a second call also succeeds until the runner clears
// the token.
std::expected<void, DeviceError> DeviceManager::cancel_backup() {
  std::lock_guard lock(backup_token_mu_);
  if (!backup_cancel_) return std::unexpected(DeviceError::NotRunning());
  backup_cancel_->cancel();
  return {};
}

// Starts one more sidecar for the same backup. True leaves an open stream in `out`; false means
// either `result` holds the error or `cancelled` is set, so the caller has an ending to report in
// both cases.
bool DeviceManager::launch_backup_run(const BackupRunInputs& inputs, sys::UniqueFd& out,
                                      std::optional<sidecar::Outcome<BackupOutcome>>& result, bool& cancelled) {
  auto spawned = calls_->spawn_backup(inputs.udid, inputs.root, inputs.full);
  if (!spawned) {
    result = std::unexpected(std::move(spawned.error()));
    return false;
  }
  auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));
  out = child->take_stdout();
  if (out.get() < 0) {
    // This child is not in the slot yet, so nobody else would reap it.
    kill_and_reap(*child, timings_.backup_reap);
    result = std::unexpected(DeviceError::SidecarMissing());
    return false;
  }
  sidecar::spawn_stderr_tail(child->take_stderr(), inputs.tail);

  // The exit steps cancel the token before they take the child: a child stored after that would
  // outlive the program, so it is killed here instead.
  std::shared_ptr<platform::ChildProcess> released;
  {
    std::lock_guard lock(child_mu_);
    if (!inputs.token.cancelled()) {
      // The slot is normally empty, since the runner takes each child after its drain. It is still
      // filled when the first child came without an output stream; that one is handed out here and
      // ended below.
      released = std::exchange(backup_child_, child);
      child.reset();
    }
  }
  // Done after the lock is released, because the kill and the wait can take up to `backup_reap`.
  if (released) kill_and_reap(*released, timings_.backup_reap);
  // Still set only when the token was found cancelled; a stored child was reset above.
  if (child) {
    kill_and_reap(*child, timings_.backup_reap);
    out.close();
    cancelled = true;
    return false;
  }
  return true;
}

// Carries one backup from its first event to its single outcome, over as many sidecar runs as
// dropped links require. Each pass drains a run, reaps its child and then either ends or pauses
// and launches again. `cancelled` and `result` exclude each other at the end.
void DeviceManager::run_backup(BackupRunInputs inputs) {
  // Held by a local, so it covers the reconnect pauses too and is released on return.
  const power::WakeLock awake = power::acquire_wake_lock();
  const auto started = platform::env().clock().now_mono();
  DeviceManager& manager = *inputs.manager;
  const SidecarTimings& timings = manager.timings_;
  runtime::EventSink* events = manager.events_.get();
  log::info("backup_timing", "Backup started", {{"udid", inputs.udid}, {"full", inputs.full}});
  emit_progress(events, BackupPhase::starting);

  BackupModeCell mode;  // one for every run: a new run's early events keep the earlier run's mode
  std::uint32_t attempt = 1;
  bool cancelled = false;
  std::optional<sidecar::Outcome<BackupOutcome>> result;
  sys::UniqueFd out = std::move(inputs.stdout_fd);
  auto reaped_at = std::chrono::steady_clock::now();

  // Normally the stream from `start_backup` is used. Without one a sidecar is launched here, and
  // this still counts as attempt 1.
  bool running = out.get() >= 0 || manager.launch_backup_run(inputs, out, result, cancelled);
  while (running) {
    auto run = manager.calls_->drain_backup(std::move(out), events, mode, inputs.token, timings.backup_heartbeat);
    // Both signs are required. A sidecar that says "cancelled" on its own, with the token
    // untouched, keeps its error in `result` and goes out as a failure, and the partial folder
    // stays.
    cancelled = !run && run.error().kind() == DeviceError::Kind::Cancelled && inputs.token.cancelled();
    if (!cancelled) result = std::move(run);

    // The exit path may have taken the child already; it then does the killing and there is
    // nothing to reap here.
    if (auto child = manager.take_backup_process()) {
      reap_backup_child(*child, cancelled, inputs.udid, timings.backup_reap);
    }
    reaped_at = std::chrono::steady_clock::now();

    // `attempt` counts the runs including the first, so `kMaxBackupRuns` limits the total, not the
    // retries. A dropped link on the last run remains in `result` and is reported as the error.
    if (cancelled || attempt >= kMaxBackupRuns || !link_dropped(result)) break;
    // Refers into `result`, so the log line and the event must come before the reset further down.
    const DeviceError& dropped = result->error();
    log::warn("backup_timing", "backup link dropped — respawning sidecar (incremental resume)",
              {{"udid", inputs.udid},
               {"error_code", dropped.code()},
               {"detail", sidecar::redact_diagnostics(dropped.detail())},
               {"attempt", attempt},
               {"max_attempts", kMaxBackupRuns},
               {"retry_delay_ms", timings.backup_reconnect_wait.count()}});
    if (events) {
      (void)events->emit(kBackupReconnectingEvent,
                         to_json(BackupReconnectingPayload{attempt + 1, kMaxBackupRuns, dropped.code()}));
    }
    if (runtime::select_cancel_or_sleep(timings.backup_reconnect_wait, inputs.token, platform::env().clock())) {
      // The dropped link is no longer the reason for the ending; the user's cancel is.
      result.reset();
      cancelled = true;
      break;
    }
    ++attempt;
    result.reset();
    running = manager.launch_backup_run(inputs, out, result, cancelled);
  }
  if (cancelled) result.reset();

  // Removed while the token is still set. Once it is cleared a new backup of the same phone could
  // start and write into the folder being deleted.
  if (discards_folder(cancelled, result)) discard_partial_device_folder(inputs.root, inputs.udid, inputs.existed_before);

  // Cleared before the report, so a front end that starts another backup on receiving the outcome
  // is not told that one is already running.
  manager.clear_backup_token(inputs.token);

  // The settling time runs from the last reap, not from here: with 500 ms allowed and 200 ms spent
  // on the folder, 300 ms remain; after 700 ms the wait is 0 instead of negative.
  const auto tail_wait = std::max<time::Duration>(
      time::Duration::zero(), reaped_at + timings.stderr_tail_settle - std::chrono::steady_clock::now());
  // Covers the whole backup, with its reconnect pauses and any folder removal, not just the last
  // run.
  const std::int64_t elapsed_ms = time::millis_since(started, platform::env().clock());
  report_backup_end(events, BackupEnd{inputs.udid, cancelled, std::move(result), elapsed_ms}, *inputs.tail, tail_wait);
}

}  // namespace qm::device
