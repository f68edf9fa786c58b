/*
 * Runs the retry pass over queued failed attachments against a scripted upload service and checks
 * the rows, staged files, dedup set and events it leaves behind. A test fills the store through
 * queue(), sets how the service answers, calls retry_failed() once and then reads the results
 * back. Time is simulated: token fetches and waits move the clock, so the backoff and budget
 * figures are exact and nothing really sleeps.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imessage/failed_store.h"
#include "imessage/sync_service.h"
#include "imessage/upload_service.h"
#include "media/retry_stage.h"
#include "support/fake_env.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/staging_fixture.h"
#include "support/upload_test_util.h"
#include "sync/api_client.h"
#include "time/clock.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A ManualClock whose waits end by cancelling the run, as a user's cancel during a wait would.
class CancelOnSleepClock final : public time::Clock {
 public:
  // The token is held by value, yet cancelling it must end the run that was given the fixture's
  // token, so copies of a token share one cancel state.
  CancelOnSleepClock(std::shared_ptr<time::ManualClock> inner, runtime::CancellationToken token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  time::SystemTime now_utc() const override { return inner_->now_utc(); }
  time::MonoTime now_mono() const override { return inner_->now_mono(); }
  // Returns at once without moving the inner clock. The cancel comes first, so the caller finds
  // the run cancelled when the wait ends.
  bool sleep_for(time::Duration, std::stop_token stop) override {
    token_.cancel();
    return !stop.stop_requested();
  }

 private:
  std::shared_ptr<time::ManualClock> inner_;
  runtime::CancellationToken token_;
};

// The retry pass on a ManualClock that the token hook advances 30 s on every media POST.
class ImsgRetryPass : public test::upload::StagingServiceTest {
 protected:
  void SetUp() override {
    StagingServiceTest::SetUp();
    clock_ = std::make_shared<time::ManualClock>(std::chrono::time_point_cast<time::SystemTime::duration>(
        std::chrono::system_clock::now()));
    scoped_clock_.emplace(clock_);
    api_ = std::make_shared<sync::ApiClient>(api_client());
    // The hook wraps the token source the API client already has, so it must be built before that
    // field is replaced below.
    tokens_ = std::make_shared<test::HookedTokens>(api_->upload->tokens);
    tokens_->on_token = [this](std::size_t) { clock_->advance(30s); };
    api_->upload->tokens = tokens_;
    auto svc = SyncService::create(events_, api_->upload, db_.string(), "/backup");
    // A fatal failure here leaves svc_ empty, and gtest then skips the test body, so the tests use
    // svc_ without checking it.
    ASSERT_TRUE(svc.has_value()) << svc.error().display();
    svc_.emplace(std::move(*svc));
  }
  void TearDown() override {
    scoped_clock_.reset();
    StagingServiceTest::TearDown();
  }

  // A queued row with its file in the retry folder.
  void queue(std::int64_t id, std::string_view state, std::int32_t count) {
    // Id 1 gives the staging key im_1, message 10 and the name f1.jpg. The row points at the
    // staged copy, not at the source file.
    const fs::path src = small_file(id);
    const std::string staged = media::retry_stage::stage(src.string(), "im_" + std::to_string(id)).value();
    test::upload::exec_sql(db_, fmt::format("INSERT INTO failed_attachments (attachment_id, message_id, chat_id, "
                                            "file_path, filename, retry_count, state) VALUES ({}, {}, 'c', '{}', "
                                            "'f{}.jpg', {}, '{}')",
                                            id, id * 10, staged, id, count, state));
  }
  // Gives state and count as one text, such as failed|1, or nullopt once the row is deleted.
  std::optional<std::string> row(std::int64_t id) {
    return test::upload::query_text(
        db_, fmt::format("SELECT state || '|' || retry_count FROM failed_attachments WHERE attachment_id = {}", id));
  }
  std::vector<Json> sync_retries() {
    std::vector<Json> out;
    for (const auto& e : events_->named("sync-retry")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (const auto& e : events_->named("sync-progress")) out.push_back(e.payload["phaseText"].get<std::string>());
    return out;
  }
  std::size_t staged_files() {
    const auto dir = media::retry_stage::staging_dir();
    // A folder that does not exist counts as zero files, the same as an emptied one.
    if (!dir || !fs::exists(*dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(*dir), fs::directory_iterator{}));
  }

  std::shared_ptr<time::ManualClock> clock_;
  std::optional<test::ScopedClock> scoped_clock_;
  std::shared_ptr<sync::ApiClient> api_;
  std::shared_ptr<test::HookedTokens> tokens_;
  std::optional<SyncService> svc_;
  AttachmentIdSet dedup_;
  runtime::CancellationToken token_;
};

TEST_F(ImsgRetryPass, ALostConnectionRunsOutTheBudgetWithoutUsingRetries) {
  test::LogCapture logs;
  queue(1, "pending", 0);
  queue(2, "pending", 0);
  ASSERT_TRUE(service_.set_media_upload_script({{"leave_out", {2}}}));
  // The first media POST uses up the delay entry and is answered by the script, which confirms 1
  // and leaves out 2. The later ones get 503.
  ASSERT_TRUE(service_.push_faults("POST imessages/media_upload/windows",
                                   Json::array({{{"delay_ms", 1}}, {{"status", 503}, {"times", 50}}})));
  ASSERT_TRUE(svc_->retry_failed(dedup_, token_).has_value());

  const auto retries = sync_retries();
  ASSERT_EQ(retries.size(), 3u);
  const std::vector<std::uint64_t> holds{16000, 22000, 34000};
  for (std::size_t i = 0; i < retries.size(); ++i) {
    // The event names the attempt that comes next: index 0 announces attempt 2, and index 2
    // announces attempt 4, the pass in which the budget runs out.
    EXPECT_EQ(retries[i]["attempt"], i + 2);
    EXPECT_EQ(retries[i]["holdMs"], holds[i]);
    EXPECT_EQ(retries[i]["source"], "imessage");
    EXPECT_EQ(retries[i]["phase"], "retrying_failed");
    EXPECT_EQ(retries[i]["maxAttempts"], 0);
  }
  const auto* budget = logs.find("imsg retry drain: budget spent - deferring to next run", "resync");
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->field("pass"), "4");
  EXPECT_EQ(budget->field("pending"), "1");
  // Four passes with one media POST each take 120 s at 30 s per token call, and the other 21 s are
  // waits. The three holds add up to 72 s, so holdMs is not the length of the wait.
  EXPECT_EQ(budget->field("elapsed_secs"), "141");
  EXPECT_EQ(row(1), std::nullopt);
  // The count of 1 comes from the first pass, where the service answered but left the row out. The
  // 503 replies added nothing.
  EXPECT_EQ(row(2), "failed|1");
  const auto texts = progress_texts();
  EXPECT_EQ(texts.front(), "Retrying failed attachments");
  EXPECT_EQ(texts.back(), "Retrying 1 attachment - waiting for your connection");
  EXPECT_TRUE(dedup_.contains(1));
}

TEST_F(ImsgRetryPass, EmptyStoreGivesOnlyTheOpeningEvent) {
  ASSERT_TRUE(svc_->retry_failed(dedup_, token_).has_value());
  EXPECT_EQ(progress_texts(), (std::vector<std::string>{"Retrying failed attachments"}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ImsgRetryPass, CancellationDuringAWaitEndsThePass) {
  queue(1, "pending", 0);
  ASSERT_TRUE(service_.set_media_upload_script({{"leave_out", {1}}}));
  // Replaces the fixture's clock until the end of the body, before TearDown drops the outer one.
  // The left-out id is what makes the pass wait at all.
  const test::ScopedClock scoped_clock(std::make_shared<CancelOnSleepClock>(clock_, token_));
  const auto result = svc_->retry_failed(dedup_, token_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "forward retry backoff");
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(ImsgRetryPass, AnAlwaysRejectedRowIsPrunedWithItsCopyInTheThirdAttempt) {
  test::LogCapture logs;
  queue(1, "pending", 0);
  ASSERT_TRUE(service_.set_media_upload_script({{"reject", {{"1", "bad"}}}}));
  ASSERT_TRUE(svc_->retry_failed(dedup_, token_).has_value());
  EXPECT_EQ(row(1), std::nullopt);
  EXPECT_EQ(staged_files(), 0u);
  // A rejection counts against the row, unlike a 503: from count 0 it is sent three times, and the
  // third refusal removes it.
  EXPECT_EQ(requests_to("/imessages/media_upload/windows", "POST").size(), 3u);
  const auto* pruned = logs.find("iMessage media_upload: pruned permanently-failed attachments");
  ASSERT_NE(pruned, nullptr);
  EXPECT_EQ(pruned->field("pruned"), "1");
}

TEST_F(ImsgRetryPass, PendingRowsPastTheLimitArePruned) {
  test::LogCapture logs;
  // Row 1 is pending with a count over the limit, so it is dropped unconfirmed; row 2 has a lower
  // count and is still tried.
  queue(1, "pending", 4);
  queue(2, "failed", 1);
  ASSERT_TRUE(svc_->retry_failed(dedup_, token_).has_value());
  const auto* stuck = logs.find("iMessage media_upload: pruned pending attachments past the retry limit");
  ASSERT_NE(stuck, nullptr);
  EXPECT_EQ(stuck->field("pruned"), "1");
  EXPECT_EQ(row(1), std::nullopt);
  // The failed row still goes through the normal attempt and is confirmed.
  EXPECT_EQ(row(2), std::nullopt);
  EXPECT_TRUE(dedup_.contains(2));
  EXPECT_FALSE(dedup_.contains(1));
  EXPECT_EQ(staged_files(), 0u);
}

}  // namespace
}  // namespace qm::imessage
