#pragma once
// The keep-awake guard. While a `WakeLock` is alive the machine is asked not to sleep; dropping it
// withdraws the request. Each guard owns one thread named "wake-lock" that makes the request through
// the environment's power backend (`platform::env().power()`, taken when the guard is acquired) when
// it starts and withdraws it just before it ends, so worker threads never touch the execution state.
// Guards are independent: two overlapping guards run two threads, each with its own request.
//
// `acquire_wake_lock` never fails: when the thread cannot be started it logs a WARN (target
// `power::imp`) and returns a no-op guard. It returns once the thread has made its request (or ended).
// Destroying or move-assigning over a guard blocks until its thread has withdrawn the request and ended.
//
// Thread-safety: a guard is owned by one caller at a time; acquiring from many threads is safe.

#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "sys/os_error.h"

namespace qm::power {

// How a guard's thread is started; an empty one starts a std::thread. Tests pass one that fails.
using ThreadSpawner =
    std::function<std::expected<std::thread, sys::OsError>(std::move_only_function<void()> body)>;

class WakeLock {
 public:
  WakeLock() = default;  // a no-op guard
  WakeLock(WakeLock&& other) noexcept;
  WakeLock& operator=(WakeLock&& other) noexcept;
  WakeLock(const WakeLock&) = delete;
  WakeLock& operator=(const WakeLock&) = delete;
  ~WakeLock();

  // False for a no-op guard (and for a moved-from one).
  bool active() const { return thread_.has_value(); }

 private:
  friend WakeLock acquire_wake_lock(const ThreadSpawner& spawner);
  WakeLock(std::promise<void> release, std::thread thread)
      : release_(std::move(release)), thread_(std::move(thread)) {}
  void release() noexcept;

  std::optional<std::promise<void>> release_;  // dropping it ends the thread's wait
  std::optional<std::thread> thread_;
};

WakeLock acquire_wake_lock(const ThreadSpawner& spawner = {});

}  // namespace qm::power
