#pragma once
// An instant in UTC over the whole range of four-digit years (0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z), for the service's window bounds and cursors and the message times
// they are compared with. `SystemTime` ends in 2262, but the service writes "9999-12-31T23:59:59Z" for
// an open end.
//
// Also here: the local reading of a wall-clock time (the instant at which the process's zone shows
// that reading). Plain values; the functions are pure apart from reading the process's zone.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "time/clock.h"

namespace qm::time {

struct WideInstant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // below 1'000'000'000

  constexpr WideInstant() = default;
  constexpr explicit WideInstant(std::chrono::sys_seconds s, std::uint32_t n = 0) : seconds(s), nanos(n) {}

  // 0001-01-01T00:00:00Z, earlier than every message time.
  static constexpr WideInstant earliest() {
    return WideInstant{std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}}};
  }
  // 9999-12-31T23:59:59Z, the last whole second of the range.
  static constexpr WideInstant latest() {
    return WideInstant{std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}} +
                       std::chrono::seconds{86'399}};
  }
  static WideInstant from(SystemTime t);

  // The same instant, when `SystemTime` can hold it.
  std::optional<SystemTime> to_system_time() const;

  auto operator<=>(const WideInstant&) const = default;
  bool operator==(const WideInstant&) const = default;
};

// The RFC 3339 grammar of `parse_rfc3339`, kept as an instant when it lies in years 0001 to 9999
// (after the offset is applied); else the grammar's error text or "date-time out of range".
std::expected<WideInstant, std::string> parse_wide_instant(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00" with the fewest fraction digits that hold it.
std::string format_window_text(WideInstant t);
// "YYYY-MM-DDThh:mm:ssZ", the fraction cut.
std::string format_utc_seconds_z(WideInstant t);

// The instant at which the process's zone shows the wall-clock reading `wall` (given as if it were
// UTC). Taken twice (clocks set back): the earlier instant. Never shown (clocks set forward), an
// unknown zone, or a reading outside what the zone lookup covers: nothing.
std::optional<WideInstant> local_reading(WideInstant wall);

}  // namespace qm::time
