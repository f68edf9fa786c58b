#pragma once
// Plain records of a message database (a device backup's `sms.db` or a Mac's `chat.db`) and the
// bounds of one parse. Values only: nothing here refers back to the database.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/apple_time.h"

namespace qm::imessage {

// How a read that a damaged file cut short names the file (`db::SqlError::read_stopped`): one text for
// a backup's `sms.db` and a Mac's `chat.db`.
inline constexpr std::string_view kMessageDatabase = "The message database";

// "Modern" or "Legacy".
constexpr std::string_view schema_name(backup::SmsSchema schema) {
  return schema == backup::SmsSchema::Modern ? "Modern" : "Legacy";
}

// The caller's bounds. Stored-unit fields (`after_date`, `before_date`) are in the schema's raw Apple
// units (nanoseconds Modern, seconds Legacy); date-time fields are UTC and converted per schema.
struct SmsParseOptions {
  std::optional<std::int64_t> upper_rowid{};                    // exclusive, ?3 (absent binds 0)
  std::optional<std::vector<std::string>> selected_chat_ids{};  // absent: all chats
  std::int64_t after_rowid = 0;                                 // exclusive, ?1
  std::int64_t after_date = 0;                                  // exclusive, stored units, ?4 (0: none)
  std::int64_t before_date = 0;                                 // inclusive, stored units, ?5 when non-zero
  std::optional<backup::UtcDateTime> from_date{};  // inclusive, ?2 (absent binds 0)
  std::optional<backup::UtcDateTime> to_date{};  // inclusive, ?5 when before_date is 0
  bool resolve_attachments = false;
};

// The five window parameters (?1..?5) that the message and attachment statements bind.
struct SmsWindow {
  std::int64_t after_rowid = 0;  // ?1
  std::int64_t from_date = 0;    // ?2
  std::int64_t upper_rowid = 0;  // ?3
  std::int64_t after_date = 0;   // ?4
  std::int64_t upper_date = 0;   // ?5
};

inline SmsWindow window_parameters(const SmsParseOptions& options, backup::SmsSchema schema) {
  SmsWindow w;
  w.after_rowid = options.after_rowid;
  w.from_date = options.from_date ? backup::utc_to_apple_time(*options.from_date, schema) : 0;
  w.upper_rowid = options.upper_rowid.value_or(0);
  w.after_date = options.after_date;
  if (options.before_date != 0) {
    w.upper_date = options.before_date;
  } else if (options.to_date) {
    w.upper_date = backup::utc_to_apple_time(*options.to_date, schema);
  }
  return w;
}

struct SmsHandle {
  std::int64_t rowid = 0;
  std::string id{};  // phone number or e-mail address as stored

  bool operator==(const SmsHandle&) const = default;
};

struct SmsChat {
  std::int64_t rowid = 0;
  std::string chat_identifier{};
  std::optional<std::string> display_name{};
  std::int32_t style = 0;                  // 0 when NULL; 43 is a group chat
  std::vector<std::int64_t> handle_ids{};  // in the order the database concatenates them

  bool operator==(const SmsChat&) const = default;
};

// A text of a message record, read-only. The reader keeps the texts of thousands of records in one
// shared block: one allocation for each text of 10^6 records cost more page faults than the read
// itself. A text made from a string holds a block of its own.
class MessageText {
 public:
  MessageText(std::string_view text) : size_(text.size()) {
    if (text.empty()) return;
    auto block = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    data_ = block.get();
    block_ = std::move(block);
  }
  MessageText(const char* text) : MessageText(std::string_view(text)) {}
  MessageText(const std::string& text) : MessageText(std::string_view(text)) {}
  // `text` lies inside `block`, which the text keeps alive.
  MessageText(std::shared_ptr<const char[]> block, std::string_view text) noexcept
      : block_(std::move(block)), data_(text.data()), size_(text.size()) {}
  MessageText(const MessageText&) = default;
  MessageText& operator=(const MessageText&) = default;
  MessageText(MessageText&& other) noexcept
      : block_(std::move(other.block_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MessageText& operator=(MessageText&& other) noexcept {
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~MessageText() = default;

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  bool operator==(const MessageText& other) const noexcept { return view() == other.view(); }

 private:
  std::shared_ptr<const char[]> block_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct SmsMessage {
  std::int64_t rowid = 0;
  backup::UtcDateTime date{};  // stored date (NULL counts as 0), whole seconds
  std::optional<MessageText> content{};  // text, else decoded archived body, else subject
  bool is_from_me = false;
  std::int64_t handle_id = 0;                  // 0 when NULL
  std::optional<std::int64_t> chat_id{};       // absent when the message has no chat
  std::vector<std::int64_t> attachment_ids{};  // as joined; may repeat for a message in two chats
  std::optional<MessageText> guid{};           // always absent for Legacy

  bool operator==(const SmsMessage&) const = default;
};

}  // namespace qm::imessage
