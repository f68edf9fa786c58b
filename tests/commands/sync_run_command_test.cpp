/*
 * Drives the sync command with a scripted driver in place of the real sync, so a test can stop a
 * run halfway and look at it from another thread. A run claims the in-flight flag and its cancel
 * token, takes a keep-awake request, calls the driver, and then records itself locally and pushes
 * that record to the service after answering. The tests cover overlapping starts, cancelling, what
 * is reported as running, and which user a record belongs to. The rest checks how sources and date
 * bounds are written into the record.
 */
#include "commands/sync_run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/cache_db.h"
#include "platform/power_backend.h"
#include "state/app_state.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"
#include "support/run_history_fixtures.h"
#include "support/scoped_tz.h"
#include "support/scripted_driver.h"
#include "support/sql_helpers.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A generous bound for detached work to show up, so a lost push fails instead of hanging.
constexpr auto kSyncCmdSettleBound = std::chrono::seconds(20);

// The scripted driver is the only sync these tests run. Both it and the selection live in the
// fixture and are read by the run, so a test sets them before it starts one.
class SyncRunCommand : public test::CommandServiceTest {
 protected:
  void SetUp() override {
    CommandServiceTest::SetUp();
    state_->sync_driver = driver_.as_driver();
    set_user("u1");
    selection_.imessage = true;
    // A run in which no source was attempted is not recorded, so tests that expect a record need
    // at least this one.
    driver_.results.imessage.attempted = true;
  }

  ordered_json run() { return *sync_all_sources(*state_, "/bk", selection_, sync::SyncMode::forward); }
  // The future joins its thread when it is destroyed, so a held driver has to be released before
  // the future is waited for or goes out of scope.
  std::future<ordered_json> run_async() {
    return std::async(std::launch::async, [this] { return run(); });
  }
  // Whether `done` came to hold within the bound.
  bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kSyncCmdSettleBound;
    // The condition is tested before the clock, so one that already holds returns at once without
    // sleeping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The POSTs of sync-runs once `n` have arrived (or the bound passed).
  std::vector<ordered_json> wait_for_posts(std::size_t n) {
    (void)wait_until([&] { return requests_to("/sync-runs", "POST").size() >= n; });
    return requests_to("/sync-runs", "POST");
  }
  // A missing cache file counts as zero rows, because a test in which nothing was recorded may not
  // have created it.
  std::int64_t rows() { return fs::exists(db()) ? test::query_int(db(), "SELECT COUNT(*) FROM sync_runs") : 0; }

  test::ScriptedDriver driver_;
  sync::SyncSourceSelection selection_;
};

TEST_F(SyncRunCommand, ASecondCallDuringARunSaysASyncIsRunningAndOnlyTheFirstRecords) {
  const auto power = std::make_shared<platform::RecordingPowerBackend>();
  temp_.env().power_backend = power;
  // Counts only the calls that ask to keep the system awake; calls with other flags are left out,
  // so the number equals the guards taken.
  const auto requests = [&] {
    std::size_t n = 0;
    for (const auto& c : power->calls()) n += c.flags == platform::kExecutionRequest ? 1 : 0;
    return n;
  };
  driver_.hold();
  auto first = run_async();
  // The first run is now blocked inside the driver, so the second call overlaps it for certain and
  // not by luck of timing.
  driver_.wait_started();
  while (requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test::LogCapture cap;
  const auto second = run();
  EXPECT_EQ(requests(), 1u);  // the second call took no keep-awake guard
  for (const char* slot : {"imessage", "whatsapp", "gallery", "macMessages"}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(second[slot]["attempted"], false);
    EXPECT_EQ(second[slot]["success"], false);
    EXPECT_EQ(second[slot]["error"], "a sync is already running");
  }
  EXPECT_EQ(cap.count("sync already in flight; ignoring duplicate sync_all_sources"), 1u);
  EXPECT_EQ(driver_.calls(), 1);
  EXPECT_TRUE(state_->sync_in_flight->load());
  driver_.release();
  const auto answered = first.get();
  // The refused call must not disturb the first one: its answer is still the driver's own results,
  // and one record is written, not two.
  EXPECT_EQ(answered, to_json(driver_.results));
  EXPECT_FALSE(state_->sync_in_flight->load());
  EXPECT_EQ(cap.count("run-history: run recorded locally"), 1u);
  // The push happens after the answer is returned, so the request has to be waited for.
  const auto posts = wait_for_posts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(driver_.backup_path(), "/bk");
}

// A cancel token can be used once. The first call during the run flips it and returns true, and
// the second finds nothing left to cancel. Before a run starts and after it ends there is no token
// either, so the answer is false.
TEST_F(SyncRunCommand, CancelIsTrueOnlyForTheLiveTokenOfTheRunInFlight) {
  EXPECT_EQ(*cancel_sync(*state_), false);
  driver_.hold();
  auto running = run_async();
  driver_.wait_started();
  test::LogCapture cap;
  EXPECT_EQ(*cancel_sync(*state_), true);
  EXPECT_EQ(*cancel_sync(*state_), false);
  EXPECT_EQ(cap.count("cancel_sync: flipping cancel token for in-flight orchestrator run"), 1u);
  driver_.release();
  running.get();
  // The driver learns of the cancel through the token it was given; the run still ends by the
  // driver returning, not by being cut off.
  EXPECT_TRUE(driver_.saw_cancel());
  EXPECT_EQ(*cancel_sync(*state_), false);

  // A driver that throws still leaves the slot and the flag empty.
  driver_.throws = true;
  EXPECT_ANY_THROW(run());
  EXPECT_EQ(*cancel_sync(*state_), false);
  EXPECT_FALSE(state_->sync_in_flight->load());
  EXPECT_FALSE(state_->sync_cancel->token.has_value());
}

TEST_F(SyncRunCommand, TheRunInFlightIsReportedWithWhatItWasAskedForUntilItEnds) {
  // Being idle is a JSON null inside a successful result, not an error.
  EXPECT_EQ(*get_running_sync(*state_), nullptr);
  selection_.gallery = true;
  selection_.imessage_chat_ids = std::vector<std::string>{"chat-1", "chat-2"};
  selection_.gallery_asset_ids = std::vector<std::string>{"a-1"};
  selection_.from_date = "2024-01-01T00:00:00Z";
  driver_.hold();
  auto running = run_async();
  driver_.wait_started();
  const auto reported = *get_running_sync(*state_);
  ASSERT_TRUE(reported.is_object());
  EXPECT_EQ(reported["backupPath"], "/bk");
  EXPECT_EQ(reported["mode"], "forward");
  EXPECT_FALSE(reported["runId"].get<std::string>().empty());
  EXPECT_FALSE(reported["startedAt"].get<std::string>().empty());
  // The selection is reported as it was asked for: filters that were not set appear as null, so
  // "no filter" can be told from an empty list.
  EXPECT_EQ(reported["selection"], ordered_json::parse(R"({"imessage":true,"whatsapp":false,"gallery":true,
      "macMessages":false,"imessageChatIds":["chat-1","chat-2"],"whatsappChatIds":null,"galleryAssetIds":["a-1"],
      "fromDate":"2024-01-01T00:00:00Z","toDate":null})"));
  // A second call while it runs leaves the first run reported.
  (void)run();
  EXPECT_EQ((*get_running_sync(*state_))["runId"], reported["runId"]);
  // Once asked to stop it only winds down: a page reloaded then has no run to show.
  EXPECT_EQ(*cancel_sync(*state_), true);
  EXPECT_EQ(*get_running_sync(*state_), nullptr);
  driver_.release();
  running.get();
  EXPECT_EQ(*get_running_sync(*state_), nullptr);

  driver_.throws = true;
  EXPECT_ANY_THROW(run());
  EXPECT_EQ(*get_running_sync(*state_), nullptr);
}

// Holds the keep-awake request until opened, as a slow system power service does.
class GatedPowerBackend final : public platform::PowerBackend {
 public:
  // Only the keep-awake request blocks; other flags return at once, so letting go of the wake lock
  // at the end of a run can't get stuck. The wait gives up the mutex, which lets wait_entered and
  // open in meanwhile. One condition variable serves both waits, hence notify_all.
  void set_execution_state(std::uint32_t flags) override {
    std::unique_lock lock(mu_);
    if (flags != platform::kExecutionRequest) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    {
      // The flag changes under the mutex so that a waiter can't check it, miss the change and then
      // sleep through the notification. It is never reset, so later requests pass straight
      // through.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// The flag, the reported run and the cancel token must all be in place before the keep-awake
// request is made. If they were set afterwards, a slow power service would leave a gap in which a
// started run can be neither seen nor stopped.
TEST_F(SyncRunCommand, ARunIsReportedFromTheMomentItIsInFlight) {
  const auto power = std::make_shared<GatedPowerBackend>();
  temp_.env().power_backend = power;
  auto running = run_async();
  power->wait_entered();
  // Still taking its wake lock: in flight, so a reloaded page must find it.
  EXPECT_TRUE(state_->sync_in_flight->load());
  const auto reported = *get_running_sync(*state_);
  EXPECT_TRUE(reported.is_object());
  EXPECT_EQ(*cancel_sync(*state_), true);
  power->open();
  running.get();
  // A cancel that arrives before the driver starts does not skip it: the driver is still called
  // once and sees the cancel.
  EXPECT_EQ(driver_.calls(), 1);
  EXPECT_TRUE(driver_.saw_cancel());
}

// A cancelled run still holds the in-flight flag until its driver returns. A new start in that
// time is not refused as a duplicate, as it would be during a live run, but waits and then runs
// with a run id and cancel token of its own.
TEST_F(SyncRunCommand, AStartDuringTheWindDownOfAStoppedRunWaitsForItsEndThenRuns) {
  test::LogCapture cap;
  driver_.hold();
  auto stopped = run_async();
  driver_.wait_started();
  // Has to be read before the cancel, since a stopped run is no longer reported.
  const auto first_id = (*get_running_sync(*state_))["runId"];
  EXPECT_EQ(*cancel_sync(*state_), true);
  auto next = run_async();
  const auto waiting = [&] { return cap.count("sync_all_sources: waiting for the stopped run to wind down") == 1; };
  // Also ends when the second call returns early, so a start that was wrongly refused fails the
  // check below instead of looping forever.
  while (!waiting() && next.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_TRUE(waiting());
  EXPECT_EQ(driver_.calls(), 1);  // not started over the old run
  EXPECT_EQ(*get_running_sync(*state_), nullptr);
  ordered_json seen_by_next;
  // Set while the first run is still held, so it is in place before either run returns. It stores
  // only what the second driver call sees, and the test reads that after next.get(), when the
  // writing thread is done.
  driver_.before_return = [&] {
    if (driver_.calls() == 2) seen_by_next = *get_running_sync(*state_);
  };
  driver_.release();
  (void)stopped.get();
  EXPECT_EQ(next.get(), to_json(driver_.results));
  ASSERT_TRUE(seen_by_next.is_object());
  EXPECT_NE(seen_by_next["runId"], first_id);
  EXPECT_EQ(driver_.calls(), 2);
  // Reflects the latest driver call: the earlier cancel did not carry over to the second run.
  EXPECT_FALSE(driver_.saw_cancel());
  EXPECT_EQ(cap.count("sync already in flight; ignoring duplicate sync_all_sources"), 0u);
  // The stopped run is recorded too, not only the one that followed it.
  EXPECT_EQ(cap.count("run-history: run recorded locally"), 2u);
  EXPECT_EQ(*get_running_sync(*state_), nullptr);
}

// The user is taken at the start, so signing out or switching to u2 during the run still gives a
// record for u1. If there was none at the start, a user filled in later counts only within the
// same sign-in. After a new sign-in the run might belong to someone else, so it is dropped with a
// warning.
TEST_F(SyncRunCommand, ARunIsRecordedOnlyForTheAccountThatStartedIt) {
  struct Case {
    const char* name;
    std::optional<std::string> user_at_start;
    std::function<void()> during;
    const char* warn;  // empty: recorded for u1
    bool pushed = false;  // the session still belongs to u1 when the push starts
  };
  const Case cases[] = {
      {"signed out, then another user signs in", "u1",
       [this] {
         session_->clear();
         sign_in_afresh();
         set_user("u2");
       },
       ""},
      {"signed out", "u1", [this] { session_->clear(); }, ""},
      {"first run after sign-in: the profile fills the user", std::nullopt,
       [this] { set_user("u1"); }, "", true},
      {"a new sign-in fills a user during a run that had none", std::nullopt,
       [this] {
         sign_in_afresh();
         set_user("u1");
       },
       "run-history: session user changed during the run — run not recorded"},
      {"no user at all", std::nullopt, [] {},
       "run-history: no user_id in session — run not recorded"},
  };
  // Each record is pushed behind its run's answer, and a late push of one case can flush the next case's
  // row too: the service refuses them all, so every row stays to be read.
  ASSERT_TRUE(service_.push_fault("POST sync-runs", {{"status", 422}, {"body", "refused"}, {"times", 100}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_afresh();
    wire_state(*state_);
    set_user(c.user_at_start);
    // Leaves this case's row as the only one, since the queries below read push_status and user_id
    // without naming a run.
    if (fs::exists(db())) test::exec_sql(db(), "DELETE FROM sync_runs");
    // Runs inside the driver just before it returns, so the session changes while the run is in
    // flight and before the record is written.
    driver_.before_return = c.during;
    test::LogCapture cap;
    run();
    if (*c.warn == '\0') {
      EXPECT_EQ(cap.count("run-history: run recorded locally"), 1u);
      // Only this case still has u1 signed in when the push starts, so only here is the service's
      // 422 sure to turn the row into "rejected".
      if (c.pushed) {
        const auto status = [&] { return test::query_text(db(), "SELECT push_status FROM sync_runs"); };
        EXPECT_TRUE(wait_until([&] { return status() == "rejected"; }));
      }
      EXPECT_EQ(test::query_text(db(), "SELECT user_id FROM sync_runs"), std::optional<std::string>("u1"));
    } else {
      EXPECT_EQ(cap.count(c.warn), 1u);
      EXPECT_EQ(cap.count("run-history: run recorded locally"), 0u);
      EXPECT_EQ(rows(), 0);
    }
  }
}

// Mac messages are recorded as a second "imessage" source, placed last and carrying the iMessage
// chat list. A missing list is written as null and an empty one as [], and the gallery has no
// chatIds key at all.
TEST_F(SyncRunCommand, TheRecordListsTheAttemptedSourcesWithTheirChatLists) {
  struct Case {
    const char* name;
    std::array<bool, 4> attempted;  // imessage, whatsapp, gallery, mac
    std::optional<std::vector<std::string>> im_ids;
    std::optional<std::vector<std::string>> wa_ids;
    std::vector<std::string> tails;  // each element's text from "source" on
  };
  const Case cases[] = {
      {"mac only", {false, false, false, true}, std::vector<std::string>{"c1"}, std::nullopt,
       {R"("source":"imessage","chatIds":["c1"]})"}},
      {"all four", {true, true, true, true}, std::nullopt, std::vector<std::string>{},
       {R"("source":"imessage","chatIds":null})", R"("source":"whatsapp","chatIds":[]})", R"("source":"gallery"})",
        R"("source":"imessage","chatIds":null})"}},
      {"none", {false, false, false, false}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::SourceResults results;
    results.imessage.attempted = c.attempted[0];
    results.whatsapp.attempted = c.attempted[1];
    results.gallery.attempted = c.attempted[2];
    results.mac_messages.attempted = c.attempted[3];
    const auto sources = record_sources(results, c.im_ids, c.wa_ids);
    ASSERT_EQ(sources.size(), c.tails.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::string text = sources[i].dump();
      // Compares just the start and the end of each element, leaving the fields in between free to
      // change.
      EXPECT_TRUE(text.ends_with(c.tails[i])) << text;
      EXPECT_TRUE(text.starts_with(R"({"attempted":true,"success":false,"messagesSynced":0,)")) << text;
    }
  }
  // Nothing attempted: nothing recorded, nothing logged about it.
  driver_.results = sync::SourceResults{};
  test::LogCapture cap;
  run();
  EXPECT_EQ(cap.find("run-history: run recorded locally"), nullptr);
  EXPECT_EQ(cap.for_target(kCommandsTarget).size(), 0u);
}

struct BoundCase {
  const char* tz;
  const char* text;
  // True for an upper bound, which is exclusive: exactly local midnight then still belongs to the
  // day before.
  bool end;
  const char* day;  // nullptr: no value
};

class DateBounds : public ::testing::TestWithParam<BoundCase> {};

// The instant is turned into a calendar day in the local zone, and that day is written with a
// midnight "Z" label, which is not the UTC time of local midnight. In Tokyo 15:00Z on June 1 is
// 00:00 on June 2, giving June 2. As an end, 15:00Z on June 2 is midnight of June 3 and gives June
// 2, but one millisecond later gives June 3.
TEST_P(DateBounds, LocalCalendarDayLabelledMidnightZ) {
  const auto& c = GetParam();
  test::ScopedTz tz(c.tz);
  const auto got = date_bound_to_utc(c.text, c.end);
  if (c.day == nullptr) {
    // The streamed value is evaluated only when the check fails, which is exactly when there is
    // one to print.
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    EXPECT_EQ(got, c.day);
  }
}

// The New York row shows a day moving backwards: 1980 starts there at 19:00 on December 31. Text
// without an offset, or with a date alone, names no instant and gives no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateBounds,
    ::testing::Values(BoundCase{"Asia/Tokyo", "2024-06-01T15:00:00Z", false, "2024-06-02T00:00:00Z"},
                      BoundCase{"Asia/Tokyo", "2024-06-02T15:00:00Z", true, "2024-06-02T00:00:00Z"},
                      BoundCase{"Asia/Tokyo", "2024-06-02T15:00:00.001Z", true, "2024-06-03T00:00:00Z"},
                      BoundCase{"Asia/Tokyo", "2024-06-01T10:00:00", false, nullptr},
                      BoundCase{"Europe/Berlin", "2024-03-09T23:00:00.000Z", false, "2024-03-10T00:00:00Z"},
                      BoundCase{"Europe/Berlin", "2024-03-10T00:00:00+01:00", false, "2024-03-10T00:00:00Z"},
                      BoundCase{"Europe/Berlin", "2024-03-11T00:00:00+01:00", true, "2024-03-10T00:00:00Z"},
                      BoundCase{"Europe/Berlin", "2024-03-11T00:00:01+01:00", true, "2024-03-11T00:00:00Z"},
                      BoundCase{"America/New_York", "1980-01-01T00:00:00+00:00", false, "1979-12-31T00:00:00Z"},
                      BoundCase{"UTC", "1980-01-01T00:00:00+00:00", false, "1980-01-01T00:00:00Z"},
                      BoundCase{"UTC", "2024-06-01", false, nullptr}));

// An explicit start wins over the oldest message, which wins over the 1980 default. The oldest
// time is chosen by comparing text. A chosen value that can be read is cut to its day, while one
// that can't, like "yesterday", is recorded unchanged.
TEST(DateBoundsRecord, FromFallsBackToTheOldestMessageThenTheDefaultStart) {
  test::ScopedTz tz("UTC");
  sync::SourceResults r;
  EXPECT_EQ(record_date_from(std::nullopt, r), "1980-01-01T00:00:00Z");
  r.gallery.oldest_message_at = "2023-05-02T00:00:00Z";
  r.whatsapp.oldest_message_at = "2023-05-02T00:00:00";  // a prefix sorts first, and stays unchanged
  EXPECT_EQ(record_date_from(std::nullopt, r), "2023-05-02T00:00:00");
  r.mac_messages.oldest_message_at = "2022-01-01T12:00:00Z";
  EXPECT_EQ(record_date_from(std::nullopt, r), "2022-01-01T00:00:00Z");
  EXPECT_EQ(record_date_from("2024-02-02T10:00:00Z", r), "2024-02-02T00:00:00Z");
  EXPECT_EQ(record_date_from("yesterday", r), "yesterday");
  // The end has no such fallback: without a bound the record has none.
  EXPECT_EQ(record_date_to(std::nullopt), std::nullopt);
  EXPECT_EQ(record_date_to("soon"), "soon");
}

}  // namespace
}  // namespace qm::commands
