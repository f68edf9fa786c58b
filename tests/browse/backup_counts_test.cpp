/*
 * Counts the messages and media of a fixture backup through browse::count_backup_messages and
 * compares the JSON text it returns. The fixture wires an AppState to the test service, fetches
 * the profile so that the session holds a user id, and starts with empty sync state for both
 * sources. From there a test varies the checkpoints on the service, the GUID ledger in the cache
 * database or the faults queued for a request, then counts again. The last two tests look at how
 * overlapping calls share a computation and how an exception in the job is answered.
 */
#include "browse/backup_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "db/cache_db.h"
#include "state/app_state.h"
#include "support/count_fixture.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"

namespace qm::backup_count_tests {
namespace {

using Json = nlohmann::ordered_json;

class BackupCounts : public test::ServiceTest {
 protected:
  // The base SetUp has to run first, because the state is wired to the service, session and auth
  // objects it leaves in place. A fatal failure here, also one inside set_state, makes GoogleTest
  // skip the test body.
  void SetUp() override {
    test::ServiceTest::SetUp();
    wire_state(state_);
    state_.backup_counts_cache = std::make_shared<state::BackupCountsCache>();
    state_.profile = std::make_shared<auth::UserProfileService>(service_.base_url(), http_, session_, auth_);
    ASSERT_TRUE(state_.profile->fetch_profile().has_value());  // the session learns its user id
    ids_ = test::place_count_fixture(backup_);
    set_state("imessage", Json::array());
    set_state("whatsapp", Json::array());
  }

  void set_state(std::string_view source, Json checkpoints) {
    ASSERT_TRUE(service_.set_sync_state(kEmail, source, {{"checkpoints", std::move(checkpoints)}}));
  }

  // Writes under the user id the session learned in SetUp, so the count finds the row in that
  // user's ledger. An ASSERT that fails here ends this helper and not the test that called it.
  void record_guid(const std::string& guid) {
    const auto user = session_->get()->user_id;
    ASSERT_TRUE(user.has_value());
    auto ledger = imessage::GuidLedger::open(*db::cache_db_path(), *user);
    ASSERT_TRUE(ledger.has_value());
    const imessage::GuidLedgerRow row{guid, "backup", 1, 0, 0};
    ASSERT_TRUE(ledger->record_guid_ledger(std::span<const imessage::GuidLedgerRow>(&row, 1)).has_value());
  }

  std::int64_t ledger_rows() const {
    return test::query_int(*db::cache_db_path(), "SELECT COUNT(*) FROM im_guid_ledger");
  }

  // A failed count is recorded and becomes a text that no expected JSON equals, so the caller's
  // comparison fails too instead of reading a missing value.
  std::string count() {
    const auto answer = browse::count_backup_messages(state_, backup_.folder().string());
    EXPECT_TRUE(answer.has_value());
    return answer ? answer->dump() : "";
  }

  test::TempFolder temp_;
  test::BackupFixture backup_;
  test::CountFixtureIds ids_;
  state::AppState state_;
};

TEST_F(BackupCounts, TotalsAndPerChatNewFigures) {
  test::LogCapture logs;
  EXPECT_EQ(count(), R"({"imessage":{"total":7,"new":6,"totalMedia":3,"newMedia":3},"whatsapp":null,)"
                     R"("unreadable":{"imessage":null,"whatsapp":null}})");
  const auto* snapshot =
      logs.find("Source-page snapshot (page load) — iMessage: 7 total / 6 new · WhatsApp: not in backup", "sync_before");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->field("phase"), "page_load");
  EXPECT_EQ(snapshot->field("imessage"), "7 total / 6 new");
  EXPECT_EQ(snapshot->field("whatsapp"), "not in backup");
  const auto* perf = logs.find("[PERF] count_backup_messages total");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("ok"), "true");
  // Its three attachment counts ask the manifest about the files once.
  EXPECT_EQ(std::ranges::count_if(logs.events(),
                                  [](const auto& e) { return e.message == "[PERF] manifest attachment lookup"; }),
            1);

  // A checkpoint with lastId at m11 leaves nothing new, so new goes from 6 to 0 and newMedia from
  // 3 to 0, while both totals stay.
  set_state("imessage", Json::array({{{"chatId", test::kCountChat}, {"lastId", ids_.m11}, {"syncComplete", true}}}));
  EXPECT_EQ(count(), R"({"imessage":{"total":7,"new":0,"totalMedia":3,"newMedia":0},"whatsapp":null,)"
                     R"("unreadable":{"imessage":null,"whatsapp":null}})");

  // A checkpoint without lastId keeps the ledger, whose GUID leaves m1 out.
  set_state("imessage", Json::array({{{"chatId", test::kCountChat}, {"syncComplete", false}}}));
  // new drops from 6 to 5 for the one recorded GUID; newMedia stays 3.
  record_guid("guid-" + std::to_string(ids_.m1));
  EXPECT_EQ(count(), R"({"imessage":{"total":7,"new":5,"totalMedia":3,"newMedia":3},"whatsapp":null,)"
                     R"("unreadable":{"imessage":null,"whatsapp":null}})");
}

TEST_F(BackupCounts, FailedIMessageFetchCountsEverythingAndKeepsTheLedger) {
  record_guid("guid-not-in-this-backup");
  // The fault covers four requests, so a client that tries again up to three times still ends in
  // failure.
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"status", 500}, {"times", 4}}));
  test::LogCapture logs;
  EXPECT_EQ(count(), R"({"imessage":{"total":7,"new":6,"totalMedia":3,"newMedia":3},"whatsapp":null,)"
                     R"("unreadable":{"imessage":null,"whatsapp":null}})");
  EXPECT_NE(logs.find("per-chat counts: iMessage sync-state fetch failed — treating every chat as never-synced"),
            nullptr);
  // The row stays because a failed fetch says nothing about what the service holds; a successful
  // reply without checkpoints would clear it.
  EXPECT_EQ(ledger_rows(), 1);
}

TEST_F(BackupCounts, SourcesOutsideTheBackupAreNull) {
  test::BackupFixture empty;
  test::LogCapture logs;
  logs.set_filter("info,parse::backup_counts=debug");
  const auto answer = browse::count_backup_messages(state_, empty.folder().string());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(), R"({"imessage":null,"whatsapp":null,"unreadable":{"imessage":null,"whatsapp":null}})");
  EXPECT_NE(logs.find("count_backup_messages: sms.db not in backup"), nullptr);
  EXPECT_NE(logs.find("count_backup_messages: ChatStorage.sqlite not in backup"), nullptr);
}

TEST_F(BackupCounts, OverlappingCallsShareOneComputationPerPathText) {
  // The delay keeps the first fetch open for a second, long enough for the other calls to arrive
  // while it runs.
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"delay_ms", 1000}}));
  const auto path = backup_.folder().string();
  auto first = std::async(std::launch::async, [&] { return browse::count_backup_messages(state_, path); });
  auto second = std::async(std::launch::async, [&] { return browse::count_backup_messages(state_, path); });
  auto other = std::async(std::launch::async, [&] { return browse::count_backup_messages(state_, path + "/"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b && other.get());
  EXPECT_EQ(a->dump(), b->dump());
  EXPECT_EQ(requests_to("/imessages/sync-state", "GET").size(), 2u);  // "P" and "P/"
  // An entry leaves the cache when its computation ends, so the call below computes anew and makes
  // the third request.
  EXPECT_EQ(state_.backup_counts_cache->size(), 0u);

  count();
  EXPECT_EQ(requests_to("/imessages/sync-state", "GET").size(), 3u);
}

TEST_F(BackupCounts, AThrowingJobAnswersTheInternalError) {
  // The job takes the place of the real count; its exception text ends up after "panicked: " in
  // the message of the error.
  const browse::BackupCountsJob throwing = [](const browse::BackupCountsInputs&) -> browse::BackupMessageCounts {
    throw std::runtime_error("snapshot broke");
  };
  const auto answer = browse::count_backup_messages_with(state_, "P", throwing);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().serialize(), (Json{{"kind", "Internal"},
                                             {"code", "internal.unspecified"},
                                             {"message", "count_backup_messages panicked: snapshot broke"}}));
}

}  // namespace
}  // namespace qm::backup_count_tests
