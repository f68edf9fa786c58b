#pragma once
// Writes message databases for reader tests, in the Modern layout (`message`, `chat`, `handle`,
// `attachment` and the three join tables; dates in nanoseconds) or the Legacy one (the Z-tables, row
// ids in `ZROWID`, dates in seconds). Content is kept schema-free, so one builder gives twin files:
//
//   SmsDbBuilder b(backup::SmsSchema::Modern);
//   auto kai = b.handle("+15551230001");
//   auto chat = b.chat({.identifier = "+15551230001", .handles = {kai}});
//   auto m = b.message({.text = "hi", .date = at(2023, 11, 5), .handle = kai, .chats = {chat}});
//   b.attachment({.filename = "~/Library/SMS/Attachments/ab/IMG_1.HEIC"}, {m});
//   b.write(dir / "sms.db");
//   b.twin().write(dir / "legacy.db");            // same rows, Legacy layout
//
// Row ids are handed out 1, 2, 3 ... per table unless given, so twins share them. `raw_sql` rows are
// run after the builder's own, for rows that must fail to map (`CAST(x'ff' AS TEXT)`, 2^40 in
// `is_from_me`, text in `handle_id`). Failures of `write` fail the current test.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/apple_time.h"

namespace qm::test {

class SmsDbBuilder {
 public:
  struct Chat {
    std::string identifier{};
    std::optional<std::string> display_name{};
    std::optional<std::int32_t> style{};   // NULL when absent
    std::vector<std::int64_t> handles{};   // chat/handle joins, in order
    std::optional<std::int64_t> rowid{};
  };

  struct Message {
    std::optional<std::string> text{};
    std::optional<std::vector<std::uint8_t>> body{};  // attributedBody
    std::optional<std::string> subject{};
    std::optional<backup::UtcDateTime> date{};         // NULL when absent (and no raw_date)
    std::optional<std::int64_t> raw_date{};           // stored value as written, wins over `date`
    std::optional<std::int64_t> is_from_me{};         // NULL when absent
    std::optional<std::int64_t> handle{};             // handle row id; NULL when absent
    std::optional<std::int64_t> item_type{};
    std::optional<std::int64_t> associated_type{};
    std::optional<std::string> guid{};                // Modern only; absent writes "guid-<rowid>"
    std::vector<std::int64_t> chats{};                // chat/message joins, in order
    std::optional<std::int64_t> rowid{};
  };

  struct Attachment {
    std::optional<std::string> filename{};       // stored path, e.g. "~/Library/SMS/Attachments/..."
    std::optional<std::string> transfer_name{};
    std::optional<std::int64_t> total_bytes{};
    std::optional<std::string> mime_type{};
    std::optional<std::int64_t> rowid{};
  };

  explicit SmsDbBuilder(backup::SmsSchema schema);

  backup::SmsSchema schema() const { return schema_; }
  // A copy of this content in the other layout.
  SmsDbBuilder twin() const;

  std::int64_t handle(std::string id, std::optional<std::int64_t> rowid = std::nullopt);
  std::int64_t chat(Chat chat);
  std::int64_t message(Message message);
  // An attachment joined to `messages` (in order).
  std::int64_t attachment(Attachment attachment, std::vector<std::int64_t> messages = {});
  // Extra joins.
  SmsDbBuilder& join_chat_handle(std::int64_t chat, std::int64_t handle);
  SmsDbBuilder& join_chat_message(std::int64_t chat, std::int64_t message);
  SmsDbBuilder& join_message_attachment(std::int64_t message, std::int64_t attachment);

  // Stores `sql_value` (an SQL expression: "CAST(x'61ff' AS TEXT)" for text that is not UTF-8, "'42'"
  // for text in an integer column, "x'6869'" for a blob where text belongs) in `modern_column` of the
  // row `rowid` of `modern_table`, in either layout, after the rows are written.
  SmsDbBuilder& stored_as(std::string_view modern_table, std::int64_t rowid, std::string_view modern_column,
                          std::string_view sql_value);

  // SQL run after the rows: the same text for both layouts, or one per layout.
  SmsDbBuilder& raw_sql(std::string sql);
  SmsDbBuilder& raw_sql(std::string modern_sql, std::string legacy_sql);

  // The shapes of the database iOS versions wrote, in either layout: the oldest the readers take
  // (messages without the archived body or the associated-message type, joins without their date,
  // attachments without a size), the one the builder writes by default, and a newer one with tables
  // and columns the readers do not know. The columns are dropped after the rows are written, so the
  // rows of an oldest-shaped file must not need them.
  enum class Shape { oldest, today, newer };
  SmsDbBuilder& shape(Shape shape);

  // Writes the file (parent folders created, an existing file replaced) in one transaction.
  void write(const std::filesystem::path& file) const;

  // The stored form of a date in a layout: nanoseconds (Modern) or seconds (Legacy) since 2001.
  static std::int64_t stored_date(backup::UtcDateTime t, backup::SmsSchema schema);
  // A layout's table name for a Modern one: "message" -> "ZMESSAGE", "chat_message_join" ->
  // "ZCHATMESSAGEJOIN" and so on; Modern returns it unchanged.
  static std::string table(backup::SmsSchema schema, std::string_view modern_name);
  // A layout's column name for a Modern one: "is_from_me" -> "ZISFROMME", "id" -> "ZUNIQUEID",
  // "ROWID" -> "ZROWID"; Modern returns it unchanged.
  static std::string column(backup::SmsSchema schema, std::string_view modern_name);

  // A file holding both a `message` and a `ZMESSAGE` table (full Modern layout plus an empty
  // Legacy one), and one holding neither (only an unrelated table).
  static void write_both_tables(const std::filesystem::path& file);
  static void write_no_message_table(const std::filesystem::path& file);

  // Streams rows straight into a new file (an existing one is replaced): one transaction, prepared
  // inserts, nothing kept in memory. For large fixtures (the benchmark generator). The first failure is
  // kept (later calls do nothing) and reported by `commit`, so plain programs can use it too; without a
  // successful `commit` the destructor rolls back.
  class BulkWriter {
   public:
    BulkWriter(const std::filesystem::path& file, backup::SmsSchema schema);
    ~BulkWriter();
    BulkWriter(const BulkWriter&) = delete;
    BulkWriter& operator=(const BulkWriter&) = delete;

    void handle(std::int64_t rowid, std::string_view id);
    void chat(std::int64_t rowid, const Chat& chat);  // writes the chat's handle joins too
    void message(std::int64_t rowid, const Message& message);  // and its chat joins
    void attachment(std::int64_t rowid, const Attachment& attachment);
    void join_chat_handle(std::int64_t chat, std::int64_t handle);
    void join_chat_message(std::int64_t chat, std::int64_t message);
    void join_message_attachment(std::int64_t message, std::int64_t attachment);
    void exec(std::string_view sql);
    // True when every step and the commit succeeded; otherwise `error()` names the first failure.
    bool commit();
    const std::string& error() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  struct Join {
    int kind;  // 0 chat/handle, 1 chat/message, 2 message/attachment
    std::int64_t a;
    std::int64_t b;
  };
  struct RawSql {
    std::string modern{};
    std::string legacy{};
  };

  backup::SmsSchema schema_;
  std::vector<std::pair<std::int64_t, std::string>> handles_{};
  std::vector<std::pair<std::int64_t, Chat>> chats_{};
  std::vector<std::pair<std::int64_t, Message>> messages_{};
  std::vector<std::pair<std::int64_t, Attachment>> attachments_{};
  std::vector<Join> joins_{};
  std::vector<RawSql> raw_{};
  std::int64_t next_handle_ = 1;
  std::int64_t next_chat_ = 1;
  std::int64_t next_message_ = 1;
  std::int64_t next_attachment_ = 1;
};

// A UTC date-time for fixtures: at(2023, 11, 5, 1, 2, 3).
backup::UtcDateTime at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);

}  // namespace qm::test
