#include "time/zone_spans.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <string_view>

namespace qm::time {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kLargestFile = std::size_t{1} << 20;  // real zone files are a few KiB

std::uint64_t read_be(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

struct Counts {
  std::uint64_t isut, isstd, leap, time, type, chars;
};

std::optional<Counts> header_at(std::string_view file, std::size_t at) {
  if (file.size() < at + kHeaderBytes || file.substr(at, 4) != "TZif") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at + 20);
  return Counts{read_be(p, 4), read_be(p + 4, 4), read_be(p + 8, 4), read_be(p + 12, 4), read_be(p + 16, 4),
                read_be(p + 20, 4)};
}

// The length of a data block after its header, with `time_bytes` per transition time.
std::uint64_t block_bytes(const Counts& c, std::uint64_t time_bytes) {
  return c.time * (time_bytes + 1) + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.isstd + c.isut;
}

}  // namespace

std::optional<std::size_t> ZoneSpans::span_of(std::int64_t utc_seconds) const {
  if (edges.size() < 2 || utc_seconds >= edges.back()) return std::nullopt;
  const auto after = std::upper_bound(edges.begin(), edges.end(), utc_seconds);
  return static_cast<std::size_t>(after - edges.begin()) - 1;
}

std::optional<ZoneSpans> read_zone_spans(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string file(kLargestFile + 1, '\0');
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  file.resize(static_cast<std::size_t>(in.gcount()));
  if (file.size() > kLargestFile) return std::nullopt;

  auto counts = header_at(file, 0);
  if (!counts) return std::nullopt;
  std::size_t at = kHeaderBytes;
  std::uint64_t time_bytes = 4;
  // Version 2 and later repeat the data with 64-bit times after the first block; the C library reads those.
  if (file[4] != '\0') {
    const std::uint64_t skip = block_bytes(*counts, 4);
    if (skip > file.size() - at) return std::nullopt;
    counts = header_at(file, at + skip);
    if (!counts) return std::nullopt;
    at += skip + kHeaderBytes;
    time_bytes = 8;
  }
  const Counts c = *counts;
  if (c.leap != 0 || c.type == 0 || c.type > 256 || c.time > file.size()) return std::nullopt;
  if (block_bytes(c, time_bytes) > file.size() - at) return std::nullopt;

  const auto* data = reinterpret_cast<const unsigned char*>(file.data() + at);
  const auto* type_of = data + c.time * time_bytes;
  const auto* types = type_of + c.time;
  const auto offset_of = [&](std::size_t type) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(types + type * 6, 4)));
  };
  const auto is_dst = [&](std::size_t type) { return types[type * 6 + 4] != 0; };

  std::size_t before_first = 0;
  while (before_first < c.type && is_dst(before_first)) ++before_first;
  if (before_first == c.type) before_first = 0;

  ZoneSpans spans;
  spans.edges.reserve(c.time + 2);
  spans.offsets.reserve(c.time + 1);
  spans.edges.push_back(std::numeric_limits<std::int64_t>::min());
  spans.offsets.push_back(offset_of(before_first));
  for (std::uint64_t i = 0; i < c.time; ++i) {
    const std::uint64_t raw = read_be(data + i * time_bytes, time_bytes);
    const std::int64_t t = time_bytes == 8 ? static_cast<std::int64_t>(raw)
                                           : static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
    if (t <= spans.edges.back()) return std::nullopt;
    if (type_of[i] >= c.type) return std::nullopt;
    spans.edges.push_back(t);
    spans.offsets.push_back(offset_of(type_of[i]));
  }
  // From the last transition on, a newer file's rule text decides: left to the C library. Without any
  // transition the one span covers every instant.
  if (c.time == 0) {
    spans.edges.push_back(std::numeric_limits<std::int64_t>::max());
  } else {
    spans.offsets.pop_back();
  }
  return spans;
}

}  // namespace qm::time
