#include "transfer/wire_format.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "time/rfc3339.h"

namespace qm::transfer {

namespace {

constexpr std::string_view kWireLabel = "+00:00";
constexpr std::size_t kWireSecondsLength = 19;  // YYYY-MM-DDThh:mm:ss

// Writes `v` as exactly `n` decimal digits ending just before `end`.
char* put_digits(char* end, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

std::size_t fraction_length(int digits) { return digits == 0 ? 0 : static_cast<std::size_t>(digits) + 1; }

// "YYYY-MM-DDThh:mm:ss[.fff]+00:00" of a local reading; nothing for a year outside 0000 to 9999, which
// the parser's range cannot reach. Written by hand: this runs once per message sent.
std::optional<WireTimestamp> written(std::chrono::sys_seconds secs, std::uint32_t nanos) {
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const auto in_day = static_cast<std::uint64_t>((secs - days).count());
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;
  WireTimestamp w;
  char* p = w.text.data();
  put_digits(p + 4, static_cast<std::uint64_t>(year), 4);
  p[4] = '-';
  put_digits(p + 7, static_cast<unsigned>(ymd.month()), 2);
  p[7] = '-';
  put_digits(p + 10, static_cast<unsigned>(ymd.day()), 2);
  p[10] = 'T';
  put_digits(p + 13, in_day / 3600, 2);
  p[13] = ':';
  put_digits(p + 16, in_day / 60 % 60, 2);
  p[16] = ':';
  put_digits(p + 19, in_day % 60, 2);
  std::size_t n = kWireSecondsLength;
  const int digits = time::fewest_fraction_digits(nanos);
  if (digits > 0) {
    p[n] = '.';
    const std::uint64_t scaled = digits == 9 ? nanos : digits == 6 ? nanos / 1'000 : nanos / 1'000'000;
    put_digits(p + n + 1 + static_cast<std::size_t>(digits), scaled, digits);
    n += fraction_length(digits);
  }
  kWireLabel.copy(p + n, kWireLabel.size());
  w.size = n + kWireLabel.size();
  return w;
}

}  // namespace

std::optional<WireTimestamp> wire_timestamp(std::string_view text) {
  const auto instant = time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  const auto offset = time::zone_offset_at(*instant);
  if (!offset) return std::nullopt;
  // The label says UTC but the clock reading is local: the service and the WhatsApp export were built
  // against exactly this form, so it stays.
  // In whole seconds: the nanosecond clock ends within hours of the parser's last instant.
  const auto utc = std::chrono::floor<std::chrono::seconds>(*instant);
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*instant - utc).count());
  return written(std::chrono::sys_seconds{utc.time_since_epoch() + *offset}, nanos);
}

WireTimestamp wire_instant(std::int64_t utc_seconds) {
  const std::chrono::sys_seconds utc{std::chrono::seconds{utc_seconds}};
  const auto offset =
      time::zone_offset_at(time::SystemTime{std::chrono::duration_cast<time::SystemTime::duration>(utc.time_since_epoch())});
  return *written(offset ? utc + *offset : utc, 0);
}

std::optional<std::size_t> wire_timestamp_size(std::string_view text) {
  const auto instant = time::parse_rfc3339(text);
  if (!instant || !time::zone_known()) return std::nullopt;
  // A whole-second offset keeps the fraction, and the parser's range keeps the year at four digits.
  const auto secs = std::chrono::floor<std::chrono::seconds>(*instant);
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*instant - secs).count());
  return kWireSecondsLength + fraction_length(time::fewest_fraction_digits(nanos)) + kWireLabel.size();
}

std::string to_wire_timestamp(std::string_view text) {
  if (const auto w = wire_timestamp(text)) return std::string(w->view());
  return std::string(text);
}

std::optional<std::string> coordinate_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[400];  // fixed notation of the largest double has 309 digits
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return std::nullopt;
  return std::string(buf, r.ptr);
}

std::size_t joined_size(std::span<const std::size_t> sizes) {
  std::size_t size = 1 + sizes.size() + (sizes.empty() ? 1 : 0);
  for (const std::size_t s : sizes) size += s;
  return size;
}

std::vector<MessageChunk> plan_chunks_by_size(std::span<const std::size_t> sizes,
                                              std::span<const std::size_t> message_counts, std::size_t cap,
                                              const std::function<void(std::size_t, std::size_t)>& on_oversize) {
  std::vector<MessageChunk> chunks;
  MessageChunk current;
  std::size_t running = 0;  // the exact body length of the current chunk, brackets and commas included
  bool open = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t s = sizes[i];
    if (open && running + s + 1 > cap) {
      current.end = i;
      chunks.push_back(current);
      current = MessageChunk{i, i, 0};
      running = 0;
      open = false;
    }
    if (s + 2 > cap && on_oversize) on_oversize(i, s);
    if (!open) current.start = i;
    running += open ? s + 1 : s + 2;
    current.message_count += i < message_counts.size() ? message_counts[i] : 0;
    open = true;
  }
  if (open) {
    current.end = sizes.size();
    chunks.push_back(current);
  }
  return chunks;
}

std::vector<std::pair<std::string, std::string>> store_window_query(const StoreWindowQuery& window) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (window.target_from) pairs.emplace_back("target_from", *window.target_from);
  pairs.emplace_back("target_to", window.target_to);
  if (window.range_complete) pairs.emplace_back("range_complete", "true");
  return pairs;
}

ChunkBodyCache::ChunkBodyCache(Writer write, std::optional<std::string> body)
    : write_(std::move(write)), body_(std::move(body)) {}

error::Result<std::string> ChunkBodyCache::take_body() {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(mu_);
    stored.swap(body_);
  }
  if (stored) return std::move(*stored);
  auto body = write_();
  if (!body)
    return error::fail(
        error::AppError::parse(fmt::format("Serialize message chunk (retry): {}", body.error().message)));
  return body;
}

}  // namespace qm::transfer
