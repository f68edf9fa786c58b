/*
 * Handles instants from year 1 to 9999, wider than `SystemTime` holds, as whole seconds plus
 * nanoseconds. Parsing and formatting rest on the RFC 3339 reader and writer, while zone questions
 * must pass through `SystemTime` and so work only within its narrower range. Conversions that
 * don't fit return nothing instead of wrapping.
 */
#include "time/wide_instant.h"

#include <algorithm>
#include <array>
#include <limits>

#include "time/rfc3339.h"

namespace qm::time {

namespace {

constexpr std::int64_t kWideFirstSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kWideLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
constexpr std::chrono::hours kZoneProbeSpan{26};            // wider than any zone's offset change

// Whole seconds `SystemTime` holds with room for any fraction.
constexpr std::int64_t kSystemMaxSecond = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
constexpr std::int64_t kSystemMinSecond = std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1;

std::int64_t wide_seconds_count(WideInstant t) { return t.seconds.time_since_epoch().count(); }

std::optional<SystemTime> system_second(std::int64_t s) {
  if (s < kSystemMinSecond || s > kSystemMaxSecond) return std::nullopt;
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds{s})};
}

}  // namespace

WideInstant WideInstant::from(SystemTime t) {
  // Flooring keeps `nanos` non-negative before 1970 too, as the unsigned field needs.
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count();
  return WideInstant{std::chrono::sys_seconds{s.time_since_epoch()}, static_cast<std::uint32_t>(n)};
}

std::optional<SystemTime> WideInstant::to_system_time() const {
  auto base = system_second(wide_seconds_count(*this));
  if (!base) return std::nullopt;
  // The range check leaves room for a fraction, so this addition can't overflow while `nanos` is
  // below one second.
  return *base + std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds{nanos});
}

std::expected<WideInstant, std::string> parse_wide_instant(std::string_view text) {
  const auto reading = read_rfc3339(text);
  if (!reading) return std::unexpected(reading.error());
  // The offset can push a four-digit year over the edge: 9999-12-31T23:59:59-01:00 falls in year
  // 10000.
  if (reading->seconds < kWideFirstSecond || reading->seconds > kWideLastSecond) {
    return std::unexpected(std::string("date-time out of range"));
  }
  return WideInstant{std::chrono::sys_seconds{std::chrono::seconds{reading->seconds}}, reading->nanos};
}

std::string format_window_text(WideInstant t) {
  return format_rfc3339_parts(wide_seconds_count(t), t.nanos, fewest_fraction_digits(t.nanos), "+00:00");
}

std::string format_utc_seconds_z(WideInstant t) { return format_rfc3339_parts(wide_seconds_count(t), 0, 0, "Z"); }

// Finds the UTC instant at which local clocks show `wall`. Offsets are sampled around the reading,
// and each gives a candidate that counts only if the zone really has that offset then. Take a
// change from +2 h to +1 h at 01:00 UTC: 02:30 occurs at 00:30 and 01:30 UTC, and the earlier
// wins. When clocks skip 02:30, neither candidate holds and the result is absent.
std::optional<WideInstant> local_reading(WideInstant wall) {
  const std::int64_t x = wide_seconds_count(wall);
  std::array<std::optional<std::int64_t>, 3> offsets;
  const std::int64_t span = std::chrono::seconds{kZoneProbeSpan}.count();
  const std::array<std::int64_t, 3> probes{x - span, x, x + span};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto at = system_second(probes[i]);
    // One probe out of range refuses the reading, even if `x` itself would fit.
    if (!at) return std::nullopt;
    const auto offset = zone_offset_at(*at);
    if (!offset) return std::nullopt;
    offsets[i] = offset->count();
  }
  std::optional<std::int64_t> best;
  for (const auto& o : offsets) {
    const std::int64_t candidate = x - *o;
    const auto at = system_second(candidate);
    if (!at) continue;
    const auto in_force = zone_offset_at(*at);
    if (!in_force || in_force->count() != *o) continue;
    // Neighbouring probes often share an offset; the repeated candidate doesn't change the
    // minimum.
    best = best ? std::min(*best, candidate) : candidate;
  }
  if (!best || *best < kWideFirstSecond || *best > kWideLastSecond) return std::nullopt;
  return WideInstant{std::chrono::sys_seconds{std::chrono::seconds{*best}}, wall.nanos};
}

}  // namespace qm::time
