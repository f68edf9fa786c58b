/*
 * Writes upload records as JSON through small templates that nest: a conversation writes its
 * messages, and a message writes its attachment references. Each template takes whichever sink it
 * is handed, so the same code yields a record's text or just its length. Planning builds on those
 * lengths to cut conversations into chunks under a cap, and a chunk's body is then the array of
 * its conversations. The functions keep no state between calls, so a caller who wants to count
 * only once has to carry the sizes from the plan to the body.
 */
#include "imessage/upload_records.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "json/record_writer.h"
#include "log/log.h"
#include "time/rfc3339.h"

namespace qm::imessage {

namespace {

using json::StringSink;
using json::write_int;
using json::write_string;

// Writes null in two cases: no coordinate was given, or `coordinate_text` has no text for the
// value. The early return keeps null from following a number.
template <class Sink>
void write_coordinate(Sink& sink, const std::optional<double>& v) {
  if (v) {
    if (const auto t = transfer::coordinate_text(*v)) {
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

// Braces, keys and commas are literal text here, so adding or moving a field means keeping the
// leading comma on every key but the first.
template <class Sink>
void write_message(Sink& sink, const UploadMessage& m) {
  sink.append("{\"message_id\":");
  write_int(sink, m.message_id);
  sink.append(",\"sender\":");
  write_string(sink, m.sender);
  sink.append(",\"timestamp\":");
  if (const auto t = m.timestamp.instant()) {
    transfer::write_wire_instant(sink, t->time_since_epoch().count());
  } else {
    // The dereference holds because `given_text` is empty only for an instant, which the branch
    // above took. A default time arrives here as the empty text.
    transfer::write_wire_timestamp(sink, *m.timestamp.given_text());
  }
  sink.append(",\"content\":");
  if (m.content) {
    write_string(sink, *m.content);
  } else {
    sink.append("null");
  }
  // The literal also opens the attachments array, which the last append closes, so a message
  // without references ends in "attachments":[]}.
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

error::Result<std::string> chunk_body(std::span<const UploadConversation> conversations) {
  // Counting first costs a fraction of the writing and saves the copies (and the doubled peak
  // memory) of growing a 100 MiB string step by step.
  std::vector<std::size_t> sizes;
  sizes.reserve(conversations.size());
  for (const auto& c : conversations) sizes.push_back(conversation_size(c));
  return chunk_body(conversations, sizes);
}

error::Result<std::string> chunk_body(std::span<const UploadConversation> conversations,
                                      std::span<const std::size_t> sizes) {
  std::string out;
  // The sizes only set the reservation, while the text comes from the conversations alone. Two
  // conversations of 10 and 20 bytes make a body of 33: both texts, one comma and two brackets.
  out.reserve(transfer::joined_size(sizes));
  StringSink sink{out};
  sink.put('[');
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    if (i > 0) sink.put(',');
    write_conversation(sink, conversations[i]);
  }
  sink.put(']');
  return out;
}

error::Result<std::vector<transfer::MessageChunk>> plan_message_chunks(
    std::span<const UploadConversation> conversations, std::size_t cap, std::vector<std::size_t>* sizes,
    std::string* first_body) {
  const auto size_of = [](const UploadConversation& c) { return conversation_size(c); };
  // Only logs: an oversize conversation is not an error at this point and stays in the plan.
  const auto on_oversize = [cap](std::size_t, std::size_t size) {
    log::warn("im_diag", "upload_messages: single conversation exceeds chunk cap; sending solo (server may 413)",
              {{"conv_size_bytes", size}, {"cap_bytes", cap}});
  };
  // Stands in when a caller asks for the first body but passes no `sizes`, since the writing
  // planner takes a reference.
  std::vector<std::size_t> own_sizes;
  auto chunks =
      first_body != nullptr
          ? transfer::plan_conversation_chunks_writing(
                conversations, cap, "", "", [](StringSink& sink, const UploadConversation& c) { write_conversation(sink, c); },
                size_of, on_oversize, sizes != nullptr ? *sizes : own_sizes, *first_body)
          : transfer::plan_conversation_chunks(conversations, cap, size_of, on_oversize, sizes);

  // A reference counts as having GPS by its latitude alone. `first_gps` points into the caller's
  // conversations and is used only for the log line below.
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

}  // namespace qm::imessage
