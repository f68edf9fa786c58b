/*
 * Runs WhatsApp chat rows through the transformer and compares the resulting conversations with
 * expected values, field by field or as whole JSON. One test goes the long way: it builds a chat
 * store in a backup, parses it, stages the media and then transforms and serialises. The others
 * fill a parse result by hand, so each rule can be tried with a few rows. Rows are consumed by the
 * transform, so most tests go through helpers that hand over a copy. Two tests also capture the
 * log, because the counts of dropped messages are checked there.
 */
#include "whatsapp/wa_transformer.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/temp_folder.h"
#include "support/wa_chat_store_builder.h"

namespace qm::whatsapp {
namespace {

using test::WaChatStoreBuilder;

// 2024-03-10T08:00:00Z in Apple seconds.
constexpr std::int64_t kTransformMorning = 1'710'057'600 - 978'307'200;

backup::UtcDateTime transform_utc(std::int64_t unix_seconds) {
  return backup::UtcDateTime{std::chrono::seconds{unix_seconds}};
}

// A plain message with no stanza id, sender, type or media, which tests add as needed. Since the
// timestamp is the same for all these rows, it can't order them, and tests that compare positions
// rely on the primary key instead.
WaMessageRow transform_row(std::int64_t pk, std::int64_t session, std::string text) {
  WaMessageRow m;
  m.z_pk = pk;
  m.chat_session = session;
  m.text = std::move(text);
  m.timestamp = transform_utc(1'714'564'800);  // 2024-05-01T12:00:00Z
  return m;
}

// The conversations of a copy of `in`, whose rows the transformer takes.
std::vector<WaConversation> transform_copy(const WaParseResult& in) {
  // The transform empties the message list it is given, so it works on a copy and the caller's
  // `in` stays whole.
  WaParseResult taken = in;
  auto out = wa_transformer::transform_taking_rows(taken);
  EXPECT_TRUE(taken.messages.empty());
  return out;
}

// The one conversation of `in`, or an empty one.
WaConversation transform_one(const WaParseResult& in) {
  auto out = transform_copy(in);
  EXPECT_EQ(out.size(), 1u);
  // EXPECT_EQ reports a wrong count but lets the test run on, so an empty result must not reach
  // out[0].
  return out.empty() ? WaConversation{} : out[0];
}

class WaTransformerGolden : public test::TempFolderTest {};

// Covers the whole path in the order it needs: parse, stage, transform, serialise. Staging fills
// staged_path, and an image without a staged copy would be dropped, leaving one message instead of
// two.
TEST_F(WaTransformerGolden, GroupConversationByteForByte) {
  test::BackupFixture backup;
  WaChatStoreBuilder wa;
  const auto group = wa.session({.type = std::int64_t{1}, .jid = "120363041234567890@g.us", .partner_name = "Family"});
  const auto member = wa.member({.session = group, .jid = "4915712345678@s.whatsapp.net", .contact_name = "Ana Lima",
                                 .pk = 21});
  // This number has a push name but no member row, so the mention in the second message can become
  // "@Bo" only through the push name.
  wa.push_name(std::string("4915112345678@s.whatsapp.net"), std::string("Bo"));
  // The size in the row, 48213, deliberately differs from the length of the ten-character blob.
  // The expected file_length is 48213, so the value has to come from the row and not from
  // measuring the file.
  const auto image = wa.media({.local_path = "Media/IMG-20240310.jpg", .file_size = std::int64_t{48213},
                               .blob = WaChatStoreBuilder::blob("jpeg bytes")});
  // Without a stanza id, the message_id falls back to the primary key, "99". The two trailing
  // spaces must survive into the content.
  wa.message({.session = group, .date = kTransformMorning, .text = "ok  ", .is_from_me = std::int64_t{1}, .pk = 99});
  // 930 seconds are 15 minutes 30 seconds, so this message falls at 08:15:30 UTC. It has a stanza
  // id, which becomes its message_id, while z_pk still carries 101.
  wa.message({.session = group, .date = kTransformMorning + 930, .text = "@4915112345678 look",
              .type = std::int64_t{1}, .media = image, .from_jid = "4915712345678@s.whatsapp.net",
              .group_member = member, .stanza_id = "3EB0C0FFEE01", .pk = 101});
  const auto store = wa.place(backup);
  auto parsed = wa_parser::parse(backup.folder().native(), store.native(), 0, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error().message;
  runtime::CancellationToken token;
  ASSERT_TRUE(wa_parser::stage_wa_media(parsed->media_items, temp_.tmp() / "quillmere_wa_media", token));
  const auto conv = transform_one(*parsed);
  ASSERT_EQ(conv.messages.size(), 2u);
  EXPECT_EQ(conv.messages[1].file_path, parsed->media_items[0].staged_path);

  struct Case {
    const char* tz;
    const char* first;
    const char* second;
  };
  // Expected times are the zone's wall clock followed by a fixed "+00:00". Kolkata is 5:30 ahead,
  // so 08:00:00 UTC reads 13:30:00 there, and the suffix does not change with the zone.
  for (const auto& c : {Case{"Asia/Kolkata", "2024-03-10T13:30:00+00:00", "2024-03-10T13:45:30+00:00"},
                        Case{"UTC", "2024-03-10T08:00:00+00:00", "2024-03-10T08:15:30+00:00"}}) {
    SCOPED_TRACE(c.tz);
    test::ScopedTz tz(c.tz);
    const std::string expected =
        std::string(R"({"chat_id":"120363041234567890@g.us","name":"Family","chat_type":"group","messages":[)") +
        R"({"message_id":"99","sender":"Me","timestamp":")" + c.first +
        R"(","content":"ok  ","is_from_me":true,"message_type":"text","media_type":null,"filename":null,)"
        R"("file_length":null,"meta":{"sender_name":"Me","group_member_jid":null,"original_message_type":0},)"
        R"("z_pk":99},{"message_id":"3EB0C0FFEE01","sender":"Ana Lima","timestamp":")" +
        c.second +
        R"(","content":"@Bo look","is_from_me":false,"message_type":"image","media_type":"image",)"
        R"("filename":"IMG-20240310.jpg","file_length":48213,"meta":{"sender_name":"Ana Lima",)"
        R"("group_member_jid":"4915712345678@s.whatsapp.net","original_message_type":1},"z_pk":101}]})";
    EXPECT_EQ(conversation_json(conv), expected);
    // The size function has to agree with the serialiser to the byte, so a change to the JSON
    // layout must be made in both.
    EXPECT_EQ(conversation_size(conv), expected.size());
  }
}

// Extensions match in any letter case, and the text after the last dot decides: "a.jpeg.mov" is a
// video. In "dir.v1/file" that text is "v1/file", which matches nothing. A null second value means
// that no type is expected.
TEST(WaTransformer, MimeForExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Media/IMG.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},    {"x.HEIF", "image/heic"},
      {"v.3GPP", "video/3gpp"},         {"clip.webm", "video/webm"}, {"voice.Opus", "audio/opus"},
      {"a.m4a", "audio/mp4"},           {"a.jpeg.mov", "video/quicktime"},
      {"dir.v1/file", nullptr},          // the last "." of the whole path
      {"mp3", "audio/mpeg"},             // no "." at all: the whole path
      {"file.", nullptr},               {"doc.docx", nullptr},       {"", nullptr},
  };
  for (const auto& [path, mime] : cases) {
    SCOPED_TRACE(path);
    const auto got = mime_for_extension(path);
    if (mime == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, mime);
    }
  }
}

// The table fits one rule: trim whitespace at both ends, Unicode spaces included, then reject a
// name that is empty or that ends in "=" with no whitespace inside. So "  abc=\t" fails as "abc=",
// while "Sam =" passes because of its inner space.
TEST(WaTransformer, UsableContactName) {
  const std::pair<const char*, bool> cases[] = {
      {"QmFzZTY0VG9rZW4=", false}, {"Jo = Jo=", true},  {"  Ana  ", true},
      {"=", false},                {" \u3000 ", false},
      {"Sam", true},        {"  Sam  ", true},         {"Sam =", true},
      {"QUJDRGVmZ2g0==", false}, {"  abc=\t", false},  {"", false},
      {" \xE2\x80\x83 ", false},  // em space only
      {"a\xE2\x80\x83=", true},   // a Unicode space inside
  };
  for (const auto& [name, usable] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_usable_contact_name(name), usable);
  }
}

TEST(WaTransformer, MentionNames) {
  struct Case {
    const char* what;
    std::string text;
    std::string content;
  };
  WaParseResult in;
  // Session 2 has no messages and so yields no conversation, which keeps the single result that
  // transform_one expects. It is here only to lend its partner name, "Pat", to the number ending
  // in 0001.
  in.sessions = {{1, 1, "1203@g.us", "Team", std::nullopt}, {2, 0, "4915000000001@s.whatsapp.net", "Pat", std::nullopt}};
  in.push_names = {{"4915000000001@s.whatsapp.net", "push"}, {"4915000000002@s.whatsapp.net", "Bo"},
                   {"12345678901234567890@s.whatsapp.net", "Long"},
                   {"\u0664\u0669\u0661\u0665\u0661@s.whatsapp.net", "Arabic"}};
  // The first member shares its number with the partner "Pat" and a push name, to test which name
  // wins. The second has a contact name that ends in "=" without a space, which is unusable, so
  // its first name "Cy" is taken.
  in.group_members = {{7, 1, "4915000000001@s.whatsapp.net", "Member", std::nullopt},
                      {8, 1, "4915000000003@s.whatsapp.net", "QUJD==", "Cy"}};
  // A mention is "@" and 5 to 20 digits. Four digits stay as they are, and of 23 digits the first
  // 20 are looked up while the last three, "123", remain as text after the name. Arabic-Indic
  // digits count as digits but are looked up as written, not converted to ASCII.
  const Case cases[] = {
      {"partner name beats member and push names", "@4915000000001 hi", "@Pat hi"},
      {"push name", "hey @4915000000002!", "hey @Bo!"},
      {"member's usable first name", "@4915000000003", "@Cy"},
      {"four digits are no mention", "@1234 x", "@1234 x"},
      {"no name for the number", "@4915999999999 x", "@4915999999999 x"},
      {"23 digits: the first 20 form the match", "@12345678901234567890123", "@Long123"},
      {"Arabic-Indic digits that are a key", "@\u0664\u0669\u0661\u0665\u0661", "@Arabic"},
      {"Arabic-Indic digits that are not", "@\u0664\u0669\u0661\u0665\u0662", "@\u0664\u0669\u0661\u0665\u0662"},
      {"two mentions", "@4915000000002 and @4915000000002", "@Bo and @Bo"},
  };
  std::int64_t pk = 0;
  // Rising keys keep the output in the order of the cases, so results can be compared by index
  // below.
  for (const auto& c : cases) in.messages.push_back(transform_row(++pk, 1, c.text));
  const auto conv = transform_one(in);
  ASSERT_EQ(conv.messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(conv.messages[i].content, cases[i].content);
  }
}

// The stored type alone does not settle what a message becomes; the extension of the staged copy
// counts too. A document staged as .HEIC turns into an image, an image staged as .mp4 is dropped,
// and a text keeps its type even with a file of unknown kind.
TEST(WaTransformer, EffectiveTypesAndDrops) {
  struct Case {
    const char* what;
    std::int32_t stored;
    const char* staged;  // the staged copy, if any
    const char* text;
    const char* title;
    std::optional<WaMessageType> kept;  // absent: dropped
    std::optional<WaMediaType> media;
  };
  const Case cases[] = {
      {"document staged as an image", 8, "/s/SCAN.HEIC", nullptr, nullptr, WaMessageType::Image, WaMediaType::Image},
      {"document staged as IMG.JPG", 8, "/s/IMG.JPG", nullptr, nullptr, WaMessageType::Image, WaMediaType::Image},
      {"document of another kind", 8, "/s/a.pdf", nullptr, nullptr, std::nullopt, std::nullopt},
      {"document without a file", 8, nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {"stored video without a file is orphan media", 2, nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {"image without a file", 1, nullptr, "caption", nullptr, std::nullopt, std::nullopt},
      {"image staged as .mp4", 1, "/s/v.mp4", nullptr, nullptr, std::nullopt, std::nullopt},
      {"type 3 staged as .opus", 3, "/s/a.opus", nullptr, nullptr, WaMessageType::Audio, WaMediaType::Audio},
      {"type 3 without a file", 3, nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {"blank text without media", 0, nullptr, "   ", nullptr, std::nullopt, std::nullopt},
      {"blank text with a titled media row", 0, nullptr, "   ", "Sunset", WaMessageType::Text, std::nullopt},
      {"text with a file of no known type", 0, "/s/notes.txt", "see", nullptr, WaMessageType::Text, std::nullopt},
  };
  WaParseResult in;
  in.sessions = {{1, 0, "4915000000001@s.whatsapp.net", std::nullopt, std::nullopt}};
  std::int64_t pk = 0;
  for (const auto& c : cases) {
    WaMessageRow row = transform_row(++pk, 1, "");
    // transform_row takes a string and can't express a missing text, so the field is set again
    // here to tell null from blank.
    row.text = c.text == nullptr ? std::nullopt : std::optional<std::string>(c.text);
    row.message_type = c.stored;
    // Every case gets its own media row, keyed 1001, 1002 and so on. "Without a file" therefore
    // means a media row whose staged_path is unset, not a message without a media row.
    row.media_item = 1000 + pk;
    WaMediaItem item;
    item.z_pk = 1000 + pk;
    item.local_path = "Media/x";
    item.file_size = 5;
    if (c.title) item.title = c.title;
    if (c.staged) item.staged_path = c.staged;
    in.media_items.push_back(item);
    in.messages.push_back(row);
  }
  test::LogCapture logs;
  const auto conv = transform_one(in);
  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // `next` points at the first kept message not yet matched and moves only when a case was kept.
    // Cases 1 and 2 are kept and 3 to 7 dropped, so it waits at index 2 until case 8. This needs
    // the output to be in key order.
    const bool kept = next < conv.messages.size() && conv.messages[next].z_pk == static_cast<std::int64_t>(i + 1);
    ASSERT_EQ(kept, c.kept.has_value());
    if (!kept) continue;
    const auto& m = conv.messages[next++];
    EXPECT_EQ(m.message_type, *c.kept);
    EXPECT_EQ(m.media_type, c.media);
    EXPECT_EQ(m.file_path.has_value(), c.staged != nullptr);
    if (c.staged) {
      // The name comes from the staged copy: local_path is "Media/x" in all cases and must not
      // show up here.
      EXPECT_EQ(m.filename, std::filesystem::path(c.staged).filename().string());
      EXPECT_EQ(m.file_length, 5);
    }
    if (c.title) {
      // Only the "Sunset" case has a title. Its blank text would get the message dropped, but the
      // title takes its place as the content.
      EXPECT_EQ(m.content, c.title);
    }
  }
  // The file-less stored video, type 2, is not part of dropped_video, although its name suggests
  // so.
  const auto* breakdown = logs.find("WA transformer per-session breakdown");
  ASSERT_NE(breakdown, nullptr);
  EXPECT_EQ(breakdown->field("dropped_video"), "2");  // the .mp4 and the file-less type 3
  EXPECT_EQ(breakdown->field("input_msgs"), std::to_string(std::size(cases)));
}

// Sender names are tried in turn: names of the member row, then the partner name of a chat with
// that JID, the push name and at last the part before "@". Empty or unusable names are skipped. In
// an individual chat the chat's own partner name wins, even if from_jid is another number.
TEST(WaTransformer, Senders) {
  struct Case {
    const char* what;
    std::int64_t session;
    std::optional<std::string> from_jid;
    std::optional<std::int64_t> member;
    const char* sender;
  };
  WaParseResult in;
  // Session 4 has no messages of its own. It shows that a group sender can be named after the
  // partner of a separate chat.
  in.sessions = {{1, 1, "1203@g.us", "Team", std::nullopt},
                 {2, 0, "4915000000001@s.whatsapp.net", "Pat", std::nullopt},
                 {3, 0, "4915000000002@s.whatsapp.net", std::nullopt, std::nullopt},
                 {4, 0, "4915000000009@s.whatsapp.net", "Zed", std::nullopt}};
  in.push_names = {{"4915000000002@s.whatsapp.net", "Bo"}, {"4915000000004@s.whatsapp.net", ""}};
  in.group_members = {{7, 1, "4915000000003@s.whatsapp.net", "QUJDRGVm==", "Sam"},
                      {8, 1, "4915000000005@s.whatsapp.net", std::nullopt, std::nullopt}};
  const Case cases[] = {
      {"member with a base64 contact name and a first name", 1, "x@s.whatsapp.net", 7, "Sam"},
      {"member without names: their JID's partner, push or user part", 1, std::nullopt, 8, "4915000000005"},
      {"group message from the group's own JID, no member row", 1, "1203@g.us", 99, "Unknown"},
      {"an empty user part", 1, "@s.whatsapp.net", std::nullopt, "Unknown"},
      {"individual chat: its partner name", 2, "4915000000007@s.whatsapp.net", std::nullopt, "Pat"},
      {"individual chat without partner: push name", 3, "4915000000002@s.whatsapp.net", std::nullopt, "Bo"},
      {"partner name of the sender's own chat", 1, "4915000000009@s.whatsapp.net", std::nullopt, "Zed"},
      {"empty push name: the user part", 1, "4915000000004@s.whatsapp.net", std::nullopt, "4915000000004"},
      {"no sender JID", 3, std::nullopt, std::nullopt, "Unknown"},
  };
  std::int64_t pk = 0;
  for (const auto& c : cases) {
    WaMessageRow row = transform_row(++pk, c.session, "hi");
    row.from_jid = c.from_jid;
    row.group_member = c.member;
    in.messages.push_back(row);
  }
  const auto out = transform_copy(in);
  // The cases span three sessions and so three conversations, which is why messages are found by
  // key and not by position. The pointers refer into `out`, which must stay unchanged while they
  // are used.
  std::map<std::int64_t, const WaMessage*> by_pk;
  for (const auto& conv : out) {
    for (const auto& m : conv.messages) by_pk[m.z_pk] = &m;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // at() throws if a message was dropped, which fails the test instead of reading a null
    // pointer.
    const auto* m = by_pk.at(static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(m->sender, cases[i].sender);
    // The sender stands in the JSON twice, so the search includes the "meta" key to reach the
    // second copy. Doubled braces in the format become single ones, as in
    // "meta":{"sender_name":"Sam",.
    EXPECT_NE(message_json(*m).find(fmt::format(R"("meta":{{"sender_name":"{}",)", cases[i].sender)),
              std::string::npos);
  }
}

TEST(WaTransformer, ConversationsSessionsAndOrder) {
  WaParseResult in;
  in.sessions = {{1, 0, "4915000000001@s.whatsapp.net", std::nullopt, std::nullopt},
                 {2, 1, "1203@g.us", "", std::nullopt},
                 {3, 0, "4915000000003@s.whatsapp.net", "Quiet", std::nullopt}};
  // Keys 4711 and 12 arrive in the wrong order with equal timestamps, so only sorting by key puts
  // "earlier" first. Session 9 does not exist, and its two rows must be skipped without failing
  // the run.
  in.messages = {transform_row(4711, 1, "later"), transform_row(12, 1, "earlier"), transform_row(5, 2, "  "),
                 transform_row(6, 9, "drift"), transform_row(7, 9, "drift")};
  in.messages[1].stanza_id = "ABC";
  // Comes after the unknown session's rows to show that the transform finds its way back to
  // session 1 and appends to the same conversation.
  in.messages.push_back(transform_row(4800, 1, "after the drift"));
  in.messages.back().stanza_id = "XYZ";
  test::LogCapture logs;
  const auto out = wa_transformer::transform_taking_rows(in);
  EXPECT_TRUE(in.messages.empty());
  ASSERT_EQ(out.size(), 2u);  // the quiet session has no messages
  EXPECT_EQ(out[0].name, "4915000000001");
  EXPECT_EQ(out[0].chat_type, WaChatType::Individual);
  ASSERT_EQ(out[0].messages.size(), 3u);
  EXPECT_EQ(out[0].messages[0].message_id, "ABC");
  EXPECT_EQ(out[0].messages[0].content, "earlier");
  EXPECT_EQ(out[0].messages[1].message_id, "4711");
  EXPECT_EQ(out[0].messages[1].content, "later");
  EXPECT_EQ(out[0].messages[1].timestamp, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(out[0].messages[2].message_id, "XYZ");
  EXPECT_EQ(out[0].messages[2].content, "after the drift");
  // An empty partner name counts as none, so the name is the part of the JID before "@".
  EXPECT_EQ(out[1].name, "1203");
  EXPECT_EQ(out[1].chat_type, WaChatType::Group);
  EXPECT_TRUE(out[1].messages.empty());  // every message dropped, the conversation stays

  const auto* drift =
      logs.find("WA: message(s) reference a session not in the allowlist — SQL contract drift; check extract_messages JOIN");
  ASSERT_NE(drift, nullptr);
  // Both rows of session 9 are reported in one entry with a count.
  EXPECT_EQ(drift->field("session_id"), "9");
  EXPECT_EQ(drift->field("count"), "2");
  const auto* summary = logs.find("WA transform complete — total_msgs/conv_count should equal stats-page tiles");
  ASSERT_NE(summary, nullptr);
  // The figures add up: of 6 messages, 3 are kept, 2 belong to the unknown session and 1 is blank.
  // Of the kept ones, only 4711 has no stanza id.
  EXPECT_EQ(summary->field("parser_messages_in"), "6");
  EXPECT_EQ(summary->field("msgs_dropped_contract_drift"), "2");
  EXPECT_EQ(summary->field("msgs_kept"), "3");
  EXPECT_EQ(summary->field("msgs_kept_null_stanza"), "1");
  EXPECT_EQ(summary->field("conversations_out"), "2");
}

}  // namespace
}  // namespace qm::whatsapp
