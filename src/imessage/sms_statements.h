#pragma once
// The statement texts of the message database reader, shared with the benchmark that compares the
// reader with plain SQLite loops over the same statements. Constants, and one function that joins a
// statement's parts; thread-safe.
//
// A message statement is `select` + `from` + `joins` + `where` + `tail`; the selected-chat read puts
// `chat_head`, the numbered placeholders ?6, ?7 ... joined by ", ", and ") )" between `where` and
// `tail`. The plain read runs `alone` + `from` + `where` + `alone_tail` (the same columns, the joined
// two NULL) beside `chat_rows` and
// `attachment_rows` (?1 the window's lower row id), all three in message order, and merges them as the
// joins would have: per message its join rows in the order of the joins' message_id indexes.

#include <string>
#include <string_view>

namespace qm::imessage::sms_parser::statements {

inline constexpr std::string_view kSchemaProbe =
    "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('message','ZMESSAGE') ORDER BY name";

struct MessageSql {
  std::string_view select;
  std::string_view from;
  std::string_view joins;
  std::string_view where;     // WHERE ... up to and including the item/associated filters
  std::string_view chat_head; // selected-chat clause up to the placeholders
  std::string_view tail;      // GROUP BY ... ORDER BY ...
  std::string_view alone;
  std::string_view alone_tail;
  std::string_view chat_rows;        // message id, chat id
  std::string_view attachment_rows;  // message id, attachment id
};

inline constexpr MessageSql kModernMessages{
    "SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, cmj.chat_id, "
    "GROUP_CONCAT(maj.attachment_id) as attachment_ids, m.guid",
    "\nFROM message m",
    "\nLEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id"
    "\nLEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id",
    "\nWHERE m.ROWID > ?1"
    "\nAND (?2 = 0 OR m.date >= ?2)"
    "\nAND (?4 = 0 OR m.date > ?4)"
    "\nAND (   (?3 = 0 AND ?5 = 0) OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5)) OR (?3 != 0 AND m.ROWID < ?3))"
    "\nAND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)"
    "\nAND COALESCE(m.item_type, 0) = 0"
    "\nAND COALESCE(m.associated_message_type, 0) = 0",
    "\nAND m.ROWID IN ( SELECT cmj_f.message_id FROM chat_message_join cmj_f INNER JOIN chat c_f ON "
    "cmj_f.chat_id = c_f.ROWID WHERE c_f.chat_identifier IN (",
    "\nGROUP BY m.ROWID"
    "\nORDER BY m.ROWID ASC",
    "SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, NULL, NULL, m.guid",
    "\nORDER BY m.ROWID ASC",
    "SELECT message_id, chat_id FROM chat_message_join WHERE message_id > ?1 ORDER BY message_id, ROWID",
    "SELECT message_id, attachment_id FROM message_attachment_join WHERE message_id > ?1 ORDER BY message_id, ROWID",
};

inline constexpr MessageSql kLegacyMessages{
    "SELECT ZMESSAGE.ZROWID, ZMESSAGE.ZDATE, ZMESSAGE.ZTEXT, ZMESSAGE.ZATTRIBUTEDBODY, ZMESSAGE.ZSUBJECT, "
    "ZMESSAGE.ZISFROMME, ZMESSAGE.ZHANDLEID, ZCHATMESSAGEJOIN.ZCHAT, "
    "GROUP_CONCAT(ZMESSAGEATTACHMENTJOIN.ZATTACHMENT) as attachment_ids, NULL",
    "\nFROM ZMESSAGE",
    "\nLEFT JOIN ZCHATMESSAGEJOIN ON ZMESSAGE.ZROWID = ZCHATMESSAGEJOIN.ZMESSAGE"
    "\nLEFT JOIN ZMESSAGEATTACHMENTJOIN ON ZMESSAGE.ZROWID = ZMESSAGEATTACHMENTJOIN.ZMESSAGE",
    "\nWHERE ZMESSAGE.ZROWID > ?1"
    "\nAND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2)"
    "\nAND (?4 = 0 OR ZMESSAGE.ZDATE > ?4)"
    "\nAND (   (?3 = 0 AND ?5 = 0) OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5)) OR "
    "(?3 != 0 AND ZMESSAGE.ZROWID < ?3))"
    "\nAND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL)"
    "\nAND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0"
    "\nAND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0",
    "\nAND ZMESSAGE.ZROWID IN ( SELECT ZCHATMESSAGEJOIN_f.ZMESSAGE FROM ZCHATMESSAGEJOIN ZCHATMESSAGEJOIN_f "
    "INNER JOIN ZCHAT c_f ON ZCHATMESSAGEJOIN_f.ZCHAT = c_f.ZROWID WHERE c_f.ZCHATIDENTIFIER IN (",
    "\nGROUP BY ZMESSAGE.ZROWID"
    "\nORDER BY ZMESSAGE.ZROWID ASC",
    "SELECT ZMESSAGE.ZROWID, ZMESSAGE.ZDATE, ZMESSAGE.ZTEXT, ZMESSAGE.ZATTRIBUTEDBODY, ZMESSAGE.ZSUBJECT, "
    "ZMESSAGE.ZISFROMME, ZMESSAGE.ZHANDLEID, NULL, NULL, NULL",
    "\nORDER BY ZMESSAGE.ZROWID ASC",
    "SELECT ZMESSAGE, ZCHAT FROM ZCHATMESSAGEJOIN WHERE ZMESSAGE > ?1 ORDER BY ZMESSAGE, ROWID",
    "SELECT ZMESSAGE, ZATTACHMENT FROM ZMESSAGEATTACHMENTJOIN WHERE ZMESSAGE > ?1 ORDER BY ZMESSAGE, ROWID",
};

inline constexpr std::string_view kModernHandles = "SELECT ROWID, id FROM handle";
inline constexpr std::string_view kLegacyHandles = "SELECT ZROWID, ZUNIQUEID FROM ZHANDLE";

inline constexpr std::string_view kModernChats =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, c.style,"
    "\nGROUP_CONCAT(chj.handle_id) as handle_ids"
    "\nFROM chat c"
    "\nLEFT JOIN chat_handle_join chj ON c.ROWID = chj.chat_id"
    "\nGROUP BY c.ROWID";
inline constexpr std::string_view kLegacyChats =
    "SELECT ZCHAT.ZROWID, ZCHAT.ZCHATIDENTIFIER, ZCHAT.ZDISPLAYNAME, ZCHAT.ZSTYLE,"
    "\nGROUP_CONCAT(ZCHATHANDLEJOIN.ZHANDLE) as handle_ids"
    "\nFROM ZCHAT"
    "\nLEFT JOIN ZCHATHANDLEJOIN ON ZCHAT.ZROWID = ZCHATHANDLEJOIN.ZCHAT"
    "\nGROUP BY ZCHAT.ZROWID";

// The breakdown's statements, in parts: the four key columns, the table and the window (?1 the lower
// row id, ?2 the lower date or 0), and the filter of the rows that the message statement leaves out
// (its content and item filters negated). `breakdown_statement` puts them together.
struct BreakdownParts {
  std::string_view keys;
  std::string_view from_window;
  std::string_view rest;
};

inline constexpr BreakdownParts kModernBreakdown{
    "SELECT COALESCE(item_type, 0), COALESCE(associated_message_type, 0), CASE WHEN text IS NOT NULL OR "
    "attributedBody IS NOT NULL THEN 1 ELSE 0 END, COALESCE(is_from_me, 0)",
    " FROM message WHERE ROWID > ?1 AND (?2 = 0 OR date >= ?2)",
    " AND (COALESCE(associated_message_type, 0) != 0 OR COALESCE(item_type, 0) != 0 OR (text IS NULL AND "
    "attributedBody IS NULL))"};
inline constexpr BreakdownParts kLegacyBreakdown{
    "SELECT COALESCE(ZITEMTYPE, 0), COALESCE(ZASSOCIATEDMESSAGETYPE, 0), CASE WHEN ZTEXT IS NOT NULL OR "
    "ZATTRIBUTEDBODY IS NOT NULL THEN 1 ELSE 0 END, COALESCE(ZISFROMME, 0)",
    " FROM ZMESSAGE WHERE ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2)",
    " AND (COALESCE(ZASSOCIATEDMESSAGETYPE, 0) != 0 OR COALESCE(ZITEMTYPE, 0) != 0 OR (ZTEXT IS NULL AND "
    "ZATTRIBUTEDBODY IS NULL))"};

// Which rows a breakdown statement reads: all in the window, or only those the message read leaves out.
enum class BreakdownRows { all, rest };

// Grouped: the groups and their counts, all rows largest count first, the rest ascending by key as
// GROUP BY yields them. Not grouped: each row's keys, for counting them in one scan instead of having
// SQLite sort every row.
inline std::string breakdown_statement(const BreakdownParts& parts, BreakdownRows rows, bool grouped) {
  std::string sql(parts.keys);
  if (grouped) sql += ", COUNT(*)";
  sql += parts.from_window;
  if (rows == BreakdownRows::rest) sql += parts.rest;
  if (grouped) sql += rows == BreakdownRows::all ? " GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC" : " GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4";
  return sql;
}

// The message table's columns, for the checks the breakdown's shortcut makes first.
inline constexpr std::string_view kModernColumnTypes = "SELECT name, type FROM pragma_table_info('message')";
inline constexpr std::string_view kLegacyColumnTypes = "SELECT name, type FROM pragma_table_info('ZMESSAGE')";
inline constexpr std::string_view kModernMessageCount = "SELECT count(*) FROM message";
inline constexpr std::string_view kLegacyMessageCount = "SELECT count(*) FROM ZMESSAGE";

}  // namespace qm::imessage::sms_parser::statements
