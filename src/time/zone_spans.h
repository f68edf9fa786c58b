#pragma once
// The spans of constant UTC offset of a compiled zone file (TZif, as /usr/share/zoneinfo holds):
// between two transitions the offset cannot change, so a caller that asks for many instants needs the
// C library only once per span. Plain values; reading the file is the only effect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::time {

struct ZoneSpans {
  // Span i covers [edges[i], edges[i + 1]) with offsets[i] seconds east of UTC; edges.front() is the
  // lowest int64. Instants from edges.back() on are not covered (the file's rule for later years).
  std::vector<std::int64_t> edges;
  std::vector<std::int32_t> offsets;

  // The span holding `utc_seconds`, or nothing when no span covers it.
  std::optional<std::size_t> span_of(std::int64_t utc_seconds) const;
};

// The spans of the zone file at `path` as the C library reads them: before the first transition the
// first standard-time type (the first type when all are daylight time), a file without transitions one
// span over every instant. Nothing for a file that is missing, malformed, or counts leap seconds (its
// times are not plain UTC seconds).
std::optional<ZoneSpans> read_zone_spans(const std::string& path);

}  // namespace qm::time
