#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imessage/sync_service.h"
#include "imessage/upload_service.h"
#include "support/fake_env.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/staging_fixture.h"
#include "support/upload_builders.h"
#include "support/upload_test_util.h"
#include "sync/api_client.h"
#include "time/clock.h"

namespace qm::imessage {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const transfer::StoreWindowQuery kPassWindow{std::nullopt, "2024-02-04T00:00:00+00:00", false};

// Never ticks; tells the test when the ticker let go of it.
class WatchedTicks final : public transfer::TickSource {
 public:
  // The flag is shared because the source belongs to the ticker and is gone by the time the test
  // looks at it.
  explicit WatchedTicks(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  ~WatchedTicks() override { ended_->store(true); }
  bool wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // The predicate is never true, so only a stop request ends the wait. Returning false then says
    // that no tick came.
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  std::mutex mu_;
  // The _any variant is needed, as std::condition_variable has no wait that takes a stop_token.
  std::condition_variable_any cv_;
};

// A run's passes on a ManualClock that every token request (each store attempt, each media batch)
// moves 30 s on, so the retry pass spends its budget without waiting.
class ImsgPassTest : public test::upload::StagingServiceTest {
 protected:
  void SetUp() override {
    StagingServiceTest::SetUp();
    clock_ = std::make_shared<time::ManualClock>(std::chrono::time_point_cast<time::SystemTime::duration>(
        std::chrono::system_clock::now()));
    // Put in place before the client and the service are built, so both are made with the manual
    // clock in force.
    scoped_clock_.emplace(clock_);
    api_ = std::make_shared<sync::ApiClient>(api_client());
    // Wraps the client's own token source and then replaces it, so real tokens are still handed
    // out while each request passes through the hook.
    tokens_ = std::make_shared<test::HookedTokens>(api_->upload->tokens);
    tokens_->on_token = [this](std::size_t) { clock_->advance(30s); };
    api_->upload->tokens = tokens_;
    auto svc = SyncService::create(events_, api_->upload, db_.string(), "/backup");
    ASSERT_TRUE(svc.has_value()) << svc.error().display();
    svc_.emplace(std::move(*svc));
    // The factory lowers the flag when it makes a source and the source's destructor raises it. A
    // true flag after a pass therefore means that a ticker was made and has ended, as it starts
    // out false and stays so if none is made.
    svc_->with_ticker_options([ended = ticker_ended_] {
      ended->store(false);
      return transfer::TickerOptions{std::make_unique<WatchedTicks>(ended), nullptr};
    });
  }
  void TearDown() override {
    // The manual clock is removed before the base fixture is taken down, the reverse of the order
    // in SetUp.
    scoped_clock_.reset();
    StagingServiceTest::TearDown();
  }

  // The DTO of attachment `id`, its staged file holding a few bytes.
  AttachmentDto dto(std::int64_t id) {
    AttachmentDto d;
    d.rowid = id;
    d.filename = "f" + std::to_string(id) + ".jpg";
    d.mime_type = "image/jpeg";
    // Creates the file as well, so a DTO made here points at something that can be uploaded.
    d.resolved_path = small_file(id).string();
    d.total_bytes = 6;
    return d;
  }

  // The pass's own progress texts, without those of the forwarding listeners.
  std::vector<std::string> own_progress_texts() {
    std::vector<std::string> out;
    for (const auto& e : events_->named("sync-progress")) {
      const auto text = e.payload["phaseText"].get<std::string>();
      // Drops only the running counts, whose number may vary from run to run. The colon matters:
      // "Uploading 3 messages" is the pass's own text and stays.
      if (text.starts_with("Uploading messages: ") || text.starts_with("Attachments: ")) continue;
      out.push_back(text);
    }
    return out;
  }
  // Needs at least one sync-progress event, as back() on an empty list is undefined.
  Json last_progress() { return events_->named("sync-progress").back().payload; }
  std::vector<Json> media_posts() { return requests_to("/imessages/media_upload/windows", "POST"); }
  std::vector<Json> store_posts() { return requests_to("/imessages/store/windows", "POST"); }
  // Counts rows in whatever state, pending ones included.
  std::int64_t queued_rows() { return test::upload::query_int(db_, "SELECT COUNT(*) FROM failed_attachments"); }

  std::shared_ptr<time::ManualClock> clock_;
  std::optional<test::ScopedClock> scoped_clock_;
  std::shared_ptr<sync::ApiClient> api_;
  std::shared_ptr<test::HookedTokens> tokens_;
  std::optional<SyncService> svc_;
  std::shared_ptr<std::atomic<bool>> ticker_ended_ = std::make_shared<std::atomic<bool>>(false);
  runtime::CancellationToken token_;
};

class ImsgForwardPass : public ImsgPassTest {
 protected:
  // Chat a with messages 1 and 2, chat b with 3; attachments 11, 12, 13 on them.
  void SetUp() override {
    // Comes first because dto() below writes files through the base fixture.
    ImsgPassTest::SetUp();
    convs_ = {test::conversation_with_ids("a", {1, 2}), test::conversation_with_ids("b", {3})};
    test::attach(convs_[0], 1, 11);
    test::attach(convs_[0], 2, 12);
    test::attach(convs_[1], 3, 13);
    dtos_ = {dto(11), dto(12), dto(13)};
  }
  error::Result<std::uint64_t> forward() { return svc_->forward_sync(convs_, dtos_, 7, false, kPassWindow, token_); }

  std::vector<UploadConversation> convs_;
  std::vector<AttachmentDto> dtos_;
};

TEST_F(ImsgForwardPass, UploadsMessagesThenAttachmentsThenDrainsTheQueue) {
  const auto result = forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The number is of attachments, not messages, though both are 3 here. With two attachments left
  // out of the reply the same input gives 1.
  EXPECT_EQ(*result, 3u);
  EXPECT_EQ(own_progress_texts(),
            (std::vector<std::string>{"Uploading 3 messages", "Messages uploaded", "Uploading 3 attachments",
                                      "3 attachments processed", "Retrying failed attachments", "Sync complete!"}));
  const auto chats = events_->named("sync-message-event");
  // Both chats fit into one store request, so there is one event that names two chats.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].payload["forceFull"], false);
  EXPECT_EQ(chats[0].payload["chatCount"], 2);
  EXPECT_EQ(store_posts().size(), 1u);
  // A single post shows that the retry step found the queue empty and sent nothing more.
  EXPECT_EQ(media_posts().size(), 1u);
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_TRUE(ticker_ended_->load());
}

TEST_F(ImsgForwardPass, ALostConnectionDuringTheMessagesEndsTheRun) {
  // Eight resets are more than the attempts of one upload, so no attempt can get through.
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"reset", true}, {"times", 8}}));
  const auto result = forward();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "net.lost");
  // The whole upload counts as one failure, however many attempts it made, and one is already the
  // threshold.
  EXPECT_EQ(result.error().message, "Network lost: 1 consecutive transport failures (iMessage)");
  const auto lost = events_->named("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload.dump(), R"({"source":"imessage","consecutiveTransportFailures":1,"threshold":1})");
  EXPECT_TRUE(media_posts().empty());
  EXPECT_TRUE(ticker_ended_->load());
}

TEST_F(ImsgForwardPass, AServerErrorOfTheMessagesIsReturnedAsItCame) {
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"status", 502}, {"times", 4}}));
  const auto result = forward();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 502);
  EXPECT_EQ(result.error().endpoint, "imessages/store");
  // A server that answers with an error is still reachable, so the error keeps its status and
  // endpoint and no loss is announced.
  EXPECT_TRUE(events_->named("network-lost").empty());
  const auto retries = events_->named("sync-retry");
  // Guards the back() below.
  ASSERT_FALSE(retries.empty());
  // The event counts retries, not attempts: the first try plus three retries use up the four 502
  // replies.
  EXPECT_EQ(retries.back().payload.dump(),
            R"({"source":"imessage","phase":"uploading_messages","attempt":3,"maxAttempts":3})");
  EXPECT_TRUE(media_posts().empty());
}

TEST_F(ImsgForwardPass, AttachmentsStillQueuedAreNamedInTheLastEvent) {
  ASSERT_TRUE(service_.set_media_upload_script({{"leave_out", {12, 13}}}));
  // The first entry only delays, so the first post is answered by the script, which stores 11 and
  // omits 12 and 13. The posts after it get a 503, which keeps both in the queue.
  ASSERT_TRUE(service_.push_faults("POST imessages/media_upload/windows",
                                   Json::array({{{"delay_ms", 1}}, {{"status", 503}, {"times", 50}}})));
  const auto result = forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 1u);
  // Shows that the retry step did run. How many posts it makes depends on its time budget, of
  // which each token request takes 30 s on the manual clock.
  EXPECT_GT(media_posts().size(), 1u);
  EXPECT_EQ(last_progress()["phaseText"], "Sync complete — 2 attachments will retry on your next sync");
  EXPECT_EQ(queued_rows(), 2);
}

TEST_F(ImsgForwardPass, NothingNewIsAlreadyUpToDate) {
  // The attachments are passed although there are no conversations, and still nothing is sent:
  // without messages the pass ends at once.
  const auto result = svc_->forward_sync({}, dtos_, std::nullopt, false, kPassWindow, token_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(last_progress().dump(),
            R"({"phase":"complete","done":0,"total":0,"phaseText":"iMessage: already up to date"})");
  EXPECT_EQ(events_->named("sync-progress").size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

class ImsgBackfillPass : public ImsgPassTest {
 protected:
  // A ceiling of 0 sets no limit. Any other value keeps the messages with ids below it, so 900
  // leaves 1 to 899.
  error::Result<std::uint64_t> backfill(std::span<const UploadConversation> convs, std::int64_t ceiling = 0) {
    return backfill_sync(convs, dtos_, ceiling, *svc_, kPassWindow, token_);
  }
  static std::vector<std::int64_t> ids_of(const Json& conversation) {
    std::vector<std::int64_t> ids;
    for (const auto& m : conversation["messages"]) ids.push_back(m["message_id"].get<std::int64_t>());
    return ids;
  }
  // Both ends are included: range(501, 700) has 200 ids.
  static std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = first; i <= last; ++i) ids.push_back(i);
    return ids;
  }
  std::vector<AttachmentDto> dtos_;
};

TEST_F(ImsgBackfillPass, SendsNewestFirstInBatchesAndMarksTheHistoryComplete) {
  const std::vector<UploadConversation> convs{test::conversation_with_range("A", 1, 700),
                                              test::conversation_with_range("B", 701, 1000)};
  const auto result = backfill(convs);
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto posts = store_posts();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[0]["body"].size(), 2u);
  EXPECT_EQ(posts[0]["body"][0]["chat_id"], "A");
  // A batch takes the 500 newest messages across chats: all 300 of B (701 to 1000) and the top 200
  // of A. Inside the batch the chats and ids still go upwards; only the batches run from new to
  // old.
  EXPECT_EQ(ids_of(posts[0]["body"][0]), range(501, 700));
  EXPECT_EQ(posts[0]["body"][1]["chat_id"], "B");
  EXPECT_EQ(ids_of(posts[0]["body"][1]), range(701, 1000));
  ASSERT_EQ(posts[1]["body"].size(), 1u);
  EXPECT_EQ(ids_of(posts[1]["body"][0]), range(1, 500));

  // Each line names as many messages as the service holds by then, which the page counts from the
  // message events.
  std::vector<std::string> seen;
  // Sets each progress line beside the number of messages that the events before it reported as
  // stored.
  for (const auto& line : test::progress_beside_stored(*events_, "sync-progress", "backfill_messages",
                                                       "sync-message-event")) {
    EXPECT_EQ(line.done, line.stored) << line.text;
    seen.push_back(line.text);
  }
  // Two lines a batch, one before it is sent and one after it is stored, so the total moves only
  // on the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"iMessage backfill batch 1 (500 messages, total: 0/1000)",
                                            "iMessage backfill batch 1 (500 messages, total: 500/1000)",
                                            "iMessage backfill batch 2 (500 messages, total: 500/1000)",
                                            "iMessage backfill batch 2 (500 messages, total: 1000/1000)"}));
  const auto complete = requests_to("/imessages/sync_complete", "POST");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["body"].dump(), R"({"source":"imessages","is_complete":true})");
  EXPECT_EQ(last_progress().dump(),
            R"({"phase":"complete","done":1000,"total":1000,"phaseText":"iMessage historical sync complete!"})");
  EXPECT_TRUE(ticker_ended_->load());
}

TEST_F(ImsgBackfillPass, AnAttachmentWithRetriesLeftKeepsTheFlagUnset) {
  test::LogCapture logs;
  std::vector<UploadConversation> convs{test::conversation_with_range("A", 1, 1000)};
  // Message 850 lies below the ceiling of 900 used here, so its attachment is part of the pass.
  test::attach(convs[0], 850, 42);
  dtos_ = {dto(42)};
  // Tied to the attachment and not to a number of requests, so the retry step meets the same 503.
  ASSERT_TRUE(service_.set_media_upload_script({{"status_batch_with", {{"42", 503}}}}));
  const auto result = backfill(convs, 900);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // No attachment got through; the 899 stored messages do not count.
  EXPECT_EQ(*result, 0u);

  const auto posts = store_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(ids_of(posts[0]["body"][0]).size(), 500u);
  // 899 messages make batches of 500 and 399, so message 900 itself is left out.
  EXPECT_EQ(ids_of(posts[1]["body"][0]).size(), 399u);
  // Posting the flag would declare the history complete while an attachment is still waiting, so
  // the pass succeeds without it.
  EXPECT_TRUE(requests_to("/imessages/sync_complete", "POST").empty());
  EXPECT_EQ(last_progress()["phaseText"], "iMessage historical sync complete — 1 attachments will retry on next sync");
  EXPECT_NE(logs.find("iMessage backfill done with 1 attachments deferred to next sync"), nullptr);
}

TEST_F(ImsgBackfillPass, FailuresEndThePass) {
  const std::vector<UploadConversation> plain{test::conversation_with_range("A", 1, 10)};
  ASSERT_TRUE(service_.push_fault("imessages/sync_complete", {{"status", 404}, {"body", "gone"}}));
  const auto refused = backfill(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "net.http_404");
  EXPECT_EQ(requests_to("/imessages/sync_complete", "POST").size(), 1u);
  // The refused flag comes after the retry step, and no "complete" event follows, so the page is
  // not told of a finished sync.
  EXPECT_EQ(last_progress()["phase"], "retrying_failed");

  ASSERT_TRUE(service_.clear_requests());
  std::vector<UploadConversation> with_file{test::conversation_with_range("A", 1, 10)};
  test::attach(with_file[0], 5, 42);
  dtos_ = {dto(42)};
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"reset", true}, {"times", 8}}));
  // Drops the events of the first half, so the counts and the order below belong to the second
  // pass alone.
  events_->clear();
  const auto lost = backfill(with_file);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, "net.lost");
  EXPECT_EQ(events_->named("network-lost").size(), 1u);
  EXPECT_TRUE(media_posts().empty());
  // The page hears of the retries before the loss (a burst may reach it as its newest notice).
  const auto heard = test::names_in_order(*events_, {"sync-retry", "network-lost"});
  // Makes sure that front() and back() are two different entries.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), "sync-retry");
  EXPECT_EQ(heard.back(), "network-lost");
  EXPECT_EQ(events_->named("sync-retry").back().payload.dump(),
            R"({"source":"imessage","phase":"uploading_messages","attempt":3,"maxAttempts":3})");
}

}  // namespace
}  // namespace qm::imessage
