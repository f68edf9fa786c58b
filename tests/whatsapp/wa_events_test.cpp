/*
 * Checks how the state of a WhatsApp sync reaches the outside as events, log lines and work items.
 * The first three tests run an emitter on its own thread: it reads pairs from a latest-value
 * channel, sends an event for what it sees, and ends once the sender closes. Those tests join the
 * thread before they read the captured events, so the last event is in. The others call plain
 * functions on hand-built chats and compare the exact JSON, so key order and null versus empty
 * both matter.
 */
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancellation_token.h"
#include "runtime/latest_value.h"
#include "support/event_capture.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "whatsapp/wa_events.h"
#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp {
namespace {

// The messages carry an id and nothing else, in the order given, so tests can tell kept order from
// sorted order. The chat name stays empty, and an empty id list gives a chat without messages.
WaConversation wa_chat(std::string id, const std::vector<std::string>& message_ids) {
  WaConversation c{std::move(id), "", WaChatType::Group, {}};
  for (const auto& mid : message_ids) {
    WaMessage m;
    m.message_id = mid;
    c.messages.push_back(std::move(m));
  }
  return c;
}

// The ids run from "m0" to "m" followed by n - 1, without zero padding. Byte order therefore
// differs from number order: "m10" sorts before "m2".
std::vector<std::string> numbered_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// The deleter does nothing because the capture lives on the test's stack. It must outlive every
// copy of this pointer, which holds as long as it is declared before the thread or service that
// uses it.
std::shared_ptr<test::EventCapture> unowned(test::EventCapture& events) {
  return std::shared_ptr<test::EventCapture>(&events, [](auto*) {});
}

TEST(WaEvents, MessagesEmitterStartsWithTheCurrentPair) {
  test::EventCapture events;
  auto [tx, rx] = runtime::latest_value<transfer::MessageProgress>({0, 42});
  std::jthread task = emit_wa_messages_progress(unowned(events), std::move(rx));
  // Waiting here keeps the starting pair observable. The channel holds one value, so sending {42,
  // 42} earlier could overwrite {0, 42} before the thread read it, leaving one event instead of
  // two.
  ASSERT_TRUE(events.wait_for(kWaSyncProgressEvent, 1));
  tx.send({42, 42});
  tx.close();  // published just before the close: still emitted
  task.join();
  const auto emitted = events.named(kWaSyncProgressEvent);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload.dump(),
            R"({"phase":"uploading_messages","done":0,"total":42,"phaseText":"WhatsApp messages: 0/42"})");
  EXPECT_EQ(emitted[1].payload["phaseText"], "WhatsApp messages: 42/42");
}

TEST(WaEvents, MediaEmitterShowsOnlyTheNewestPair) {
  test::EventCapture events;
  auto [tx, rx] = runtime::latest_value<transfer::MessageProgress>({0, 9});
  // All three sends happen before the emitter exists, so each replaces the one before it. The
  // thread finds only {3, 9}; the pairs for 1 and 2 can no longer be seen.
  for (std::uint64_t done = 1; done <= 3; ++done) tx.send({done, 9});
  std::jthread task = emit_wa_media_progress(unowned(events), std::move(rx));
  ASSERT_TRUE(events.wait_for(kWaSyncProgressEvent, 1));
  // Nothing new was sent since the first event, so closing must end the thread without repeating
  // 3/9.
  tx.close();
  task.join();
  const auto emitted = events.named(kWaSyncProgressEvent);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.dump(),
            R"({"phase":"uploading_media","done":3,"total":9,"phaseText":"WhatsApp media: 3/9"})");
}

TEST(WaEvents, RetryEmitterIsSilentUntilAChange) {
  test::EventCapture events;
  // Unlike the progress emitters, this one must not report its starting value: {0, 0} means no
  // retry has happened. A wait before the send would find no event, so the test relies on a value
  // sent just before the close still being delivered.
  auto [tx, rx] = runtime::latest_value<transfer::RetryNotice>({0, 0});
  std::jthread task = emit_wa_sync_retry(unowned(events), std::move(rx));
  tx.send({2, 3});
  tx.close();
  task.join();
  const auto emitted = events.named(transfer::kSyncRetryEvent);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.dump(),
            R"({"source":"whatsapp","phase":"uploading_messages","attempt":2,"maxAttempts":3})");
}

TEST(WaEvents, MessageEventComparesIdsByteWiseAndCapsTheList) {
  // The chat without messages counts towards chatCount but is left out of chatIds. By bytes, "M1"
  // is the smallest id because 'M' (0x4D) comes before 'm' (0x6D), and "m2" beats "m10" because
  // '2' is greater than '1'. The id list itself keeps message order and is not sorted.
  const std::vector<WaConversation> mixed{wa_chat("g1@g.us", {"m2", "m10"}), wa_chat("e@g.us", {}),
                                          wa_chat("g2@g.us", {"M1"})};
  const auto p = WaMessageEventPayload::of(mixed, true);
  EXPECT_EQ(p.to_json().dump(),
            R"({"isBackfill":true,"totalMessages":3,"chatCount":3,"chatIds":["g1@g.us","g2@g.us"],)"
            R"("minMessageId":"M1","maxMessageId":"m2","messageIds":["m2","m10","M1"]})");

  struct Case {
    int messages;
    bool listed;
  };
  // The limit is inclusive: 1000 ids are listed, while 1001 drop the whole list instead of
  // shortening it. The total stays exact either way.
  for (const Case c : {Case{999, true}, Case{1000, true}, Case{1001, false}, Case{2000, false}}) {
    SCOPED_TRACE(c.messages);
    const std::vector<WaConversation> convs{wa_chat("g@g.us", numbered_ids(c.messages))};
    const auto q = WaMessageEventPayload::of(convs, false);
    EXPECT_EQ(q.total_messages, static_cast<std::uint64_t>(c.messages));
    ASSERT_EQ(q.message_ids.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(q.message_ids->size(), static_cast<std::size_t>(c.messages));
    } else {
      EXPECT_TRUE(q.to_json()["messageIds"].is_null());
    }
  }

  // With no messages the id list is an empty array, not null, because null is kept for a list over
  // the cap. The smallest and largest ids become empty strings.
  const std::vector<WaConversation> empty{wa_chat("a@g.us", {})};
  EXPECT_EQ(WaMessageEventPayload::of(empty, false).to_json().dump(),
            R"({"isBackfill":false,"totalMessages":0,"chatCount":1,"chatIds":[],"minMessageId":"",)"
            R"("maxMessageId":"","messageIds":[]})");
}

TEST(WaEvents, ForwardMessageEventCountsEveryChatAndListsIdsInOrder) {
  const std::vector<WaConversation> three{wa_chat("j@s.whatsapp.net", {"b2", "b10", "a"})};
  const auto p = WaMessageEventPayload::of(three, false).to_json();
  EXPECT_EQ(p["isBackfill"], false);
  EXPECT_EQ(p["minMessageId"], "a");
  EXPECT_EQ(p["maxMessageId"], "b2");

  // The cap counts the messages of every chat together.
  std::vector<std::string> first = numbered_ids(501);
  // 501 and 500 ids make 1001, one over the cap, although neither chat exceeds it alone.
  std::vector<std::string> second;
  for (int i = 0; i < 500; ++i) second.push_back("n" + std::to_string(i));
  const std::vector<WaConversation> two{wa_chat("a@g.us", first), wa_chat("b@g.us", second)};
  EXPECT_TRUE(WaMessageEventPayload::of(two, false).to_json()["messageIds"].is_null());

  // Exactly 1000 ids are listed as given, so "m10" follows "m9" here although byte order would put
  // it after "m1".
  const std::vector<std::string> thousand = numbered_ids(1000);
  const std::vector<WaConversation> one{wa_chat("a@g.us", thousand)};
  EXPECT_EQ(WaMessageEventPayload::of(one, false).to_json()["messageIds"].dump(), nlohmann::ordered_json(thousand).dump());
}

TEST(WaPassContext, ChatSyncedLogsEachChatWithMessagesThenOneEvent) {
  test::LogCapture logs;
  test::EventCapture events;
  const std::vector<WaConversation> convs{wa_chat("g1@g.us", {"b", "a10", "a9"}), wa_chat("e@g.us", {}),
                                          wa_chat("g2@g.us", {"x"})};
  emit_wa_chat_synced(events, convs, false);
  // Three chats give two lines, since the one without messages is skipped. In the first, "a10" is
  // below "a9" by bytes, and "b" is above both.
  const auto lines = logs.find_all("wa chat synced");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "resync");
  EXPECT_EQ(lines[0].field("chat_id"), "g1@g.us");
  EXPECT_EQ(lines[0].field("chat_msg_count"), "3");
  EXPECT_EQ(lines[0].field("chat_min_id"), "a10");
  EXPECT_EQ(lines[0].field("chat_max_id"), "b");
  const auto emitted = events.named(kWaSyncMessageEvent);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["chatCount"], 3);
  EXPECT_EQ(emitted[0].payload["chatIds"].size(), 2u);

  // No chat with messages: no line, the event still goes out; a failing sink changes nothing.
  events.clear();
  const std::vector<WaConversation> none{wa_chat("e@g.us", {})};
  emit_wa_chat_synced(events, none, true);
  ASSERT_EQ(events.named(kWaSyncMessageEvent).size(), 1u);
  EXPECT_EQ(events.named(kWaSyncMessageEvent)[0].payload["totalMessages"], 0);
  // From here the event sink reports an error. The log lines must still be written: two from the
  // first call, none from the second and two from this one make the four counted below.
  events.fail_with("window gone");
  emit_wa_chat_synced(events, convs, true);
  EXPECT_EQ(logs.find_all("wa chat synced").size(), 4u);
}

TEST(WaPassContext, WorkItemsNameTheirFiles) {
  WaConversation c = wa_chat("g@g.us", {"m1", "m2", "m3", "m7"});
  // A path that ends in a file name decides the item's name, even when the message has a filename
  // of its own. The message "m2" gets no path and so produces no work item.
  c.messages[0].file_path = "/staging/wa/IMG-1.jpg";
  c.messages[0].filename = "ignored.jpg";
  // A trailing slash leaves no last component to use as the name, so the filename field steps in.
  // For "m7", which has neither, the name is built from the message id: "wa_media_m7".
  c.messages[2].file_path = "/staging/wa/";
  c.messages[2].filename = "voice.opus";
  c.messages[3].file_path = "/staging/wa/";
  const auto items = build_wa_media_work_items(std::span(&c, 1));
  EXPECT_EQ(items, (std::vector<WaMediaWorkItem>{{"m1", "g@g.us", "/staging/wa/IMG-1.jpg", "IMG-1.jpg"},
                                                 {"m3", "g@g.us", "/staging/wa/", "voice.opus"},
                                                 {"m7", "g@g.us", "/staging/wa/", "wa_media_m7"}}));
}

TEST(WaPassContext, StoreOpensAndCancellationNamesItsPoint) {
  test::ScratchDir scratch;
  test::EventCapture events;
  // The test does not make the cache folder itself, and the store must still open and answer a
  // query.
  auto svc = open_wa_failed_store(unowned(events), nullptr, (scratch.path() / "cache" / "quillmere.db").string());
  ASSERT_TRUE(svc.has_value()) << svc.error().display();
  EXPECT_TRUE(svc->store.pending_count().has_value());
  // A file where the database folder should be.
  { std::ofstream(scratch.path() / "blocker") << "x"; }
  // The parent of this database path is a regular file, so no folder can exist there. The failure
  // has to come back as an error value.
  auto blocked = open_wa_failed_store(unowned(events), nullptr, (scratch.path() / "blocker" / "x.db").string());
  EXPECT_FALSE(blocked.has_value());

  test::LogCapture logs;
  runtime::CancellationToken token;
  // While the token is not cancelled the check succeeds and logs nothing, so it can sit inside
  // loops. After cancellation the point's name appears both as the error message and as a field of
  // the log line.
  EXPECT_TRUE(wa_check_cancelled(token, "wa forward retry loop").has_value());
  EXPECT_EQ(logs.size(), 0u);
  token.cancel();
  auto stopped = wa_check_cancelled(token, "wa forward retry loop");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(stopped.error().message, "wa forward retry loop");
  const auto* line = logs.find("WhatsApp sync: cancelled", "whatsapp::wa_sync_service");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("point"), "wa forward retry loop");
}

}  // namespace
}  // namespace qm::whatsapp
