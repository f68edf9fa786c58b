/*
 * Runs the start-up task against a test service and checks which stored sync runs it posts. SetUp
 * saves a session for user U, a test prepares the cache location, and startup_task then restores
 * the session and flushes; the requests the service received show the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "auth/token_store.h"
#include "db/cache_db.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/run_history_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"

namespace qm::launch_flush_test {
namespace {

class LaunchFlush : public test::ServiceTest {
 protected:
  void SetUp() override {
    // The session and token store used below are members of the base, so its set-up comes first.
    ServiceTest::SetUp();
    session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = "U"; });
    // The changed session has to be saved because the new AppState is given the token store, not
    // this in-memory session.
    ASSERT_TRUE(tokens_->save(*session_->get()));
  }
  void TearDown() override {
    app_->manage(nullptr);
    ServiceTest::TearDown();
  }
  std::shared_ptr<state::AppState> make_state() {
    auto created = state::AppState::create(app_, service_.base_url(), temp_.local() / "settings.json", tokens_);
    EXPECT_TRUE(created.has_value());
    return *created;
  }
  // Keeps the order of arrival. A post without a run id appears as an empty string, so it still
  // counts.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> ids;
    for (const auto& p : requests_to("/sync-runs", "POST")) ids.push_back(p["body"].value("runId", ""));
    return ids;
  }

  test::TempFolder temp_;
  std::shared_ptr<test::RecordingShell> app_ = std::make_shared<test::RecordingShell>();
};

TEST_F(LaunchFlush, TheRestoredUsersPendingRowsArePostedOldestFirst) {
  const auto path = db::cache_db_path();
  ASSERT_TRUE(path);
  const auto row = [](const char* id, const char* user, const char* at) {
    return test::SyncRunRow{.run_id = id, .user_id = user, .finished_at = at,
                            .record_json = test::run_record_text(test::run_record(id, at))};
  };
  // Rows go in unsorted, and V's is the oldest of all, so sorting and filtering by user must both
  // work.
  test::seed_sync_runs(*path, {row("u-3", "U", "2024-05-03T10:00:00Z"), row("u-1", "U", "2024-05-01T10:00:00Z"),
                               row("v-1", "V", "2024-04-01T10:00:00Z"), row("u-2", "U", "2024-05-02T10:00:00Z")});
  app::startup_task(make_state());
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(test::sync_run_rows(*path).size(), 1u);  // V's row stays
}

TEST_F(LaunchFlush, AnUncreatableCacheFolderSkipsTheFlush) {
  // A plain file stands where a parent folder is needed, so creating the folder fails even for
  // root.
  std::ofstream(temp_.root() / "plain") << "x";
  temp_.env().roaming_data = temp_.root() / "plain" / "below";
  test::LogCapture cap;
  app::startup_task(make_state());
  EXPECT_NE(cap.find("run-history: launch flush skipped — store open failed"), nullptr);
  EXPECT_TRUE(posted_ids().empty());
}

}  // namespace
}  // namespace qm::launch_flush_test
