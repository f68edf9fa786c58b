#pragma once
// The iMessage upload conversations built from one parse: messages grouped by conversation, each
// conversation named and typed, each message given its sender text and time, and only the
// attachment references kept whose staged file is in hand and of an uploadable kind. Phantom messages
// (nothing to show once their unsendable references are gone) are dropped. Every drop is counted and
// logged; nothing here fails.
//
// Pure computation over borrowed inputs apart from log lines; safe from any thread. The indexes hold
// pointers into the caller's lists, which must outlive them.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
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

// A message's time: the instant the reader gave, which only the record writer turns into text (once,
// in the process's zone), or a text a caller gave, sent as `transfer::to_wire_timestamp` sends it. An
// instant takes no heap block; a default one is the empty text.
class MessageTime {
 public:
  MessageTime() = default;
  MessageTime(backup::UtcDateTime t) noexcept : seconds_(t.time_since_epoch().count()) {}
  MessageTime(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
  MessageTime(const char* text) : MessageTime(std::string_view(text)) {}
  MessageTime(const std::string& text) : MessageTime(std::string_view(text)) {}
  MessageTime(const MessageTime& other)
      : seconds_(other.seconds_), text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  MessageTime(MessageTime&&) noexcept = default;
  MessageTime& operator=(MessageTime other) noexcept {
    seconds_ = other.seconds_;
    text_ = std::move(other.text_);
    return *this;
  }
  ~MessageTime() = default;

  std::optional<backup::UtcDateTime> instant() const noexcept {
    if (text_ || seconds_ == kNoInstant) return std::nullopt;
    return backup::UtcDateTime{std::chrono::seconds{seconds_}};
  }
  // The given text, else "" for none; nothing for an instant.
  std::optional<std::string_view> given_text() const noexcept {
    if (text_) return std::string_view(*text_);
    if (seconds_ == kNoInstant) return std::string_view();
    return std::nullopt;
  }
  // An instant as "YYYY-MM-DDThh:mm:ss+00:00" (UTC), a text as it was given.
  std::string text() const;

  friend bool operator==(const MessageTime& a, std::string_view b) { return a.text() == b; }

 private:
  static constexpr std::int64_t kNoInstant = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds_ = kNoInstant;
  std::unique_ptr<std::string> text_;
};

std::ostream& operator<<(std::ostream& out, const MessageTime& t);

struct UploadMessage {
  std::int64_t message_id = 0;
  std::string sender;                      // "Me" for own messages
  MessageTime timestamp;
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

// "YYYY-MM-DDThh:mm:ss+00:00", the text form of a message's `timestamp`.
std::string format_timestamp(backup::UtcDateTime t);

// "image", "video" or "audio" by the MIME type's prefix (ASCII case-insensitive), else "document".
std::string media_type(std::optional<std::string_view> mime_type);

// Whether a file may be uploaded: by its extension (ASCII lower-cased) on the allowlist, else by its
// MIME type on the allowlist.
bool is_allowed_media(std::optional<std::string_view> mime_type, std::string_view file_name);

}  // namespace transformer
}  // namespace qm::imessage
