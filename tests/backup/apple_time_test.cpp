/*
 * Checks the conversion between stored message times, counted from 2001-01-01 UTC in seconds
 * (Legacy) or nanoseconds (Modern), and UTC date-times. Tables run each stored value through both
 * the checked function, which answers nullopt outside years 0 to 9999, and the plain one, which
 * falls back to a clock. That clock is passed in or, when omitted, is the process clock. The
 * reverse direction, used for bounds, clamps to the int64 range instead of falling back.
 */
#include "backup/apple_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "support/fake_env.h"
#include "time/clock.h"

namespace qm::backup {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Expected times come from the std::chrono calendar, not from the epoch constant under test.
// Nothing validates the date, so callers must pass a real one.
UtcDateTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return UtcDateTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s};
}

struct StoredCase {
  std::int64_t value;
  SmsSchema schema;
  UtcDateTime expected;
};

// The int64 extremes work only as nanoseconds: kMax / 1e9 is 9'223'372'036 s, or 106'751 days and
// 23:47:16 after the epoch. For kMin, truncation gives 00:12:44 where floor would give 00:12:43.
TEST(AppleTime, StoredValueToUtc) {
  const StoredCase cases[] = {
      {0, SmsSchema::Legacy, utc(2001, 1, 1)},
      {0, SmsSchema::Modern, utc(2001, 1, 1)},
      {86'400, SmsSchema::Legacy, utc(2001, 1, 2)},
      {-1, SmsSchema::Legacy, utc(2000, 12, 31, 23, 59, 59)},
      {-978'307'200, SmsSchema::Legacy, utc(1970, 1, 1)},
      {-978'307'201, SmsSchema::Legacy, utc(1969, 12, 31, 23, 59, 59)},
      // Truncation toward zero, not floor, for the nanosecond division.
      {-999'999'999, SmsSchema::Modern, utc(2001, 1, 1)},
      {-1, SmsSchema::Modern, utc(2001, 1, 1)},
      {1'999'999'999, SmsSchema::Modern, utc(2001, 1, 1, 0, 0, 1)},
      {2'500'000'000, SmsSchema::Modern, utc(2001, 1, 1, 0, 0, 2)},
      // The whole int64 range of nanoseconds stays inside the calendar.
      {kMax, SmsSchema::Modern, utc(2293, 4, 11, 23, 47, 16)},
      {kMin, SmsSchema::Modern, utc(1708, 9, 22, 0, 12, 44)},
      // Calendar edges for seconds.
      {utc(9999, 12, 31, 23, 59, 59).time_since_epoch().count() - kAppleEpochUnixSeconds,
       SmsSchema::Legacy, utc(9999, 12, 31, 23, 59, 59)},
      {utc(0, 1, 1).time_since_epoch().count() - kAppleEpochUnixSeconds, SmsSchema::Legacy,
       utc(0, 1, 1)},
  };
  const time::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << (c.schema == SmsSchema::Modern ? " Modern" : " Legacy"));
    EXPECT_EQ(apple_time_to_utc_checked(c.value, c.schema), c.expected);
    EXPECT_EQ(apple_time_to_utc(c.value, c.schema, clock), c.expected);
  }
}

TEST(AppleTime, OutOfCalendarRangeBecomesCurrentTime) {
  // The extra 750 ms show that the fallback is cut to whole seconds: 1'700'000'000.750 must come
  // back as 1'700'000'000.
  time::ManualClock clock(time::SystemTime{seconds{1'700'000'000} + milliseconds{750}});
  // One second past the last value the table above accepts; before_year_0 is likewise one second
  // below the lowest.
  const std::int64_t past_9999 =
      utc(10000, 1, 1).time_since_epoch().count() - kAppleEpochUnixSeconds;
  const std::int64_t before_year_0 =
      utc(0, 1, 1).time_since_epoch().count() - kAppleEpochUnixSeconds - 1;
  for (std::int64_t value : {kMax, kMin, past_9999, before_year_0}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(apple_time_to_utc_checked(value, SmsSchema::Legacy), std::nullopt);
    // Whole seconds, like every other result.
    EXPECT_EQ(apple_time_to_utc(value, SmsSchema::Legacy, clock), UtcDateTime{seconds{1'700'000'000}});
  }
}

TEST(AppleTime, ProcessClockIsTheDefault) {
  auto clock = std::make_shared<time::ManualClock>(time::SystemTime{seconds{1'234'567'890}});
  // Held in an optional so the override can end before the assertion. kMax as seconds is out of
  // range, so the result can only come from the clock.
  std::optional<test::ScopedClock> scoped_clock(std::in_place, clock);
  const UtcDateTime got = apple_time_to_utc(kMax, SmsSchema::Legacy);
  scoped_clock.reset();
  EXPECT_EQ(got, UtcDateTime{seconds{1'234'567'890}});
}

struct BoundCase {
  sys_time<milliseconds> bound;
  SmsSchema schema;
  std::int64_t expected;
};

// Bounds are floored, unlike stored values: 1999-12-31 23:59:59.900 is -31'622'400.1 s and becomes
// -31'622'401, where truncation would give -31'622'400. Modern bounds beyond what int64
// nanoseconds can hold, from April 2293 on, saturate at kMax, while Legacy still represents 2300
// exactly.
TEST(AppleTime, BoundToStoredValue) {
  auto at = [](UtcDateTime t, int ms = 0) { return sys_time<milliseconds>{t} + milliseconds{ms}; };
  const BoundCase cases[] = {
      {at(utc(2001, 1, 1)), SmsSchema::Legacy, 0},
      {at(utc(2001, 1, 1)), SmsSchema::Modern, 0},
      {at(utc(2001, 1, 1, 0, 0, 1), 750), SmsSchema::Legacy, 1},
      {at(utc(2001, 1, 1, 0, 0, 1), 750), SmsSchema::Modern, 1'000'000'000},
      {at(utc(2010, 6, 15, 12)), SmsSchema::Legacy, 298'296'000},
      {at(utc(2010, 6, 15, 12)), SmsSchema::Modern, 298'296'000'000'000'000},
      // Sub-seconds are dropped, never rounded up toward the epoch.
      {at(utc(1999, 12, 31, 23, 59, 59), 900), SmsSchema::Legacy, -31'622'401},
      {at(utc(2293, 1, 1)), SmsSchema::Modern, 9'214'646'400'000'000'000},
      {at(utc(2294, 1, 1)), SmsSchema::Modern, kMax},
      {at(utc(2300, 1, 1)), SmsSchema::Modern, kMax},
      {at(utc(2300, 1, 1)), SmsSchema::Legacy, 9'435'484'800},
      {at(utc(1700, 1, 1)), SmsSchema::Modern, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bound.time_since_epoch().count() << "ms"
                                    << (c.schema == SmsSchema::Modern ? " Modern" : " Legacy"));
    EXPECT_EQ(utc_to_apple_time(c.bound, c.schema), c.expected);
  }
  // Whole-second bounds take the same path.
  EXPECT_EQ(utc_to_apple_time(utc(2010, 6, 15, 12), SmsSchema::Legacy), 298'296'000);
}

}  // namespace
}  // namespace qm::backup
