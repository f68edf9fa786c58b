#pragma once
// The WhatsApp upload records and their wire forms: the body of one POST "whatsapp/store" chunk
// (`WaExport` with its conversations, messages and sync range) and the reply of the media upload
// (`UploadResponse`).
//
// JSON form: compact, keys always in the field order below, every absent optional written as null,
// strings escaped by the shared record writer (json/record_writer.h).
// A message `timestamp` goes out through `transfer::to_wire_timestamp` (local wall-clock time labelled
// "+00:00"); the sync range's texts are written as they stand. `file_path` never enters the JSON.
//
// Plain values and pure functions (apart from the process's time zone); thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "transfer/record_reader.h"

namespace qm::whatsapp {

enum class WaChatType { Individual, Group };
enum class WaMessageType { Text, Image, Audio };
enum class WaMediaType { Image, Audio };

std::string_view to_text(WaChatType type);     // "individual", "group"
std::string_view to_text(WaMessageType type);  // "text", "image", "audio"
std::string_view to_text(WaMediaType type);    // "image", "audio"

// The record's `meta` object. Its "sender_name" is the message's `sender`, so the record holds the
// name once.
struct WaMessageMeta {
  std::optional<std::string> group_member_jid;
  std::int32_t original_message_type = 0;

  bool operator==(const WaMessageMeta&) const = default;
};

struct WaMessage {
  std::string message_id;                  // stanza id, else the decimal z_pk
  std::optional<std::string> sender;
  std::string timestamp;                   // RFC 3339 UTC with "+00:00" in the record
  std::optional<std::string> content;
  bool is_from_me = false;
  WaMessageType message_type = WaMessageType::Text;
  std::optional<WaMediaType> media_type;
  std::optional<std::string> filename;
  std::optional<std::int64_t> file_length;
  // {"sender_name":…,"group_member_jid":…,"original_message_type":…}
  std::optional<WaMessageMeta> meta;
  std::int64_t z_pk = 0;
  std::optional<std::string> file_path;    // the staged file the media upload sends; never written

  bool operator==(const WaMessage&) const = default;
};

struct WaConversation {
  std::string chat_id;  // the session's contact JID
  std::string name;
  WaChatType chat_type = WaChatType::Individual;
  std::vector<WaMessage> messages;  // ascending z_pk

  bool operator==(const WaConversation&) const = default;
};

struct WaSyncRange {
  std::optional<std::string> target_from;
  std::string target_to;
  bool range_complete = false;

  bool operator==(const WaSyncRange&) const = default;
};

// One store request's body. Borrows the conversations; built afresh for each chunk.
struct WaExport {
  std::span<const WaConversation> conversations;
  WaSyncRange sync_range;
};

inline constexpr std::string_view kWaExportSource = "windows";

std::string message_json(const WaMessage& message);
std::string conversation_json(const WaConversation& conversation);
// The exact byte length of `conversation_json`, counted without building the text.
std::size_t conversation_size(const WaConversation& conversation);
std::string sync_range_json(const WaSyncRange& range);
// {"source":"windows","conversations":[…],"sync_range":{…}}. The error side exists for writers that
// can fail; this one cannot.
error::Result<std::string> export_json(const WaExport& body);
// The same, reserving from `sizes` (each conversation's `conversation_size`, as a planner counted
// them) instead of counting again.
error::Result<std::string> export_json(const WaExport& body, std::span<const std::size_t> sizes);
std::size_t export_size(const WaExport& body);
// `conversation_json` appended to `out`.
void append_conversation_json(std::string& out, const WaConversation& conversation);
// `export_json` of no conversations, cut around the list's brackets: the text before "[" and after "]".
struct ExportFrame {
  std::string head, tail;
};
ExportFrame export_frame(const WaSyncRange& range);

struct UploadedItem {
  std::string message_id;  // required
  std::string chat_jid;    // required
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

struct FailedItem {
  std::string message_id;  // required
  std::string chat_jid;    // required
  std::string error;       // required
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

struct UploadResponse {
  std::vector<UploadedItem> uploaded;  // empty when the key is missing; null refused
  std::vector<FailedItem> failed;      // empty when the key is missing; null refused
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

// The media upload reply, or the reader's error text (one object with only white space around it; a
// repeated listed key, a missing required field, a wrong type or null refuse the whole reply).
error::Result<UploadResponse> read_upload_response(std::string_view body);

}  // namespace qm::whatsapp
