#include "time/zone_spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/scoped_tz.h"
#include "support/temp_folder.h"
#include "time/rfc3339.h"

namespace qm::time {
namespace {

using namespace std::chrono;

constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

std::optional<std::int64_t> c_library_offset(std::int64_t s) {
  const auto tt = static_cast<std::time_t>(s);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

std::optional<std::int64_t> answered(std::int64_t s) {
  const auto offset = zone_offset_at(SystemTime{duration_cast<SystemTime::duration>(seconds{s})});
  if (!offset) return std::nullopt;
  return offset->count();
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Zones with DST changes both ways, a half-hour change, a zone without transitions and a POSIX rule
// that is no file: the offset must be the C library's at each change, a second either side, and at
// instants asked in no order (so the span the last answer came from rarely holds the next).
TEST(ZoneSpans, OffsetsMatchTheCLibraryAcrossChanges) {
  struct Case {
    const char* tz;
    bool has_spans;
  };
  for (const Case& c : {Case{"America/New_York", true}, Case{"Europe/London", true}, Case{"Australia/Lord_Howe", true},
                        Case{"UTC", true}, Case{":Europe/London", true}, Case{"EST5EDT,M3.2.0,M11.1.0", false},
                        Case{"<+0330>-3:30", false}}) {
    SCOPED_TRACE(c.tz);
    test::ScopedTz tz(c.tz);
    std::vector<std::int64_t> instants;
    if (c.has_spans) {
      std::string name = c.tz;
      if (name.front() == ':') name.erase(0, 1);
      const auto spans = read_zone_spans(kZoneDir + name);
      ASSERT_TRUE(spans);
      for (std::size_t i = 1; i < spans->edges.size(); ++i) {
        const std::int64_t edge = spans->edges[i];
        if (edge < -(std::int64_t{1} << 33) || edge > (std::int64_t{1} << 33)) continue;
        for (const std::int64_t d : {-3601, -1, 0, 1, 1799, 3600}) instants.push_back(edge + d);
        // Every covered instant is the file's span offset, and the C library's.
        if (i + 1 < spans->edges.size()) {
          EXPECT_EQ(spans->span_of(edge), i);
          EXPECT_EQ(c_library_offset(edge), spans->offsets[i]) << edge;
        }
      }
    }
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> any(-4'000'000'000, 4'200'000'000);  // 1843 to 2103
    for (int i = 0; i < 4000; ++i) instants.push_back(any(rng));
    // 2024's changes: New York 10 March and 3 November, London 31 March and 27 October, Lord Howe
    // 7 April and 6 October (half an hour each way).
    for (const std::int64_t t : {1710054000, 1730613600, 1711846800, 1729990800, 1712415600, 1728142200}) {
      for (std::int64_t d = -7200; d <= 7200; d += 900) instants.push_back(t + d);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::int64_t s : instants) ASSERT_EQ(answered(s), c_library_offset(s)) << s;
      std::shuffle(instants.begin(), instants.end(), rng);
    }
  }
}

// A thread's last span belongs to the zone it was read for: after a change of zone the answers are
// the new zone's at once.
TEST(ZoneSpans, AChangedZoneIsNotAnsweredFromTheOldSpans) {
  const std::int64_t july = 1720094400;  // 2024-07-04T12:00:00Z
  {
    test::ScopedTz tz("America/New_York");
    EXPECT_EQ(answered(july), -4 * 3600);
    EXPECT_EQ(answered(july + 60), -4 * 3600);
  }
  {
    test::ScopedTz tz("Australia/Lord_Howe");
    EXPECT_EQ(answered(july + 60), 10 * 3600 + 1800);
  }
  {
    test::ScopedTz tz("Nowhere/At_All");
    EXPECT_EQ(answered(july + 60), std::nullopt);
  }
}

TEST(ZoneSpans, FilesThatGiveNoSpans) {
  test::ScratchDir dir;
  const std::string real = file_text(std::string(kZoneDir) + "America/New_York");
  ASSERT_GT(real.size(), 100u);
  const auto write = [&](const char* name, const std::string& bytes) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string wrong_magic = real;
  wrong_magic[0] = 'X';
  std::string second_header_lost = real;
  second_header_lost.resize(real.size() / 2);
  const Case cases[] = {
      {"empty", ""},
      {"magic only", "TZif"},
      {"wrong magic", wrong_magic},
      {"cut in the 64-bit block", second_header_lost},
      {"cut in the header", real.substr(0, 30)},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_zone_spans(write(c.name, c.bytes))) << c.name;
  EXPECT_FALSE(read_zone_spans((dir.path() / "absent").string()));
  // Leap-second zones count time in other seconds.
  EXPECT_FALSE(read_zone_spans(std::string(kZoneDir) + "right/America/New_York"));
  // A copy of a real file reads as the file does.
  const auto copy = read_zone_spans(write("copy", real));
  const auto original = read_zone_spans(std::string(kZoneDir) + "America/New_York");
  ASSERT_TRUE(copy && original);
  EXPECT_EQ(copy->edges, original->edges);
  EXPECT_EQ(copy->offsets, original->offsets);
}

}  // namespace
}  // namespace qm::time
