#include "time/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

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
  utc_ = t;
}

namespace {

std::mutex g_clock_mu;

// Never destroyed, and replaced clocks are kept: a thread still logging while a test swaps the clock,
// or while the process exits, must not reach a clock that is gone.
struct Installed {
  std::shared_ptr<Clock> current;
  std::vector<std::shared_ptr<Clock>> retired;
};

Installed& installed() {
  static Installed* const state = new Installed;
  return *state;
}

SystemClock& system_clock_instance() {
  static SystemClock* const c = new SystemClock;
  return *c;
}

}  // namespace

Clock& clock() {
  std::lock_guard lock(g_clock_mu);
  const auto& c = installed().current;
  if (c) return *c;
  return system_clock_instance();
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mu);
  Installed& s = installed();
  std::shared_ptr<Clock> previous = std::exchange(s.current, std::move(c));
  if (previous && std::find(s.retired.begin(), s.retired.end(), previous) == s.retired.end()) {
    s.retired.push_back(std::move(previous));
  }
}

std::int64_t millis_since(MonoTime start, const Clock& c) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.now_mono() - start).count();
  return ms > 0 ? ms : 0;
}

std::int64_t millis_since(MonoTime start) { return millis_since(start, clock()); }

}  // namespace qm::time
