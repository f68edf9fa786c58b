/*
 * Runs the Messages database parser over SQLite files generated by `SmsDbBuilder` and checks the
 * records and log lines that come out. `content` supplies a shared set of rows for several tests,
 * while the others build small stores around one rule. A test writes its store through the
 * `SmsParser` fixture, then calls `sms_parser::parse` on the path or an `extract_*` function on an
 * open connection. Where the parser has two ways to the same answer, one way serves as the
 * reference for the other. Row ids follow insertion order, so moving a `message` call changes the
 * expected ids. Log captures must exist before the read they observe.
 */
#include "imessage/sms_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "backup/manifest.h"
#include "imessage/sms_statements.h"
#include "support/backup_fixture.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/sms_db_builder.h"
#include "support/sql_helpers.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/typedstream_blob.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using test::at;
using test::SmsDbBuilder;
using test::TypedstreamBlob;

// The log lookups below compare whole message texts, so these constants have to match the parser's
// wording character for character, including the dash. A reworded log line shows up here as a null
// `find` or a zero count.
constexpr std::string_view kRowsDropped =
    "iMessage messages: rows dropped — see parse-target debug lines for per-row context";
constexpr std::string_view kEmptyDropped =
    "iMessage messages: empty-content row dropped (text='' or attributedBody decoded to nothing, no attachments)";
constexpr std::string_view kEmptySummary =
    "iMessage messages: empty-content rows dropped post-decode (unsend tombstones, payload-only rows, etc.)";
constexpr std::string_view kFilteredResult = "iMessage messages: filtered by selected_chat_ids";
constexpr std::string_view kEmptySelection = "iMessage: selected_chat_ids is empty — returning empty message list";
constexpr std::string_view kBreakdown =
    "iMessage parser breakdown — visible_subset = item_type=0 + associated_message_type=0 + has_content (matches "
    "what the iPhone Messages app shows)";

// Row ids of the shared content below.
enum : std::int64_t {
  // Values 1 to 10 mirror the order of the `b.message` calls in `content`, because the builder
  // numbers rows as they are added. A new message in the middle shifts the later ids, so enum and
  // calls have to change together.
  kHello = 1,
  kFromBody,
  kFromSubject,
  kReaction,
  kGroupEvent,
  kBlank,
  kPictureOnly,
  kUndated,
  kNoContent,
  kTwoChats,
  // These ids are written explicitly by the raw inserts at the end of `content`. Starting at 101
  // leaves room between them and the numbered messages.
  kBadDate = 101,
  kBadFromMe,
  kBadHandle,
};

// One content for both layouts: every rule of the message mapping, and three rows that cannot map.
SmsDbBuilder content(backup::SmsSchema schema) {
  // Handles and chats get ids from 1 in creation order: kai 1 and maya 2, then direct 1, group 2
  // and "empty-chat" 3. Tests use those literals, for instance `chat_id` 1 for the direct chat.
  SmsDbBuilder b(schema);
  const auto kai = b.handle("+15551230001");
  const auto maya = b.handle("maya@example.org");
  const auto direct = b.chat({.identifier = "+15551230001", .style = 45, .handles = {kai}});
  const auto group = b.chat({.identifier = "chat123456", .display_name = "Trip", .style = 43, .handles = {kai, maya}});
  b.chat({.identifier = "empty-chat"});

  b.message({.text = "hello", .date = at(2023, 11, 5, 1, 2, 3), .is_from_me = 0, .handle = kai, .chats = {direct}});
  // Text is empty while body and subject are both set. The expected content is "from the body",
  // which fixes the precedence: a body that decodes wins over the subject.
  b.message({.text = "",
             .body = TypedstreamBlob::message_archive("from the body").bytes(),
             .subject = "unused subject",
             .date = at(2023, 11, 5, 1, 3, 0),
             .is_from_me = 1,
             .handle = 0,
             .chats = {direct}});
  // The body holds a 21-byte string that must not become the content, so the parser falls through
  // to "Subject line". The text is split into two `raw` calls because a C++ hex escape takes as
  // many hex digits as follow: "\x15File" would read the F as part of the escape.
  b.message({.text = "",
             .body = TypedstreamBlob().raw("\x15").raw("FileTransfer done now").hex("00").bytes(),
             .subject = "Subject line",
             .date = at(2023, 11, 5, 1, 4, 0),
             .handle = maya,
             .chats = {group}});
  // A reaction: the associated type 2000 keeps this row out of the result even though it has text,
  // a date and a chat.
  b.message({.text = "Loved \u201chello\u201d", .date = at(2023, 11, 5, 1, 5, 0), .handle = maya,
             .associated_type = 2000, .chats = {direct}});
  // The non-zero item type excludes this row in the same way, again despite readable text.
  b.message({.text = "renamed the group", .date = at(2023, 11, 5, 1, 6, 0), .item_type = 1, .chats = {group}});
  // Text of spaces alone counts as blank. With no attachment to justify the row, it is dropped
  // after decoding and reported as the one empty-content drop.
  b.message({.text = "   ", .date = at(2023, 11, 5, 1, 7, 0), .handle = kai, .chats = {direct}});
  const auto picture =
      b.message({.text = "\uFFFC", .date = at(2023, 11, 5, 1, 8, 0), .handle = maya, .chats = {group}});
  // No date and no chat. The row is still kept: its NULL date reads as 2001-01-01, the zero point
  // of Apple timestamps, and its chat stays unset.
  b.message({.text = "undated", .handle = kai});
  // A subject alone does not keep a row. This differs from row 3, whose empty text and present
  // body let the subject serve as a fallback.
  b.message({.subject = "subject without text or body", .date = at(2023, 11, 5, 1, 9, 0), .handle = kai});
  // Two chat join rows for one message. The read must return it once, not once per join, with the
  // first chat as its `chat_id`.
  const auto two_chats = b.message({.text = "in two chats", .date = at(2023, 11, 5, 1, 10, 0), .handle = kai,
                                    .chats = {direct, group}});
  b.attachment({.filename = "~/Library/SMS/Attachments/ab/11/IMG_0001.HEIC",
                .transfer_name = "IMG_0001.HEIC",
                .total_bytes = 1234,
                .mime_type = "image/heic"},
               {picture});
  // An absolute path with neither a MIME type nor a transfer name, next to the "~/" form above.
  // Both belong to the picture message, giving it attachment ids 1 and 2; the PDF below becomes 3.
  b.attachment({.filename = "/var/mobile/Library/SMS/Attachments/cd/12/voice.caf", .total_bytes = 77}, {picture});
  b.attachment({.filename = "~/Library/SMS/Attachments/ef/13/doc.pdf", .mime_type = "application/pdf"},
               {two_chats});

  const auto msg = SmsDbBuilder::table(schema, "message");
  const bool modern = schema == backup::SmsSchema::Modern;
  const std::string cols = modern ? "ROWID, text, date, is_from_me, handle_id" : "ZROWID, ZTEXT, ZDATE, ZISFROMME, ZHANDLEID";
  // Raw SQL is used because the values do not suit the typed message fields: a two-byte blob as
  // date, 2^40 as a flag, which exceeds 32 bits, and text as a handle id. The unary plus turns the
  // enumerator into a plain integer that fmt can format.
  b.raw_sql(fmt::format("INSERT INTO {} ({}) VALUES ({}, 'blob date', x'0102', 0, 1)", msg, cols, +kBadDate));
  b.raw_sql(fmt::format("INSERT INTO {} ({}) VALUES ({}, 'big', 1, 1099511627776, 1)", msg, cols, +kBadFromMe));
  b.raw_sql(fmt::format("INSERT INTO {} ({}) VALUES ({}, 'text id', 1, 0, 'abc')", msg, cols, +kBadHandle));
  return b;
}

// Shared fixture. GoogleTest constructs a new object for each test, so each one starts with its
// own directory and file names need to differ only within a test.
class SmsParser : public ::testing::Test {
 protected:
  fs::path write(const SmsDbBuilder& b, std::string_view name = "sms.db") {
    const fs::path file = dir_.path() / name;
    b.write(file);
    return file;
  }

  // For tests that call an `extract_*` function directly. `parse` opens the file itself, and the
  // missing-table test below shows that the two entries behave differently on an incomplete
  // database.
  static db::Connection open(const fs::path& file) {
    auto conn = db::Connection::open(file.string(), db::kReadOnly);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  // Passes no backup folder, so no manifest takes part in the parse.
  static error::Result<SmsParseResult> parse_file(const fs::path& file, SmsParseOptions options = {}) {
    return sms_parser::parse(std::nullopt, file, options);
  }

  // Keeps the order of the messages, so comparing against a literal list checks sorting as well as
  // which rows survived.
  static std::vector<std::int64_t> rowids(const std::vector<SmsMessage>& messages) {
    std::vector<std::int64_t> ids;
    for (const auto& m : messages) ids.push_back(m.rowid);
    return ids;
  }

  test::ScratchDir dir_;
};

TEST_F(SmsParser, TwinSchemasReadTheSame) {
  // Empty until the Modern round has finished. That round moves its result in here, and the Legacy
  // round is then compared against it.
  std::unique_ptr<SmsParseResult> first;
  for (backup::SmsSchema schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    SCOPED_TRACE(std::string(schema_name(schema)));
    // Created inside the loop so that the exact counts below cover one schema's read and do not
    // add up over both.
    test::LogCapture logs;
    auto parsed = parse_file(write(content(schema), schema == backup::SmsSchema::Modern ? "modern.db" : "legacy.db"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->schema, schema);
    // One WARN for the three rows that cannot map (a blob date, 2^40 flag, text handle id).
    const auto warns = logs.find_all(kRowsDropped);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "im_diag");
    EXPECT_EQ(warns[0].field("dropped_rows"), "3");
    EXPECT_EQ(warns[0].field("extractor"), "extract_messages");
    // Three unmapped rows plus six kept ones give 9, not 13. The reaction, the group event, the
    // subject-only row and the blank row are not part of this total.
    EXPECT_EQ(warns[0].field("total_rows"), fmt::format("{}", 3 + parsed->messages.size()));

    // The guid is the one message field in which the layouts differ: Modern rows carry "guid-"
    // plus the row id, Legacy rows have none. It is checked first, then cleared, so that whole
    // messages can be compared for equality afterwards.
    for (auto& m : parsed->messages) {
      if (schema == backup::SmsSchema::Modern) {
        EXPECT_EQ(m.guid, fmt::format("guid-{}", m.rowid));
      } else {
        EXPECT_FALSE(m.guid.has_value());
      }
      m.guid.reset();
    }
    if (!first) {
      first = std::make_unique<SmsParseResult>(std::move(*parsed));
      continue;
    }
    EXPECT_EQ(parsed->handles, first->handles);
    EXPECT_EQ(parsed->chats, first->chats);
    EXPECT_EQ(parsed->messages, first->messages);
    ASSERT_EQ(parsed->attachments.size(), first->attachments.size());
    for (std::size_t i = 0; i < parsed->attachments.size(); ++i) {
      const auto& a = parsed->attachments[i];
      const auto& b = first->attachments[i];
      // Attachments are compared by these five fields instead of as whole records, so a difference
      // elsewhere, such as in `source_path`, would not be noticed here.
      EXPECT_EQ(std::tie(a.rowid, a.filename, a.relative_path, a.mime_type, a.total_bytes),
                std::tie(b.rowid, b.filename, b.relative_path, b.mime_type, b.total_bytes));
    }
  }

  // What both read, checked once.
  const SmsParseResult& r = *first;
  EXPECT_EQ(r.handles, (std::vector<SmsHandle>{{1, "+15551230001"}, {2, "maya@example.org"}}));
  ASSERT_EQ(r.chats.size(), 3u);
  EXPECT_EQ(r.chats[1], (SmsChat{2, "chat123456", "Trip", 43, {1, 2}}));
  // A chat added with nothing but an identifier reads back with no display name, style 0 and no
  // handles, and is kept although no message belongs to it.
  EXPECT_EQ(r.chats[2], (SmsChat{3, "empty-chat", std::nullopt, 0, {}}));
  // Missing from the list are 4 (reaction), 5 (group event), 6 (blank), 9 (subject only) and 101
  // to 103 (unmappable).
  ASSERT_EQ(rowids(r.messages),
            (std::vector<std::int64_t>{kHello, kFromBody, kFromSubject, kPictureOnly, kUndated, kTwoChats}));
  const auto& hello = r.messages[0];
  EXPECT_EQ(hello.date, at(2023, 11, 5, 1, 2, 3));
  EXPECT_EQ(hello.content, "hello");
  EXPECT_FALSE(hello.is_from_me);
  EXPECT_EQ(hello.handle_id, 1);
  EXPECT_EQ(hello.chat_id, 1);
  EXPECT_EQ(r.messages[1].content, "from the body");
  EXPECT_TRUE(r.messages[1].is_from_me);
  EXPECT_EQ(r.messages[2].content, "Subject line");
  // The object replacement character that stands for an attachment is passed through as content.
  // It is not stripped or treated as blank.
  EXPECT_EQ(r.messages[3].content, "\uFFFC");
  EXPECT_EQ(r.messages[3].attachment_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(r.messages[4].date, at(2001, 1, 1));
  EXPECT_FALSE(r.messages[4].chat_id.has_value());
  // Joined to two chats: read once, its attachment id once per join.
  EXPECT_EQ(r.messages[5].attachment_ids, (std::vector<std::int64_t>{3, 3}));
  ASSERT_EQ(r.attachments.size(), 3u);
}

// The plain read merges the chat and attachment joins from scans of their own; a join row whose
// message id the merge cannot order sends the read back to the joined statement. Both must give
// the same records: a message in two chats lists its attachments once per chat, as GROUP_CONCAT
// did, and takes the chat of its first join row.
class SmsMergedJoins : public SmsParser, public ::testing::WithParamInterface<backup::SmsSchema> {};

TEST_P(SmsMergedJoins, ReadAsTheJoinedStatement) {
  const backup::SmsSchema schema = GetParam();
  SmsDbBuilder b = content(schema);
  const auto solo = b.chat({.identifier = "solo"});
  const auto other = b.chat({.identifier = "other"});
  const auto shared = b.message({.text = "shared", .date = at(2024, 2, 1), .chats = {solo, other}});
  // Empty text would normally drop this message. The attachment joined to it below keeps it, so it
  // covers a row that appears in the attachment scan but not in the chat scan.
  const auto unjoined = b.message({.text = "", .date = at(2024, 2, 2)});
  const auto texty = b.message({.text = "text id", .date = at(2024, 2, 3), .chats = {other}});
  // "one.jpg" belongs to the shared message alone, "two.jpg" to both the shared and the unjoined
  // message. A merge that moved past an attachment's join rows too early would lose one of these
  // links.
  b.attachment({.filename = "~/Library/SMS/Attachments/a/1/one.jpg"}, {shared});
  b.attachment({.filename = "~/Library/SMS/Attachments/a/2/two.jpg"}, {shared, unjoined});
  const auto join = SmsDbBuilder::table(schema, "message_attachment_join");
  const bool modern = schema == backup::SmsSchema::Modern;
  const std::string message_col = modern ? "message_id" : "ZMESSAGE";
  const std::string attachment_col = modern ? "attachment_id" : "ZATTACHMENT";
  // Values a join compares by their text: GROUP_CONCAT listed them as written.
  b.raw_sql(fmt::format("INSERT INTO {} ({}, {}) VALUES ({}, ' 12'), ({}, '13,14'), ({}, 'x'), ({}, NULL)", join,
                        message_col, attachment_col, texty, texty, texty, texty));

  const fs::path merged_file = write(b, "merged.db");
  auto merged_conn = open(merged_file);
  // Recording the SQL is how the test tells which path was taken. The joined statement contains
  // the name "attachment_ids", so a count of 0 proves the merge handled the read alone.
  test::SqliteTrace trace;
  trace.attach(merged_conn);
  auto merged = sms_parser::extract_messages(merged_conn, schema, {});
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(trace.count_containing("attachment_ids"), 0u);
  // Returns a pointer into `merged`, or null when the row is absent, which is why a null check
  // precedes each first use. The pointers hold only while `merged` stays unchanged.
  const auto find = [&](std::int64_t rowid) {
    const auto at = std::find_if(merged->begin(), merged->end(), [&](const SmsMessage& m) { return m.rowid == rowid; });
    return at == merged->end() ? nullptr : &*at;
  };
  ASSERT_NE(find(shared), nullptr);
  EXPECT_EQ(find(shared)->chat_id, std::optional<std::int64_t>(solo));
  // Two attachments times two chats gives four entries.
  EXPECT_EQ(find(shared)->attachment_ids.size(), 4u);
  ASSERT_NE(find(unjoined), nullptr);
  EXPECT_EQ(find(unjoined)->chat_id, std::nullopt);
  ASSERT_NE(find(texty), nullptr);
  EXPECT_EQ(find(texty)->attachment_ids, (std::vector<std::int64_t>{12, 13, 14}));

  // `value` is an SQL literal placed in the join's message id column. Neither a text nor 2.5 can
  // be placed in integer row id order, and neither matches a message, so the extra join row must
  // not alter the records.
  struct Key {
    const char* name;
    const char* value;
  };
  for (const Key key : {Key{"text", "'not a row id'"}, Key{"real", "2.5"}}) {
    SCOPED_TRACE(key.name);
    // Works on a copy, so each round adds one odd join row to the same base store and the second
    // round does not inherit the first one's.
    SmsDbBuilder unordered = b;
    unordered.raw_sql(fmt::format("INSERT INTO {} ({}, {}) VALUES ({}, 1)", join, message_col, attachment_col, key.value));
    auto conn = open(write(unordered, fmt::format("joined-{}.db", key.name)));
    test::LogCapture logs;
    logs.set_filter("debug");
    // Drops the statements recorded on the previous connection. Without this the exact count of 1
    // below would include older ones.
    trace.clear();
    trace.attach(conn);
    auto joined = sms_parser::extract_messages(conn, schema, {});
    ASSERT_TRUE(joined.has_value()) << joined.error().message;
    EXPECT_EQ(trace.count_containing("attachment_ids"), 1u);
    // Full equality with the merged result is the point of the test: falling back may change how
    // the rows are read, but not the records or their order.
    EXPECT_EQ(*joined, *merged);
    // The lines of the abandoned merge are not written twice.
    EXPECT_EQ(logs.count("iMessage messages: row dropped (mapping error)"), 3u);
    EXPECT_EQ(logs.count(kRowsDropped), 1u);
  }
}

// Runs the comparison once per layout and names the instances after the schema, so a failure says
// which layout broke.
INSTANTIATE_TEST_SUITE_P(Schemas, SmsMergedJoins,
                         ::testing::Values(backup::SmsSchema::Modern, backup::SmsSchema::Legacy),
                         [](const auto& info) { return std::string(schema_name(info.param)); });

// Phones' databases hold text that is not UTF-8 and values of another storage type than the column's:
// each row whose meaning is plain is kept, and only the rest are counted as unreadable.
TEST_F(SmsParser, OddlyStoredValuesKeepTheirRows) {
  // One odd value and its expected reading. `column` is the Modern name even in the Legacy round,
  // since `stored_as` receives the same table and column names for both layouts.
  struct Case {
    const char* name;
    const char* column;
    std::string value;  // SQL expression stored over the row's own value
    std::function<void(const SmsMessage&)> check;
  };
  for (backup::SmsSchema schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    SCOPED_TRACE(std::string(schema_name(schema)));
    // In the first case the bytes 68 69 ff are "hi" plus one invalid byte, which becomes U+FFFD.
    // In the second, 68 c3 a9 is valid UTF-8 for "hé", so the blob is taken as text. The fraction
    // appended to the date must not move it off midnight. Empty text counts as zero in both the
    // flag and the handle column.
    const std::vector<Case> cases = {
        {"text not UTF-8", "text", "CAST(x'6869ff' AS TEXT)",
         [](const SmsMessage& m) { EXPECT_EQ(m.content, "hi\uFFFD"); }},
        {"text stored as a blob", "text", "x'68c3a9'", [](const SmsMessage& m) { EXPECT_EQ(m.content, "h\u00e9"); }},
        // Core Data's timestamps: REAL with sub-second digits.
        {"date with a fraction", "date", fmt::format("{}.75", SmsDbBuilder::stored_date(at(2024, 1, 2), schema)),
         [](const SmsMessage& m) { EXPECT_EQ(m.date, at(2024, 1, 2)); }},
        {"empty text as the flag", "is_from_me", "''", [](const SmsMessage& m) { EXPECT_FALSE(m.is_from_me); }},
        {"empty text as the handle", "handle_id", "''", [](const SmsMessage& m) { EXPECT_EQ(m.handle_id, 0); }},
    };
    SmsDbBuilder b(schema);
    const auto kai = b.handle("+15551230001");
    b.handle("maya@example.org");
    const auto chat = b.chat({.identifier = "+15551230001", .handles = {kai}});
    // Each case starts as the same readable message and has one column overwritten. The base
    // values differ from the expected ones where that matters: the date is 1 January against 2
    // January, the handle 1 against 0. A read that ignored the stored value would therefore fail.
    for (const Case& c : cases) {
      const auto id = b.message(
          {.text = "plain", .date = at(2024, 1, 1), .is_from_me = 0, .handle = kai, .chats = {chat}});
      b.stored_as("message", id, c.column, c.value);
    }
    // The counterexample: 'abc' has no plain meaning as a handle id, so this row must be counted
    // as unreadable while the five before it stay.
    const auto unreadable = b.message({.text = "kept out", .date = at(2024, 1, 1), .handle = kai, .chats = {chat}});
    b.stored_as("message", unreadable, "handle_id", "'abc'");
    // A chat whose name is not UTF-8 and a handle stored as a blob stay.
    const auto named = b.chat({.identifier = "chat-named", .display_name = "Trip \xff"});
    // The hex spells "+15551230001", the same id the handle had before. The storage type changes
    // from text to blob while the value read back must not.
    b.stored_as("handle", kai, "id", "x'2b3135353531323330303031'");

    auto parsed = parse_file(write(b, schema == backup::SmsSchema::Modern ? "odd-modern.db" : "odd-legacy.db"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ASSERT_EQ(parsed->messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // The cases were inserted first, so case i has row id i + 1. This also shows that none of
      // them was dropped or reordered.
      EXPECT_EQ(parsed->messages[i].rowid, static_cast<std::int64_t>(i + 1));
      cases[i].check(parsed->messages[i]);
    }
    EXPECT_EQ(parsed->messages_unreadable, 1u);
    ASSERT_EQ(parsed->chats.size(), 2u);
    EXPECT_EQ(parsed->chats[1].rowid, named);
    EXPECT_EQ(parsed->chats[1].display_name, "Trip \uFFFD");
    ASSERT_EQ(parsed->handles.size(), 2u);
    EXPECT_EQ(parsed->handles[0].id, "+15551230001");
  }
}

// The reader keeps texts in shared blocks: texts across blocks up to the first huge-page one, a text too
// large for one, an archived body and the guids read back whole, and a record copied out keeps its texts
// after the rest of the read is gone.
TEST_F(SmsParser, TextsSpanningBlocksOutliveTheRead) {
  // With texts of at least 700 characters, 3000 messages come to more than 2 million bytes, enough
  // to fill several storage blocks before the single large text arrives.
  constexpr int kMessages = 3000;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto kai = b.handle("+15551230001");
  const auto chat = b.chat({.identifier = "+15551230001", .handles = {kai}});
  // The length varies from 700 to 739 fill characters plus the prefix, so texts end at changing
  // offsets and do not line up with a block boundary by accident. The index in the prefix makes a
  // mixed-up text visible.
  const auto text_of = [](int i) { return fmt::format("message {} {}", i, std::string(700 + i % 40, 'x')); };
  // Fixed at 36 characters and unique per message, since the index appears in full. A guid that
  // pointed into a neighbour's storage would differ.
  const auto guid_of = [](int i) { return fmt::format("{:08X}-0000-4000-8000-{:012X}", i, i * 7); };
  for (int i = 0; i < kMessages; ++i) {
    b.message({.text = text_of(i), .handle = kai, .guid = guid_of(i), .chats = {chat}});
  }
  // 3 MiB in one text, for the path where a text does not fit into a shared block.
  const std::string large(std::size_t{3} << 20, 'L');
  b.message({.text = large, .handle = kai, .guid = "large", .chats = {chat}});
  b.message({.text = "", .body = TypedstreamBlob::message_archive("from the body").bytes(), .handle = kai,
             .guid = "body", .chats = {chat}});

  // Declared outside the inner scope on purpose: `parsed` is destroyed at the closing brace, and
  // the checks after it read the copies alone.
  std::vector<SmsMessage> kept;
  {
    auto parsed = parse_file(write(b));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto& messages = parsed->messages;
    ASSERT_EQ(messages.size(), std::size_t{kMessages} + 2);
    for (int i = 0; i < kMessages; ++i) {
      const auto& m = messages[static_cast<std::size_t>(i)];
      ASSERT_EQ(m.content, text_of(i)) << "message " << i;
      ASSERT_EQ(m.guid, guid_of(i)) << "message " << i;
    }
    EXPECT_EQ(messages[kMessages].content, large);
    EXPECT_EQ(messages[kMessages + 1].content, "from the body");
    // One copy per kind of storage: the first text, one from the middle (index 1500), the
    // oversized one (index 3000) and the decoded body (index 3001).
    kept = {messages.front(), messages[kMessages / 2], messages[kMessages], messages.back()};
  }
  EXPECT_EQ(kept[0].content, text_of(0));
  EXPECT_EQ(kept[1].content, text_of(kMessages / 2));
  EXPECT_EQ(kept[1].guid, guid_of(kMessages / 2));
  EXPECT_EQ(kept[2].content, large);
  const std::string body = *kept[3].content;
  EXPECT_EQ(body, "from the body");
  EXPECT_EQ(kept[3].guid, "body");
}

TEST_F(SmsParser, EmptyContentDropIsLogged) {
  test::LogCapture logs;
  // The per-row drop lines are at debug level, so the filter has to be lowered before the read for
  // them to be captured.
  logs.set_filter("debug");
  const auto file = write(content(backup::SmsSchema::Modern));
  auto conn = open(file);
  auto messages = sms_parser::extract_messages(conn, backup::SmsSchema::Modern, {});
  ASSERT_TRUE(messages.has_value()) << messages.error().message;

  const auto* debug = logs.find(kEmptyDropped, "parse");
  ASSERT_NE(debug, nullptr);
  // The blank row 6 is the single row reported. Row 9, which has neither text nor body, is also
  // missing from the result but does not appear here, so it is excluded earlier and not as an
  // empty decode.
  EXPECT_EQ(debug->field("message_id"), fmt::format("{}", +kBlank));
  EXPECT_EQ(logs.count(kEmptyDropped), 1u);
  const auto* summary = logs.find(kEmptySummary, "im_diag");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("empty_content_drops"), "1");
  EXPECT_EQ(summary->field("kept_rows"), fmt::format("{}", messages->size()));

  const auto row_drops = logs.find_all("iMessage messages: row dropped (mapping error)");
  ASSERT_EQ(row_drops.size(), 3u);
  // `dropped_so_far` is a running count, so the third line says 3. Each line reports its own
  // position, not the final total.
  EXPECT_EQ(row_drops[2].field("dropped_so_far"), "3");
  EXPECT_EQ(row_drops[0].field("error_code"), "parse.row_drop");

  const auto* breakdown = logs.find(kBreakdown, "im_diag");
  ASSERT_NE(breakdown, nullptr);
  EXPECT_EQ(breakdown->field("schema"), "modern");
  // 13 rows, less the group whose is_from_me (2^40) does not fit; visible: rows with content that are
  // neither a reaction nor a group event.
  EXPECT_EQ(breakdown->field("parser_total"), "12");
  // Visible rows are 1, 2, 3, 6, 7, 8, 10, 101 and 103. The blank row 6 and the unmappable 101 and
  // 103 count here although the read drops them, since the breakdown looks at type and content
  // keys, not at decoded messages. Adding 4, 5 and 9 gives the 12 above.
  EXPECT_EQ(breakdown->field("parser_visible_subset"), "9");
  EXPECT_GE(logs.count("iMessage parser breakdown row"), 3u);
}

// ---- the breakdown diagnostic: its lines against a run of its own statement

// Besides the shared content, one message for every combination of NULL, zero and other item and
// associated types, text, empty text, a body or none, and is_from_me NULL, 0, 1 or 2, half of them in
// no chat: many groups of equal size, whose order is the statement's tie order.
SmsDbBuilder breakdown_integers(backup::SmsSchema schema) {
  SmsDbBuilder b = content(schema);
  // The four lists multiply out to 4 x 3 x 4 x 4 = 192 messages. The values 1, -1 and 2000 stand
  // for "other" types, and NULL is separate from 0 so that a grouping which mixes up the two is
  // noticed.
  const std::optional<std::int64_t> types[] = {std::nullopt, 0, 1, -1};
  const std::optional<std::int64_t> associated[] = {std::nullopt, 0, 2000};
  const std::optional<std::int64_t> from_me[] = {std::nullopt, 0, 1, 2};
  int n = 0;
  for (const auto& item : types) {
    for (const auto& assoc : associated) {
      for (int body = 0; body < 4; ++body) {
        for (const auto& mine : from_me) {
          // Ids run from 2001 to 2192, clear of the shared content and of the 1001 to 1005 range
          // that `breakdown_content` adds later. The seconds wrap at 60 to stay a valid time.
          SmsDbBuilder::Message m{.date = at(2023, 12, 1, 0, 0, n % 60), .is_from_me = mine, .handle = 1,
                                  .item_type = item, .associated_type = assoc, .rowid = 2001 + n};
          // Value 3 matches none of these conditions and leaves the message without text or body,
          // the "none" combination.
          if (body == 0) m.text = "text";
          if (body == 1) m.text = "";
          if (body == 2) m.body = TypedstreamBlob::message_archive("archived").bytes();
          // `from_me` is the innermost loop and has four values, so even `n` means is_from_me is
          // NULL or 1. Those messages go into chat 1, the rest into no chat.
          if (n % 2 == 0) m.chats = {1};
          b.message(std::move(m));
          ++n;
        }
      }
    }
  }
  return b;
}

// `values` is an SQL list in the fixed order row id, text, date, is_from_me, item_type. Both
// column lists keep that order, so the same string works for either layout.
std::string breakdown_insert(backup::SmsSchema schema, std::string_view values) {
  const bool modern = schema == backup::SmsSchema::Modern;
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", SmsDbBuilder::table(schema, "message"),
                     modern ? "ROWID, text, date, is_from_me, item_type" : "ZROWID, ZTEXT, ZDATE, ZISFROMME, ZITEMTYPE",
                     values);
}

// The above, then keys that do not map: text, a fraction and 2^40 in is_from_me, text in item_type.
SmsDbBuilder breakdown_content(backup::SmsSchema schema) {
  SmsDbBuilder b = breakdown_integers(schema);
  // In order: text as the flag, a fraction as the flag, the same with a NULL item type, 2^40 as
  // the flag, and text as the item type. They carry date 1 and no chat, so a recent lower date
  // bound or a chat selection leaves them out.
  for (const std::string_view values : {"1001, 'a', 1, 'yes', 0", "1002, 'b', 1, 0.5, 0", "1003, 'c', 1, 0.5, NULL",
                                        "1004, 'd', 1, 1099511627776, 1", "1005, 'e', 1, 1, 'abc'"}) {
    b.raw_sql(breakdown_insert(schema, values));
  }
  return b;
}

using BreakdownLines = std::vector<std::vector<std::string>>;  // "name=value" fields per line

// The lines the breakdown's own statement gives for the window of `options`.
BreakdownLines breakdown_by_statement(const fs::path& file, backup::SmsSchema schema, const SmsParseOptions& options) {
  auto conn = db::Connection::open(file.string(), db::kReadOnly);
  EXPECT_TRUE(conn.has_value());
  namespace st = sms_parser::statements;
  auto stmt = conn->prepare(st::breakdown_statement(schema == backup::SmsSchema::Modern ? st::kModernBreakdown : st::kLegacyBreakdown,
                                                     st::BreakdownRows::all, true));
  EXPECT_TRUE(stmt.has_value());
  // Binds the lower bounds alone. A chat selection is not passed on, so the expected breakdown
  // covers the whole window even when the read itself is limited to certain chats.
  const SmsWindow w = window_parameters(options, schema);
  EXPECT_TRUE(stmt->bind(1, w.after_rowid) && stmt->bind(2, w.from_date));
  const std::string schema_text = schema == backup::SmsSchema::Modern ? "modern" : "legacy";
  BreakdownLines rows;
  std::int64_t total = 0;
  std::int64_t visible = 0;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    // Keys must fit 32-bit integers. A group with a text, a fraction or 2^40 as key fails this
    // conversion and is skipped, which also keeps its count out of both totals.
    auto cols = stmt->row().columns<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t>();
    if (!cols) continue;
    const auto& [item, assoc, has, mine, count] = *cols;
    total += count;
    if (item == 0 && assoc == 0 && has == 1) visible += count;
    // Lines are compared as plain vectors, so the fields must stand in the order in which the
    // parser logs them, not just have equal values.
    rows.push_back({"stage=parser", "schema=" + schema_text, fmt::format("item_type={}", item),
                    fmt::format("associated_message_type={}", assoc), fmt::format("has_content={}", has),
                    fmt::format("is_from_me={}", mine), fmt::format("count={}", count)});
  }
  // The totals are known after the last row, yet the parser logs the summary line first. The rows
  // are therefore collected separately and appended behind it.
  BreakdownLines lines{{"schema=" + schema_text, fmt::format("parser_total={}", total),
                        fmt::format("parser_visible_subset={}", visible)}};
  lines.insert(lines.end(), rows.begin(), rows.end());
  return lines;
}

struct LoggedBreakdown {
  BreakdownLines lines;
  bool before_the_read_lines = true;  // every breakdown line precedes every other line of the read
};

// Picks the breakdown lines out of the captured events in log order and turns their fields into
// "name=value", the form `breakdown_by_statement` produces.
LoggedBreakdown breakdown_logged(const test::LogCapture& logs) {
  LoggedBreakdown out;
  bool read_line_seen = false;
  for (const auto& e : logs.events()) {
    const bool breakdown = e.message == kBreakdown || e.message == "iMessage parser breakdown row";
    if (!breakdown) {
      // Targets are compared exactly, so a line with the target "parse::sms_parser" does not count
      // as a read line. Once a real read line has been seen, a later breakdown line clears the
      // flag.
      read_line_seen = read_line_seen || e.target == "parse" || e.target == "im_diag";
      continue;
    }
    if (read_line_seen) out.before_the_read_lines = false;
    std::vector<std::string> fields;
    for (const auto& f : e.fields) fields.push_back(f.name + "=" + f.value);
    out.lines.push_back(std::move(fields));
  }
  return out;
}

struct BreakdownCase {
  const char* name;
  backup::SmsSchema schema;
  SmsParseOptions options;

  // GoogleTest finds this through argument-dependent lookup and prints the case name, in place of
  // a dump of the object's bytes, when a test fails.
  friend void PrintTo(const BreakdownCase& c, std::ostream* os) { *os << c.name; }
};

class SmsBreakdown : public SmsParser, public ::testing::WithParamInterface<BreakdownCase> {};

TEST_P(SmsBreakdown, LinesAreTheStatements) {
  const BreakdownCase& c = GetParam();
  const auto file = write(breakdown_content(c.schema));
  // Computed on a separate connection before the log capture starts, so the reference query cannot
  // add lines to what is being checked.
  const BreakdownLines expected = breakdown_by_statement(file, c.schema, c.options);
  ASSERT_GT(expected.size(), 20u);  // ties and unmapped keys are part of the check

  test::LogCapture logs;
  // Debug lines are wanted here because the order check needs other read lines to compare against,
  // and per-row drops are the ones that can be counted on.
  logs.set_filter("debug");
  auto conn = open(file);
  auto messages = sms_parser::extract_messages(conn, c.schema, c.options);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  const LoggedBreakdown logged = breakdown_logged(logs);
  EXPECT_EQ(logged.lines, expected);
  EXPECT_TRUE(logged.before_the_read_lines);
  // A whole read is certain to meet rows that do not map, which proves that something was logged
  // after the breakdown. Bounded and selected reads are not held to this, since they can leave
  // such rows out.
  if (c.options.after_rowid == 0 && !c.options.from_date && c.options.after_date == 0 && !c.options.selected_chat_ids) {
    EXPECT_GE(logs.count("iMessage messages: row dropped (mapping error)"), 1u);  // lines to come after
  }
}

// Combines both kinds of lower bound. In the shared content, row 4 is the first to pass: its id is
// above 3 and it is dated exactly 01:05:00.
SmsParseOptions breakdown_window() {
  SmsParseOptions o;
  o.after_rowid = 3;
  o.from_date = at(2023, 11, 5, 1, 5, 0);
  return o;
}

// `after_date` is in the database's own units, unlike the calendar time in `from_date`, so the
// value depends on the layout and must be built for the schema it is used with.
SmsParseOptions after_date_bound(backup::SmsSchema schema) {
  SmsParseOptions o;
  o.after_date = backup::utc_to_apple_time(at(2023, 11, 5, 1, 6, 0), schema);
  return o;
}

// Chats are selected by identifier, not by row id. This one is the direct chat of the shared
// content.
SmsParseOptions chat_selection() {
  SmsParseOptions o;
  o.selected_chat_ids = std::vector<std::string>{"+15551230001"};
  return o;
}

// Four kinds of read for both layouts. The case name becomes part of the test name, so it must be
// unique and contain letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BothSchemas, SmsBreakdown,
    ::testing::Values(
        BreakdownCase{"ModernWhole", backup::SmsSchema::Modern, {}},
        BreakdownCase{"LegacyWhole", backup::SmsSchema::Legacy, {}},
        BreakdownCase{"ModernWindow", backup::SmsSchema::Modern, breakdown_window()},
        BreakdownCase{"LegacyWindow", backup::SmsSchema::Legacy, breakdown_window()},
        BreakdownCase{"ModernAfterDate", backup::SmsSchema::Modern, after_date_bound(backup::SmsSchema::Modern)},
        BreakdownCase{"LegacyAfterDate", backup::SmsSchema::Legacy, after_date_bound(backup::SmsSchema::Legacy)},
        BreakdownCase{"ModernSelection", backup::SmsSchema::Modern, chat_selection()},
        BreakdownCase{"LegacySelection", backup::SmsSchema::Legacy, chat_selection()}),
    [](const ::testing::TestParamInfo<BreakdownCase>& info) { return std::string(info.param.name); });

// Integer and NULL keys are counted in one scan, a store holding a text key is grouped by SQLite:
// either way the lines are the statement's, for the read that counts the visible rows itself and for
// one bounded by date, which runs the whole breakdown.
TEST_F(SmsParser, BreakdownCountedOrGrouped) {
  // `store` is a plain function pointer, so the lambdas used for it must not capture anything.
  // `min_lines` guards against a store that yields too few groups for the comparison to mean
  // something.
  struct Case {
    const char* name;
    backup::SmsSchema schema;
    SmsDbBuilder (*store)(backup::SmsSchema);
    std::size_t min_lines;
  };
  const auto text_key = [](backup::SmsSchema schema) {
    SmsDbBuilder b = breakdown_integers(schema);
    b.raw_sql(breakdown_insert(schema, "1005, 'e', 1, 1, 'abc'"));
    return b;
  };
  // An empty store still produces the summary line with zero totals, hence the minimum of 1.
  const auto empty = [](backup::SmsSchema schema) { return SmsDbBuilder(schema); };
  const Case cases[] = {
      {"modern integers and NULLs", backup::SmsSchema::Modern, breakdown_integers, 20},
      {"legacy integers and NULLs", backup::SmsSchema::Legacy, breakdown_integers, 20},
      {"modern text key", backup::SmsSchema::Modern, text_key, 20},
      {"legacy text key", backup::SmsSchema::Legacy, text_key, 20},
      {"modern empty", backup::SmsSchema::Modern, empty, 1},
      {"legacy empty", backup::SmsSchema::Legacy, empty, 1},
  };
  // Numbers the files, because the same case is written twice, once per value of `by_date`.
  int n = 0;
  for (const Case& c : cases) {
    for (const bool by_date : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, by date: {}", c.name, by_date));
      const SmsParseOptions options = by_date ? after_date_bound(c.schema) : SmsParseOptions{};
      const fs::path file = write(c.store(c.schema), fmt::format("breakdown-{}.db", n++));
      const BreakdownLines expected = breakdown_by_statement(file, c.schema, options);
      ASSERT_GE(expected.size(), c.min_lines);
      // The log filter is left at its default here, so the equality below also shows that the
      // breakdown lines do not depend on debug logging.
      test::LogCapture logs;
      auto conn = open(file);
      auto messages = sms_parser::extract_messages(conn, c.schema, options);
      ASSERT_TRUE(messages.has_value()) << messages.error().message;
      EXPECT_EQ(breakdown_logged(logs).lines, expected);
    }
  }
}

// Key columns whose declared types keep 0.0 and 1.0 as REAL: the breakdown takes its own statement.
TEST_F(SmsParser, BreakdownOfKeysStoredAsReal) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  b.raw_sql("DROP TABLE message");
  // SQLite converts integers stored in a REAL column to floating point, so a plain 0 for
  // is_from_me or item_type is held as 0.0. The associated type has no declared type and keeps
  // values as written, so 0 and 0.0 both occur in it.
  b.raw_sql("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, attributedBody BLOB, "
            "subject TEXT, date INTEGER, is_from_me REAL, handle_id INTEGER, item_type REAL, "
            "associated_message_type, service TEXT)");
  // Rows 1 and 4 share the same key and form a group of two. Row 2 and row 3 put NULL into
  // different columns, and row 5 has no text and an item type of 2, so it is not visible.
  b.raw_sql("INSERT INTO message (ROWID, text, date, is_from_me, handle_id, item_type, associated_message_type) "
            "VALUES (1, 'a', 1, 0, 1, 0, 0), (2, 'b', 1, 1, 1, NULL, 0.0), (3, 'c', 1, 1.0, 1, 0, NULL), "
            "(4, 'd', 1, 0, 1, 0, 0), (5, NULL, 1, 0, 1, 2, 0)");
  const auto file = write(b);
  const BreakdownLines expected = breakdown_by_statement(file, backup::SmsSchema::Modern, {});
  test::LogCapture logs;
  auto conn = open(file);
  ASSERT_TRUE(sms_parser::extract_messages(conn, backup::SmsSchema::Modern, {}).has_value());
  EXPECT_EQ(breakdown_logged(logs).lines, expected);
}

TEST_F(SmsParser, SchemaDetection) {
  // With both message tables present, Modern wins. Detection must not depend on the order in which
  // the tables are found.
  const fs::path both = dir_.path() / "both.db";
  SmsDbBuilder::write_both_tables(both);
  auto conn = open(both);
  auto schema = sms_parser::detect_schema(conn);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(*schema, backup::SmsSchema::Modern);

  const fs::path neither = dir_.path() / "neither.db";
  SmsDbBuilder::write_no_message_table(neither);
  test::LogCapture logs;
  auto parsed = parse_file(neither);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(parsed.error().code, error::codes::parse_unspecified);
  EXPECT_EQ(parsed.error().message, "sms.db: no known message table found");
  // The schema line is logged after a layout has been recognised, so a failed detection must leave
  // none behind.
  EXPECT_EQ(logs.with_prefix("sms.db schema").size(), 0u);

  auto missing = parse_file(dir_.path() / "absent.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Database);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open sms.db: ")) << missing.error().message;
  // SQLite can create a missing file on opening. This check makes sure that a mistyped path leaves
  // no empty database behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.db"));
}

TEST_F(SmsParser, MissingTablesSayWhichAndStepErrorsNameTheStep) {
  // A Modern file without its handle table, then a Legacy one without its chat table: not readable.
  constexpr std::string_view kSentence = "The Messages database in this backup could not be read (";
  // `raw_sql` returns the builder, so the DROP can be chained and runs against the finished
  // tables.
  const fs::path file = write(SmsDbBuilder(backup::SmsSchema::Modern).raw_sql("DROP TABLE handle"), "no-handle.db");
  auto parsed = parse_file(file);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(parsed.error().message, std::string(kSentence) + "it has no handle table: it may come from an iOS "
                                                             "version this program does not read).");

  const fs::path no_chat = write(SmsDbBuilder(backup::SmsSchema::Legacy).raw_sql("DROP TABLE ZCHAT"), "no-chat.db");
  parsed = parse_file(no_chat);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, std::string(kSentence) + "it has no ZCHAT table: it may come from an iOS "
                                                             "version this program does not read).");

  // Without the attachment join the messages are read without attachments.
  SmsDbBuilder with_photo(backup::SmsSchema::Modern);
  const auto m = with_photo.message({.text = "look", .date = at(2023, 1, 1)});
  with_photo.attachment({.filename = "~/Library/SMS/Attachments/ab/IMG_1.JPG"}, {m});
  const fs::path no_join = write(with_photo.raw_sql("DROP TABLE message_attachment_join"), "no-join.db");
  parsed = parse_file(no_join);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->messages.size(), 1u);
  // The attachment row still exists in its own table. Without the join there is no way to tie it
  // to a message, so the list is empty and the parse does not fail.
  EXPECT_TRUE(parsed->attachments.empty());
  // A connection that was not fitted to the file still names the failing step.
  auto conn = open(no_join);
  // `parse` succeeded on this same file, but the direct call prepares a statement that names the
  // dropped join table and fails.
  auto plain = sms_parser::extract_messages(conn, backup::SmsSchema::Modern, {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().message.starts_with("Messages prepare: ")) << plain.error().message;
  SmsParseOptions selected;
  // The identifier need not exist: preparing the statement fails before a chat is looked up. The
  // filtered path has its own prefix, so the error tells which of the two reads failed.
  selected.selected_chat_ids = std::vector<std::string>{"a"};
  auto filtered = sms_parser::extract_messages(conn, backup::SmsSchema::Modern, selected);
  ASSERT_FALSE(filtered.has_value());
  EXPECT_TRUE(filtered.error().message.starts_with("Messages (filtered) prepare: ")) << filtered.error().message;
}

TEST_F(SmsParser, EveryShapeOfTheDatabaseIsRead) {
  using Shape = SmsDbBuilder::Shape;
  for (const backup::SmsSchema layout : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    for (const Shape shape : {Shape::oldest, Shape::today, Shape::newer}) {
      SCOPED_TRACE(std::string(schema_name(layout)) + " " + std::to_string(static_cast<int>(shape)));
      SmsDbBuilder b(layout);
      b.shape(shape);
      const auto kai = b.handle("+15550001");
      const auto chat = b.chat({.identifier = "+15550001", .display_name = "Kai", .handles = {kai}});
      b.message({.text = "one", .date = at(2023, 1, 1), .is_from_me = 1, .handle = kai, .chats = {chat}});
      const auto photo = b.message({.text = "\xEF\xBF\xBC", .date = at(2023, 1, 2), .handle = kai, .chats = {chat}});
      b.attachment({.filename = "~/Library/SMS/Attachments/ab/IMG_1.JPG", .mime_type = "image/jpeg"}, {photo});
      test::LogCapture logs;
      // The six rounds use one file name in one directory, so the test relies on `write` replacing
      // the previous database.
      auto parsed = parse_file(write(b, "shaped.db"));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(rowids(parsed->messages), (std::vector<std::int64_t>{1, 2}));
      ASSERT_EQ(parsed->chats.size(), 1u);
      EXPECT_EQ(parsed->chats[0].display_name, "Kai");
      ASSERT_EQ(parsed->attachments.size(), 1u);
      // No size was given for the attachment, and the parser reports that as 0.
      EXPECT_EQ(parsed->attachments[0].total_bytes, 0);
      // Compares two booleans: the notice must appear for the oldest shape and stay absent for the
      // other two.
      EXPECT_EQ(logs.find("message database: read without the optional tables and columns it lacks") != nullptr,
                shape == Shape::oldest);
    }
  }
}

// A file whose rows span many pages of each table: a damaged page then ends a read part-way.
SmsDbBuilder many_pages(backup::SmsSchema schema) {
  SmsDbBuilder b(schema);
  // Large enough that handles, messages and attachments each spill over many pages. The single
  // chat is joined to the whole set, so selecting "chat-1" reads the same messages as an
  // unfiltered read.
  constexpr int kRows = 2001;
  const auto chat = b.chat({.identifier = "chat-1"});
  for (int i = 1; i <= kRows; ++i) {
    const auto h = b.handle(fmt::format("+1555{:07}", i));
    // The second placeholder pads an empty string with dashes to a width of 80, which makes the
    // rows wide. The message text alone comes to more than 160,000 bytes.
    const auto m = b.message({.text = fmt::format("message {} {:->80}", i, ""), .date = at(2023, 1, 1, 0, 0, i % 60),
                              .handle = h, .chats = {chat}});
    b.attachment({.filename = fmt::format("~/Library/SMS/Attachments/ab/{:04}/IMG_{:->60}.JPG", i, "")}, {m});
  }
  return b;
}

TEST_F(SmsParser, AReadCutShortByADamagedFileFails) {
  // `table` is the Modern name of the table to damage and `rows` the word expected in the error
  // text. Messages appear twice because the plain and the selected read run different statements.
  struct Case {
    std::string_view table, rows;
    bool selected;
  };
  const Case cases[] = {
      {"handle", "handles", false},
      {"message", "messages", false},
      {"message", "messages", true},
      {"attachment", "attachments", false},
  };
  for (const backup::SmsSchema schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    const SmsDbBuilder b = many_pages(schema);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << schema_name(schema) << " " << c.table << (c.selected ? " (selected)" : ""));
      const fs::path file = write(b, fmt::format("{}-{}-{}.db", schema_name(schema), c.table, c.selected));
      // If no page were damaged the parse would rightly succeed and the case would prove nothing,
      // so this precondition is asserted first.
      ASSERT_GT(test::damage_table_pages(file, SmsDbBuilder::table(schema, c.table), 2), 0u);
      SmsParseOptions options;
      if (c.selected) options.selected_chat_ids = std::vector<std::string>{"chat-1"};
      auto parsed = parse_file(file, options);
      // Part of the rows could be read before the damage is met. The parse must still fail as a
      // whole: a short list returned as success would look like a complete one.
      ASSERT_FALSE(parsed.has_value()) << parsed->messages.size() << " messages";
      EXPECT_EQ(parsed.error().kind, error::ErrorKind::Database);
      EXPECT_EQ(parsed.error().code, error::codes::db_unspecified);
      EXPECT_EQ(parsed.error().message,
                fmt::format("The message database is damaged or unreadable: reading {} stopped early (database disk "
                            "image is malformed)",
                            c.rows));
    }
  }

  // Rows that merely do not decode are still dropped, and the read succeeds.
  SmsDbBuilder undecodable = many_pages(backup::SmsSchema::Modern);
  // Contrast to the damage above: the file is sound and one date holds a blob. The read loses row
  // 7, keeps the other 2000 and reports one unreadable message.
  undecodable.stored_as("message", 7, "date", "x'ff'");
  test::LogCapture logs;
  auto parsed = parse_file(write(undecodable, "undecodable.db"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->messages.size(), 2000u);
  EXPECT_EQ(parsed->messages_unreadable, 1u);
  const auto* summary = logs.find(kRowsDropped, "im_diag");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("dropped_rows"), "1");
}

TEST_F(SmsParser, HandleAndChatRowsThatCannotMapAreDropped) {
  SmsDbBuilder b(backup::SmsSchema::Legacy);
  b.handle("+15551230001");
  b.chat({.identifier = "ok", .handles = {1}});
  // A handle without an id cannot be mapped. The chat below fails for another reason: a style of
  // 3,000,000,000 exceeds the 32-bit maximum of 2,147,483,647.
  b.raw_sql("INSERT INTO ZHANDLE (ZROWID, ZUNIQUEID) VALUES (2, NULL)");
  b.raw_sql("INSERT INTO ZCHAT (ZROWID, ZCHATIDENTIFIER, ZSTYLE) VALUES (2, 'bad style', 3000000000)");
  test::LogCapture logs;
  logs.set_filter("debug");
  // One connection and one log capture serve both reads, so the checks below tell the two apart by
  // message text and `extractor` field.
  auto conn = open(write(b));
  auto handles = sms_parser::extract_handles(conn, backup::SmsSchema::Legacy);
  auto chats = sms_parser::extract_chats(conn, backup::SmsSchema::Legacy);
  ASSERT_TRUE(handles.has_value() && chats.has_value());
  EXPECT_EQ(handles->size(), 1u);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].handle_ids, (std::vector<std::int64_t>{1}));

  struct Expect {
    std::string_view row, summary, extractor;
  };
  // Both readers must report a drop twice: per row under "parse" with the cause, and as a summary
  // under "im_diag" with the counts.
  for (const Expect& e : {Expect{"iMessage handles: row dropped (mapping error)",
                                 "iMessage handles: row-level mapping errors", "extract_handles"},
                          Expect{"iMessage chats: row dropped (mapping error)",
                                 "iMessage chats: row-level mapping errors", "extract_chats"}}) {
    const auto* row = logs.find(e.row, "parse");
    ASSERT_NE(row, nullptr) << e.row;
    EXPECT_EQ(row->field("extractor"), e.extractor);
    EXPECT_EQ(row->field("dropped_so_far"), "1");
    EXPECT_TRUE(row->has_field("error"));
    const auto* summary = logs.find(e.summary, "im_diag");
    ASSERT_NE(summary, nullptr) << e.summary;
    EXPECT_EQ(summary->field("dropped_rows"), "1");
    EXPECT_EQ(summary->field("kept_rows"), "1");
  }
}

struct WindowCase {
  const char* name;
  SmsParseOptions options;
  std::vector<std::int64_t> expected;
};

// Dated rows 1..4 on consecutive days from 2024-03-01; row 5 has a NULL date.
TEST_F(SmsParser, WindowBoundsAndNullDates) {
  for (backup::SmsSchema schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    SCOPED_TRACE(std::string(schema_name(schema)));
    SmsDbBuilder b(schema);
    for (unsigned day = 1; day <= 4; ++day) b.message({.text = fmt::format("day {}", day), .date = at(2024, 3, day)});
    b.message({.text = "no date"});
    auto conn = open(write(b, schema == backup::SmsSchema::Modern ? "win-modern.db" : "win-legacy.db"));
    // Gives a day in the units of the current layout. `after_date` and `before_date` take such
    // stored values, while `from_date` and `to_date` take calendar times.
    const auto stored = [&](unsigned day) { return SmsDbBuilder::stored_date(at(2024, 3, day), schema); };

    // `after_rowid`, `after_date` and `upper_rowid` exclude the bound itself, while `from_date`,
    // `to_date` and `before_date` include it. The two upper bounds are joined by OR: `upper_rowid`
    // 4 admits rows 1 to 3, and `to_date` 1 March admits row 1 and the undated row 5, together 1,
    // 2, 3, 5. A date in 2300 must act as no limit and must not wrap around.
    const WindowCase cases[] = {
        {"none", {}, {1, 2, 3, 4, 5}},
        {"after_rowid", {.after_rowid = 2}, {3, 4, 5}},
        {"from_date excludes NULL", {.from_date = at(2024, 3, 2)}, {2, 3, 4}},
        {"after_date excludes NULL", {.after_date = stored(2)}, {3, 4}},
        {"to_date keeps NULL", {.to_date = at(2024, 3, 2)}, {1, 2, 5}},
        {"before_date wins over to_date", {.before_date = stored(3), .to_date = at(2024, 3, 1)}, {1, 2, 3, 5}},
        {"upper_rowid", {.upper_rowid = 3}, {1, 2}},
        {"either upper bound suffices", {.upper_rowid = 4, .to_date = at(2024, 3, 1)}, {1, 2, 3, 5}},
        {"to_date beyond saturation", {.to_date = at(2300, 1, 1)}, {1, 2, 3, 4, 5}},
        {"window", {.from_date = at(2024, 3, 2), .to_date = at(2024, 3, 3)}, {2, 3}},
    };
    for (const WindowCase& c : cases) {
      auto messages = sms_parser::extract_messages(conn, schema, c.options);
      ASSERT_TRUE(messages.has_value()) << c.name << ": " << messages.error().message;
      EXPECT_EQ(rowids(*messages), c.expected) << c.name;
    }
  }
}


TEST_F(SmsParser, SelectedChatsRunInChunksAndDeduplicate) {
  for (backup::SmsSchema schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    SCOPED_TRACE(std::string(schema_name(schema)));
    SmsDbBuilder b(schema);
    // "chat-0" falls into the first chunk of 500 identifiers and "chat-600" into the second, so
    // the message in both chats is found twice and has to be merged into one.
    const auto early = b.chat({.identifier = "chat-0"});
    const auto late = b.chat({.identifier = "chat-600"});
    const auto other = b.chat({.identifier = "not-selected"});
    b.message({.text = "only in the late chunk", .date = at(2024, 1, 1), .chats = {late}});
    b.message({.text = "in both chunks", .date = at(2024, 1, 2), .chats = {early, late}});
    b.message({.text = "only in the early chunk", .date = at(2024, 1, 3), .chats = {early}});
    b.message({.text = "elsewhere", .date = at(2024, 1, 4), .chats = {other}});
    b.message({.text = "no chat", .date = at(2024, 1, 5)});
    auto conn = open(write(b, schema == backup::SmsSchema::Modern ? "sel-modern.db" : "sel-legacy.db"));

    SmsParseOptions options;
    options.selected_chat_ids.emplace();
    // 750 identifiers need two statements: 500 in the first and 250 in the second. Most of them
    // match no chat, which must do no harm.
    for (int i = 0; i < 750; ++i) options.selected_chat_ids->push_back(fmt::format("chat-{}", i));
    test::LogCapture logs;
    test::SqliteTrace trace;
    trace.attach(conn);
    auto messages = sms_parser::extract_messages(conn, schema, options);
    ASSERT_TRUE(messages.has_value()) << messages.error().message;
    // The first chunk finds rows 2 and 3, the second 1 and 2. The expected order shows that the
    // chunks are sorted and deduplicated together, not simply appended.
    EXPECT_EQ(rowids(*messages), (std::vector<std::int64_t>{1, 2, 3}));

    std::vector<std::string> chunks;
    for (const auto& sql : trace.statements()) {
      // The fragment "c_f ON" marks the filtered message statements, leaving out the breakdown and
      // other SQL on the same connection.
      if (sql.find("c_f ON") != std::string::npos) chunks.push_back(sql);
    }
    ASSERT_EQ(chunks.size(), 2u);
    // Parameters 1 to 5 are taken before the identifier list, so the list starts at ?6. 500
    // identifiers end at ?505 and the remaining 250 at ?255, with nothing bound beyond that.
    EXPECT_NE(chunks[0].find("IN (?6, ?7, ?8"), std::string::npos);
    EXPECT_NE(chunks[0].find(", ?505) )"), std::string::npos);
    EXPECT_NE(chunks[1].find(", ?255) )"), std::string::npos);
    EXPECT_EQ(chunks[1].find("?256"), std::string::npos);

    const auto* result = logs.find(kFilteredResult, "im_diag");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->field("extractor"), "extract_messages_selected");
    EXPECT_EQ(result->field("selected_chat_count"), "750");
    EXPECT_EQ(result->field("kept_rows"), "3");
    // The breakdown belongs to the read, not to the chunk, so two chunks still log it once.
    EXPECT_EQ(logs.count(kBreakdown), 1u);

    // An empty selection reads nothing, and says so before anything runs.
    logs.clear();
    // The option stays set but holds an empty list. That means "no chats", in contrast to an unset
    // option, which means no filter at all.
    options.selected_chat_ids->clear();
    auto none = sms_parser::extract_messages(conn, schema, options);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const auto* empty = logs.find(kEmptySelection, "im_diag");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->field("extractor"), "extract_messages_selected");
    EXPECT_EQ(logs.count(kBreakdown), 0u);
  }
}

TEST_F(SmsParser, FilteredChunkLogsItsOwnTexts) {
  SmsDbBuilder b = content(backup::SmsSchema::Modern);
  // Put the bad rows and the blank one into the selected chat.
  b.raw_sql(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, {}), (1, {}), (1, {})",
                        +kBadDate, +kBadFromMe, +kBadHandle));
  auto conn = open(write(b));
  SmsParseOptions options;
  options.selected_chat_ids = std::vector<std::string>{"+15551230001"};
  test::LogCapture logs;
  logs.set_filter("debug");
  auto messages = sms_parser::extract_messages(conn, backup::SmsSchema::Modern, options);
  ASSERT_TRUE(messages.has_value());
  // The chat also holds the reaction and the blank row; both are left out here as in the plain
  // read.
  EXPECT_EQ(rowids(*messages), (std::vector<std::int64_t>{kHello, kFromBody, kTwoChats}));

  const auto rows = logs.find_all("iMessage messages (filtered): row dropped (mapping error)");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].field("extractor"), "run_filtered_message_chunk");
  const auto* warn = logs.find("iMessage messages (filtered): row-level mapping errors across all chunks");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("dropped_rows"), "3");
  EXPECT_EQ(warn->field("kept_rows"), "3");
  EXPECT_NE(logs.find("iMessage messages (filtered): empty-content row dropped (text='' or attributedBody decoded "
                      "to nothing, no attachments)"),
            nullptr);
  const auto* empty = logs.find("iMessage messages (filtered): empty-content rows dropped post-decode");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->field("empty_content_drops"), "1");
  // The filtered read has its own summary texts. The plain read's warning must not appear as well,
  // or the same drops would be reported twice.
  EXPECT_EQ(logs.count(kRowsDropped), 0u);
}

TEST_F(SmsParser, StoredDateOutOfRangeUsesTheClock) {
  auto clock = std::make_shared<time::ManualClock>(time::SystemTime{std::chrono::seconds{1'700'000'000}});
  // Held in an optional so that the replaced clock can be removed right after the read, before an
  // assertion can end the test early. It must be installed first, because the fallback date is
  // taken during the read.
  std::optional<test::ScopedClock> scoped_clock(std::in_place, clock);
  SmsDbBuilder b(backup::SmsSchema::Legacy);
  // The largest 64-bit value cannot be expressed as a date. The row is kept with the clock's time,
  // 1,700,000,000 seconds after the Unix epoch, and a warning names it.
  b.message({.text = "far future", .raw_date = std::numeric_limits<std::int64_t>::max()});
  test::LogCapture logs;
  auto conn = open(write(b));
  auto messages = sms_parser::extract_messages(conn, backup::SmsSchema::Legacy, {});
  scoped_clock.reset();
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].date, backup::UtcDateTime{std::chrono::seconds{1'700'000'000}});
  const auto* warn = logs.find("iMessage messages: stored date out of range; using the current time", "parse");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(warn->field("message_id"), "1");
}

TEST_F(SmsParser, ParseI64ListItem) {
  // A bad item is skipped and its neighbours survive. Surrounding spaces are trimmed, including
  // U+00A0 and U+2003, and one sign is accepted. 9223372036854775808 is one above the 64-bit
  // maximum and is dropped, while the minimum still parses. Double signs, a lone sign, fractions,
  // hex and inner spaces give nothing, and leading zeros are harmless: "007" is 7.
  const std::pair<std::string_view, std::vector<std::int64_t>> cases[] = {
      {"12,x,13", {12, 13}},
      {"12, x,13", {12, 13}},
      {"", {}},
      {",,", {}},
      {" +5 ,-7,\u00A09\u2003", {5, -7, 9}},
      {"9223372036854775807,9223372036854775808,-9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"+-1,-+1,+,-,1.5,0x10,1 2", {}},
      {"007", {7}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sms_parser::parse_i64_list_item(text), expected) << text;
  }
}

// ---- the parse entry

class SmsParse : public SmsParser {
 protected:
  static constexpr std::string_view kBackupResolved = "iMessage resolve_attachments";
  // There is no direct sign that a resolver ran, so its log line is used. Both the backup and the
  // Mac variant count, and a change to either text would make the negative cases pass without
  // proof.
  static bool any_resolver_ran(const test::LogCapture& logs) {
    for (const auto& e : logs.events()) {
      if (e.message.starts_with(kBackupResolved) || e.message == "Mac Messages resolve_attachments") return true;
    }
    return false;
  }
};

TEST_F(SmsParse, ResolversRunOnlyWhenAskedAndNeeded) {
  test::TempFolder temp;
  const auto with_rows = write(content(backup::SmsSchema::Modern), "rows.db");
  // One message and no attachments, to show that asking for resolution does nothing when there is
  // nothing to resolve.
  SmsDbBuilder no_attachments(backup::SmsSchema::Modern);
  no_attachments.message({.text = "hi", .date = at(2024, 1, 1)});
  const auto without_rows = write(no_attachments, "plain.db");

  struct Case {
    const char* name;
    fs::path file;
    bool resolve;
    bool expect_resolver;
  };
  // The resolver needs two conditions, the option and at least one attachment row. The first two
  // cases each lack one of them, and the third has both.
  for (const Case& c : {Case{"not asked", with_rows, false, false}, Case{"no rows", without_rows, true, false},
                        Case{"asked", with_rows, true, true}}) {
    test::LogCapture logs;
    SmsParseOptions options;
    options.resolve_attachments = c.resolve;
    auto parsed = sms_parser::parse(std::nullopt, c.file, options);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(any_resolver_ran(logs), c.expect_resolver) << c.name;
    EXPECT_NE(logs.find("sms.db schema: Modern", "parse::sms_parser"), nullptr) << c.name;
  }
}

TEST_F(SmsParse, BackupResolutionUsesItsManifest) {
  test::BackupFixture backup;
  backup.place_sms_db(content(backup::SmsSchema::Legacy));
  // Adds a file for one of the three attachments in the shared content. The voice memo and the PDF
  // have no file in the backup and must stay unresolved.
  backup.add_file(test::BackupFixture::kMediaDomain, "Library/SMS/Attachments/ab/11/IMG_0001.HEIC", "heic bytes");
  const auto sms = backup::manifest::lookup_file_id(backup.manifest_path(), test::BackupFixture::kHomeDomain,
                                                    test::BackupFixture::kSmsPath);
  // Two layers: the lookup can fail, or succeed without finding an entry. Both must be ruled out
  // before `**sms` is used below.
  ASSERT_TRUE(sms.has_value() && sms->has_value());

  test::LogCapture logs;
  SmsParseOptions options;
  options.resolve_attachments = true;
  // The database is read from its blob inside the backup, and the folder argument is what lets the
  // parser use the manifest for attachments.
  auto parsed = sms_parser::parse(backup.folder(), backup::manifest::blob_path(backup.folder(), **sms), options);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_NE(logs.find("sms.db schema: Legacy", "parse::sms_parser"), nullptr);

  int resolved = 0;
  for (const auto& a : parsed->attachments) {
    // The stored "~/Library/..." name appears as a relative path without the "~/", which is the
    // form the manifest uses for its entries.
    if (a.relative_path == "Library/SMS/Attachments/ab/11/IMG_0001.HEIC") {
      ASSERT_TRUE(a.source_path.has_value());
      EXPECT_EQ(fs::path(*a.source_path),
                backup.blob(test::BackupFixture::file_id_for("MediaDomain", a.relative_path)));
      ++resolved;
    } else {
      EXPECT_FALSE(a.source_path.has_value()) << a.relative_path;
    }
  }
  EXPECT_EQ(resolved, 1);
  EXPECT_NE(logs.find("[PERF] manifest attachment lookup"), nullptr);

  // A backup folder without a manifest fails the whole parse.
  test::ScratchDir bare;
  // The database path is still the valid one from the fixture, so the failure can come from the
  // manifest alone. Attachments that cannot be looked up for this reason are an error, not a parse
  // with unresolved entries.
  auto failed = sms_parser::parse(bare.path(), backup::manifest::blob_path(backup.folder(), **sms), options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("Cannot open Manifest.db: ")) << failed.error().message;
}

// The fixtures are real databases that the sqlite3 program accepts.
TEST(BackupFixture, WritesSoundDatabases) {
  test::BackupFixture backup;
  backup.place_sms_db(content(backup::SmsSchema::Modern));
  const auto legacy = backup.folder() / "legacy.db";
  content(backup::SmsSchema::Legacy).write(legacy);
  const auto both = backup.folder() / "both.db";
  SmsDbBuilder::write_both_tables(both);
  const auto id = backup.add_file("MediaDomain", "Library/SMS/Attachments/x.png", "png");
  EXPECT_TRUE(backup::manifest::is_valid_file_id(id));
  EXPECT_TRUE(fs::is_regular_file(backup.blob(id)));

  // The file id is derived from domain and path, and has to lead to the blob that `place_sms_db`
  // wrote.
  const auto sms = backup.blob(test::BackupFixture::file_id_for("HomeDomain", "Library/SMS/sms.db"));
  for (const fs::path& file : {backup.manifest_path(), sms, legacy, both}) {
    // Needs the sqlite3 program on the search path. Error output is merged into the pipe, so a
    // missing program or a broken file shows its message in the failed comparison.
    const std::string command = fmt::format("sqlite3 -readonly '{}' 'PRAGMA integrity_check' 2>&1", file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    // The output is read to the end before the pipe is closed. Exit status and text are both
    // checked, since an integrity problem is reported as text and need not change the status.
    EXPECT_EQ(::pclose(pipe), 0) << file;
    EXPECT_EQ(out, "ok\n") << file;
  }
}

}  // namespace
}  // namespace qm::imessage
