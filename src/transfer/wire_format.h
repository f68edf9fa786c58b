#pragma once
// What every source's message upload shares on the wire: the rewritten message timestamps, the
// coordinate text, the size walk that cuts conversations into request bodies under a byte cap, the
// store request's query pairs and the per-chunk body cache.
//
// JSON form as json/record_writer.h writes it. Everything here is a pure function of its inputs
// (apart from the process's time zone) and safe from any thread; `ChunkBodyCache` is safe to share
// between the attempts of one request.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "json/record_writer.h"
#include "time/rfc3339.h"

namespace qm::transfer {

// The cap the message upload plans its bodies with (100 MiB).
inline constexpr std::size_t kStoreBodyCapBytes = 104'857'600;

// The message time to send: an RFC 3339 date-time (T, t or a space; Z, z or ±hh:mm) becomes the local
// wall-clock time of the process's zone at that instant with the label "+00:00" and a fraction of 3, 6
// or 9 digits when it is not zero. Text that does not parse, and any text when no zone can be
// determined, comes back unchanged.
std::string to_wire_timestamp(std::string_view text);

// `to_wire_timestamp` without a heap string: the text when it is rewritten, absent when it is sent as
// it came.
struct WireTimestamp {
  std::array<char, 40> text{};
  std::size_t size = 0;
  std::string_view view() const { return {text.data(), size}; }
};
std::optional<WireTimestamp> wire_timestamp(std::string_view text);
// The length of the rewritten text, without the zone lookup; absent when it is sent as it came.
std::optional<std::size_t> wire_timestamp_size(std::string_view text);

// The length of every text `wire_instant` gives: local or UTC, "YYYY-MM-DDThh:mm:ss+00:00".
inline constexpr std::size_t wire_instant_size = 25;

// The JSON string of `to_wire_timestamp(text)`. A counting sink learns its length without the zone
// lookup, which costs more than the rest of a message.
template <class Sink>
void write_wire_timestamp(Sink& sink, std::string_view text) {
  if constexpr (std::is_same_v<Sink, json::CountSink>) {
    if (const auto n = wire_timestamp_size(text)) {
      sink.n += *n + 2;
      return;
    }
  } else {
    if (const auto w = wire_timestamp(text)) {
      sink.put('"');
      sink.append(w->view());
      sink.put('"');
      return;
    }
  }
  json::write_string(sink, text);
}

// Instants from here to `kWireInstantEnd` (1900 to 2200) are written straight from their number: their
// "YYYY-MM-DDThh:mm:ss+00:00" text always reads back, and their local reading keeps four year digits.
inline constexpr std::int64_t kWireInstantFirst = -2'208'988'800;
inline constexpr std::int64_t kWireInstantEnd = 7'258'118'400;

// What `wire_timestamp` makes of the text "YYYY-MM-DDThh:mm:ss+00:00" of an instant in that range
// (seconds since the epoch, UTC), without writing and reading that text: the local reading, or the
// UTC text itself when no zone is known.
WireTimestamp wire_instant(std::int64_t utc_seconds);

// The JSON string of `to_wire_timestamp` of the instant's "YYYY-MM-DDThh:mm:ss+00:00" text.
template <class Sink>
void write_wire_instant(Sink& sink, std::int64_t utc_seconds) {
  if (utc_seconds >= kWireInstantFirst && utc_seconds < kWireInstantEnd) {
    if constexpr (std::is_same_v<Sink, json::CountSink>) {
      sink.n += wire_instant_size + 2;
    } else {
      sink.put('"');
      sink.append(wire_instant(utc_seconds).view());
      sink.put('"');
    }
    return;
  }
  write_wire_timestamp(sink, time::format_rfc3339_parts(utc_seconds, 0, 0, "+00:00"));
}

// A coordinate as the shortest decimal text in fixed notation that reads back as the same double
// (-122.0 is "-122", 1e-7 is "0.0000001"); absent for infinities and NaN. Shared with the multipart
// fields of the attachment upload.
std::optional<std::string> coordinate_text(double value);

// The exact length of a body of items of `sizes`: brackets and commas included.
std::size_t joined_size(std::span<const std::size_t> sizes);

struct MessageChunk {
  std::size_t start = 0;  // first conversation
  std::size_t end = 0;    // one past the last conversation
  std::size_t message_count = 0;

  bool operator==(const MessageChunk&) const = default;
};

// The size walk shared by the message chunkers: `sizes[i]` is item i's written length, `message_counts[i]`
// its number of messages (both spans of equal length). A chunk's body is the items' sizes plus one byte
// per item plus one; an item joins the current chunk unless that would make it longer than `cap`.
// `on_oversize(i, size)` is called for an item that alone, in brackets, is longer than `cap`; it still
// starts a chunk of its own and the next item starts another.
std::vector<MessageChunk> plan_chunks_by_size(std::span<const std::size_t> sizes,
                                              std::span<const std::size_t> message_counts, std::size_t cap,
                                              const std::function<void(std::size_t, std::size_t)>& on_oversize);

// `plan_chunks_by_size` over each conversation's `size_of` and message count.
// `sizes`, when given, receives each conversation's size for the writer to reserve from.
template <class Conversation, class SizeOf>
std::vector<MessageChunk> plan_conversation_chunks(std::span<const Conversation> conversations, std::size_t cap,
                                                   SizeOf size_of,
                                                   const std::function<void(std::size_t, std::size_t)>& on_oversize,
                                                   std::vector<std::size_t>* sizes_out = nullptr) {
  std::vector<std::size_t> own_sizes;
  std::vector<std::size_t>& sizes = sizes_out != nullptr ? *sizes_out : own_sizes;
  sizes.clear();
  std::vector<std::size_t> counts;
  sizes.reserve(conversations.size());
  counts.reserve(conversations.size());
  for (const auto& c : conversations) {
    sizes.push_back(size_of(c));
    counts.push_back(c.messages.size());
  }
  return plan_chunks_by_size(sizes, counts, cap, on_oversize);
}

// `plan_conversation_chunks` with the bodies of the first `max_bodies` chunks written on the way, each
// conversation once: `write(sink, c)` writes one conversation, `head` and `tail` frame the bracketed
// list, and `bodies[k]` is chunk k's whole body. A conversation that does not fit the chunk it was
// written into moves to the next body as it stands; the conversations after the last written chunk
// are only counted. Each body's room is taken at the cap at once: pages not written to are never
// touched.
template <class Conversation, class Write, class SizeOf>
std::vector<MessageChunk> plan_conversation_chunks_writing(
    std::span<const Conversation> conversations, std::size_t cap, std::string_view head, std::string_view tail,
    Write write, SizeOf size_of, const std::function<void(std::size_t, std::size_t)>& on_oversize,
    std::vector<std::size_t>& sizes, std::vector<std::string>& bodies, std::size_t max_bodies) {
  sizes.clear();
  bodies.clear();
  std::vector<std::size_t> counts;
  sizes.reserve(conversations.size());
  counts.reserve(conversations.size());
  const auto open_body = [&]() -> std::string& {
    std::string& body = bodies.emplace_back();
    body.reserve(head.size() + std::min(cap, kStoreBodyCapBytes) + tail.size() + 1);
    body.append(head).push_back('[');
    return body;
  };
  const auto close_body = [&](std::string& body) {
    body.push_back(']');
    body.append(tail);
  };
  std::string* body = max_bodies > 0 ? &open_body() : nullptr;
  std::size_t running = 0;  // as plan_chunks_by_size walks the chunk being written
  bool open = false;         // the chunk being written holds a conversation
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    counts.push_back(conversations[i].messages.size());
    if (body == nullptr) {
      sizes.push_back(size_of(conversations[i]));
      continue;
    }
    const std::size_t mark = body->size();
    if (open) body->push_back(',');
    const std::size_t start = body->size();
    json::StringSink sink{*body};
    write(sink, conversations[i]);
    const std::size_t s = body->size() - start;
    sizes.push_back(s);
    if (open && running + s + 1 > cap) {
      // It starts the next chunk: its text moves there, or is dropped after the last body.
      std::string* next = bodies.size() < max_bodies ? &open_body() : nullptr;
      body = &bodies[bodies.size() - (next != nullptr ? 2 : 1)];
      if (next != nullptr) next->append(*body, start, s);
      body->resize(mark);
      close_body(*body);
      body = next;
      running = s + 2;
    } else {
      running += open ? s + 1 : s + 2;
    }
    open = true;
  }
  if (body != nullptr) close_body(*body);
  return plan_chunks_by_size(sizes, counts, cap, on_oversize);
}

// The same with the first chunk's body alone written, to `first_body`: a call that fits one body
// writes its JSON once.
template <class Conversation, class Write, class SizeOf>
std::vector<MessageChunk> plan_conversation_chunks_writing(
    std::span<const Conversation> conversations, std::size_t cap, std::string_view head, std::string_view tail,
    Write write, SizeOf size_of, const std::function<void(std::size_t, std::size_t)>& on_oversize,
    std::vector<std::size_t>& sizes, std::string& first_body) {
  std::vector<std::string> bodies;
  auto chunks = plan_conversation_chunks_writing(conversations, cap, head, tail, std::move(write), std::move(size_of),
                                                 on_oversize, sizes, bodies, 1);
  first_body = std::move(bodies.front());
  return chunks;
}

struct StoreWindowQuery {
  std::optional<std::string> target_from;
  std::string target_to;
  bool range_complete = false;
};

// ("target_from", …) when present, ("target_to", …), then ("range_complete", "true") when set.
std::vector<std::pair<std::string, std::string>> store_window_query(const StoreWindowQuery& window);

// One chunk's body across the attempts of its request: the first take hands over the body written
// before the first attempt, every later take calls the writer again. What the writer reads is
// borrowed and must outlive the cache. Not copyable (it holds a lock).
class ChunkBodyCache {
 public:
  using Writer = std::function<error::Result<std::string>()>;

  ChunkBodyCache(Writer write, std::optional<std::string> body);
  ChunkBodyCache(const ChunkBodyCache&) = delete;
  ChunkBodyCache& operator=(const ChunkBodyCache&) = delete;

  // Parse error "Serialize message chunk (retry): {}" is kept for the signature's sake.
  error::Result<std::string> take_body();

 private:
  Writer write_;
  std::mutex mu_;
  std::optional<std::string> body_;
};

}  // namespace qm::transfer
