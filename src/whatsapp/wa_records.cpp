/*
 * Turns the WhatsApp upload records into compact JSON and reads the media upload's reply back into
 * values. The writer templates nest, an export calling the conversation and range writers and a
 * conversation calling the message writer. The public writers run one of them over a sink that
 * either collects the text or counts its bytes, so a size and its text come from the same code. A
 * body can be written whole by export_json or joined from export_frame and
 * append_conversation_json. The reply goes the other way, from parsed document to root record to
 * items, and ends at the first error.
 */
#include "whatsapp/wa_records.h"

#include "json/reader.h"
#include "json/record_writer.h"
#include "transfer/wire_format.h"

namespace qm::whatsapp {

namespace {

using json::StringSink;
using json::write_bool;
using json::write_int;
using json::write_optional_string;
using json::write_string;
using nlohmann::ordered_json;

// The sink is a template parameter so that one body serves both the text and the byte count. Key
// order is fixed by the order of these statements, and each literal carries the comma before its
// key, so a moved field must keep that comma.
template <class Sink>
void write_message(Sink& sink, const WaMessage& m) {
  sink.append("{\"message_id\":");
  write_string(sink, m.message_id);
  sink.append(",\"sender\":");
  write_optional_string(sink, m.sender);
  sink.append(",\"timestamp\":");
  transfer::write_wire_timestamp(sink, m.timestamp);
  sink.append(",\"content\":");
  write_optional_string(sink, m.content);
  sink.append(",\"is_from_me\":");
  write_bool(sink, m.is_from_me);
  sink.append(",\"message_type\":");
  write_string(sink, to_text(m.message_type));
  sink.append(",\"media_type\":");
  if (m.media_type) {
    write_string(sink, to_text(*m.media_type));
  } else {
    sink.append("null");
  }
  sink.append(",\"filename\":");
  write_optional_string(sink, m.filename);
  sink.append(",\"file_length\":");
  // Presence is tested, not the value: a length of 0 is written as 0 and only an absent one as
  // null.
  if (m.file_length) {
    write_int(sink, *m.file_length);
  } else {
    sink.append("null");
  }
  sink.append(",\"meta\":");
  // Without meta the whole object becomes null, even when the message has a sender.
  if (m.meta) {
    sink.append("{\"sender_name\":");
    write_optional_string(sink, m.sender);
    sink.append(",\"group_member_jid\":");
    write_optional_string(sink, m.meta->group_member_jid);
    sink.append(",\"original_message_type\":");
    write_int(sink, m.meta->original_message_type);
    sink.put('}');
  } else {
    sink.append("null");
  }
  sink.append(",\"z_pk\":");
  write_int(sink, m.z_pk);
  sink.put('}');
}

template <class Sink>
void write_conversation(Sink& sink, const WaConversation& c) {
  sink.append("{\"chat_id\":");
  write_string(sink, c.chat_id);
  sink.append(",\"name\":");
  write_string(sink, c.name);
  sink.append(",\"chat_type\":");
  write_string(sink, to_text(c.chat_type));
  sink.append(",\"messages\":[");
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    // The comma goes before each element but the first, so an empty list comes out as a bare pair
    // of brackets.
    if (i > 0) sink.put(',');
    write_message(sink, c.messages[i]);
  }
  sink.append("]}");
}

template <class Sink>
void write_range(Sink& sink, const WaSyncRange& r) {
  sink.append("{\"target_from\":");
  write_optional_string(sink, r.target_from);
  sink.append(",\"target_to\":");
  write_string(sink, r.target_to);
  sink.append(",\"range_complete\":");
  write_bool(sink, r.range_complete);
  sink.put('}');
}

template <class Sink>
void write_export(Sink& sink, const WaExport& e) {
  sink.append("{\"source\":");
  write_string(sink, kWaExportSource);
  sink.append(",\"conversations\":[");
  for (std::size_t i = 0; i < e.conversations.size(); ++i) {
    if (i > 0) sink.put(',');
    write_conversation(sink, e.conversations[i]);
  }
  sink.append("],\"sync_range\":");
  write_range(sink, e.sync_range);
  sink.put('}');
}

using Duplicates = std::map<std::string, std::vector<std::string>>;

// The duplicates were collected once for the whole reply, so the item's own path is passed along
// with them. The first problem is returned as an error and no half-filled item gets out.
error::Result<UploadedItem> read_uploaded(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto f = transfer::RecordFields::open(v, std::move(path), dups, "an uploaded item", {"message_id", "chat_jid"});
  if (!f) return std::unexpected(f.error());
  UploadedItem item;
  QM_READ(item.message_id, f->required_string("message_id"));
  QM_READ(item.chat_jid, f->required_string("chat_jid"));
  item.extra = f->extra();
  return item;
}

error::Result<FailedItem> read_failed(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto f = transfer::RecordFields::open(v, std::move(path), dups, "a failed item", {"message_id", "chat_jid", "error"});
  if (!f) return std::unexpected(f.error());
  FailedItem item;
  QM_READ(item.message_id, f->required_string("message_id"));
  QM_READ(item.chat_jid, f->required_string("chat_jid"));
  QM_READ(item.error, f->required_string("error"));
  item.extra = f->extra();
  return item;
}

}  // namespace

std::string_view to_text(WaChatType type) { return type == WaChatType::Group ? "group" : "individual"; }

// The switch has no default, so a compiler can warn when a new enumerator is not handled. Text and
// any value outside the enumerators reach the return at the end.
std::string_view to_text(WaMessageType type) {
  switch (type) {
    case WaMessageType::Image: return "image";
    case WaMessageType::Audio: return "audio";
    case WaMessageType::Text: break;
  }
  return "text";
}

std::string_view to_text(WaMediaType type) { return type == WaMediaType::Audio ? "audio" : "image"; }

std::string message_json(const WaMessage& message) {
  return json::written_text([&](auto& sink) { write_message(sink, message); });
}

std::string conversation_json(const WaConversation& conversation) {
  return json::written_text([&](auto& sink) { write_conversation(sink, conversation); });
}

std::size_t conversation_size(const WaConversation& conversation) {
  return json::written_size([&](auto& sink) { write_conversation(sink, conversation); });
}

std::string sync_range_json(const WaSyncRange& range) {
  return json::written_text([&](auto& sink) { write_range(sink, range); });
}

std::size_t export_size(const WaExport& body) {
  return json::written_size([&](auto& sink) { write_export(sink, body); });
}

// Appends in place and writes no separator, so a caller joining several conversations between the
// halves of export_frame must put the commas in itself.
void append_conversation_json(std::string& out, const WaConversation& conversation) {
  StringSink sink{out};
  write_conversation(sink, conversation);
}

ExportFrame export_frame(const WaSyncRange& range) {
  const std::string whole = json::written_text([&](auto& sink) { write_export(sink, WaExport{{}, range}); });
  constexpr std::string_view kList = "\"conversations\":[]";
  // Points at the opening bracket. The match starts at 20, after {"source":"windows", and the
  // pattern is 18 long, so open is 20 + 18 - 2 = 36: the head is the first 36 characters and the
  // tail starts at 38, past both brackets. The range's texts come later in the body, so they
  // cannot be matched first. Renaming the key or adding white space in write_export would break
  // this search.
  const std::size_t open = whole.find(kList) + kList.size() - 2;
  return {whole.substr(0, open), whole.substr(open + 2)};
}

error::Result<std::string> export_json(const WaExport& body) {
  // Counting first spares the copies of growing a large body step by step.
  std::string out;
  out.reserve(export_size(body));
  StringSink sink{out};
  write_export(sink, body);
  return out;
}

error::Result<std::string> export_json(const WaExport& body, std::span<const std::size_t> sizes) {
  // The frame is the body without conversations; each one adds its size and, after the first, a comma.
  std::size_t size = export_size(WaExport{{}, body.sync_range}) + (sizes.empty() ? 0 : sizes.size() - 1);
  // Sizes of 100, 200 and 300 add 600 bytes and 2 commas to the frame. The sum only sets the
  // reservation, so a wrong size costs memory or a reallocation but leaves the text unchanged.
  for (const std::size_t s : sizes) size += s;
  std::string out;
  out.reserve(size);
  StringSink sink{out};
  write_export(sink, body);
  return out;
}

error::Result<UploadResponse> read_upload_response(std::string_view body) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return transfer::refuse(doc.error());
  auto f =
      transfer::RecordFields::open(doc->value, "", doc->duplicates, "the media upload reply", {"uploaded", "failed"});
  if (!f) return std::unexpected(f.error());
  UploadResponse reply;
  // These point at arrays instead of copying them, so the parsed document has to stay alive until
  // both loops are done.
  const ordered_json::array_t* uploaded = nullptr;
  const ordered_json::array_t* failed = nullptr;
  QM_READ(uploaded, f->array_or_empty("uploaded"));
  QM_READ(failed, f->array_or_empty("failed"));
  const std::string uploaded_path = json::pointer_append("", "uploaded");
  const std::string failed_path = json::pointer_append("", "failed");
  for (std::size_t i = 0; i < uploaded->size(); ++i) {
    auto item = read_uploaded((*uploaded)[i], json::pointer_append(uploaded_path, i), doc->duplicates);
    if (!item) return std::unexpected(item.error());
    reply.uploaded.push_back(std::move(*item));
  }
  for (std::size_t i = 0; i < failed->size(); ++i) {
    auto item = read_failed((*failed)[i], json::pointer_append(failed_path, i), doc->duplicates);
    if (!item) return std::unexpected(item.error());
    reply.failed.push_back(std::move(*item));
  }
  reply.extra = f->extra();
  return reply;
}

}  // namespace qm::whatsapp
