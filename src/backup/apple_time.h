#pragma once
// Apple time: the timestamps of a backup's and a Mac's message databases count from
// 2001-01-01T00:00:00Z, in nanoseconds (Modern schema) or seconds (Legacy schema).
//
// Both conversions are pure apart from the clock read for a stored value outside the calendar
// range, and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/env.h"
#include "time/clock.h"

namespace qm::backup {

// The two layouts of a message database: Modern (`message`, `chat`, ...; dates in nanoseconds) and
// Legacy (`ZMESSAGE` and the other Z-tables; dates in seconds).
enum class SmsSchema { Modern, Legacy };

// A UTC date-time in whole seconds. Seconds rather than nanoseconds so that every calendar date of
// years 0000 to 9999 is representable.
using UtcDateTime = std::chrono::sys_seconds;

// Unix time of the Apple epoch.
inline constexpr std::int64_t kAppleEpochUnixSeconds = 978'307'200;

// The stored value as a UTC date-time, or nothing when its day falls outside 0000-01-01 to
// 9999-12-31. Modern values are divided by 10^9 truncating toward zero.
std::optional<UtcDateTime> apple_time_to_utc_checked(std::int64_t value, SmsSchema schema);

// As above, but a value outside the calendar range becomes the clock's current time (whole seconds).
// Callers that must report such a value use `apple_time_to_utc_checked` first.
UtcDateTime apple_time_to_utc(std::int64_t value, SmsSchema schema, const time::Clock& clock = platform::env().clock());

// Apple seconds as Apple nanoseconds, saturating at the int64 limits.
std::int64_t apple_seconds_to_nanos(std::int64_t seconds);

// A bound chosen by the user as a stored value for SQL comparisons. Modern saturates at the
// int64 limits.
std::int64_t utc_to_apple_time(UtcDateTime bound, SmsSchema schema);

// Any finer bound: the sub-second part is dropped (floored, so 23:59:59.900 counts as 23:59:59).
template <class Duration>
std::int64_t utc_to_apple_time(std::chrono::sys_time<Duration> bound, SmsSchema schema) {
  return utc_to_apple_time(std::chrono::floor<std::chrono::seconds>(bound), schema);
}

}  // namespace qm::backup
