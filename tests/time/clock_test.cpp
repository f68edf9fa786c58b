/*
 * Checks that sleep_for answers true when a wait runs its full length and false when a stop token
 * ends it, on a manual clock that moves by the waited time and on the real one. Elapsed
 * milliseconds are then measured against the manual clock.
 */
#include "time/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::time {
namespace {

using namespace std::chrono_literals;

TEST(Time, ManualClockWaitAdvancesBothClocks) {
  ManualClock c;
  const auto utc0 = c.now_utc();
  const auto mono0 = c.now_mono();
  std::stop_source src;
  EXPECT_TRUE(c.sleep_for(2h, src.get_token()));
  EXPECT_EQ(c.now_utc() - utc0, 2h);
  EXPECT_EQ(c.now_mono() - mono0, 2h);

  src.request_stop();
  EXPECT_FALSE(c.sleep_for(1h, src.get_token()));
  EXPECT_EQ(c.now_utc() - utc0, 2h);  // a stopped wait moves nothing

  c.advance(5s);
  EXPECT_EQ(c.now_mono() - mono0, 2h + 5s);
  c.set_utc(SystemTime{});
  EXPECT_EQ(c.now_utc(), SystemTime{});
  EXPECT_EQ(c.now_mono() - mono0, 2h + 5s);  // wall time jumps leave the monotonic clock alone
}

TEST(Time, ManualClockStartsAtNewYear2026) {
  EXPECT_EQ(ManualClock{}.now_utc().time_since_epoch(), std::chrono::seconds{1'767'225'600});
}

TEST(Time, SystemClockSleepIsCutShortByStop) {
  SystemClock c;
  std::stop_source src;
  // The stop may come before or during the first wait; both orders must end it.
  std::jthread stopper([&] { src.request_stop(); });
  // An hour-long wait returns only because of the stop request.
  EXPECT_FALSE(c.sleep_for(1h, src.get_token()));
  // The first wait returned because of the stop, so this one starts with it already requested.
  EXPECT_FALSE(c.sleep_for(1h, src.get_token()));
  // A default token can't be stopped, so this wait has to run out.
  EXPECT_TRUE(c.sleep_for(1ms, std::stop_token{}));
}

TEST(Time, MillisSinceCountsWholeMillisecondsAndNeverGoesNegative) {
  auto manual = std::make_shared<ManualClock>();
  const MonoTime start = manual->now_mono();
  EXPECT_EQ(millis_since(start, *manual), 0);
  manual->advance(1500us);
  EXPECT_EQ(millis_since(start, *manual), 1);  // cut, not rounded
  manual->advance(2h);
  EXPECT_EQ(millis_since(start, *manual), 7'200'001);
  // The start lies 5 s ahead, so the difference of -5000 ms is held at 0.
  EXPECT_EQ(millis_since(manual->now_mono() + 5s, *manual), 0);
}

}  // namespace
}  // namespace qm::time
