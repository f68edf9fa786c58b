// Completions a run owes the service (window closes, per-chat sync-complete) survive a kill, a late
// store and failed calls: the next run sends them, and a run whose completion failed says so.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_sync.h"
#include "support/sql_helpers.h"

namespace qm::test {
namespace {

using nlohmann::ordered_json;

const std::vector<std::string> kOwedBackup{"--seed", "23", "--imessages", "120", "--chats", "5", "--attachments", "4",
                                           "--whatsapp", "60", "--wa-chats", "3", "--wa-media", "3", "--photos", "2",
                                           "--mac", "20", "--mac-shared", "4"};

class OwedCompletions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.generated());
    world_.fresh();
  }

  void TearDown() override {
    if (world_.running()) world_.end_program();
    std::ofstream("Testing/Temporary/OwedCompletions." +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".transcript",
                  std::ios::trunc)
        << world_.transcript();
  }

  // The backup's chats of `source` ("imessage" / "whatsapp") the generator says the service must hold
  // (Mac Messages, with ids from 10^9, signals no chat).
  std::set<std::string> expected_chats(const char* source) {
    std::set<std::string> chats;
    for (const auto& m : world_.expected()[source]["messages"]) {
      if (m["message_id"].is_number_integer() && m["message_id"].get<std::int64_t>() >= 1'000'000'000) continue;
      chats.insert(m["chat_id"].get<std::string>());
    }
    return chats;
  }
  std::set<std::string> signalled(const char* source) {
    std::set<std::string> chats;
    const ordered_json records = world_.account_records();
    for (const auto& c : records["chats_complete"][source]) chats.insert(c.get<std::string>());
    return chats;
  }

  // After the clean run: everything stored once, every window closed, nothing left owed.
  void expect_settled() {
    EXPECT_EQ(world_.record_mismatch(), "");
    EXPECT_EQ(world_.windows_in_progress(), std::vector<std::string>{});
    EXPECT_EQ(query_int(world_.folders().cache_db(), "SELECT COUNT(*) FROM owed_completions"), 0);
  }

  // Every request the stand-in has taken has been answered (a held one included).
  void wait_until_answered() {
    for (int i = 0; i < 600; ++i) {
      if (world_.service().control("GET", "request-times").json().size() >= world_.service().requests().size()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in still holds a request";
  }

  HeadlessSyncWorld world_{kOwedBackup};
};

TEST_F(OwedCompletions, AKillWhileWhatsAppSignalsAChatCompleteIsMadeGoodByTheNextRun) {
  ASSERT_TRUE(world_.service().push_fault("POST whatsapp/chats/(.+)/sync-complete", {{"delay_ms", 600000}}));
  ASSERT_TRUE(world_.start());
  world_.send_sync();
  ASSERT_TRUE(world_.wait_for_request("/whatsapp/chats/"));
  world_.kill_program();

  ASSERT_TRUE(world_.start());
  EXPECT_EQ(HeadlessSyncWorld::failed_sources(world_.sync()), std::vector<std::string>{});
  expect_settled();
  EXPECT_EQ(signalled("whatsapp"), expected_chats("whatsapp"));
}

TEST_F(OwedCompletions, AStoreTheServiceFinishesAfterTheNextRunReadTheSyncStateIsClosed) {
  // The first store is held past the kill; the next run reads the sync state before it lands.
  ASSERT_TRUE(world_.service().push_fault("POST imessages/store/windows", {{"delay_ms", 9000}}));
  ASSERT_TRUE(world_.start());
  world_.send_sync();
  ASSERT_TRUE(world_.wait_for_request("/imessages/store/windows"));
  world_.kill_program();

  ASSERT_TRUE(world_.start());
  EXPECT_EQ(HeadlessSyncWorld::failed_sources(world_.sync()), std::vector<std::string>{});
  wait_until_answered();
  EXPECT_EQ(HeadlessSyncWorld::failed_sources(world_.sync()), std::vector<std::string>{});
  expect_settled();
}

TEST_F(OwedCompletions, FailedPerChatCompletionsFailTheSourceAndGoOutWithTheNextRun) {
  // An answer that is no reply confirms nothing, nor do 401s and dropped connections.
  ASSERT_TRUE(world_.service().push_faults(
      "POST imessages/chats/(.+)/sync-complete",
      ordered_json::array({{{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}, {"times", 4}},
                           {{"status", 401}, {"times", 3}},
                           {{"reset", true}, {"times", 8}}})));
  ASSERT_TRUE(world_.start());
  const ordered_json faulted = world_.sync();
  ASSERT_TRUE(faulted.contains("ok")) << faulted.dump();
  EXPECT_EQ(faulted["ok"]["imessage"]["success"], false);
  EXPECT_NE(faulted["ok"]["imessage"].value("error", std::string()).find("the service did not confirm"), std::string::npos)
      << faulted["ok"]["imessage"].dump();
  EXPECT_NE(signalled("imessage"), expected_chats("imessage"));

  // A 401 after a fresh token ends the session: the next run comes after a new sign-in.
  ASSERT_TRUE(world_.start());
  EXPECT_EQ(HeadlessSyncWorld::failed_sources(world_.sync()), std::vector<std::string>{});
  expect_settled();
  EXPECT_EQ(signalled("imessage"), expected_chats("imessage"));
}

}  // namespace
}  // namespace qm::test
