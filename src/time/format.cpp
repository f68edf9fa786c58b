/*
 * Turns instants into text through the C library's calendar conversion, or through chrono's for
 * the plain UTC date. Instants are floored to whole seconds or days first, so times before 1970
 * land in the right second and day.
 */
#include "time/format.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace qm::time {

namespace {

using namespace std::chrono;

std::time_t to_time_t(SystemTime t) { return static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count()); }

}  // namespace

std::string format_local(SystemTime t) {
  const std::time_t tt = to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Measured from the floored second, so it stays within 0 to 999: a quarter second before the
  // epoch gives second -1 and 750 ms.
  const auto ms = duration_cast<milliseconds>(t - floor<seconds>(t)).count();
  const long off = tm.tm_gmtoff;
  const long abs_off = off < 0 ? -off : off;
  // The sign is printed apart from the magnitude: an offset of -12600 gives "-03:30".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, off < 0 ? '-' : '+',
                     abs_off / 3600, (abs_off % 3600) / 60);
}

std::chrono::seconds local_offset(SystemTime t) {
  const std::time_t tt = to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return seconds{tm.tm_gmtoff};
}

std::string utc_date(SystemTime t) {
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string format_utc(SystemTime t, const char* strftime_pattern) {
  if (strftime_pattern == nullptr || *strftime_pattern == '\0') return {};
  const std::time_t tt = to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // strftime reports 0 both for "did not fit" and for an empty result; stop growing at a sane size.
  for (std::size_t size = 128; size <= 64 * 1024; size *= 4) {
    // Sizes run 128, 512, 2048, 8192, 32768; a result that doesn't fit the last comes back empty.
    std::vector<char> buf(size);
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftime_pattern, &tm);
    if (n > 0) return std::string(buf.data(), n);
  }
  return {};
}

}  // namespace qm::time
