#pragma once
// RFC 3339 date-times in and out of `SystemTime` (UTC, nanoseconds). Pure functions, thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "time/clock.h"

namespace qm::time {

// Reads "YYYY-MM-DDThh:mm:ss[.f...]" followed by "Z" or "+hh:mm"/"-hh:mm", the whole text and nothing
// else, and converts it to UTC. Also accepted: "t" or a space for "T", "z" for "Z". The fraction has at
// least one digit; digits beyond the ninth (below a nanosecond) are ignored. Refused: no offset, a bare
// date, out-of-range fields (month 13, 30 February, hour 24, second 60 — leap seconds have no place
// in `SystemTime`), and instants outside what `SystemTime` holds (about 1677 to 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The grammar of `parse_rfc3339` without its range check: the instant as UTC seconds since the epoch
// (years 0000 to 9999, shifted by the offset) and nanoseconds, or a short text saying what is wrong.
struct Rfc3339Reading {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
std::expected<Rfc3339Reading, std::string> read_rfc3339(std::string_view text);

// The one writer behind every RFC 3339 UTC text: `fraction_digits` as for `format_rfc3339_utc`.
std::string format_rfc3339_parts(std::int64_t utc_seconds, std::uint32_t nanos, int fraction_digits,
                                 std::string_view suffix);
// 0, 3, 6 or 9: the fewest digits that hold `nanos` exactly.
int fewest_fraction_digits(std::uint32_t nanos);

// "YYYY-MM-DDThh:mm:ss[.fff]" in UTC followed by `suffix` ("Z", or "+00:00" where a peer wants that).
// `fraction_digits` is 0, 3, 6 or 9 (other values are taken as the next allowed count up, at most 9);
// the fraction is cut, not rounded.
std::string format_rfc3339_utc(SystemTime t, int fraction_digits, std::string_view suffix = "Z");

// As above with the fewest of 0, 3, 6 or 9 digits that hold `t` exactly:
// 10:15:30Z, 10:15:30.120Z, 10:15:30.123456Z, 10:15:30.123456700Z.
std::string format_rfc3339_utc_auto(SystemTime t, std::string_view suffix = "Z");

// The UTC offset (east positive) in effect at `t` in the process's zone: the one `TZ` names (a zone
// of the system's tzdata, a tzdata file, or a POSIX rule such as "EST5EDT"), else the system's zone
// (/etc/localtime). Absent when no zone can be determined: `TZ` names no zone the C library can load
// (which would otherwise quietly mean UTC), or `TZ` is unset and there is no system zone. `TZ` is
// read at the first call and again after `reread_zone` (as the C library reads it at tzset), not at
// every call: a sync asks once per message. The zone's file is read then too, and the C library is
// asked only outside its spans of one offset (time/zone_spans.h). Thread-safe, as long as nobody
// changes the environment concurrently.
std::optional<std::chrono::seconds> zone_offset_at(SystemTime t);
// Whether `zone_offset_at` answers at all: false exactly when it is absent for every instant of
// `SystemTime`. Reads `TZ` as `zone_offset_at` does.
bool zone_known();
// Has the next `zone_known` or `zone_offset_at` read `TZ` again, for code that changed it.
void reread_zone();

}  // namespace qm::time
