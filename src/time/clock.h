#pragma once
// Wall and monotonic time behind one interface, so tests can run hours of waiting in no time. The
// program's clock is its environment's (`platform::env().clock()`); code below the platform layer is
// handed the clock it waits on.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qm::time {

using SystemTime = std::chrono::system_clock::time_point;  // UTC, nanosecond resolution on Linux
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC wall time.
  virtual SystemTime now_utc() const = 0;
  // Current monotonic time, for deadlines and elapsed times.
  virtual MonoTime now_mono() const = 0;
  // Waits `d`, returning early when `stop` is requested. Returns true when the whole wait elapsed,
  // false when it was cut short by a stop request (also when the stop was already requested).
  virtual bool sleep_for(Duration d, std::stop_token stop) = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  SystemTime now_utc() const override;
  MonoTime now_mono() const override;
  bool sleep_for(Duration d, std::stop_token stop) override;
};

// A test double: time moves only through `advance`, `set_utc` or a wait, and every wait advances both
// clocks by its full duration at once (unless the stop was already requested).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start_utc = SystemTime{std::chrono::seconds{1'767'225'600}});  // 2026-01-01Z
  SystemTime now_utc() const override;
  MonoTime now_mono() const override;
  bool sleep_for(Duration d, std::stop_token stop) override;
  void advance(Duration d);
  void set_utc(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime utc_;
  MonoTime mono_;
};

// Whole milliseconds from `start` to now on `c`'s monotonic clock, never negative (a start taken from
// another clock may lie ahead of a test clock's now).
std::int64_t millis_since(MonoTime start, const Clock& c);
}  // namespace qm::time
