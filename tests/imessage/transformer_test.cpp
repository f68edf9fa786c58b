/*
 * Checks how transform_imessage turns message rows, handles, chats and attachment records into
 * conversations ready for upload. Rows are grouped under a conversation key, named and typed from
 * the chat row or the handles, put in date order and cleaned of placeholder characters; attachment
 * references that can't be uploaded are dropped, and so are rows left with neither text nor
 * attachment. The builders msg and staged make the input, the fixture holds handles and contacts,
 * and run passes them on. Drops are also checked through the log, so a LogCapture has to exist
 * before run is called.
 */
#include "imessage/transformer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imessage/upload_records.h"
#include "support/log_capture.h"

namespace qm::imessage {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// The tests find log lines by these texts, so rewording a message in the transform means changing
// it here too. Otherwise the lookups come back empty, and the checks that expect no line would
// pass without testing anything.
constexpr std::string_view kPhantomLine =
    "iMessage transform: phantom row dropped (placeholder/empty content + zero resolved attachments) — "
    "would have uploaded as bare \xEF\xBF\xBC with no media";
constexpr std::string_view kSummaryLine =
    "iMessage transform: dropped attachment refs whose file isn't in the backup (typically Messages in "
    "iCloud) "
    "and messages left empty by that; per-ref detail at debug";
constexpr std::string_view kMissingLine =
    "iMessage transform: attachment_id referenced by message is missing from AttachmentDto map — dropping "
    "ref so no NULL-s3_url row is created";
constexpr std::string_view kUnresolvedLine =
    "iMessage transform: attachment file not resolved on disk (manifest miss / missing backup file / copy "
    "failed) — dropping ref so no NULL-s3_url row is created";
constexpr std::string_view kAllowlistLine =
    "iMessage transform: attachment dropped — MIME/extension not in allowlist";

// Counts seconds from midnight UTC on 5 March 2024, so a test can order its rows with small
// numbers.
backup::UtcDateTime day_2024(int seconds) {
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::seconds{seconds};
}

// Rows built without a date share the same instant, which makes them ties for the date order. A
// test that depends on order has to pass its own dates.
SmsMessage msg(std::int64_t rowid, std::int64_t handle_id, std::optional<std::int64_t> chat_id,
               std::optional<std::string> content, bool from_me = false, backup::UtcDateTime date = day_2024(0),
               std::vector<std::int64_t> attachment_ids = {}) {
  SmsMessage m;
  m.rowid = rowid;
  m.date = date;
  m.content = std::move(content);
  m.is_from_me = from_me;
  m.handle_id = handle_id;
  m.chat_id = chat_id;
  m.attachment_ids = std::move(attachment_ids);
  return m;
}

// With resolved set to false the record exists but has no staged path, which is how a file that
// couldn't be found in the backup looks to the transform. That is a different case from a
// reference with no record at all, and it is counted separately.
AttachmentDto staged(std::int64_t rowid, std::string filename, std::optional<std::string> mime,
                     bool resolved = true) {
  AttachmentDto a;
  a.rowid = rowid;
  a.filename = filename;
  a.relative_path = "Library/SMS/Attachments/00/" + filename;
  a.mime_type = std::move(mime);
  if (resolved) a.resolved_path = "/staging/" + filename;
  return a;
}

// Four correspondents with names in the address book, and one handle nobody knows.
class Transformer : public ::testing::Test {
 protected:
  std::vector<SmsHandle> handles{
      {1, "kai@example.org"},  {2, "lena@example.org"}, {3, "mo@example.org"},
      {4, "noor@example.org"}, {5, "+15550100"},
  };
  backup::ContactResolver contacts = backup::ContactResolver::from_rows({
      {"kai@example.org", "Kai"},
      {"lena@example.org", "Lena"},
      {"mo@example.org", "Mo"},
      {"noor@example.org", "Noor"},
  });

  // The rows are passed as a const reference, so the caller still has them afterwards. The test
  // that gives its rows away relies on this to run the same input twice.
  std::vector<UploadConversation> run(const std::vector<SmsMessage>& messages,
                                      const std::vector<SmsChat>& chats,
                                      const std::vector<AttachmentDto>& attachments = {}) {
    return transformer::transform_imessage(messages, handles, chats, attachments, contacts);
  }
};

// ---- naming and typing

struct NamingCase {
  const char* label;
  std::optional<SmsChat> chat;  // the chat of message 10, when any
  std::vector<SmsMessage> messages;
  std::string key;
  std::string name;
  std::string type;
};

TEST_F(Transformer, NamesAndTypesConversations) {
  // The fields are row id, chat identifier, display name, style and member handles. In the table
  // below, chats of style 43 come out as "group" and those of style 45 as "individual".
  const SmsChat group4{7, "chat-group-4", std::nullopt, 43, {1, 2, 3, 4}};
  // A name is sought in the display name, then the members, then the first incoming sender, then
  // the chat identifier. Group members keep their listed order: {3, 1, 2} gives "Mo, Kai, Lena".
  // Three names are shown and the rest counted, so {1, 2, 3, 4, 5} ends in "+2 others" although
  // handle 5 has no contact. Ids without a handle row are skipped, so {99, 2} gives "Lena". An
  // empty display name counts as none, but a single space is kept.
  const NamingCase cases[] = {
      {"group of four, no display name",
       group4,
       {msg(10, 1, 7, "hi")},
       "chat-group-4",
       "Kai, Lena, Mo +1 others",
       "group"},
      {"group of five",
       SmsChat{7, "g5", std::nullopt, 43, {1, 2, 3, 4, 5}},
       {msg(10, 1, 7, "hi")},
       "g5",
       "Kai, Lena, Mo +2 others",
       "group"},
      {"group of three",
       SmsChat{7, "g3", std::nullopt, 43, {3, 1, 2}},
       {msg(10, 1, 7, "hi")},
       "g3",
       "Mo, Kai, Lena",
       "group"},
      {"unknown members skipped",
       SmsChat{7, "g", std::nullopt, 43, {99, 2}},
       {msg(10, 1, 7, "hi")},
       "g",
       "Lena",
       "group"},
      {"group without known members takes the first incoming sender",
       SmsChat{7, "g", std::nullopt, 43, {98, 99}},
       {msg(10, 0, 7, "mine", true), msg(11, 4, 7, "yo")},
       "g",
       "Noor",
       "group"},
      {"display name wins, untrimmed",
       SmsChat{7, "g", std::string(" "), 43, {1, 2}},
       {msg(10, 1, 7, "hi")},
       "g",
       " ",
       "group"},
      {"style 45 with empty display name takes its first member",
       SmsChat{7, "chat45", std::string(""), 45, {1, 5}},
       {msg(10, 5, 7, "hi")},
       "chat45",
       "Kai",
       "individual"},
      {"style 45 with a named member",
       SmsChat{7, "kai@example.org", std::nullopt, 45, {1}},
       {msg(10, 0, 7, "mine", true)},
       "kai@example.org",
       "Kai",
       "individual"},
      {"no members, own messages only: the chat identifier",
       SmsChat{7, "chat-x", std::nullopt, 45, {}},
       {msg(10, 0, 7, "mine", true)},
       "chat-x",
       "chat-x",
       "individual"},
      {"unknown chat row", std::nullopt, {msg(10, 2, 9, "hi")}, "chat_9", "Lena", "individual"},
      {"own message without chat or handle",
       std::nullopt,
       {msg(10, 0, std::nullopt, "mine", true)},
       "handle_0",
       "Unknown",
       "individual"},
      {"no chat, known handle",
       std::nullopt,
       {msg(10, 3, std::nullopt, "a"), msg(11, 3, std::nullopt, "b")},
       "mo@example.org",
       "Mo",
       "individual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SmsChat> chats;
    // Without a chat row the list stays empty, so message 10 with chat id 9 has nothing to look up
    // and falls back to the key "chat_9".
    if (c.chat) chats.push_back(*c.chat);
    const auto out = run(c.messages, chats);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].chat_id, c.key);
    EXPECT_EQ(out[0].name, c.name);
    EXPECT_EQ(out[0].chat_type, c.type);
    EXPECT_EQ(out[0].messages.size(), c.messages.size());
  }
}

TEST_F(Transformer, DisplayNameCallableWithoutMessages) {
  const auto index = transformer::index_handles(handles);
  const SmsChat group{7, "g", std::nullopt, 43, {4, 3}};
  // With no messages there is no sender to fall back on: members give the name, then the chat
  // identifier, and without a chat row the result is "Unknown".
  EXPECT_EQ(transformer::chat_display_name(&group, {}, index, contacts), "Noor, Mo");
  const SmsChat empty_group{8, "chat-8", std::nullopt, 43, {}};
  EXPECT_EQ(transformer::chat_display_name(&empty_group, {}, index, contacts), "chat-8");
  EXPECT_EQ(transformer::chat_display_name(nullptr, {}, index, contacts), "Unknown");
}

TEST_F(Transformer, GroupsByKeyAndFirstMessageFixesTheChatRow) {
  // Chat 7's identifier equals handle 1's id, so the chat-less message from Kai joins it; the first
  // message seen (chat-less) leaves the key without a chat row, so the group chat reads as individual.
  const std::vector<SmsChat> chats{{7, "kai@example.org", std::string("Team"), 43, {1, 2}}};
  const auto out = run(
      {msg(1, 1, std::nullopt, "first"), msg(2, 2, 7, "second"), msg(3, 4, std::nullopt, "other")}, chats);
  // Message 2 finds chat 7 and so lands under the same key as message 1, while message 3 opens a
  // second conversation under handle 4's id. The conversation is named "Kai" rather than "Team"
  // because the display name belongs to the chat row that was passed over.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].chat_id, "kai@example.org");
  EXPECT_EQ(out[0].chat_type, "individual");
  EXPECT_EQ(out[0].name, "Kai");
  ASSERT_EQ(out[0].messages.size(), 2u);
  EXPECT_EQ(out[1].chat_id, "noor@example.org");
}

TEST_F(Transformer, ConversationKeys) {
  const std::vector<SmsChat> chats{{7, "chat-seven", std::nullopt, 45, {}}};
  const auto chat_index = transformer::index_chats(chats);
  const auto handle_index = transformer::index_handles(handles);
  // A chat id outranks the handle even when its row is missing: chat 8 gives "chat_8" although
  // handle 1 is known. The handle decides when there is no chat id, by its id text if it has a row
  // and otherwise by number, as in "handle_42".
  EXPECT_EQ(transformer::conversation_key(msg(1, 1, 7, "x"), chat_index, handle_index), "chat-seven");
  EXPECT_EQ(transformer::conversation_key(msg(1, 1, 8, "x"), chat_index, handle_index), "chat_8");
  EXPECT_EQ(transformer::conversation_key(msg(1, 2, std::nullopt, "x"), chat_index, handle_index),
            "lena@example.org");
  EXPECT_EQ(transformer::conversation_key(msg(1, 42, std::nullopt, "x"), chat_index, handle_index),
            "handle_42");
}

// ---- messages

TEST_F(Transformer, SenderTimestampAndOrder) {
  const backup::UtcDateTime t = std::chrono::sys_days{std::chrono::year{2023} / 11 / 5} + 1h + 2min + 3s;
  // The latest row is given first and must move to the end. The three rows that share the instant
  // t have to keep the order 20, 21, 22, whether they are incoming or the user's own.
  const auto out = run(
      {
          msg(30, 1, std::nullopt, "late", false, t + 10s),
          msg(20, 1, std::nullopt, "tie a", false, t),
          msg(21, 1, std::nullopt, "tie b", false, t),
          msg(22, 1, std::nullopt, "own", true, t),
      },
      {});
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0].messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].message_id, 20);
  EXPECT_EQ(m[1].message_id, 21);
  EXPECT_EQ(m[2].message_id, 22);
  EXPECT_EQ(m[3].message_id, 30);
  EXPECT_EQ(m[0].timestamp, "2023-11-05T01:02:03+00:00");
  EXPECT_EQ(m[3].timestamp, "2023-11-05T01:02:13+00:00");
  EXPECT_EQ(m[0].sender, "Kai");
  EXPECT_EQ(m[2].sender, "Me");
  EXPECT_TRUE(m[2].is_from_me);

  // Neither chat 3 nor handle 12 has a row, so the sender falls back to the handle number. The
  // offset adds up to 50829 seconds, which is 14 hours, 7 minutes and 9 seconds after midnight.
  const auto unknown = run({msg(1, 12, 3, "hi", false, day_2024(7 + 14 * 3600 + 7 * 60 + 2))}, {});
  EXPECT_EQ(unknown[0].messages[0].sender, "handle_12");
  EXPECT_EQ(unknown[0].messages[0].timestamp, "2024-03-05T14:07:09+00:00");
}

// A large read interleaves its chats and is not in date order; the owned rows are converted last
// first and their pages given back on the way, which must not change a single record.
TEST_F(Transformer, TakingTheRowsGivesTheSameConversationsAndLeavesNone) {
  const std::vector<SmsChat> chats{{7, "chat-a", std::nullopt, 43, {1, 2, 3}}, {8, "chat-b", "Family", 0, {4}}};
  const std::vector<AttachmentDto> attachments{staged(900, "a.jpg", "image/jpeg"), staged(901, "b.zip", std::nullopt)};
  std::vector<SmsMessage> rows;
  // The remainder of i by 3 spreads the rows over chat 7, chat 8 and no chat, and one row in
  // eleven has no text. Dates cycle through 5000 different seconds, so eight rows share each
  // second and the order of ties is tested too. Where i is divisible by both 97 and 89, as at
  // 8633, the second assignment wins.
  for (std::int64_t i = 1; i <= 40'000; ++i) {
    const std::optional<std::int64_t> chat = i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(6 + i % 3);
    std::optional<std::string> text = i % 11 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("m{}", i));
    std::vector<std::int64_t> files;
    if (i % 97 == 0) files = {900};
    if (i % 89 == 0) files = {901};
    rows.push_back(msg(i, 1 + i % 5, chat, std::move(text), i % 4 == 0, day_2024(static_cast<int>((i * 7919) % 5000)),
                       std::move(files)));
  }
  // This run has to come before the move below, which empties the rows.
  const auto borrowed = run(rows, chats, attachments);
  auto taken = transformer::transform_imessage(std::move(rows), handles, chats, attachments, contacts);
  // Reading rows after the move is deliberate: the transform promises to leave the vector empty,
  // not merely in some valid state.
  EXPECT_THAT(rows, IsEmpty());
  ASSERT_EQ(taken.size(), borrowed.size());
  for (std::size_t c = 0; c < taken.size(); ++c) {
    EXPECT_EQ(conversation_json(taken[c]), conversation_json(borrowed[c])) << taken[c].chat_id;
  }
}

TEST_F(Transformer, ContentCleaningAndPhantoms) {
  test::LogCapture cap;
  // Phantom lines are logged at debug level, so the filter has to be lowered before the transform
  // runs.
  cap.set_filter("debug");
  const std::vector<AttachmentDto> attachments{
      staged(1, "gone.jpg", "image/jpeg", false),
      staged(2, "IMG_2.JPG", "image/jpeg"),
      staged(3, "IMG_3.JPG", "image/jpeg"),
  };
  // Row 10 has nothing but blanks and the placeholder, and its file is unresolved, so it goes. Row
  // 12 has no text either but stays for its attachment. Row 15 loses a placeholder from the middle
  // and becomes "ab". Its literal is split because b is a hex digit and would otherwise be read as
  // part of the escape before it.
  const auto out = run(
      {
          msg(10, 1, std::nullopt, " \xEF\xBF\xBC\xC2\xA0", false, day_2024(1), {1}),  // phantom
          msg(11, 1, std::nullopt, " hi \xEF\xBF\xBC", false, day_2024(2), {2}),
          msg(12, 1, std::nullopt, "\xEF\xBF\xBC", false, day_2024(3), {3}),
          msg(13, 1, std::nullopt, " hello\xEF\xBF\xBC ", false, day_2024(4)),
          msg(14, 1, std::nullopt, std::nullopt, false, day_2024(5)),  // phantom without refs
          msg(15, 1, std::nullopt,
              "a\xEF\xBF\xBC"
              "b",
              false, day_2024(6)),
      },
      {}, attachments);
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0].messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].message_id, 11);
  EXPECT_EQ(m[0].content, "hi");
  ASSERT_EQ(m[0].attachments.size(), 1u);
  EXPECT_EQ(m[0].attachments[0].attachment_id, 2);
  EXPECT_EQ(m[0].attachments[0].media_type, "image");
  EXPECT_EQ(m[1].message_id, 12);
  // Text that cleans down to nothing becomes an absent value, not an empty string.
  EXPECT_EQ(m[1].content, std::nullopt);
  EXPECT_EQ(m[1].attachments.size(), 1u);
  EXPECT_EQ(m[2].content, "hello");
  EXPECT_EQ(m[3].content,
            "a"
            "b");

  const auto phantoms = cap.find_all(kPhantomLine);
  ASSERT_EQ(phantoms.size(), 2u);
  EXPECT_EQ(phantoms[0].level, log::Level::debug);
  EXPECT_EQ(phantoms[0].target, "im_diag");
  // The flag tells whether the row referred to attachments at all, not whether one survived: row
  // 10 had a reference that was dropped, row 14 had none.
  EXPECT_EQ(phantoms[0].field("message_id"), "10");
  EXPECT_EQ(phantoms[0].field("had_attachment_refs"), "true");
  EXPECT_EQ(phantoms[1].field("message_id"), "14");
  EXPECT_EQ(phantoms[1].field("had_attachment_refs"), "false");
  const auto* unresolved = cap.find(kUnresolvedLine);
  ASSERT_NE(unresolved, nullptr);
  EXPECT_EQ(unresolved->field("filename"), "gone.jpg");
  EXPECT_EQ(unresolved->field("relative_path"), "Library/SMS/Attachments/00/gone.jpg");

  const auto* summary = cap.find(kSummaryLine);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->level, log::Level::warn);
  // Attachment 1 has a record but no file, so it counts as unresolved and not as missing from the
  // map. The two phantoms are rows 10 and 14.
  EXPECT_EQ(summary->field("refs_missing_from_map"), "0");
  EXPECT_EQ(summary->field("refs_unresolved"), "1");
  EXPECT_EQ(summary->field("phantom_rows_dropped"), "2");
}

TEST_F(Transformer, AllPhantomConversationIsStillReturned) {
  // Reference 9 has no record, so it can't save the second row. The conversation is still created
  // from the rows' key, and callers have to cope with one that holds no messages.
  const auto out = run(
      {msg(1, 1, std::nullopt, "  "), msg(2, 1, std::nullopt, "\xEF\xBF\xBC", false, day_2024(0), {9})}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chat_id, "kai@example.org");
  EXPECT_THAT(out[0].messages, IsEmpty());
}

TEST_F(Transformer, NoWarningWhenNothingDropped) {
  test::LogCapture cap;
  run({msg(1, 1, std::nullopt, "hi")}, {});
  EXPECT_EQ(cap.find(kSummaryLine), nullptr);
}

// ---- attachment references

struct MediaCase {
  const char* filename;
  std::optional<std::string> mime;
  std::optional<std::string> media;  // nothing: dropped by the allowlist
};

TEST_F(Transformer, AllowlistAndMediaType) {
  // A file passes if either its MIME type or its extension is on the list, ignoring case. The
  // media type looks at the MIME type alone, so "pic.JPEG" without one passes by extension and is
  // still a "document". "noext." has an empty extension and passes by MIME type, while "clip.mov"
  // fails on both counts.
  const MediaCase cases[] = {
      {"note.aiff", "AUDIO/X-AIFF", "audio"},
      {"blob.bin", "image/x-bmp", "image"},
      {"pic.JPEG", std::nullopt, "document"},
      {"IMG_1.HEIC", std::nullopt, "document"},
      {"voice.bin", "Audio/AMR", "audio"},
      {"clip.webm", "video/webm", "video"},  // "webm" is on the extension list
      {"noext.", "audio/mpeg", "audio"},
      {"scan.pdf", "application/pdf", std::nullopt},
      {"clip.mov", "video/quicktime", std::nullopt},
      {"clip.mov", std::nullopt, std::nullopt},
      {"archive", "image", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // A fresh capture for each case keeps an allowlist line of one case from being found in the
    // next.
    test::LogCapture cap;
    const std::vector<AttachmentDto> attachments{staged(5, c.filename, c.mime)};
    const auto out = run({msg(1, 1, std::nullopt, "caption", false, day_2024(0), {5})}, {}, attachments);
    // The caption keeps the message alive when its attachment is dropped, so the references can be
    // looked at in both outcomes.
    ASSERT_EQ(out[0].messages.size(), 1u);
    const auto& refs = out[0].messages[0].attachments;
    if (c.media) {
      ASSERT_EQ(refs.size(), 1u);
      EXPECT_EQ(refs[0].media_type, *c.media);
      EXPECT_EQ(cap.find(kAllowlistLine), nullptr);
    } else {
      EXPECT_THAT(refs, IsEmpty());
      const auto* line = cap.find(kAllowlistLine, "im_diag");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->level, log::Level::info);
      EXPECT_EQ(line->field("filename"), c.filename);
      // An absent MIME type is logged as an empty string, so the field is there in either case.
      EXPECT_EQ(line->field("mime_type"), c.mime.value_or(""));
    }
  }
}

TEST_F(Transformer, MediaTypeByPrefix) {
  // The match is on the prefix including its slash, in any case: "video/" is enough, but "audio"
  // without the slash falls through to "document".
  EXPECT_EQ(transformer::media_type("IMAGE/png"), "image");
  EXPECT_EQ(transformer::media_type("video/"), "video");
  EXPECT_EQ(transformer::media_type("audio"), "document");
  EXPECT_EQ(transformer::media_type("text/plain"), "document");
  EXPECT_EQ(transformer::media_type(std::nullopt), "document");
}

TEST_F(Transformer, DuplicateAndMissingReferences) {
  test::LogCapture cap;
  cap.set_filter("debug");
  AttachmentDto photo = staged(5, "IMG_5.PNG", "image/png");
  photo.latitude = 48.85;
  photo.longitude = 2.35;
  // Repeated references within a message are handled once. Of {5, 6, 5, 6}, attachment 5 yields
  // one entry, and 6, which has no record, yields one log line and a missing count of 1 rather
  // than 2.
  const auto out = run({msg(1, 1, std::nullopt, "look", false, day_2024(0), {5, 6, 5, 6})}, {}, {photo});
  const auto& refs = out[0].messages[0].attachments;
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].attachment_id, 5);
  EXPECT_EQ(refs[0].latitude, 48.85);
  EXPECT_EQ(refs[0].longitude, 2.35);
  EXPECT_EQ(cap.count(kMissingLine), 1u);
  const auto* summary = cap.find(kSummaryLine);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("refs_missing_from_map"), "1");
  EXPECT_EQ(summary->field("refs_unresolved"), "0");
  EXPECT_EQ(summary->field("phantom_rows_dropped"), "0");
}

TEST_F(Transformer, WithoutAttachmentRecordsEveryReferenceIsMissing) {
  test::LogCapture cap;
  run({msg(1, 1, std::nullopt, "a", false, day_2024(0), {1, 2}),
       msg(2, 1, std::nullopt, "b", false, day_2024(0), {3})},
      {});
  const auto* summary = cap.find(kSummaryLine);
  ASSERT_NE(summary, nullptr);
  // The summary adds up over messages: two references from the first and one from the second make
  // 3.
  EXPECT_EQ(summary->field("refs_missing_from_map"), "3");
}

}  // namespace
}  // namespace qm::imessage
