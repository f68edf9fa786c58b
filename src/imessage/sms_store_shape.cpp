/*
 * Lists, for the modern and the legacy layout, the tables and columns the message readers rely on,
 * and hands the list that fits the caller's schema to the shared check in `db`. A list entry joins
 * a table's key columns with the optional ones that may be stood in for. The same `kSmsWords` go
 * to that check and to the sentence builders, so a failed open, a refused shape and a later read
 * error share their wording. The lists are compile-time constants, and the functions keep no state
 * between calls.
 */
#include "imessage/sms_store_shape.h"

#include "log/log.h"

namespace qm::imessage {

namespace {

constexpr db::StoreWords kSmsWords{"im_diag", "message database", kMessageDbUnreadable, "an iOS"};

constexpr std::string_view kModernMessageKeys[] = {"ROWID", "date", "text", "is_from_me", "handle_id"};
constexpr db::OptionalColumn kModernMessageExtras[] = {
    {"guid"}, {"attributedBody"}, {"subject"}, {"item_type"}, {"associated_message_type"}};
constexpr std::string_view kModernChatKeys[] = {"ROWID", "chat_identifier"};
constexpr db::OptionalColumn kModernChatExtras[] = {{"display_name"}, {"style"}};
constexpr std::string_view kModernHandleKeys[] = {"ROWID", "id"};
constexpr std::string_view kModernChatMessageKeys[] = {"chat_id", "message_id"};
// Older phones kept the date on the message alone.
constexpr db::OptionalColumn kModernChatMessageExtras[] = {
    {"message_date", "(SELECT sm.date FROM main.message sm WHERE sm.ROWID = message_id)"}};
constexpr std::string_view kModernChatHandleKeys[] = {"chat_id", "handle_id"};
constexpr std::string_view kModernAttachmentKeys[] = {"ROWID", "filename"};
constexpr db::OptionalColumn kModernAttachmentExtras[] = {{"mime_type"}, {"transfer_name"}, {"total_bytes"}};
constexpr std::string_view kModernMessageAttachmentKeys[] = {"message_id", "attachment_id"};

// The flag after the name is true for a table the database may lack. It is false for the message,
// chat, handle and chat/message join tables, without which no message could be placed in a chat.
constexpr db::ExpectedTable kModernTables[] = {
    {"message", false, kModernMessageKeys, kModernMessageExtras},
    {"chat", false, kModernChatKeys, kModernChatExtras},
    {"handle", false, kModernHandleKeys, {}},
    {"chat_message_join", false, kModernChatMessageKeys, kModernChatMessageExtras},
    {"chat_handle_join", true, kModernChatHandleKeys, {}},
    {"attachment", true, kModernAttachmentKeys, kModernAttachmentExtras},
    {"message_attachment_join", true, kModernMessageAttachmentKeys, {}},
};

constexpr std::string_view kLegacyMessageKeys[] = {"ZROWID", "ZDATE", "ZTEXT", "ZISFROMME", "ZHANDLEID"};
// There is no guid among these, because the legacy message statement selects NULL in that place.
constexpr db::OptionalColumn kLegacyMessageExtras[] = {
    {"ZATTRIBUTEDBODY"}, {"ZSUBJECT"}, {"ZITEMTYPE"}, {"ZASSOCIATEDMESSAGETYPE"}};
constexpr std::string_view kLegacyChatKeys[] = {"ZROWID", "ZCHATIDENTIFIER"};
constexpr db::OptionalColumn kLegacyChatExtras[] = {{"ZDISPLAYNAME"}, {"ZSTYLE"}};
constexpr std::string_view kLegacyHandleKeys[] = {"ZROWID", "ZUNIQUEID"};
constexpr std::string_view kLegacyChatMessageKeys[] = {"ZCHAT", "ZMESSAGE"};
constexpr std::string_view kLegacyChatHandleKeys[] = {"ZCHAT", "ZHANDLE"};
constexpr std::string_view kLegacyAttachmentKeys[] = {"ZROWID", "ZFILENAME"};
constexpr db::OptionalColumn kLegacyAttachmentExtras[] = {{"ZTRANSFERNAME"}, {"ZTOTALBYTES"}, {"ZMIMETYPE"}};
constexpr std::string_view kLegacyMessageAttachmentKeys[] = {"ZMESSAGE", "ZATTACHMENT"};

constexpr db::ExpectedTable kLegacyTables[] = {
    {"ZMESSAGE", false, kLegacyMessageKeys, kLegacyMessageExtras},
    {"ZCHAT", false, kLegacyChatKeys, kLegacyChatExtras},
    {"ZHANDLE", false, kLegacyHandleKeys, {}},
    {"ZCHATMESSAGEJOIN", false, kLegacyChatMessageKeys, {}},
    {"ZCHATHANDLEJOIN", true, kLegacyChatHandleKeys, {}},
    {"ZATTACHMENT", true, kLegacyAttachmentKeys, kLegacyAttachmentExtras},
    {"ZMESSAGEATTACHMENTJOIN", true, kLegacyMessageAttachmentKeys, {}},
};

}  // namespace

std::string message_db_unreadable(std::string_view reason) { return db::unreadable_sentence(kSmsWords, reason); }

// The case is picked by searching the error's text, so the phrase must stay the same as where that
// error is made; with other wording the general sentence below would be used instead.
std::string message_db_unreadable(const error::AppError& error) {
  if (error.message.find("no known message table") != std::string::npos) {
    return message_db_unreadable("it has no message table: it may come from an iOS version this program does not read");
  }
  return db::unreadable_sentence(kSmsWords, error);
}

// SQLite's own text goes to the log, while the returned error carries the reason derived from it.
error::AppError message_db_open_failed(const db::SqlError& error) {
  log::warn(kSmsWords.log_target, "message database: cannot open", {{"error", error.text}});
  return error::AppError::parse(message_db_unreadable(db::unreadable_file_reason(error)));
}

// A schema other than Modern is checked as legacy. The layout must be the file's own: the two
// lists share no table name, so the wrong one would find its required tables missing.
error::Result<db::StoreShape> fit_message_db(db::Connection& conn, backup::SmsSchema schema, std::string_view store) {
  return schema == backup::SmsSchema::Modern ? db::fit_or_refuse(conn, kModernTables, store, kSmsWords)
                                             : db::fit_or_refuse(conn, kLegacyTables, store, kSmsWords);
}

}  // namespace qm::imessage
