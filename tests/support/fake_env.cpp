/*
 * Sets up the environment double's defaults and swaps the shared environment for one with another
 * clock. ScopedClock keeps the environment it found, installs a wrapper around it, and its
 * destructor reinstalls the kept one.
 */
#include "support/fake_env.h"

#include <utility>

namespace qm::test {

FakeEnv::FakeEnv(std::shared_ptr<time::Clock> clock)
    : temp(qm::error::fail(
          error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, "no temp folder in this test"))),
      host("test-host"),
      os("6.1.0"),
      exe_identity("803-1a2b"),
      clock_(clock ? std::move(clock) : std::make_shared<time::ManualClock>()) {}

// The cast gives null for another clock type; the pointer owns nothing, so it must not outlive the
// clock.
time::ManualClock* FakeEnv::manual_clock() const { return dynamic_cast<time::ManualClock*>(clock_.get()); }

void FakeEnv::fail_temp(std::string message) {
  temp = qm::error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, std::move(message)));
}

ScopedClock::ScopedClock(std::shared_ptr<time::Clock> clock) : previous_(platform::shared_env()) {
  platform::set_env(std::make_shared<ClockedEnv>(previous_, std::move(clock)));
}

ScopedClock::~ScopedClock() { platform::set_env(previous_); }

}  // namespace qm::test
