/*
 * Runs the iMessage backfill, which uploads history from around and before the first message the
 * service knows, against a small backup and a test service. The tests follow the account's
 * sync_complete flag: it is posted as false at the start unless the profile already reports
 * completion, and as true once messages and media are through. Recorded requests show the order,
 * the log shows the reasons. An empty slice may still complete, but not while media wait in the
 * retry queue.
 */
#include "sync/imessage_backfill_run.h"

#include <gtest/gtest.h>

#include "support/imessage_run_fixture.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;
using test::at;

// The percent-encoded form of 1980-01-01T00:00:00+00:00, as it appears in the request: %3A is the
// colon and %2B the plus sign.
constexpr std::string_view kTargetFrom = "target_from=1980-01-01T00%3A00%3A00%2B00%3A00";

// Chat "family" with messages 1100 .. 1300; 1200 is the service's first known message.
class ImessageBackfillRun : public test::ImessageRunTest {
 protected:
  void SetUp() override {
    ImessageRunTest::SetUp();
    test::SmsDbBuilder b(backup::SmsSchema::Modern);
    const auto ann = b.handle("+15550001");
    const auto family = b.chat({.identifier = "family", .style = 45, .handles = {ann}});
    // Row ids and dates disagree on purpose. Row 1250 comes after 1200 by id but before it by
    // date, and the first test expects it to be sent; 1300 is later by both and must stay out.
    const struct {
      std::int64_t rowid;
      backup::UtcDateTime date;
    } rows[] = {{1100, at(2023, 1, 1)}, {1150, at(2023, 2, 1)}, {1200, at(2023, 3, 1)},
                {1250, at(2023, 2, 15)}, {1300, at(2023, 4, 1)}};
    for (const auto& r : rows) {
      b.message({.text = "m" + std::to_string(r.rowid), .date = r.date, .is_from_me = 0, .handle = ann,
                 .chats = {family}, .rowid = r.rowid});
    }
    // The file is stored under this relative path and the message database names it with "~/" in
    // front; the rest must match for the run to find the photo of message 1100.
    const std::string photo = "Library/SMS/Attachments/01/IMG_1100.JPG";
    backup_.add_file(test::BackupFixture::kMediaDomain, photo, "jpeg bytes");
    b.attachment({.filename = "~/" + photo, .transfer_name = "IMG_1100.JPG", .mime_type = "image/jpeg"}, {1100});
    backup_.place_sms_db(b);
    set_imessage_extra({{"first_msg_id", 1200}});
  }

  std::vector<Json> sync_complete_posts() { return requests_to("/imessages/sync_complete", "POST"); }

  test::BackupFixture backup_;
};

TEST_F(ImessageBackfillRun, OlderHistoryInTheServicesOrder) {
  test::LogCapture logs;
  backup_text_ = backup_.folder().string();
  auto in = inputs(backup_text_, std::nullopt, time::parse_wide_instant("2024-01-01T00:00:00Z").value());
  in.from = time::parse_wide_instant("2023-02-01T00:00:00Z").value();  // the selection's dates change nothing
  const auto result = run_imessage_backfill(in, deps_);
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto* start = logs.find("orchestrator: iMessage backfill starting (max_message_id pushed to SQL)");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->field("first_known_id"), "1200");
  EXPECT_EQ(start->field("allowed_from_date"), "1980-01-01T00:00:00+00:00");

  const auto lines = request_lines();
  // The order is what is tested. The flag goes to false before anything is sent and to true only
  // after the messages and the photo, then the range is closed and the chat completed. A run cut
  // off in between thus leaves the service marked incomplete.
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "POST /imessages/sync_complete");
  EXPECT_EQ(lines[1], "GET /imessages/sync-state");
  EXPECT_TRUE(lines[2].starts_with("POST /imessages/store/windows?" + std::string(kTargetFrom))) << lines[2];
  EXPECT_EQ(lines[2].find("range_complete"), std::string::npos);
  EXPECT_EQ(lines[3], "POST /imessages/media_upload/windows");
  EXPECT_EQ(lines[4], "POST /imessages/sync_complete");
  EXPECT_TRUE(lines[5].ends_with("&range_complete=true")) << lines[5];
  EXPECT_EQ(lines[6], "POST /imessages/chats/family/sync-complete");
  const auto posts = sync_complete_posts();
  EXPECT_EQ(posts[0]["body"].dump(), R"({"source":"imessages","is_complete":false})");
  EXPECT_EQ(posts[1]["body"]["is_complete"], true);

  // The inner value says how often the service received the message. Message 1200 is sent as well,
  // since the bound includes the first known message.
  EXPECT_EQ(stored_messages()["family"],
            (std::map<std::int64_t, std::uint64_t>{{1100, 1}, {1150, 1}, {1200, 1}, {1250, 1}}));
  EXPECT_EQ(result->messages_synced, 4u);
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(1));
  EXPECT_EQ(result->oldest_message_at, "2023-01-01T00:00:00Z");
  EXPECT_EQ(result->chats_synced, 1u);
}

TEST_F(ImessageBackfillRun, TheStartOfRunFlag) {
  struct Case {
    Json extra;
    bool posts_false;
  };
  // historical_sync_complete counts when sync_complete is absent, as in the first case. In the
  // second an explicit false overrides it, so the false-post is made.
  const Case cases[] = {{{{"first_msg_id", 1200}, {"historical_sync_complete", true}}, false},
                        {{{"first_msg_id", 1200}, {"sync_complete", false}, {"historical_sync_complete", true}}, true},
                        {{{"first_msg_id", 1200}, {"sync_complete", true}}, false}};
  for (const auto& c : cases) {
    set_imessage_extra(c.extra);
    // Without this, posts[0] below would still be the first request of the previous case.
    ASSERT_TRUE(service_.clear_requests());
    test::LogCapture logs;
    ASSERT_TRUE(backfill(backup_.folder()).has_value());
    const auto* skip = logs.find(
        "iMessage backfill: server already reports sync_complete=true — skipping start-of-run false-post",
        "sync_complete");
    EXPECT_EQ(skip == nullptr, c.posts_false) << c.extra.dump();
    if (skip != nullptr) {
      EXPECT_EQ(skip->field("source"), "imessages");
    }
    const auto posts = sync_complete_posts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0]["body"]["is_complete"] == false, c.posts_false) << c.extra.dump();
  }
}

TEST_F(ImessageBackfillRun, AnEmptySlice) {
  // This run uploads the whole slice, so that the next ones find nothing left to send.
  ASSERT_TRUE(backfill(backup_.folder()).has_value());
  test::queue_failed_attachment(db_, 9001, 3, true);
  ASSERT_TRUE(service_.clear_requests());
  test::LogCapture logs;
  const auto queued = backfill(backup_.folder());
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
  // The queued entry is not retried here, yet it still counts as pending and holds the completion
  // back.
  EXPECT_EQ(logs.count("iMessage backfill: empty slice but retry queue non-empty — draining before completing"), 0u);
  const auto* held = logs.find("iMessage backfill: empty slice but media still queued — leaving sync_complete=false",
                               "sync_complete");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->level, log::Level::warn);
  EXPECT_EQ(held->field("media_pending_retry"), "1");
  EXPECT_NE(logs.find("temp attachments kept — media still queued for retry (next run re-sends it)"), nullptr);
  ASSERT_EQ(sync_complete_posts().size(), 1u);  // the start-of-run false-post only
  EXPECT_TRUE(store_calls().empty());
  EXPECT_EQ(queued->media_uploaded, std::optional<std::uint64_t>(0));
  EXPECT_EQ(queued->media_pending_retry, 1u);
  EXPECT_EQ(queued->messages_synced, 0u);

  // With the queue empty the same empty slice does complete: false and then true are posted, with
  // no store call and no completion of a single chat.
  test::exec_sql(db_, "DELETE FROM failed_attachments");
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(backfill(backup_.folder()).has_value());
  const auto posts = sync_complete_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"]["is_complete"], true);
  EXPECT_TRUE(store_calls().empty());
  for (const auto& line : request_lines()) EXPECT_EQ(line.find("/chats/"), std::string::npos) << line;
}

}  // namespace
}  // namespace qm::sync
