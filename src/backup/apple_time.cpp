/*
 * Converts between the integer times of the message database and UTC times in whole seconds. The
 * schema decides the unit: modern values count nanoseconds, legacy ones seconds, both from the
 * Apple epoch. Values read from a database are checked against a calendar range, while conversions
 * in the other direction clamp at the integer limits instead of overflowing.
 */
#include "backup/apple_time.h"

#include <limits>

namespace qm::backup {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The calendar range a stored value may land in; outside it the value is treated as garbage.
constexpr std::int64_t kFirstDay =
    sys_days{std::chrono::year{0} / std::chrono::January / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay =
    sys_days{std::chrono::year{9999} / std::chrono::December / 31}.time_since_epoch().count();

// Rounds down where C++ division cuts toward zero, which matters before 1970. For -1 second, -1 /
// 86,400 is 0 with a remainder, so the result becomes day -1, and the second of that day is -1 +
// 86,400 = 86,399, or 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<UtcDateTime> apple_time_to_utc_checked(std::int64_t value, SmsSchema schema) {
  // Fractions of a second are dropped: 1,999,999,999 nanoseconds become 1 second.
  const std::int64_t apple_seconds = schema == SmsSchema::Modern ? value / kNanosPerSecond : value;
  std::int64_t unix_seconds = 0;
  if (__builtin_add_overflow(apple_seconds, kAppleEpochUnixSeconds, &unix_seconds)) {
    return std::nullopt;  // far beyond year 9999 anyway
  }
  const std::int64_t day = floor_div(unix_seconds, kSecondsPerDay);
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  const std::int64_t second_of_day = unix_seconds - day * kSecondsPerDay;
  return UtcDateTime{days{day}} + seconds{second_of_day};
}

UtcDateTime apple_time_to_utc(std::int64_t value, SmsSchema schema, const time::Clock& clock) {
  if (auto t = apple_time_to_utc_checked(value, schema)) return *t;
  // An unusable value yields the current time, which looks like any other result; callers that
  // must notice bad values need the checked form.
  return std::chrono::floor<seconds>(clock.now_utc());
}

std::int64_t utc_to_apple_time(UtcDateTime bound, SmsSchema schema) {
  const std::int64_t unix_seconds = bound.time_since_epoch().count();
  std::int64_t apple_seconds = 0;
  if (__builtin_sub_overflow(unix_seconds, kAppleEpochUnixSeconds, &apple_seconds)) {
    return std::numeric_limits<std::int64_t>::min();  // only reachable for bounds no calendar holds
  }
  if (schema == SmsSchema::Legacy) return apple_seconds;
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(apple_seconds, kNanosPerSecond, &nanos)) {
    // Clamping keeps an extreme bound on the correct side of stored values, where a wrapped
    // product could change sign.
    return apple_seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
  }
  return nanos;
}

std::int64_t apple_seconds_to_nanos(std::int64_t seconds) {
  constexpr std::int64_t kNs = 1'000'000'000;
  // The limit divides to 9,223,372,036, so that many seconds still multiply exactly and one more
  // returns the maximum.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kNs) return std::numeric_limits<std::int64_t>::max();
  if (seconds < std::numeric_limits<std::int64_t>::min() / kNs) return std::numeric_limits<std::int64_t>::min();
  return seconds * kNs;
}

}  // namespace qm::backup
