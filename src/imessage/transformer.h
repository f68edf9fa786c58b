#pragma once
// The iMessage upload conversations built from one parse: messages grouped by conversation, each
// conversation named and typed, each message given its sender and timestamp texts, and only the
// attachment references kept whose staged file is in hand and of an uploadable kind. Phantom messages
// (nothing to show once their unsendable references are gone) are dropped. Every drop is counted and
// logged; nothing here fails.
//
// Pure computation over borrowed inputs apart from log lines; safe from any thread. The indexes hold
// pointers into the caller's lists, which must outlive them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup/contact_resolver.h"
#include "imessage/attachments.h"
#include "imessage/sms_types.h"
#include "text/short_text.h"

namespace qm::imessage {

// The upload records. Field order is the service's JSON key order.
struct UploadAttachmentRef {
  std::int64_t attachment_id = 0;
  std::string media_type;  // "audio", "image", "video" or "document"
  std::optional<double> latitude;
  std::optional<double> longitude;
};

struct UploadMessage {
  std::int64_t message_id = 0;
  std::string sender;                      // "Me" for own messages
  text::ShortText timestamp;               // UTC, "YYYY-MM-DDTHH:MM:SS+00:00", no heap block of its own
  std::optional<text::ShortText> content;  // a short text held inside the record too
  bool is_from_me = false;
  std::vector<UploadAttachmentRef> attachments;
};

struct UploadConversation {
  std::string chat_id;
  std::string name;
  std::string chat_type;                // "group" or "individual"
  std::vector<UploadMessage> messages;  // ascending date
};

namespace transformer {

// Row id to record; a row id listed twice maps to its last record.
using HandleIndex = std::unordered_map<std::int64_t, const SmsHandle*>;
using ChatIndex = std::unordered_map<std::int64_t, const SmsChat*>;
using AttachmentIndex = std::unordered_map<std::int64_t, const AttachmentDto*>;

HandleIndex index_handles(std::span<const SmsHandle> handles);
ChatIndex index_chats(std::span<const SmsChat> chats);
AttachmentIndex index_attachments(std::span<const AttachmentDto> attachments);

// One conversation per key, in the order the keys first appear among `messages`; a conversation whose
// messages were all dropped is still returned, with no messages.
std::vector<UploadConversation> transform_imessage(std::span<const SmsMessage> messages,
                                                   std::span<const SmsHandle> handles, std::span<const SmsChat> chats,
                                                   std::span<const AttachmentDto> attachments,
                                                   const backup::ContactResolver& contacts);

// The same, taking the rows: each is destroyed once converted and its memory given back, so a large
// read and its conversion never both sit whole in memory. `messages` is left empty.
std::vector<UploadConversation> transform_imessage(std::vector<SmsMessage>&& messages,
                                                   std::span<const SmsHandle> handles, std::span<const SmsChat> chats,
                                                   std::span<const AttachmentDto> attachments,
                                                   const backup::ContactResolver& contacts);

// The chat's identifier ("chat_<id>" when the chat row is unknown); without a chat, the handle's id
// ("handle_<id>" when the handle is unknown).
std::string conversation_key(const SmsMessage& message, const ChatIndex& chats, const HandleIndex& handles);

// The conversation's name: the chat's display name, else its members' names (groups: up to three,
// then "+N others"), else a correspondent's name, else the chat identifier, else "Unknown".
// `messages` is the conversation in date order and may be empty; `chat` may be null.
std::string chat_display_name(const SmsChat* chat, std::span<const SmsMessage* const> messages,
                              const HandleIndex& handles, const backup::ContactResolver& contacts);

// The upload form of `message`, or nothing for a phantom (no reference kept and no visible content).
std::optional<UploadMessage> build_message(const SmsMessage& message, const HandleIndex& handles,
                                           const AttachmentIndex& attachments, const backup::ContactResolver& contacts);

// The reference for one attachment id of a message, or nothing when its record is missing, has no
// staged file or is not uploadable media.
std::optional<UploadAttachmentRef> resolve_attachment_refs(std::int64_t message_id,
                                                           std::int64_t attachment_id,
                                                           const AttachmentIndex& attachments);

// "YYYY-MM-DDThh:mm:ss+00:00".
std::string format_timestamp(backup::UtcDateTime t);

// "image", "video" or "audio" by the MIME type's prefix (ASCII case-insensitive), else "document".
std::string media_type(std::optional<std::string_view> mime_type);

// Whether a file may be uploaded: by its extension (ASCII lower-cased) on the allowlist, else by its
// MIME type on the allowlist.
bool is_allowed_media(std::optional<std::string_view> mime_type, std::string_view file_name);

}  // namespace transformer
}  // namespace qm::imessage
