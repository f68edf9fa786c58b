#pragma once
// The message database reader: handles, chats and messages of a device backup's `sms.db` copy or a
// Mac's `chat.db` snapshot, in the Modern or the Legacy schema, inside a row-id and date window and an
// optional chat selection.
//
// The steps work on the caller's connection (one thread at a time) and block. A statement that cannot
// be prepared or bound ends the step with a Database error ("Handles prepare: …", "Messages query: …");
// nothing read by it is returned. So does a step that fails between rows (a damaged or unreadable
// file): "The message database is damaged or unreadable: reading messages stopped early (…)", as
// `db::SqlError::read_stopped` words it. Rows that do not map are skipped, counted and logged (DEBUG
// on `parse`, summaries on `im_diag`), never fatal. The database is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error/app_error.h"
#include "imessage/attachments.h"
#include "imessage/sms_types.h"

namespace qm::imessage {

// One message database read from start to finish. Owned by the caller; refers to nothing.
struct SmsParseResult {
  std::vector<SmsHandle> handles;
  std::vector<SmsChat> chats;
  std::vector<SmsMessage> messages;
  std::vector<AttachmentDto> attachments;
  backup::SmsSchema schema = backup::SmsSchema::Modern;  // the layout the file was read in
  std::size_t messages_unreadable = 0;   // message rows in the window whose values could not be read
};

}  // namespace qm::imessage

namespace qm::imessage::sms_parser {

// Reads `db_path` (opened read-only, never created or written): schema, handles, chats, messages and
// attachment rows, then, when `options.resolve_attachments` is set and there are attachment rows,
// resolves them through `<backup_folder>/Manifest.db` or, without a backup folder, on this computer
// (a Mac snapshot). The first error ends the call and nothing read is returned: "Cannot open sms.db: …"
// or the error of the failing step. Blocking; calls on different connections may run in parallel.
error::Result<SmsParseResult> parse(const std::optional<std::filesystem::path>& backup_folder,
                                    const std::filesystem::path& db_path, const SmsParseOptions& options);

// The same on a connection already open on the database; `name` is the file it shows in errors.
error::Result<SmsParseResult> parse(const std::optional<std::filesystem::path>& backup_folder, db::Connection& conn,
                                    std::string_view name, const SmsParseOptions& options);

// Bind at most this many chat identifiers per statement of the selected-chat read.
inline constexpr std::size_t kChatChunkSize = 500;

// Modern when a `message` table exists, else Legacy when `ZMESSAGE` does; else Parse error
// "sms.db: no known message table found".
error::Result<backup::SmsSchema> detect_schema(db::Connection& conn);

// Every handle, in the order SQLite returns them.
error::Result<std::vector<SmsHandle>> extract_handles(db::Connection& conn, backup::SmsSchema schema);

// Every chat with its member handle ids, in the order SQLite returns them.
error::Result<std::vector<SmsChat>> extract_chats(db::Connection& conn, backup::SmsSchema schema);

// The messages inside the window (and of the selected chats, when a selection is given), ascending by
// row id, each once. Rows with nothing to show (blank content, no attachments) are left out. Text that
// is not UTF-8 keeps its row (U+FFFD in place of each invalid unit), and values of another storage type
// are read where their meaning is plain (db/lenient_read.h); the rows still left out for their values
// are added to `unreadable` when given.
error::Result<std::vector<SmsMessage>> extract_messages(db::Connection& conn, backup::SmsSchema schema,
                                                        const SmsParseOptions& options,
                                                        std::size_t* unreadable = nullptr);

// INFO lines on `im_diag` counting the rows above `after_rowid` (and from `from_date`, stored units)
// by item type, associated type, content and direction. Never fails; logs nothing when its statement
// cannot be prepared.
void message_breakdown(db::Connection& conn, backup::SmsSchema schema, std::int64_t after_rowid,
                       std::int64_t from_date);

// The integers of a GROUP_CONCAT text ("12, x,13" -> 12, 13): pieces trimmed of Unicode white space,
// an optional sign, signed 64-bit; pieces that do not parse are skipped.
std::vector<std::int64_t> parse_i64_list_item(std::string_view text);

}  // namespace qm::imessage::sms_parser
