/*
 * Checks time handling from bound text to instant and back: parsing date-range bounds, writing
 * window texts, the span a WideInstant can hold and reading a wall time in the local zone. Results
 * are mostly compared as window text, which shows offsets and fractions directly. The local
 * readings depend on the process time zone, which ScopedTz sets for one case at a time.
 */
#include <gtest/gtest.h>

#include "backup/apple_time.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "sync/sync_all.h"
#include "time/rfc3339.h"
#include "time/wide_instant.h"

namespace qm::sync {
namespace {

using time::WideInstant;

// Text that does not parse records a failure but still returns a default instant, so the test
// carries on and reports its other checks.
WideInstant run_time_at(const char* text) {
  const auto t = time::parse_wide_instant(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(WideInstant{});
}

TEST(RunTime, ParseDateBound) {
  struct Case {
    const char* text;
    std::optional<const char*> bound;  // written back as a window text
  };
  // Lower-case t and z and a space as separator are accepted, and offsets are folded into UTC:
  // midnight on 1 March at +02:00 becomes 22:00 on 29 February, as 2024 is a leap year. A time
  // without seconds and offset, an offset without its colon and a bare date are refused.
  const Case cases[] = {
      {"2024-07-15T09:30:00-04:00", "2024-07-15T13:30:00+00:00"},
      {"2024-07-15t09:30:00.25z", "2024-07-15T09:30:00.250+00:00"},
      {"2024-07-15 09:30:00+05:30", "2024-07-15T04:00:00+00:00"},
      {"2024-03-01T00:00:00+02:00", "2024-02-29T22:00:00+00:00"},
      {"2024-07-15T09:30", std::nullopt},
      {"2024-07-15T09:30:00+0200", std::nullopt},
      {"2024-03-01", std::nullopt},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto bound = parse_date_bound("fromDate", std::string(c.text));
    const auto warned = logs.find_all("sync_all: unparseable date-range bound — ignoring");
    if (c.bound) {
      ASSERT_TRUE(bound.has_value()) << c.text;
      EXPECT_EQ(time::format_window_text(*bound), *c.bound);
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_FALSE(bound.has_value()) << c.text;
      ASSERT_EQ(warned.size(), 1u) << c.text;
      EXPECT_EQ(warned[0].level, log::Level::warn);
      EXPECT_EQ(warned[0].field("field"), "fromDate");
      EXPECT_EQ(warned[0].field("value"), c.text);
      EXPECT_FALSE(warned[0].field("error").value_or("").empty());
    }
  }
  // An absent bound is a valid choice and not a parse failure, so it must not log anything.
  test::LogCapture logs;
  EXPECT_FALSE(parse_date_bound("toDate", std::nullopt).has_value());
  EXPECT_EQ(logs.size(), 0u);
}

TEST(RunTime, Writers) {
  const WideInstant base = run_time_at("2023-12-31T23:59:59Z");
  struct Case {
    std::uint32_t nanos;
    const char* window;
  };
  // The fraction takes the shortest of zero, three, six or nine digits that loses nothing: 42,000
  // ns does not fit in milliseconds, so it is written with six.
  const Case cases[] = {
      {750'000'000, "2023-12-31T23:59:59.750+00:00"},
      {42'000, "2023-12-31T23:59:59.000042+00:00"},
      {123'456'789, "2023-12-31T23:59:59.123456789+00:00"},
      {0, "2023-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time::format_window_text(WideInstant{base.seconds, c.nanos}), c.window);
  // Fractions are cut off, not rounded; rounding .999 up would carry this instant into 2024.
  EXPECT_EQ(time::format_utc_seconds_z(run_time_at("2023-12-31T23:59:59.999Z")), "2023-12-31T23:59:59Z");
  // One core behind both instant types.
  EXPECT_EQ(time::format_rfc3339_utc(*run_time_at("2023-12-31T23:59:59.999Z").to_system_time(), 0, "Z"), "2023-12-31T23:59:59Z");
}

TEST(RunTime, WideRange) {
  const WideInstant end = run_time_at("9999-12-31T23:59:59Z");
  const WideInstant message{backup::UtcDateTime{std::chrono::sys_days{std::chrono::year{2262} / 12 / 31}}};
  EXPECT_GT(end, message);
  EXPECT_EQ(run_time_at("0001-01-01T00:00:00Z"), WideInstant::earliest());
  EXPECT_LT(WideInstant::earliest(), WideInstant{backup::UtcDateTime{}});
  // The narrower parser refuses both ends that WideInstant accepts, so a text with such a date has
  // to go through parse_wide_instant.
  EXPECT_FALSE(time::parse_rfc3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(time::parse_rfc3339("0001-01-01T00:00:00Z").has_value());
  EXPECT_FALSE(time::parse_wide_instant("0000-12-31T23:59:59Z").has_value());
  // The range applies after the offset: 00:30 at +01:00 is 23:30 UTC the day before, half an hour
  // ahead of the earliest instant.
  EXPECT_FALSE(time::parse_wide_instant("0001-01-01T00:30:00+01:00").has_value());
  EXPECT_FALSE(time::parse_wide_instant("2024-01-01T00:00:60Z").has_value());
  EXPECT_FALSE(end.to_system_time().has_value());
}

TEST(RunTime, LocalReading) {
  struct Case {
    const char* tz;
    const char* wall;
    std::optional<const char*> reading;
  };
  // The digits are read as local time in spite of their Z. Tokyo noon less nine hours is 03:00. In
  // Berlin, 02:30 on 29 October happens twice and the earlier one, at +02:00, is taken, giving
  // 00:30. On 26 March the clocks skip 02:30, so there is no reading, and an unknown zone gives
  // none either.
  const Case cases[] = {
      {"Asia/Tokyo", "2023-05-01T12:00:00Z", "2023-05-01T03:00:00+00:00"},
      {"Europe/Berlin", "2023-10-29T02:30:00Z", "2023-10-29T00:30:00+00:00"},
      {"Europe/Berlin", "2023-03-26T02:30:00Z", std::nullopt},
      {"UTC", "2023-03-26T02:30:00Z", "2023-03-26T02:30:00+00:00"},
      {"Nowhere/Atlantis", "2023-05-01T12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedTz tz(c.tz);
    const auto l = time::local_reading(run_time_at(c.wall));
    if (c.reading) {
      ASSERT_TRUE(l.has_value()) << c.tz << " " << c.wall;
      EXPECT_EQ(time::format_window_text(*l), *c.reading) << c.tz;
    } else {
      EXPECT_FALSE(l.has_value()) << c.tz << " " << c.wall;
    }
  }
}

}  // namespace
}  // namespace qm::sync
