/*
 * Pins the exact bytes of the upload body and the reading of the server's reply. Messages are
 * nested into conversations, and conversations plus a sync range into an export, so the larger
 * bodies are checked against the smaller writers. Separate size functions must predict the written
 * length to the byte, including escapes. Message times depend on the process time zone, which is
 * why tests that write messages first set one.
 */
#include "whatsapp/wa_records.h"

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace qm::whatsapp {
namespace {

using nlohmann::ordered_json;
using test::ScopedTz;

// Holds characters that JSON treats differently: quotes and a newline need escapes, while the
// two-byte é passes through raw. The file path is set on purpose, so that its absence from the
// output proves something.
WaMessage image_message() {
  WaMessage m;
  m.message_id = "3EB0ABC";
  m.sender = "Sam \"S\"";
  m.timestamp = "2024-05-01T12:00:00+00:00";
  m.content = "caf\xC3\xA9\n";
  m.is_from_me = false;
  m.message_type = WaMessageType::Image;
  m.media_type = WaMediaType::Image;
  m.filename = "IMG.JPG";
  m.file_length = 1234;
  // Only the group member and the original type are set here. The sender_name written inside meta
  // is taken from the message's sender.
  m.meta = WaMessageMeta{std::nullopt, 1};
  m.z_pk = 42;
  m.file_path = "/tmp/staged/IMG.JPG";
  return m;
}

TEST(WaFormats, MessageFieldsInOrderWithoutFilePath) {
  ScopedTz tz("UTC");
  EXPECT_EQ(message_json(image_message()),
            R"({"message_id":"3EB0ABC","sender":"Sam \"S\"","timestamp":"2024-05-01T12:00:00+00:00",)"
            "\"content\":\"caf\xC3\xA9\\n\",\"is_from_me\":false,\"message_type\":\"image\",\"media_type\":\"image\","
            R"("filename":"IMG.JPG","file_length":1234,)"
            R"("meta":{"sender_name":"Sam \"S\"","group_member_jid":null,"original_message_type":1},"z_pk":42})");
}

TEST(WaFormats, AbsentOptionalsAreNullNeverLeftOut) {
  ScopedTz tz("UTC");
  WaMessage m;
  m.message_id = "7";
  // A fraction is written with three digits, so ".5" comes out as ".500"; a time without a
  // fraction gets none.
  m.timestamp = "2024-05-01T12:00:00.5+00:00";
  m.is_from_me = true;
  m.z_pk = 7;
  EXPECT_EQ(message_json(m),
            R"({"message_id":"7","sender":null,"timestamp":"2024-05-01T12:00:00.500+00:00","content":null,)"
            R"("is_from_me":true,"message_type":"text","media_type":null,"filename":null,"file_length":null,)"
            R"("meta":null,"z_pk":7})");
  // An open start is written as null too, so the key is always present.
  EXPECT_EQ(sync_range_json(WaSyncRange{std::nullopt, "2024-05-01T00:00:00+00:00", false}),
            R"({"target_from":null,"target_to":"2024-05-01T00:00:00+00:00","range_complete":false})");
}

TEST(WaFormats, ConversationAndExportBodies) {
  ScopedTz tz("UTC");
  const WaConversation empty{"123@g.us", "Team", WaChatType::Group, {}};
  EXPECT_EQ(conversation_json(empty), R"({"chat_id":"123@g.us","name":"Team","chat_type":"group","messages":[]})");

  const std::vector<WaConversation> convs{empty, WaConversation{"49@s.whatsapp.net", "", WaChatType::Individual, {image_message()}}};
  const WaSyncRange range{"2024-01-01T00:00:00+00:00", "2024-06-01T00:00:00+00:00", true};
  const auto body = export_json(WaExport{convs, range});
  ASSERT_TRUE(body);
  // The body is exactly the three parts joined, with no spaces or trailing newline. This ties the
  // export to the single-conversation writer: a change in one must show in the other.
  EXPECT_EQ(*body, "{\"source\":\"windows\",\"conversations\":[" + conversation_json(convs[0]) + "," +
                       conversation_json(convs[1]) + "],\"sync_range\":" + sync_range_json(range) + "}");
  // The size is computed apart from the body, so any change to a key, escape or null must be made
  // in both places or these two drift apart.
  EXPECT_EQ(export_size(WaExport{convs, range}), body->size());
  for (const auto& c : convs) EXPECT_EQ(conversation_size(c), conversation_json(c).size());
}

TEST(WaFormats, SizeCountsEscapesAndReplacementCharacters) {
  ScopedTz tz("UTC");
  WaConversation c{"a\x01\"\\", "bad \xFF\xFE utf8", WaChatType::Individual, {image_message()}};
  // The byte 0x7F is not escaped, whereas the tab becomes a backslash and a letter. The
  // dereference relies on image_message having filled meta.
  c.messages[0].meta->group_member_jid = "\x7F\t";
  const auto text = conversation_json(c);
  EXPECT_EQ(conversation_size(c), text.size());
  EXPECT_NE(text.find(R"("chat_id":"a\u0001\"\\")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"group_member_jid\":\"\x7F\\t\""), std::string::npos) << text;
}

// The message time goes out as the local wall-clock time labelled "+00:00"; the range as it stands.
TEST(WaFormats, TimestampsRewrittenToLocalWallClock) {
  struct Case {
    const char* tz;
    const char* stored;
    const char* written;
  };
  // Berlin is two hours ahead of UTC in May, so 12:00 becomes 14:00; New York is five behind in
  // January, so 13:30 becomes 08:30. The offset text stays the same in both. Text that cannot be
  // read as a time is passed through unchanged.
  const Case cases[] = {
      {"Europe/Berlin", "2024-05-01T12:00:00+00:00", "2024-05-01T14:00:00+00:00"},
      {"America/New_York", "2024-01-15T13:30:00+00:00", "2024-01-15T08:30:00+00:00"},
      {"UTC", "not a time", "not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    WaMessage m;
    m.timestamp = c.stored;
    const auto text = message_json(m);
    EXPECT_NE(text.find(std::string("\"timestamp\":\"") + c.written + "\""), std::string::npos) << text;
    // The same stored text goes into a range under the same time zone, to show that only message
    // times are shifted.
    const WaSyncRange range{c.stored, c.stored, false};
    EXPECT_EQ(sync_range_json(range), std::string("{\"target_from\":\"") + c.stored + "\",\"target_to\":\"" +
                                          c.stored + "\",\"range_complete\":false}");
  }
}

TEST(WaFormats, UploadResponseReading) {
  // Both lists may be absent, and whitespace around the object is accepted.
  const auto empty = read_upload_response(" {} \n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->uploaded.empty());
  EXPECT_TRUE(empty->failed.empty());

  // Unknown keys are kept, not refused, and each lands in the extra of the level it was found on:
  // "url" on the uploaded item, "retry" on the failed one, "note" on the response.
  const auto full = read_upload_response(
      R"({"uploaded":[{"message_id":"m1","chat_jid":"c1","url":"x"}],"note":1,)"
      R"("failed":[{"message_id":"m2","chat_jid":"c2","error":"too big","retry":false}]})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->uploaded.size(), 1u);
  EXPECT_EQ(full->uploaded[0].message_id, "m1");
  EXPECT_EQ(full->uploaded[0].chat_jid, "c1");
  EXPECT_EQ(full->uploaded[0].extra.dump(), R"({"url":"x"})");
  ASSERT_EQ(full->failed.size(), 1u);
  EXPECT_EQ(full->failed[0].error, "too big");
  EXPECT_EQ(full->failed[0].extra.dump(), R"({"retry":false})");
  EXPECT_EQ(full->extra.dump(), R"({"note":1})");

  // Any one of these faults rejects the whole reply: a required key missing, a listed key
  // repeated, null or a number in place of the expected type, text after the object, a top level
  // that is not an object, or no input.
  const char* refused[] = {
      R"({"uploaded":[],"failed":[{"message_id":"m","chat_jid":"c"}]})",  // failed item without error
      R"({"failed":[{"message_id":"m","error":"e"}]})",                   // failed item without chat_jid
      R"({"uploaded":[]} x)",
      R"({"uploaded":[{"message_id":"m","chat_jid":"c","chat_jid":"d"}]})",  // repeated listed key
      R"({"uploaded":[],"uploaded":[]})",
      R"({"uploaded":null})",
      R"({"uploaded":[{"message_id":1,"chat_jid":"c"}]})",
      R"({"failed":[{"message_id":"m","chat_jid":"c","error":null}]})",
      R"({} x)",
      R"([])",
      "",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_upload_response(body));
  }
}

}  // namespace
}  // namespace qm::whatsapp
