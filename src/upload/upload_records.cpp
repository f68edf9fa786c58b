#include "upload/upload_records.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "json/record_writer.h"
#include "log/log.h"
#include "time/rfc3339.h"

namespace qm::upload {

namespace {

using json::StringSink;
using json::write_int;
using json::write_string;

template <class Sink>
void write_coordinate(Sink& sink, const std::optional<double>& v) {
  if (v) {
    if (const auto t = coordinate_text(*v)) {
      sink.append(*t);
      return;
    }
  }
  sink.append("null");
}

template <class Sink>
void write_ref(Sink& sink, const UploadAttachmentRef& r) {
  sink.append("{\"attachment_id\":");
  write_int(sink, r.attachment_id);
  sink.append(",\"media_type\":");
  // The reader always assigns a type; an empty one is the record's way of having none.
  if (r.media_type.empty()) {
    sink.append("null");
  } else {
    write_string(sink, r.media_type);
  }
  sink.append(",\"latitude\":");
  write_coordinate(sink, r.latitude);
  sink.append(",\"longitude\":");
  write_coordinate(sink, r.longitude);
  sink.put('}');
}

template <class Sink>
void write_message(Sink& sink, const UploadMessage& m) {
  sink.append("{\"message_id\":");
  write_int(sink, m.message_id);
  sink.append(",\"sender\":");
  write_string(sink, m.sender);
  sink.append(",\"timestamp\":");
  write_wire_timestamp(sink, m.timestamp);
  sink.append(",\"content\":");
  if (m.content) {
    write_string(sink, *m.content);
  } else {
    sink.append("null");
  }
  sink.append(m.is_from_me ? ",\"is_from_me\":true,\"attachments\":[" : ",\"is_from_me\":false,\"attachments\":[");
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    if (i > 0) sink.put(',');
    write_ref(sink, m.attachments[i]);
  }
  sink.append("]}");
}

template <class Sink>
void write_conversation(Sink& sink, const UploadConversation& c) {
  sink.append("{\"chat_id\":");
  write_string(sink, c.chat_id);
  sink.append(",\"name\":");
  write_string(sink, c.name);
  sink.append(",\"chat_type\":");
  write_string(sink, c.chat_type);
  sink.append(",\"messages\":[");
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    if (i > 0) sink.put(',');
    write_message(sink, c.messages[i]);
  }
  sink.append("]}");
}

}  // namespace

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

}  // namespace

std::optional<WireTimestamp> wire_timestamp(std::string_view text) {
  const auto instant = time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  const auto offset = time::zone_offset_at(*instant);
  if (!offset) return std::nullopt;
  // The label says UTC but the clock reading is local: the service and the WhatsApp export were built
  // against exactly this form, so it stays. Written by hand: this runs once per message sent.
  // In whole seconds: the nanosecond clock ends within hours of the parser's last instant.
  const auto utc = std::chrono::floor<std::chrono::seconds>(*instant);
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*instant - utc).count());
  const std::chrono::sys_seconds secs{utc.time_since_epoch() + *offset};
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const auto in_day = static_cast<std::uint64_t>((secs - days).count());
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;  // outside what the parser's range can reach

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

std::string attachment_ref_json(const UploadAttachmentRef& ref) {
  return json::written_text([&](auto& sink) { write_ref(sink, ref); });
}

std::string message_json(const UploadMessage& message) {
  return json::written_text([&](auto& sink) { write_message(sink, message); });
}

std::string conversation_json(const UploadConversation& conversation) {
  return json::written_text([&](auto& sink) { write_conversation(sink, conversation); });
}

std::size_t conversation_size(const UploadConversation& conversation) {
  return json::written_size([&](auto& sink) { write_conversation(sink, conversation); });
}

Result<std::string> chunk_body(std::span<const UploadConversation> conversations) {
  // Counting first costs a fraction of the writing and saves the copies (and the doubled peak
  // memory) of growing a 100 MiB string step by step.
  std::vector<std::size_t> sizes;
  sizes.reserve(conversations.size());
  for (const auto& c : conversations) sizes.push_back(conversation_size(c));
  return chunk_body(conversations, sizes);
}

std::size_t joined_size(std::span<const std::size_t> sizes) {
  std::size_t size = 1 + sizes.size() + (sizes.empty() ? 1 : 0);
  for (const std::size_t s : sizes) size += s;
  return size;
}

Result<std::string> chunk_body(std::span<const UploadConversation> conversations, std::span<const std::size_t> sizes) {
  std::string out;
  out.reserve(joined_size(sizes));
  StringSink sink{out};
  sink.put('[');
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    if (i > 0) sink.put(',');
    write_conversation(sink, conversations[i]);
  }
  sink.put(']');
  return out;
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

Result<std::vector<MessageChunk>> plan_message_chunks(std::span<const UploadConversation> conversations,
                                                      std::size_t cap, std::vector<std::size_t>* sizes) {
  auto chunks = plan_conversation_chunks(
      conversations, cap, [](const UploadConversation& c) { return conversation_size(c); },
      [cap](std::size_t, std::size_t size) {
        log::warn("im_diag", "upload_messages: single conversation exceeds chunk cap; sending solo (server may 413)",
                  {{"conv_size_bytes", size}, {"cap_bytes", cap}});
      },
      sizes);

  std::size_t with_gps = 0;
  const UploadAttachmentRef* first_gps = nullptr;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      for (const auto& r : m.attachments) {
        if (!r.latitude) continue;
        ++with_gps;
        if (first_gps == nullptr) first_gps = &r;
      }
    }
  }
  log::info("im_diag", "upload_messages: /imessages/store body built",
            {{"chunks", chunks.size()},
             {"attachments_with_gps", with_gps},
             {"sample", first_gps != nullptr ? attachment_ref_json(*first_gps) : std::string()}});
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

ChunkBodyCache::ChunkBodyCache(std::span<const UploadConversation> conversations, std::optional<std::string> body)
    : ChunkBodyCache([conversations] { return chunk_body(conversations); }, std::move(body)) {}

Result<std::string> ChunkBodyCache::take_body() {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(mu_);
    stored.swap(body_);
  }
  if (stored) return std::move(*stored);
  auto body = write_();
  if (!body) return fail(AppError::parse(fmt::format("Serialize message chunk (retry): {}", body.error().message)));
  return body;
}

}  // namespace qm::upload
