/*
 * Covers retrying at three levels: attempts of a single call through with_retry, passes over a
 * queue of failed rows through drain_failed_queue, and the failure limit of a row in the failed
 * stores. Single calls run from a script with recorded sleeps and a fixed jitter, so attempts,
 * waits, observer calls and log lines can be compared exactly. The drain runs on a manual clock,
 * where a wait moves time forward at once, so its budget of two minutes is spent without delay.
 * The last part runs one test over the iMessage, WhatsApp and gallery stores, with a database file
 * for each count.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error/app_error.h"
#include "gallery/gallery_failed_store.h"
#include "imessage/failed_store.h"
#include "imessage/upload_service.h"
#include "support/event_capture.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "time/clock.h"
#include "transfer/retry.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::transfer {
namespace {

using namespace std::chrono_literals;

// The status goes into the error's own field as well as its text; one table row below leaves the
// field out to check that the text alone is enough.
error::AppError http(std::uint16_t status, std::string_view code) {
  return error::AppError::network(code, "iMsg sync-state HTTP " + std::to_string(status) + ": body", status,
                                  "imessages/sync-state");
}

// Outcome of one scripted attempt: success (nothing) or an error.
using Step = std::optional<error::AppError>;

// What a run leaves behind. The sleeps and the observer calls get one entry for each retry, so
// they are one shorter than the attempts when a run makes at least one.
struct ScriptRun {
  int attempts = 0;
  error::Result<int> result = 0;
  std::vector<std::uint64_t> sleeps_ms;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> observed;
};

// Runs with_retry over a script in which entry n decides attempt n: an error fails it, nullopt
// makes it succeed with the number of attempts made so far.
ScriptRun run_script(const RetrySide& side, std::vector<Step> script) {
  ScriptRun run;
  // Keeps the policy's own delay table and replaces only what would make a run slow or random: the
  // jitter becomes a constant and the sleep only notes its length.
  RetryPolicy policy = RetryPolicy::with_jitter(&random_jitter_ms);
  policy.jitter = [] { return std::uint64_t{123}; };
  policy.sleep = [&run](std::chrono::milliseconds d) {
    run.sleeps_ms.push_back(static_cast<std::uint64_t>(d.count()));
  };
  RetryObserver observer = [&run](std::uint32_t a, std::uint32_t m) { run.observed.emplace_back(a, m); };
  run.result = with_retry(side, policy, observer, [&]() -> error::Result<int> {
    // Asking for more attempts than the script holds makes at() throw, so one retry too many can't
    // go unnoticed.
    const Step step = script.at(static_cast<std::size_t>(run.attempts++));
    if (step) return error::fail(*step);
    return run.attempts;
  });
  return run;
}

// The attempts field is the number expected to run. In the table below retry_lines is one less in
// each row, because no wait follows the last attempt.
struct Case {
  const char* name;
  std::vector<Step> script;
  int attempts;
  qm::log::Level give_up_level = qm::log::Level::warn;
  std::string give_up_prefix;  // empty: no give-up line
  std::size_t retry_lines = 0;
};

TEST(RetryPolicy, Table) {
  const error::AppError e503 = http(503, error::codes::net_http_5xx);
  const error::AppError e401 =
      error::AppError::network(error::codes::net_http_401, "iMsg sync-state HTTP 401: token expired, refreshing", 401,
                               "imessages/sync-state");
  // Cancellation reported by the operation itself is retried like a passing failure, as the row
  // "cancelled then success" expects.
  const error::AppError cancelled = error::AppError::cancelled("x");
  // The rows fix which failures are worth another attempt. 404, 409, 410 and 422 end the run at
  // once, while 408, 429 and 503 are tried again. A first 401 is retried, but a second one ends
  // the run even with a 503 between them. Auth errors go by their code: two rows carry the same
  // text, "ensure_valid_token: No active session", and only the one with auth_no_session gives up.
  // Four retryable failures use up the attempts, and the last error is returned without a bailing
  // line.
  const std::vector<Case> cases = {
      {"four 503", {e503, e503, e503, e503}, 4, qm::log::Level::warn, "", 3},
      {"503 then success", {e503, std::nullopt}, 2, qm::log::Level::warn, "", 1},
      {"410",
       {http(410, error::codes::net_http_4xx)},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — endpoint missing: ",
       0},
      {"404",
       {http(404, error::codes::net_http_404)},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — endpoint missing: ",
       0},
      {"HTTP 410 in a message without status",
       {error::AppError::network(error::codes::net_unspecified, "proxy said HTTP 410 Gone")},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — endpoint missing: ",
       0},
      {"422",
       {http(422, error::codes::net_http_4xx)},
       1,
       qm::log::Level::error,
       "iMessage upload bailing without retry — sync-range rejected (client bug): ",
       0},
      {"409",
       {http(409, error::codes::net_http_4xx)},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — permanent client error: ",
       0},
      {"account deleted",
       {error::AppError::auth(error::codes::auth_user_not_found, "gone")},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — account deleted: ",
       0},
      {"401, 503, 401",
       {e401, e503, e401},
       3,
       qm::log::Level::warn,
       "iMessage upload bailing — 401 again after token refresh: ",
       2},
      {"408 and 429 are retried",
       {http(408, error::codes::net_http_4xx), http(429, error::codes::net_http_4xx), std::nullopt},
       3,
       qm::log::Level::warn,
       "",
       2},
      {"token step failures are retried",
       {error::AppError::auth(error::codes::auth_unspecified, "ensure_valid_token: No active session"), std::nullopt},
       2,
       qm::log::Level::warn,
       "",
       1},
      {"cancelled then success", {cancelled, std::nullopt}, 2, qm::log::Level::warn, "", 1},
      {"signed out",
       {error::AppError::auth(error::codes::auth_no_session, "ensure_valid_token: No active session")},
       1,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — signed out: ",
       0},
      {"a 401 whose refresh ended the session",
       {e401, error::AppError::auth(error::codes::auth_session_expired,
                                    "ensure_valid_token: HTTP error: refresh answered 401")},
       2,
       qm::log::Level::warn,
       "iMessage upload bailing without retry — signed out: ",
       1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the counts below don't include lines of earlier rows.
    test::LogCapture cap;
    const ScriptRun run = run_script(RetrySide::imessage(), c.script);
    EXPECT_EQ(run.attempts, c.attempts);
    // The script entry behind the last expected attempt decides whether the run ends in an error
    // or a value.
    const Step& last = c.script.at(static_cast<std::size_t>(c.attempts - 1));
    if (last) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), *last);  // never wrapped
    } else {
      EXPECT_TRUE(run.result.has_value());
    }

    const auto retries = cap.find_all("iMessage upload: attempt failed; retrying after backoff");
    EXPECT_EQ(retries.size(), c.retry_lines);
    EXPECT_EQ(run.sleeps_ms.size(), c.retry_lines);
    EXPECT_EQ(run.observed.size(), c.retry_lines);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].target, "upload_timing");
      EXPECT_EQ(retries[i].level, qm::log::Level::warn);
      EXPECT_EQ(retries[i].field("source"), "imessage");
      EXPECT_EQ(retries[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(retries[i].field("max_attempts"), "4");
      // The table's own waits are 500, 1000 and 2000 ms.
      EXPECT_EQ(run.sleeps_ms[i], std::vector<std::uint64_t>({623, 1123, 2123}).at(i));  // table + jitter 123
      EXPECT_EQ(retries[i].field("retry_delay_ms"), std::to_string(run.sleeps_ms[i]));
      // The observer is told of retries, at most 3, while the log line counts attempts, at most 4;
      // both number the failed attempt from 1.
      EXPECT_EQ(run.observed[i], (std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(i + 1), 3}));
    }

    const auto bail = cap.with_prefix("iMessage upload bailing");
    // An empty prefix stands for a success as well as for running out of attempts; neither may
    // write a bailing line.
    if (c.give_up_prefix.empty()) {
      EXPECT_TRUE(bail.empty());
    } else {
      ASSERT_EQ(bail.size(), 1u);
      // Reads the error through last, so a row with a prefix has to end in an error. The bailing
      // line shows the error's display form, while the retry line's error field carries the bare
      // message.
      EXPECT_EQ(bail[0].message, c.give_up_prefix + last->display());
      EXPECT_EQ(bail[0].level, c.give_up_level);
      EXPECT_EQ(bail[0].target, "upload::upload_service");
      EXPECT_TRUE(bail[0].fields.empty());
    }
  }
}

TEST(RetryPolicy, FourServerErrorsWaitTheTableAndReportEachRetry) {
  test::LogCapture cap;
  const error::AppError e503 = http(503, error::codes::net_http_5xx);
  const ScriptRun run = run_script(RetrySide::imessage(), {e503, e503, e503, e503});
  EXPECT_EQ(run.sleeps_ms, (std::vector<std::uint64_t>{623, 1123, 2123}));
  const auto retries = cap.find_all("iMessage upload: attempt failed; retrying after backoff");
  ASSERT_EQ(retries.size(), 3u);
  for (const auto& line : retries) {
    EXPECT_EQ(line.field("error_code"), "net.http_5xx");
    EXPECT_EQ(line.field("error"), e503.message);
  }
}

TEST(RetryPolicy, CancelledErrorHasNoCodeInTheRetryLine) {
  test::LogCapture cap;
  const ScriptRun run = run_script(RetrySide::imessage(), {error::AppError::cancelled("x"), std::nullopt});
  EXPECT_TRUE(run.result.has_value());
  const auto* line = cap.find("iMessage upload: attempt failed; retrying after backoff");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("error_code"), "unknown");
  EXPECT_EQ(line->field("error"), "cancelled: x");
}

TEST(RetryPolicy, WhatsAppSideWritesItsOwnTexts) {
  test::LogCapture cap;
  // The 503 produces a retry line and the 404 a bailing line, so one run reaches both of this
  // side's texts.
  const ScriptRun run =
      run_script(RetrySide::whatsapp(), {http(503, error::codes::net_http_5xx), http(404, error::codes::net_http_404)});
  EXPECT_EQ(run.attempts, 2);
  const auto* retry = cap.find("WhatsApp upload: attempt failed; retrying after backoff", "upload_timing");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->field("source"), "whatsapp");
  const auto bail = cap.with_prefix("WA upload bailing without retry — endpoint missing: ");
  ASSERT_EQ(bail.size(), 1u);
  EXPECT_EQ(bail[0].target, "whatsapp::wa_upload_service");
  EXPECT_TRUE(cap.with_prefix("iMessage").empty());

  // The real jitter sources stay within 0 to 500 ms.
  const RetryPolicy wa = RetryPolicy::with_jitter(&wall_clock_jitter_ms);
  // Draws can't prove the bound, but 200 of them make a range that is too wide likely to show.
  for (int i = 0; i < 200; ++i) {
    EXPECT_LE(wa.jitter(), 500u);
    EXPECT_LE(random_jitter_ms(), 500u);
  }
  // The values fit the nanoseconds within the second taken modulo 501: 501 gives 0 and 500 stays
  // 500. Taking the whole count instead would give 493 in the first line. An instant before 1970
  // is expected to give 0.
  EXPECT_EQ(clock_jitter_ms(time::SystemTime{std::chrono::nanoseconds{1'000'000'501}}), 0u);
  EXPECT_EQ(clock_jitter_ms(time::SystemTime{std::chrono::nanoseconds{7'000'000'500}}), 500u);
  EXPECT_EQ(clock_jitter_ms(time::SystemTime{std::chrono::nanoseconds{-5}}), 0u);
}

TEST(RetryPolicy, ChannelObserverPublishesOnlyWhileSomeoneListens) {
  runtime::LatestSender<RetryNotice> tx(RetryNotice{});
  RetryObserver observer = retry_channel_observer(tx);
  observer(1, 3);  // nobody listens: dropped
  auto rx = tx.subscribe();
  // Still the initial notice: had the call before the subscription been kept, this would read 1.
  EXPECT_EQ(rx.borrow().attempt, 0u);
  observer(2, 3);
  ASSERT_TRUE(rx.changed());
  const RetryNotice seen = rx.borrow();
  EXPECT_EQ(seen.attempt, 2u);
  EXPECT_EQ(seen.max_attempts, 3u);
}

TEST(RetryPolicy, TransportFailure) {
  EXPECT_TRUE(is_transport_failure(error::AppError::network(error::codes::net_timeout, "timed out")));
  EXPECT_TRUE(is_transport_failure(error::AppError::network(error::codes::net_connect, "refused")));
  EXPECT_TRUE(is_transport_failure(error::AppError::network(error::codes::net_dns, "no such host")));
  EXPECT_TRUE(is_transport_failure(error::AppError::network(error::codes::net_connection_dropped, "reset")));
  // The code is the same as in the first line, but a status means that some server answered, so
  // the connection itself worked. The auth error with net_timeout below shows that the kind of
  // error counts as well as its code.
  EXPECT_FALSE(is_transport_failure(error::AppError::network(error::codes::net_timeout, "gateway", 504)));
  EXPECT_FALSE(is_transport_failure(error::AppError::network(error::codes::net_http_5xx, "HTTP 503")));
  EXPECT_FALSE(is_transport_failure(error::AppError::network(error::codes::net_unspecified, "odd")));
  EXPECT_FALSE(is_transport_failure(error::AppError::auth(error::codes::net_timeout, "not a network error")));
  EXPECT_FALSE(is_transport_failure(error::AppError::auth(error::codes::auth_unspecified, "ensure_valid_token: x")));
}

// ---- the queue drain

// A queue whose passes leave the rows a script gives; a pass past the script leaves what was there.
class ScriptedQueue final : public RetryQueue {
 public:
  ScriptedQueue(std::int64_t rows, std::vector<std::int64_t> left) : rows_(rows), left_(std::move(left)) {}

  error::Result<std::int64_t> retryable() const override { return rows_; }
  error::Result<void> pass(const runtime::CancellationToken&) override {
    // Returns before the row count and the pass counter change, so a failed pass is not counted.
    if (failing && passes == *failing)
      return error::fail(error::AppError::database("Failed store load", "disk I/O error"));
    if (passes < left_.size()) rows_ = left_[passes];
    ++passes;
    return {};
  }
  // Notes the rows still pending and then lets a test act at that very moment, which is how
  // cancellation just before a wait is staged.
  void waiting(std::int64_t pending) override {
    waits.push_back(pending);
    if (on_wait) on_wait();
  }
  error::Result<void> check_cancelled(const runtime::CancellationToken& token, std::string_view point) const override {
    // The namespace is needed: the member hides the free function of the same name, and an
    // unqualified call would recurse into itself.
    return transfer::check_cancelled(token, point);
  }

  std::size_t passes = 0;
  std::vector<std::int64_t> waits;
  std::optional<std::size_t> failing;         // the pass (from 0) that finds the queue unreadable
  std::function<void()> on_wait;               // before each wait

 private:
  std::int64_t rows_;
  std::vector<std::int64_t> left_;
};

// In order: the source shown in events, the log line for a spent budget, and the cancellation
// messages for the check at the head of the loop and for the one in a wait.
constexpr DrainTexts kTestDrainTexts{"imessage", "test drain: budget spent", "test loop", "test backoff"};

class RetryDrain : public ::testing::Test {
 protected:
  // Puts the manual clock in place before the test body, so that the drain's waits and its elapsed
  // time both come from it.
  void SetUp() override { scoped_clock_.emplace(clock_); }
  void TearDown() override { scoped_clock_.reset(); }

  // Gathers the hold times of the announced retries in order and checks the fixed fields on the
  // way. The maximum is 0 because the drain is bounded by time, not by a number of attempts.
  std::vector<std::uint64_t> holds() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events_.named("sync-retry")) {
      EXPECT_EQ(e.payload["source"], "imessage");
      EXPECT_EQ(e.payload["phase"], "retrying_failed");
      EXPECT_EQ(e.payload["maxAttempts"], 0);
      out.push_back(e.payload["holdMs"]);
    }
    return out;
  }

  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>();
  std::optional<test::ScopedClock> scoped_clock_;
  test::EventCapture events_;
  runtime::CancellationToken token_;
};

TEST_F(RetryDrain, Schedule) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::vector<std::int64_t> left;  // after each pass
    std::size_t passes;
    std::vector<std::int64_t> waits;
    std::vector<std::uint64_t> holds;
    std::optional<std::string> spent_after_secs;  // the budget line's elapsed_secs
  };
  // In the last row the passes run at 0, 3, 9, 21, 45, 75 and 105 s, and a seventh wait would end
  // at 135 s, so the drain stops with 105 s elapsed. A pass that doesn't shrink the queue is
  // announced with a hold of the next wait plus 10 s: 3 s gives 13'000 and 30 s gives 40'000. The
  // seventh pass is announced too, although its wait is not taken, hence seven holds for six
  // waits.
  const std::vector<Case> cases{
      {"an empty queue is not passed over", 0, {}, 0, {}, {}, std::nullopt},
      {"a pass that leaves nothing ends it", 2, {0}, 1, {}, {}, std::nullopt},
      {"passes that shrink the queue are not announced", 3, {2, 1, 0}, 3, {2, 1}, {}, std::nullopt},
      // Waits of 3, 6, 12, 24, 30 and 30 s; the next 30 s would end past 120 s.
      {"rows that never leave spend the budget",
       2,
       {},
       7,
       {2, 2, 2, 2, 2, 2},
       {13'000, 16'000, 22'000, 34'000, 40'000, 40'000, 40'000},
       "105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event capture belongs to the fixture and lasts through all the rows, unlike the log
    // capture and the queue, which are made anew.
    events_.clear();
    test::LogCapture logs;
    ScriptedQueue queue(c.rows, c.left);
    ASSERT_TRUE(drain_failed_queue(queue, kTestDrainTexts, events_, token_).has_value());
    EXPECT_EQ(queue.passes, c.passes);
    EXPECT_EQ(queue.waits, c.waits);
    EXPECT_EQ(holds(), c.holds);
    const auto* spent = logs.find("test drain: budget spent", "resync");
    // Stops the test unless the line and the expected seconds are both there or both absent; the
    // block below reads both.
    ASSERT_EQ(spent != nullptr, c.spent_after_secs.has_value());
    if (spent) {
      EXPECT_EQ(spent->field("pass"), std::to_string(c.passes));
      // Fixed at 2 because the one row that spends the budget starts with two rows and loses none.
      EXPECT_EQ(spent->field("pending"), "2");
      EXPECT_EQ(spent->field("elapsed_secs"), *c.spent_after_secs);
    }
  }
}

TEST_F(RetryDrain, AnUnreadableQueueOrACancellationEndsIt) {
  ScriptedQueue unreadable(2, {});
  // Pass 0 succeeds and leaves both rows, so the error comes from the pass after the first wait.
  // It has to end the drain and come back as it is, not be waited out like a row that failed
  // again.
  unreadable.failing = 1;
  const auto failed = drain_failed_queue(unreadable, kTestDrainTexts, events_, token_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Database);

  ScriptedQueue waiting(2, {});
  // Cancels after the first pass, just before the wait, so the drain must end there with the
  // backoff message and make no second pass.
  waiting.on_wait = [&] { token_.cancel(); };
  const auto in_wait = drain_failed_queue(waiting, kTestDrainTexts, events_, token_);
  ASSERT_FALSE(in_wait.has_value());
  EXPECT_EQ(in_wait.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(in_wait.error().message, "test backoff");
  EXPECT_EQ(waiting.passes, 1u);

  // The token is still cancelled from the case above, so this drain has to stop at the head of its
  // loop, before it touches the queue.
  ScriptedQueue untouched(2, {});
  const auto before = drain_failed_queue(untouched, kTestDrainTexts, events_, token_);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "test loop");
  EXPECT_EQ(untouched.passes, 0u);
}

// ---- the row limit, as every source's failed store applies it

// One failed store: saves a row with `count` counted failures in a fresh database under `dir` and
// answers (rows counted as retryable, rows loaded for retry).
struct LimitedStore {
  const char* name;
  std::function<std::pair<std::int64_t, std::size_t>(const std::string& db, std::int32_t count)> save_and_read;
};

// Each entry adapts one store to a common signature, as their row types and load calls differ.
// Another failed store is put under the same test by adding an entry here.
const LimitedStore kLimitedStores[] = {
    {"imessage",
     [](const std::string& db, std::int32_t count) {
       const auto store = imessage::FailedStore::open(db).value();
       imessage::FailedAttachmentRow row;
       row.attachment_id = 1;
       row.message_id = 10;
       row.chat_id = "chat";
       row.file_path = "/staged/a.jpg";
       row.filename = "a.jpg";
       row.retry_count = count;
       row.error_message = "rejected";
       // The save takes a range of rows, so the single row is passed as a span of length one.
       EXPECT_TRUE(store.save_failed(std::span(&row, 1)).has_value());
       return std::pair{store.count_retryable().value(), store.load_retryable().value().size()};
     }},
    {"whatsapp",
     [](const std::string& db, std::int32_t count) {
       const auto store = whatsapp::WaFailedStore::open(db).value();
       EXPECT_TRUE(store.save_failed({"m1", "g@g.us", "/staged/a.jpg", "a.jpg", count, "rejected"}).has_value());
       return std::pair{store.pending_count().value(), store.load_retryable().value().size()};
     }},
    {"gallery",
     [](const std::string& db, std::int32_t count) {
       const auto store = gallery::GalleryFailedStore::open(db, "u1").value();
       gallery::GalleryFailedRow row;
       row.asset_id = "A1";
       row.backup_path = "/backup";
       row.file_path = "/staged/a.heic";
       row.filename = "IMG_1.HEIC";
       row.taken_at = "2023-01-10T10:00:00.000";
       row.retry_count = count;
       row.error_message = "rejected";
       EXPECT_TRUE(store.save_failed(row).has_value());
       return std::pair{store.pending_count().value(), store.load_retryable("/backup").value().size()};
     }},
};

class RowRetryLimit : public ::testing::TestWithParam<LimitedStore> {};

TEST_P(RowRetryLimit, ARowIsOfferedUntilItsFailuresReachTheLimit) {
  test::ScratchDir scratch;
  // Tests both sides of the border, the last count that is still offered and the first that is
  // not, and a count well past the limit, which an equality check in place of a comparison would
  // let through.
  for (const std::int32_t count : {0, kRowRetryLimit - 1, kRowRetryLimit, kRowRetryLimit + 4}) {
    SCOPED_TRACE(count);
    // A file for each count keeps the row saved in one pass out of the next pass's numbers.
    const std::string db = (scratch.path() / ("cache-" + std::to_string(count) + ".db")).string();
    const auto [counted, loaded] = GetParam().save_and_read(db, count);
    const bool offered = count < kRowRetryLimit;
    // Counting and loading have to agree. If a store counted a row that it no longer loads, a
    // drain waiting for the count to reach zero would go on until its budget was spent.
    EXPECT_EQ(counted, offered ? 1 : 0);
    EXPECT_EQ(loaded, offered ? 1u : 0u);
  }
}

// Names each instance after its store instead of an index; GoogleTest accepts only letters, digits
// and underscores there, so a store's name in the table must keep to these.
INSTANTIATE_TEST_SUITE_P(FailedStores, RowRetryLimit, ::testing::ValuesIn(kLimitedStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::transfer
