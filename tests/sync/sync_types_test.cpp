/*
 * Pins the JSON form of the sync types in both directions: results are written through to_json and
 * source_result_text, and selections are read through read_sync_selection. The writing tests fix
 * key names, key order and when an optional count appears. The reading tests fix what null, an
 * empty list, an unknown key and a malformed value turn into. The tests share no state, so each
 * can run alone.
 */
#include "sync/sync_types.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::sync {
namespace {

TEST(SyncTypes, DefaultResultHasTwelveKeysInOrder) {
  const auto j = to_json(SourceResult{});
  std::vector<std::string> keys;
  // items() walks the keys in the object's own order, so comparing the vectors checks order as
  // well as names. An object type that sorted its keys would start attempted, chatsSynced, error
  // and fail here.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected{"attempted",       "success",        "messagesSynced",    "mediaSynced",
                                          "chatsSynced",     "messagesNew",    "mediaNew",          "mediaUnresolved",
                                          "historyFloorChats", "mediaPendingRetry", "error",        "errorKind"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_TRUE(j["errorKind"].is_null());
}

TEST(SyncTypes, OptionalCountsAreWrittenWhenPresentOrNotZero) {
  SourceResult r;
  // Whether a zero is written depends on the field: media_uploaded = 0 appears as a key with 0,
  // while photos_not_in_backup = 0 and media_duplicate_content = 0 leave no key.
  r.media_uploaded = 0;
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it up to 18446744073709551616.
  r.messages_uploaded = std::numeric_limits<std::uint64_t>::max();
  r.photos_not_in_backup = 0;
  r.media_duplicate_content = 0;
  r.oldest_message_at = "2024-01-01T00:00:00+00:00";
  r.error_kind = SyncErrorKind::server;
  const std::string text = source_result_text(r);
  EXPECT_NE(text.find(R"("mediaUploaded":0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("messagesUploaded":18446744073709551615)"), std::string::npos) << text;
  EXPECT_EQ(text.find("photosNotInBackup"), std::string::npos);
  EXPECT_EQ(text.find("mediaDuplicateContent"), std::string::npos);
  EXPECT_EQ(text.find("messagesUnreadable"), std::string::npos);
  // The closing quote is part of the search, because the default result has the key
  // historyFloorChats, which the bare word would match.
  EXPECT_EQ(text.find("historyFloor\""), std::string::npos);
  EXPECT_NE(text.find(R"("errorKind":"server")"), std::string::npos);

  r.photos_not_in_backup = 2;
  r.media_duplicate_content = 1;
  r.messages_unreadable = 1600;
  const auto j = to_json(r);
  EXPECT_EQ(j["photosNotInBackup"], 2);
  EXPECT_EQ(j["mediaDuplicateContent"], 1);
  EXPECT_EQ(j["messagesUnreadable"], 1600);
}

TEST(SyncTypes, ResultsAreFourObjectsInSlotOrder) {
  const auto j = to_json(SourceResults{});
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 12u);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"imessage", "whatsapp", "gallery", "macMessages"}));
}

TEST(SyncTypes, SelectionReadsListsDatesAndDefaults) {
  const auto s = read_sync_selection(
      R"({"imessage":true,"whatsapp":false,"imessageChatIds":null,"whatsappChatIds":[],"galleryAssetIds":["a","b"],)"
      R"("fromDate":"2024-01-01T00:00:00Z","toDate":null,"macmessages":true,"other":{"x":1}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->imessage);
  EXPECT_FALSE(s->whatsapp);
  EXPECT_FALSE(s->gallery);
  EXPECT_FALSE(s->mac_messages);  // only the exact key counts
  // Null reads as no list at all, while [] reads as a list with nothing in it. The two must stay
  // apart.
  EXPECT_FALSE(s->imessage_chat_ids.has_value());
  ASSERT_TRUE(s->whatsapp_chat_ids.has_value());
  EXPECT_TRUE(s->whatsapp_chat_ids->empty());
  EXPECT_EQ(s->gallery_asset_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->from_date, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(s->to_date.has_value());
}

TEST(SyncTypes, SelectionSkipsUnknownKeysHoweverOftenTheyCome) {
  // The unknown key x comes twice and its object repeats a, yet neither is a fault. A repeated
  // known key is one, as SelectionRefusals shows.
  const auto s = read_sync_selection(R"({"x":{"a":1,"a":2},"imessage":false,"x":3,"whatsapp":true})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->whatsapp);
}

TEST(SyncTypes, SelectionRefusals) {
  struct Case {
    const char* text;
    const char* names;  // a word the error must contain
  };
  const Case cases[] = {
      {R"({"imessage":true})", "whatsapp"},
      {R"({})", "imessage"},
      {R"({"imessage":true,"whatsapp":true,"whatsapp":true})", "whatsapp"},
      {R"({"imessage":1,"whatsapp":true})", "imessage"},
      {R"({"imessage":"true","whatsapp":true})", "imessage"},
      {R"({"imessage":null,"whatsapp":true})", "imessage"},
      {R"({"imessage":true,"whatsapp":true,"gallery":null})", "gallery"},
      {R"({"imessage":true,"whatsapp":true,"imessageChatIds":"a"})", "imessageChatIds"},
      {R"({"imessage":true,"whatsapp":true,"whatsappChatIds":[1]})", "whatsappChatIds"},
      {R"({"imessage":true,"whatsapp":true,"fromDate":5})", "fromDate"},
      {R"([true])", "object"},
      {R"({"imessage":"yes","imessage":true,"whatsapp":true})", "invalid type for `imessage`"},  // first fault in the text
      {R"({"imessage":true,"whatsapp":true,"toDate":null,"toDate":null})", "duplicate field `toDate`"},
  };
  for (const auto& c : cases) {
    const auto s = read_sync_selection(c.text);
    ASSERT_FALSE(s) << c.text;
    // Matching by substring ties a case to the field at fault, not to the whole wording. The
    // longer entries also fix the kind of fault: imessage given as "yes" and then as true reports
    // the wrong type, not the repeat.
    EXPECT_NE(s.error().message.find(c.names), std::string::npos) << c.text << " -> " << s.error().message;
  }
}

}  // namespace
}  // namespace qm::sync
