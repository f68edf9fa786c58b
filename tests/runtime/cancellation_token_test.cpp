/*
 * Checks that CancellationToken::sleep_for gives true when the whole time passed and false once
 * the token is cancelled. One test cancels a real wait from a second thread; the other runs on a
 * manual clock, where waiting just moves the time.
 */
#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime_fixture.h"
#include "time/clock.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST_F(Runtime, SleepForReturnsWhenAnotherThreadCancels) {
  CancellationToken token;
  const CancellationToken copy = token;  // copies share the flag
  std::promise<void> sleeping;
  auto slept = std::async(std::launch::async, [&] {
    // Signals just before the sleep, so cancel() may land before or during the wait; both orders
    // must give false.
    sleeping.set_value();
    return copy.sleep_for(10min, system_clock_);
  });
  sleeping.get_future().wait();
  token.cancel();
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(copy.cancelled());
  EXPECT_FALSE(copy.sleep_for(1ns, system_clock_));  // a cancelled token never waits again
}

TEST_F(Runtime, SleepForUnderManualClockIsInstant) {
  const auto manual = manual_clock();
  const auto mono = manual->now_mono();
  const auto utc = manual->now_utc();

  CancellationToken token;
  EXPECT_TRUE(token.sleep_for(10min, *manual));
  EXPECT_EQ(manual->now_mono() - mono, 10min);
  EXPECT_EQ(manual->now_utc() - utc, 10min);

  token.cancel();
  EXPECT_FALSE(token.sleep_for(10min, *manual));
  // Still 10 minutes, not 20: the sleep on the cancelled token left the clock alone.
  EXPECT_EQ(manual->now_mono() - mono, 10min);
}

}  // namespace
}  // namespace qm::runtime
