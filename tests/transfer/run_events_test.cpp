/*
 * Drives the emitters behind an iMessage upload run and checks both what reaches the event sink
 * and what is logged. The captures are set up before an emitter is called and queried by name or
 * message afterwards. The progress and retry emitters run on a thread fed by a latest-value
 * channel, so their tests send through the channel, close it, join the thread and then compare.
 * Many payloads are compared as dumped ordered JSON, which makes key order part of the
 * expectation.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/chat_synced.h"
#include "imessage/transformer.h"
#include "runtime/cancellation_token.h"
#include "runtime/latest_value.h"
#include "support/event_capture.h"
#include "support/log_capture.h"
#include "transfer/run_events.h"

namespace qm::transfer {
namespace {

using Json = nlohmann::ordered_json;

// The messages carry nothing but an id and keep the order given, so tests can tell list order from
// numeric order. An empty id list gives a chat without messages.
imessage::UploadConversation conv(std::string id, std::vector<std::int64_t> message_ids) {
  imessage::UploadConversation c;
  c.chat_id = std::move(id);
  c.name = "chat";
  c.chat_type = "individual";
  for (const auto mid : message_ids) {
    imessage::UploadMessage m;
    m.message_id = mid;
    c.messages.push_back(std::move(m));
  }
  return c;
}

TEST(RunEvents, ChatSyncedReportsEachChatThenTheBatch) {
  test::LogCapture cap;
  test::EventCapture events;
  // Id 9 is in two chats and c2 is empty, so the batch lists four messages with three distinct
  // ids, in two chats that have any.
  const std::vector<imessage::UploadConversation> batch = {conv("c1", {3, 9}), conv("c2", {}), conv("c3", {9, 4})};
  imessage::emit_chat_synced(events, batch, true);

  const auto chats = cap.find_all("chat synced");
  // c2 has no messages and gets no line, which puts c3 at index 1.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].target, "resync");
  EXPECT_EQ(chats[0].field("chat_id"), "c1");
  EXPECT_EQ(chats[0].field("force_full"), "true");
  EXPECT_EQ(chats[0].field("message_count"), "2");
  EXPECT_EQ(chats[0].field("first_message_id"), "3");
  EXPECT_EQ(chats[0].field("last_message_id"), "9");
  EXPECT_EQ(chats[1].field("chat_id"), "c3");
  EXPECT_EQ(chats[1].field("first_message_id"), "9");  // list order, not the smallest
  EXPECT_EQ(chats[1].field("last_message_id"), "4");

  const auto* batch_line = cap.find("message batch uploaded", "resync");
  ASSERT_NE(batch_line, nullptr);
  // Ids are counted once across the batch: {3, 9} and {9, 4} give 3, 4 and 9, hence 3 and not 4.
  EXPECT_EQ(batch_line->field("total_messages"), "3");
  EXPECT_EQ(batch_line->field("chat_count"), "2");
  EXPECT_EQ(batch_line->field("min_message_id"), "3");
  EXPECT_EQ(batch_line->field("max_message_id"), "9");

  const auto emitted = events.named("sync-message-event");
  ASSERT_EQ(emitted.size(), 1u);
  Json payload = emitted[0].payload;
  ASSERT_TRUE(payload["messageIds"].is_array());
  // The order of messageIds is left open. The ids are sorted in a copy for comparison, then the
  // field is overwritten with the sorted list so that the rest of the payload can be compared as
  // text.
  std::vector<std::int64_t> ids = payload["messageIds"].get<std::vector<std::int64_t>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 9}));
  payload["messageIds"] = Json::array({3, 4, 9});
  EXPECT_EQ(payload.dump(), R"({"forceFull":true,"totalMessages":3,"chatCount":2,"chatIds":["c1","c3"],)"
                            R"("minMessageId":3,"maxMessageId":9,"messageIds":[3,4,9]})");
}

TEST(RunEvents, ChatSyncedListsAtMostAThousandIds) {
  // 1000 is the largest count whose ids are still listed; 1500 lies beyond the limit.
  for (const std::int64_t n : {1000, 1500}) {
    SCOPED_TRACE(n);
    test::EventCapture events;
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 1; i <= n; ++i) ids.push_back(i);
    // With n = 1000 the chat holds 1001 messages but 1000 distinct ids, and the list is still
    // sent, so the limit applies to distinct ids.
    ids.push_back(1);  // a repeated id counts once
    imessage::emit_chat_synced(events, std::vector{conv("c", ids)}, false);
    const auto emitted = events.named("sync-message-event");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload["totalMessages"], n);
    EXPECT_EQ(emitted[0].payload["forceFull"], false);
    if (n <= 1000) {
      EXPECT_EQ(emitted[0].payload["messageIds"].size(), static_cast<std::size_t>(n));
    } else {
      // Past the limit the list is null as a whole, not cut to its first thousand; totalMessages
      // still gives the full 1500.
      EXPECT_TRUE(emitted[0].payload["messageIds"].is_null());
    }
  }

  // Created after the loop, so the lines logged for the earlier batches do not count here. A batch
  // whose chats are all empty must produce neither a line nor an event.
  test::LogCapture cap;
  test::EventCapture events;
  imessage::emit_chat_synced(events, std::vector{conv("a", {}), conv("b", {})}, true);
  EXPECT_EQ(cap.size(), 0u);
  EXPECT_TRUE(events.events().empty());
}

TEST(RunEvents, AttachmentsProgressClampsToItsTotal) {
  test::EventCapture events;
  // The empty deleter lends the stack object to an interface that wants shared ownership. The task
  // must therefore be joined before `events` goes out of scope.
  auto sink = std::shared_ptr<test::EventCapture>(&events, [](auto*) {});
  auto [tx, rx] = runtime::latest_value<std::uint64_t>(0);
  std::jthread task = emit_attachments_progress(sink, std::move(rx), 12);
  // The starting value has to be seen before the next send. The channel holds just the newest
  // value, so 15 could otherwise replace 0 and leave one event instead of two.
  ASSERT_TRUE(events.wait_for("sync-progress", 1));
  // 15 is above the total of 12, so the event must say 12/12.
  tx.send(15);
  ASSERT_TRUE(events.wait_for("sync-progress", 2));
  tx.close();
  task.join();
  const auto emitted = events.named("sync-progress");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload.dump(),
            R"({"phase":"uploading_attachments","done":0,"total":12,"phaseText":"Attachments: 0/12"})");
  EXPECT_EQ(emitted[1].payload.dump(),
            R"({"phase":"uploading_attachments","done":12,"total":12,"phaseText":"Attachments: 12/12"})");
}

TEST(RunEvents, MessagesProgressReportsItsStartAndAValueSentJustBeforeTheClose) {
  test::EventCapture events;
  auto sink = std::shared_ptr<test::EventCapture>(&events, [](auto*) {});
  auto [tx, rx] = runtime::latest_value(MessageProgress{0, 40});
  std::jthread task = emit_messages_progress(sink, std::move(rx));
  ASSERT_TRUE(events.wait_for("sync-progress", 1));
  tx.send({10, 40});
  tx.send({25, 40});  // the newest value wins; the one before may never be seen
  // Closing straight after the send must not lose 25: the task still delivers an unseen value
  // before it ends, which makes it the last event after the join.
  tx.close();
  task.join();
  const auto emitted = events.named("sync-progress");
  // Two or three events are possible, depending on whether the task wakes between the two sends.
  // That is why just the first and last are checked.
  ASSERT_GE(emitted.size(), 2u);
  EXPECT_EQ(emitted.front().payload["phaseText"], "Uploading messages: 0/40");
  EXPECT_EQ(emitted.back().payload.dump(),
            R"({"phase":"uploading_messages","done":25,"total":40,"phaseText":"Uploading messages: 25/40"})");
}

TEST(RunEvents, SyncRetrySkipsItsStartingValueAndHasNoHoldMs) {
  test::EventCapture events;
  auto sink = std::shared_ptr<test::EventCapture>(&events, [](auto*) {});
  // The starting value is unlike any real notice below, so an event made from it would show up as
  // attempt 9.
  auto [tx, rx] = runtime::latest_value(RetryNotice{9, 9});
  std::jthread task = emit_sync_retry(sink, std::move(rx));
  tx.send({1, 3});
  ASSERT_TRUE(events.wait_for("sync-retry", 1));
  tx.close();
  task.join();
  const auto emitted = events.named("sync-retry");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.dump(),
            R"({"source":"imessage","phase":"uploading_messages","attempt":1,"maxAttempts":3})");

  // holdMs appears when a hold time is given, here 1500; in the event above the key is absent
  // rather than null or 0.
  SyncRetryPayload held{"imessage", "retrying_failed", 2, 0, 1500};
  EXPECT_EQ(held.to_json().dump(),
            R"({"source":"imessage","phase":"retrying_failed","attempt":2,"maxAttempts":0,"holdMs":1500})");
}

TEST(RunEvents, LatestValueChannel) {
  auto [tx, rx] = runtime::latest_value(1);
  EXPECT_TRUE(tx.has_receivers());
  EXPECT_EQ(rx.borrow(), 1);
  tx.send(2);
  tx.send(3);
  ASSERT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 3);  // bursts collapse into the newest value

  // The original has already seen 3, so the copy's next value is 4 and not 3 again.
  auto copy = rx;  // a listener of its own, having seen what the original saw
  tx.send(4);
  tx.close();
  tx.send(5);  // ignored once closed
  // A value sent before the close is still handed out once; after that next() reports the end with
  // nullopt.
  EXPECT_EQ(rx.next(), 4);
  EXPECT_EQ(rx.next(), std::nullopt);
  EXPECT_EQ(copy.next(), 4);
  EXPECT_TRUE(copy.closed());

  runtime::LatestSender<int> lonely(0);
  EXPECT_FALSE(lonely.has_receivers());
  EXPECT_FALSE(lonely.send_if_listened(1));
  {
    // The inner scope ends the subscription, so has_receivers() must turn false again after it.
    auto listener = lonely.subscribe();
    EXPECT_TRUE(lonely.send_if_listened(2));
    EXPECT_EQ(listener.next(), 2);
  }
  EXPECT_FALSE(lonely.has_receivers());

  // A waiting receiver wakes on the close; a stop request ends the wait too.
  runtime::LatestSender<int> waker(0);
  auto waiting = waker.subscribe();
  // Either order is fine: changed() returns false whether the close comes before the wait or
  // during it. The thread is declared after `waker`, so it is joined before the sender is
  // destroyed.
  std::jthread t([&] { waker.close(); });
  EXPECT_FALSE(waiting.changed());
  std::stop_source stop;
  stop.request_stop();
  // This sender is still open during the wait, so the stop request is the one thing that can end
  // it.
  runtime::LatestSender<int> open(0);
  EXPECT_FALSE(open.subscribe().changed(stop.get_token()));
}

TEST(RunEvents, CheckCancelled) {
  test::LogCapture cap;
  runtime::CancellationToken token;
  // While the token is not cancelled the check succeeds and writes no line.
  EXPECT_TRUE(check_cancelled(token, "before attachments").has_value());
  EXPECT_EQ(cap.size(), 0u);

  token.cancel();
  // The text passed in names the point reached; it ends up both in the error and in the line's
  // "point" field.
  const auto r = check_cancelled(token, "before attachments");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), error::AppError::cancelled("before attachments"));
  const auto* line = cap.find("iMessage sync: cancelled", "upload::sync_service");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, qm::log::Level::info);
  EXPECT_EQ(line->field("point"), "before attachments");
}

TEST(RunEvents, AbortNetworkLost) {
  test::LogCapture cap;
  test::EventCapture events;
  const error::AppError e = abort_network_lost(events, 2);
  // The raw string needs its own delimiter because the message contains `)"`, which would end a
  // plain one.
  EXPECT_EQ(
      e.serialize().dump(),
      R"j({"kind":"Network","code":"net.lost","message":"Network lost: 2 consecutive transport failures (iMessage)"})j");
  const auto emitted = events.named("network-lost");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.dump(), R"({"source":"imessage","consecutiveTransportFailures":2,"threshold":1})");
  const auto* line = cap.find("iMessage: aborting run — network appears lost", "resync");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, qm::log::Level::error);
  EXPECT_EQ(line->field("consecutive"), "2");
  EXPECT_EQ(line->field("threshold"), "1");
}

TEST(RunEvents, FailingSinkChangesNothingAndLogsNothing) {
  test::EventCapture events;
  events.fail_with("front end gone");
  test::LogCapture cap;
  // At trace level even the quietest complaint about a failed emit would be captured and break the
  // exact list below.
  cap.set_filter("trace");

  emit_sync_progress(events, {SyncPhase::complete, 1, 1, "done"});
  const error::AppError e = abort_network_lost(events, 3);
  EXPECT_EQ(e.message, "Network lost: 3 consecutive transport failures (iMessage)");
  imessage::emit_chat_synced(events, std::vector{conv("c", {1})}, false);

  auto sink = std::shared_ptr<test::EventCapture>(&events, [](auto*) {});
  auto [tx, rx] = runtime::latest_value<std::uint64_t>(0);
  std::jthread task = emit_attachments_progress(sink, std::move(rx), 5);
  // There is no wait for an event here, since the failing sink records none. The join shows that
  // the task still ends on the close.
  tx.send(3);
  tx.close();
  task.join();

  // Only the lines these operations always write; nothing about the failed emits.
  std::vector<std::string> messages;
  for (const auto& ev : cap.events()) messages.push_back(ev.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"iMessage: aborting run — network appears lost", "chat synced",
                                                "message batch uploaded"}));
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace qm::transfer
