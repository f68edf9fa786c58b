#include "runtime/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "runtime_fixture.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST_F(Runtime, NotifierReleasesEveryWaiterRegisteredBeforeNotify) {
  Notifier notifier;
  // Registered on this thread, so the notification below cannot come before the registration.
  const auto first = notifier.register_waiter();
  const auto second = notifier.register_waiter();
  auto wait_first = std::async(std::launch::async, [&] { return first.wait_for(10min, system_clock_); });
  auto wait_second = std::async(std::launch::async, [&] { return second.wait_for(10min, system_clock_); });
  notifier.notify_all();
  EXPECT_TRUE(wait_first.get());
  EXPECT_TRUE(wait_second.get());
}

TEST_F(Runtime, NotifierKeepsNoWakeUpForLaterWaiters) {
  const auto manual = manual_clock();
  Notifier notifier;
  notifier.notify_all();
  const auto late = notifier.register_waiter();
  const auto start = manual->now_mono();
  EXPECT_FALSE(late.wait_for(3s, *manual));
  EXPECT_EQ(manual->now_mono() - start, 3s);
}

// The setter (flag, then notify_all) may run between any two steps of the waiter; none of these
// interleavings may leave the waiter sleeping until its time-out.
TEST_F(Runtime, NotifierWaiterAfterFlagIsSetDoesNotWait) {
  struct Case {
    const char* name;
    int set_during_check;  // 0: before the first check, 1: between check and registration, 2: after registration
  };
  for (const Case c : {Case{"already set", 0}, Case{"set before registration", 1}, Case{"set after registration", 2}}) {
    SCOPED_TRACE(c.name);
    const auto manual = manual_clock();
    Notifier notifier;
    std::atomic<bool> ready{false};
    int checks = 0;
    const auto set = [&] {
      ready = true;
      notifier.notify_all();
    };
    if (c.set_during_check == 0) set();
    const auto start = manual->now_mono();
    const bool released = notifier.wait_until(3s, *manual, [&] {
      const bool seen = ready.load();
      if (++checks == c.set_during_check) set();
      return seen;
    });
    EXPECT_TRUE(released);
    EXPECT_EQ(manual->now_mono(), start) << "the waiter slept";
  }
}

TEST_F(Runtime, NotifierWaitUntilTimesOutWithoutTheFlag) {
  const auto manual = manual_clock();
  Notifier notifier;
  const auto start = manual->now_mono();
  EXPECT_FALSE(notifier.wait_until(3s, *manual, [] { return false; }));
  EXPECT_EQ(manual->now_mono() - start, 3s);
}

}  // namespace
}  // namespace qm::runtime
