#include "time/rfc3339.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "time/zone_spans.h"

namespace qm::time {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Whole seconds that still leave room for any fraction within the nanosecond range of `SystemTime`.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / 1'000'000'000;

// Two decimal digits at `p`, or -1.
int two_digits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - '0';
  const unsigned b = static_cast<unsigned char>(p[1]) - '0';
  return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
}

// The shape nearly every timestamp has, read in one go: "YYYY-MM-DDThh:mm:ss", up to nine fraction
// digits, "Z" or "+hh:mm". Absent for anything else, which the full reader then reads or refuses in
// words; a sync reads one or two per message.
std::optional<Rfc3339Reading> read_common(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  const char* p = s.data();
  const int y1 = two_digits(p), y2 = two_digits(p + 2), mo = two_digits(p + 5), d = two_digits(p + 8);
  const int h = two_digits(p + 11), mi = two_digits(p + 14), sec = two_digits(p + 17);
  if ((y1 | y2 | mo | d | h | mi | sec) < 0 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' ||
      p[16] != ':' || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (p[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < s.size() && pos - first < 9 && p[pos] >= '0' && p[pos] <= '9') {
      nanos = nanos * 10 + static_cast<std::uint32_t>(p[pos] - '0');
      ++pos;
    }
    if (pos == first || (pos < s.size() && p[pos] >= '0' && p[pos] <= '9')) return std::nullopt;
    for (std::size_t n = pos - first; n < 9; ++n) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos + 6 == s.size() && (p[pos] == '+' || p[pos] == '-') && p[pos + 3] == ':') {
    const int oh = two_digits(p + pos + 1), om = two_digits(p + pos + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (p[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  } else if (pos + 1 != s.size() || p[pos] != 'Z') {
    return std::nullopt;
  }
  const year_month_day ymd{year{y1 * 100 + y2}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                            h * 3600 + mi * 60 + sec - offset_minutes * 60;
  return Rfc3339Reading{secs, nanos};
}

}  // namespace

std::expected<Rfc3339Reading, std::string> read_rfc3339(std::string_view s) {
  if (const auto common = read_common(s)) return *common;
  const auto refuse = [](const char* why) { return std::unexpected(std::string(why)); };
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return refuse("expected a date of the form YYYY-MM-DD");
  const auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return refuse("expected a date of the form YYYY-MM-DD");
  const auto d = digits(s, pos, 2);
  if (!d) return refuse("expected a date of the form YYYY-MM-DD");
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) {
    return refuse("expected 'T', 't' or a space after the date");
  }
  ++pos;
  const auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return refuse("expected a time of the form hh:mm:ss");
  const auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return refuse("expected a time of the form hh:mm:ss");
  const auto sec = digits(s, pos, 2);
  if (!sec) return refuse("expected a time of the form hh:mm:ss");

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
    }
    if (n == 0) return refuse("expected a digit after the decimal point");
    for (; n < 9; ++n) nanos *= 10;
  }

  int offset_minutes = 0;
  if (pos >= s.size()) return refuse("expected 'Z' or a UTC offset of the form +hh:mm");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return refuse("expected 'Z' or a UTC offset of the form +hh:mm");
    const auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return refuse("expected 'Z' or a UTC offset of the form +hh:mm");
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return refuse("expected 'Z' or a UTC offset of the form +hh:mm");
  }
  if (pos != s.size()) return refuse("unexpected text after the date-time");

  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return refuse("a date or time field is out of range");
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                            *h * 3600 + *mi * 60 + *sec - offset_minutes * 60;
  return Rfc3339Reading{secs, nanos};
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  const auto reading = read_rfc3339(s);
  if (!reading || reading->seconds < kMinSeconds || reading->seconds > kMaxSeconds) return std::nullopt;
  return SystemTime{duration_cast<SystemTime::duration>(seconds{reading->seconds} + nanoseconds{reading->nanos})};
}

int fewest_fraction_digits(std::uint32_t nanos) {
  return nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
}

namespace {

// Writes `v` in at least `width` decimal digits, zeros in front, at `p`; returns the end. Written by
// hand, as fmt's "{:0N}" took about 4,000 instructions a timestamp, and a sync writes one per message.
char* put_padded(char* p, std::uint64_t v, int width) {
  int n = 1;
  for (std::uint64_t rest = v / 10; rest != 0; rest /= 10) ++n;
  if (n < width) n = width;
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

}  // namespace

std::string format_rfc3339_parts(std::int64_t utc_seconds, std::uint32_t nanos, int fraction_digits,
                                 std::string_view suffix) {
  const sys_seconds secs{seconds{utc_seconds}};
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char text[48];  // "-32768-12-31T23:59:59.4294967295" at the longest
  char* p = text;
  // As "{:04}" wrote it: the sign counts towards the four characters.
  const int year = static_cast<int>(ymd.year());
  if (year < 0) *p++ = '-';
  p = put_padded(p, static_cast<std::uint64_t>(year < 0 ? -static_cast<std::int64_t>(year) : year), year < 0 ? 3 : 4);
  *p++ = '-';
  p = put_padded(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_padded(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_padded(p, static_cast<std::uint64_t>(hms.hours().count()), 2);
  *p++ = ':';
  p = put_padded(p, static_cast<std::uint64_t>(hms.minutes().count()), 2);
  *p++ = ':';
  p = put_padded(p, static_cast<std::uint64_t>(hms.seconds().count()), 2);
  if (fraction_digits > 0) {
    *p++ = '.';
    if (fraction_digits > 6) {
      p = put_padded(p, nanos, 9);
    } else if (fraction_digits > 3) {
      p = put_padded(p, nanos / 1'000, 6);
    } else {
      p = put_padded(p, nanos / 1'000'000, 3);
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(p - text) + suffix.size());
  out.append(text, p).append(suffix);
  return out;
}

std::string format_rfc3339_utc(SystemTime t, int fraction_digits, std::string_view suffix) {
  const auto secs = floor<seconds>(t);
  const auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count());
  return format_rfc3339_parts(secs.time_since_epoch().count(), nanos, fraction_digits, suffix);
}

std::string format_rfc3339_utc_auto(SystemTime t, std::string_view suffix) {
  const auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - floor<seconds>(t)).count());
  return format_rfc3339_utc(t, fewest_fraction_digits(nanos), suffix);
}

namespace {

bool is_tzif_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

// A POSIX rule starts with a zone name (three or more letters, or "<...>") and an offset.
bool looks_like_posix_rule(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && s.front() == '<') {
    const auto close = s.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    i = close + 1;
  } else {
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    if (i < 3) return false;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The zone file the C library reads for `tz`; nothing for an empty TZ, which it reads as UTC.
std::optional<std::string> zone_file(const char* tz) {
  if (tz == nullptr) return std::string("/etc/localtime");
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return std::string(name);
  const char* dir = std::getenv("TZDIR");
  const std::string base = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  return base + "/" + std::string(name);
}

// Mirrors where the C library looks, so that a zone it would not find is not silently taken for UTC.
bool zone_is_known(const char* tz) {
  const auto file = zone_file(tz);
  if (!file || is_tzif_file(*file)) return true;
  if (tz == nullptr) return false;
  std::string_view name(tz);
  if (name.front() == ':') name.remove_prefix(1);
  return name.front() != '/' && looks_like_posix_rule(name);
}

std::optional<std::int32_t> c_library_offset(std::int64_t s) {
  const auto tt = static_cast<std::time_t>(s);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// The spans are taken only when the C library gives each of them its offset: at both ends, and monthly
// over the years messages have for a span without an end.
bool spans_agree(const ZoneSpans& spans) {
  constexpr std::int64_t kLowest = -(std::int64_t{1} << 40);  // well inside what localtime_r converts
  constexpr std::int64_t kHighest = std::int64_t{1} << 40;
  constexpr std::int64_t kFirstSample = 0;             // 1970
  constexpr std::int64_t kLastSample = 2'240'524'800;  // 2041
  constexpr std::int64_t kMonth = 30 * 86'400;
  const auto agrees = [](std::int64_t s, std::int32_t offset) { return c_library_offset(s) == offset; };
  for (std::size_t i = 0; i + 1 < spans.edges.size(); ++i) {
    const std::int64_t lo = std::max(spans.edges[i], kLowest);
    const std::int64_t hi = std::min(spans.edges[i + 1], kHighest);
    if (lo >= hi) continue;
    if (!agrees(lo, spans.offsets[i]) || !agrees(hi - 1, spans.offsets[i])) return false;
    if (spans.edges[i] == std::numeric_limits<std::int64_t>::min() ||
        spans.edges[i + 1] == std::numeric_limits<std::int64_t>::max()) {
      for (std::int64_t s = std::max(lo, kFirstSample); s < std::min(hi, kLastSample); s += kMonth) {
        if (!agrees(s, spans.offsets[i])) return false;
      }
    }
  }
  return true;
}

struct ZoneState {
  std::mutex mu;
  std::atomic<bool> read{false};
  std::atomic<bool> known{false};
  // The zone's spans when its file has them. Every table read stays until exit, so a thread's last
  // span is checked against the current table by address alone.
  std::atomic<const ZoneSpans*> spans{nullptr};
  std::vector<std::unique_ptr<const ZoneSpans>> tables;
};

// The span the calling thread last answered from.
struct SpanHit {
  const ZoneSpans* table = nullptr;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::int32_t offset = 0;
};
thread_local SpanHit last_hit;

ZoneState& zone_state() {
  static ZoneState state;
  return state;
}

}  // namespace

bool zone_known() {
  ZoneState& z = zone_state();
  if (z.read.load(std::memory_order_acquire)) return z.known.load(std::memory_order_relaxed);
  std::lock_guard lock(z.mu);
  if (!z.read.load(std::memory_order_relaxed)) {
    const char* tz = std::getenv("TZ");
    z.known.store(zone_is_known(tz), std::memory_order_relaxed);
    tzset();  // localtime_r alone may keep the zone it loaded first
    const ZoneSpans* table = nullptr;
    if (const auto file = zone_file(tz)) {
      if (auto spans = read_zone_spans(*file); spans && spans_agree(*spans)) {
        z.tables.push_back(std::make_unique<const ZoneSpans>(std::move(*spans)));
        table = z.tables.back().get();
      }
    }
    z.spans.store(table, std::memory_order_relaxed);
    z.read.store(true, std::memory_order_release);
  }
  return z.known.load(std::memory_order_relaxed);
}

void reread_zone() {
  ZoneState& z = zone_state();
  std::lock_guard lock(z.mu);
  z.read.store(false, std::memory_order_release);
}

std::optional<std::chrono::seconds> zone_offset_at(SystemTime t) {
  if (!zone_known()) return std::nullopt;
  const std::int64_t s = floor<seconds>(t).time_since_epoch().count();
  // Asked once per message sent, mostly within the span of the message before.
  const ZoneSpans* table = zone_state().spans.load(std::memory_order_acquire);
  if (table != nullptr) {
    SpanHit& hit = last_hit;
    if (hit.table == table && s >= hit.lo && s < hit.hi) return seconds{hit.offset};
    if (const auto i = table->span_of(s)) {
      hit = SpanHit{table, table->edges[*i], table->edges[*i + 1], table->offsets[*i]};
      return seconds{hit.offset};
    }
  }
  const auto offset = c_library_offset(s);
  if (!offset) return std::nullopt;
  return seconds{*offset};
}

}  // namespace qm::time
