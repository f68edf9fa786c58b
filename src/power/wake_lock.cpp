#include "power/wake_lock.h"

#include <pthread.h>

#include <system_error>

#include "log/log.h"
#include "platform/env.h"
#include "platform/power_backend.h"

namespace qm::power {

namespace {

constexpr std::string_view kWakeLockLog = "power::imp";
constexpr const char* kThreadName = "wake-lock";

std::expected<std::thread, sys::OsError> spawn_std_thread(std::move_only_function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(sys::OsError{sys::ErrorDomain::posix, e.code().value(), e.code().message()});
  }
}

void wake_lock_thread(std::shared_ptr<platform::PowerBackend> backend, std::promise<void> ready,
                      std::future<void> release) {
  pthread_setname_np(pthread_self(), kThreadName);
  try {
    backend->set_execution_state(platform::kExecutionRequest);
    ready.set_value();
    release.wait();  // ends when the guard drops the promise; no value is ever sent
    backend->set_execution_state(platform::kExecutionWithdraw);
  } catch (...) {
    // A failing backend must not take the process down; acquire and drop see the thread end.
  }
}

}  // namespace

WakeLock acquire_wake_lock(const ThreadSpawner& spawner) {
  std::promise<void> release;
  std::promise<void> ready;
  std::future<void> ready_wait = ready.get_future();
  std::future<void> release_wait = release.get_future();
  auto spawned = (spawner ? spawner : ThreadSpawner(spawn_std_thread))(
      [backend = platform::env().power(), ready = std::move(ready), release_wait = std::move(release_wait)]() mutable {
        wake_lock_thread(std::move(backend), std::move(ready), std::move(release_wait));
      });
  if (!spawned) {
    log::warn(kWakeLockLog, "wake lock thread spawn failed — system may sleep", {{"error", spawned.error().text}});
    return WakeLock{};
  }
  ready_wait.wait();  // a value or a broken promise: either way the thread has done its part
  return WakeLock{std::move(release), std::move(*spawned)};
}

WakeLock::WakeLock(WakeLock&& other) noexcept
    : release_(std::move(other.release_)), thread_(std::move(other.thread_)) {
  other.release_.reset();
  other.thread_.reset();
}

WakeLock& WakeLock::operator=(WakeLock&& other) noexcept {
  if (this != &other) {
    release();
    release_ = std::move(other.release_);
    thread_ = std::move(other.thread_);
    other.release_.reset();
    other.thread_.reset();
  }
  return *this;
}

WakeLock::~WakeLock() { release(); }

void WakeLock::release() noexcept {
  release_.reset();  // the broken promise wakes the thread's wait
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
}

}  // namespace qm::power
