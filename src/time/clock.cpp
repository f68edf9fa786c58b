/*
 * Implements the clock interface twice: once on the machine's clocks with an interruptible wait,
 * once on two stored times that a wait moves forward at once. The stored pair shares one mutex,
 * and elapsed time is measured on the monotonic side.
 */
#include "time/clock.h"

#include <condition_variable>
#include <mutex>

namespace qm::time {

SystemTime SystemClock::now_utc() const { return std::chrono::system_clock::now(); }

MonoTime SystemClock::now_mono() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate-free wait can wake spuriously; the stop_token overload wakes on a stop request.
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The predicate is constantly false, so only the deadline or a stop request ends the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

ManualClock::ManualClock(SystemTime start_utc) : utc_(start_utc), mono_(MonoTime{}) {}

SystemTime ManualClock::now_utc() const {
  std::lock_guard lock(mu_);
  return utc_;
}

MonoTime ManualClock::now_mono() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool ManualClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // `advance` takes `mu_` itself, so the lock must not be held here.
  if (d > Duration::zero()) advance(d);
  return true;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  utc_ += std::chrono::duration_cast<SystemTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
}

void ManualClock::set_utc(SystemTime t) {
  std::lock_guard lock(mu_);
  // `mono_` stays put, so a wall clock jump leaves elapsed times alone.
  utc_ = t;
}

std::int64_t millis_since(MonoTime start, const Clock& c) {
  // The cast truncates: 1.9 ms counts as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.now_mono() - start).count();
  return ms > 0 ? ms : 0;
}

}  // namespace qm::time
