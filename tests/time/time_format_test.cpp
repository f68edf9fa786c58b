/*
 * Tests parsing of RFC 3339 text and the UTC and local formatting of instants. Expected instants
 * are built by the at helper from a calendar day and a time since midnight, so they don't depend
 * on the parser under test. Local cases run while a ScopedTz holds the zone, one for each row. The
 * writer of date parts is compared with an fmt-based reference over a grid of instants, fractions,
 * digit counts and suffixes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "time/format.h"
#include "support/scoped_tz.h"
#include "time/rfc3339.h"

namespace qm::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time since midnight may pass 24 hours and then runs into the next day, as 23h + 30min + 2h
// does further down.
SystemTime at(sys_days d, nanoseconds since_midnight = 0ns) {
  return SystemTime{duration_cast<SystemTime::duration>(d.time_since_epoch() + since_midnight)};
}

constexpr sys_days kDay = 2026y / March / 1;

TEST(Time, ParseRfc3339AcceptsOffsetsAndConvertsToUtc) {
  struct Case {
    const char* text;
    SystemTime expected;
  };
  // The offset is subtracted to reach UTC: 12:15:30+02:00 and 05:00:30-05:15 are both 10:15:30.
  // That can cross a day, so 00:30 at +01:00 on 1 March falls on 28 February. Digits after the
  // ninth are cut, not rounded: .0000000019 is 1.9 ns and gives 1 ns. Before 1970 the fraction
  // still counts forward, so 23:59:59.5 is half a second before the epoch.
  const Case cases[] = {
      {"2026-03-01T10:15:30Z", at(kDay, 10h + 15min + 30s)},
      {"2026-03-01t10:15:30z", at(kDay, 10h + 15min + 30s)},
      {"2026-03-01 10:15:30+00:00", at(kDay, 10h + 15min + 30s)},
      {"2026-03-01T12:15:30+02:00", at(kDay, 10h + 15min + 30s)},
      {"2026-03-01T05:00:30-05:15", at(kDay, 10h + 15min + 30s)},
      {"2026-03-01T00:30:00+01:00", at(2026y / February / 28, 23h + 30min)},
      {"2024-02-29T23:59:59-23:59", at(2024y / March / 1, 23h + 58min + 59s)},
      {"2026-03-01T10:15:30.1Z", at(kDay, 10h + 15min + 30s + 100ms)},
      {"2026-03-01T10:15:30.123456700Z", at(kDay, 10h + 15min + 30s + 123456700ns)},
      {"2026-03-01T10:15:30.1234567891234Z", at(kDay, 10h + 15min + 30s + 123456789ns)},
      {"2026-03-01T12:15:30.123456789+02:00", at(kDay, 10h + 15min + 30s + 123456789ns)},
      {"2026-03-01T05:00:30.0000000019-05:15", at(kDay, 10h + 15min + 30s + 1ns)},
      {"1969-12-31T23:59:59.5Z", SystemTime{-500ms}},
      {"1980-01-01T00:00:00+00:00", at(1980y / January / 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser returns an optional, and an empty one never equals a plain instant, so a refusal
    // fails the row too.
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

TEST(Time, ParseRfc3339RefusesWhatIsNotAnInstant) {
  // The last four rows are well-formed dates that don't fit: a signed 64-bit count of nanoseconds
  // from 1970 reaches only from September 1677 to April 2262. They have to be refused, because
  // without a range check the arithmetic would overflow into some other instant.
  const char* refused[] = {
      "",
      "2026-03-01",                  // bare date
      "2026-03-01T10:15:30",         // no offset
      "2026-03-01T10:15:30.5",       // no offset after a fraction
      "2026-03-01T10:15Z",           // no seconds
      "2026-03-01T10:15:30.Z",       // empty fraction
      "2026-03-01T10:15:30+0200",    // offset without colon
      "2026-03-01T10:15:30+02",      // short offset
      "2026-03-01T10:15:30+24:00",   // offset hour
      "2026-03-01T10:15:30+02:60",   // offset minute
      "2026-03-01T10:15:30Z ",       // trailing text
      " 2026-03-01T10:15:30Z",       // leading text
      "2026-03-01X10:15:30Z",        // separator
      "2026-13-01T10:15:30Z",        // month
      "2026-00-01T10:15:30Z",
      "2026-02-29T10:15:30Z",        // not a leap year
      "2026-04-31T10:15:30Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T10:60:00Z",
      "2026-03-01T23:59:60Z",        // leap second
      "26-03-01T10:15:30Z",
      "2026-3-01T10:15:30Z",
      "+2026-03-01T10:15:30Z",
      "1677-01-01T00:00:00Z",        // outside SystemTime
      "2263-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : refused) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(Time, FormatRfc3339Utc) {
  const SystemTime t = at(kDay, 10h + 15min + 30s + 123456789ns);
  EXPECT_EQ(format_rfc3339_utc(t, 0), "2026-03-01T10:15:30Z");
  EXPECT_EQ(format_rfc3339_utc(t, 3), "2026-03-01T10:15:30.123Z");
  // Rounding 123456.789 microseconds would give .123457; the digits are cut, so the shorter text
  // is not later than the instant.
  EXPECT_EQ(format_rfc3339_utc(t, 6), "2026-03-01T10:15:30.123456Z");
  EXPECT_EQ(format_rfc3339_utc(t, 9), "2026-03-01T10:15:30.123456789Z");
  EXPECT_EQ(format_rfc3339_utc(t, 9, "+00:00"), "2026-03-01T10:15:30.123456789+00:00");
  // Needs division that rounds down: cutting toward zero would give second 0 with a negative
  // fraction.
  EXPECT_EQ(format_rfc3339_utc(SystemTime{-1ns}, 9), "1969-12-31T23:59:59.999999999Z");

  struct Case {
    nanoseconds frac;
    const char* expected;
  };
  // The automatic form takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms fits
  // in three, while 123456700 ns needs all nine and keeps its trailing zeros.
  const Case cases[] = {
      {0ns, "2026-03-01T10:15:30Z"},
      {120ms, "2026-03-01T10:15:30.120Z"},
      {123456us, "2026-03-01T10:15:30.123456Z"},
      {123456700ns, "2026-03-01T10:15:30.123456700Z"},
      {1ns, "2026-03-01T10:15:30.000000001Z"},
  };
  for (const auto& c : cases) {
    const SystemTime u = at(kDay, 10h + 15min + 30s + c.frac);
    EXPECT_EQ(format_rfc3339_utc_auto(u), c.expected);
    // As no digit is lost, parsing the text must give the same instant back.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc_auto(u)), u);
  }
  EXPECT_EQ(format_rfc3339_utc_auto(at(1980y / January / 1), "+00:00"), "1980-01-01T00:00:00+00:00");
}

TEST(Time, FormatLocalUsesTheZoneInEffect) {
  const SystemTime t = at(kDay, 10h + 15min + 30s + 45678us);
  struct Case {
    const char* tz;
    SystemTime t;
    const char* expected;
  };
  // POSIX TZ strings count hours west of Greenwich, so their sign is the reverse of the printed
  // one: <-02>2 is two hours behind UTC. They spell the whole rule out, so no installed zone file
  // is needed. The 45678 microseconds in t print as .045, so milliseconds are cut here as well.
  const Case cases[] = {
      {"UTC0", t, "2026-03-01 10:15:30.045 +00:00"},
      {"<-02>2", at(kDay, 1h + 30min), "2026-02-28 23:30:00.000 -02:00"},
      {"<+0530>-5:30", t, "2026-03-01 15:45:30.045 +05:30"},
      // Central European time: +01:00 in winter, +02:00 in summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, "2026-03-01 11:15:30.045 +01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026y / July / 1, 10h), "2026-07-01 12:00:00.000 +02:00"},
      {"UTC0", SystemTime{-1ms}, "1969-12-31 23:59:59.999 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Ends with each pass, before the next row sets its own zone.
    const test::ScopedTz zone(c.tz);
    EXPECT_EQ(format_local(c.t), c.expected);
  }
  const test::ScopedTz zone("<-02>2");
  EXPECT_EQ(local_offset(t), -2h);
  // Late evening local time is already the next day in UTC.
  const SystemTime evening = at(kDay, 23h + 30min + 2h);
  EXPECT_EQ(format_local(evening), "2026-03-01 23:30:00.000 -02:00");
  EXPECT_EQ(utc_date(evening), "2026-03-02");
}

TEST(Time, UtcDateAndStrftimeFormat) {
  const SystemTime t = at(kDay, 23h + 59min + 59s + 999ms);
  EXPECT_EQ(utc_date(t), "2026-03-01");
  // One nanosecond before the epoch belongs to the previous day; cutting toward zero would answer
  // 1970-01-01.
  EXPECT_EQ(utc_date(SystemTime{-1ns}), "1969-12-31");
  EXPECT_EQ(format_utc(t, "%Y-%m-%dT%H:%M:%S"), "2026-03-01T23:59:59");
  EXPECT_EQ(format_utc(t, "quillmere.%Y-%m-%d"), "quillmere.2026-03-01");
  // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
  // format has to be told apart from a need for more room.
  EXPECT_EQ(format_utc(t, ""), "");
  // Makes a result of 1004 characters, more than a small fixed buffer would hold.
  const std::string wide(1000, 'x');
  EXPECT_EQ(format_utc(t, (wide + "%Y").c_str()), wide + "2026");
}

// The writer as fmt wrote it before: the hand-written one must give the same bytes.
std::string fmt_rfc3339_parts(std::int64_t utc_seconds, std::uint32_t nanos, int fraction_digits,
                              std::string_view suffix) {
  const sys_seconds secs{seconds{utc_seconds}};
  // Rounds down, so second -1 is day 1969-12-31 at 23:59:59; a plain cast would give day 0 and a
  // negative time of day.
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  // The width of four includes a minus sign, so year -1 prints as -001, and years above 9999 take
  // the extra digit they need.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The digit count selects a class, not an exact width: 1 to 3 give three digits, 4 to 6 give
  // six, above that nine, and 0 or less none. The division cuts the rest, so 123'456'000 ns in
  // three digits is .123.
  if (fraction_digits > 6) {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  } else if (fraction_digits > 3) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else if (fraction_digits > 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  }
  out.append(suffix);
  return out;
}

TEST(Time, WriterGivesWhatFmtGaveOnEdgeDates) {
  const auto secs = [](sys_days d, seconds in_day = 0s) { return (d.time_since_epoch() + in_day).count(); };
  // Picks dates where calendar arithmetic tends to slip: 1900 and 2100 have no 29 February while
  // 2000 has one, and the negative years need division that rounds down. The last entry is the
  // second before year 1. The years stay within -32767 to 32767, the range of std::chrono::year
  // that the reference needs.
  const std::int64_t instants[] = {
      0,
      -1,
      secs(1969y / December / 31, 23h + 59min + 59s),
      secs(1999y / December / 31, 23h + 59min + 59s),
      secs(2000y / January / 1),
      secs(2000y / February / 29, 12h),
      secs(1900y / March / 1),
      secs(2024y / February / 29, 23h + 59min + 59s),
      secs(2100y / February / 28, 23h + 59min + 59s),
      secs(2100y / March / 1),
      secs(2001y / January / 1) - 1,  // the Apple epoch's eve
      secs(1601y / January / 1),
      secs(1y / January / 1),
      secs(0y / January / 1),         // year zero
      secs(-1y / December / 31, 23h),  // before it, the sign among the four characters
      secs(-999y / June / 15),
      secs(-12345y / June / 15),
      secs(9999y / December / 31, 23h + 59min + 59s),
      secs(10000y / January / 1),
      secs(30000y / July / 4, 1h + 2min + 3s),
      std::int64_t{253'402'300'799},  // 9999-12-31T23:59:59
      std::int64_t{-62'135'596'801},
  };
  const std::uint32_t fractions[] = {0, 1, 999'999'999, 120'000'000, 123'456'000, 5'000};
  // Lies on both sides of the class borders at 0, 3 and 6, with -1 and 12 outside the sensible
  // range.
  const int digit_counts[] = {-1, 0, 1, 3, 4, 6, 7, 9, 12};
  for (const std::int64_t s : instants) {
    for (const std::uint32_t nanos : fractions) {
      for (const int digits : digit_counts) {
        for (const std::string_view suffix : {"Z", "+00:00", ""}) {
          // The grid has 22 * 6 * 9 * 3 = 3564 combinations, so the test stops at the first
          // difference instead of printing a failure for each.
          ASSERT_EQ(format_rfc3339_parts(s, nanos, digits, suffix), fmt_rfc3339_parts(s, nanos, digits, suffix))
              << s << " " << nanos << " " << digits << " " << suffix;
        }
      }
    }
  }
  // Written out as literals, so the writer and the reference can't both be wrong about these years
  // unnoticed.
  EXPECT_EQ(format_rfc3339_parts(secs(-1y / December / 31, 23h), 0, 0, "+00:00"), "-001-12-31T23:00:00+00:00");
  EXPECT_EQ(format_rfc3339_parts(secs(10000y / January / 1), 0, 0, "Z"), "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qm::time
