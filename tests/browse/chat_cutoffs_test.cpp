/*
 * Checks how the sync state of the service becomes per-chat cutoffs for counting: pairs of chat
 * and last id for iMessage, and a map from JID to Apple seconds for WhatsApp. A test sets
 * checkpoints or queues a fault on the test service, calls fetch_per_chat_cutoffs and looks at the
 * result, the log and the GUID ledger. The ledger passed in can lose rows during that call, so it
 * lives in a scratch database of its own.
 */
#include "browse/chat_cutoffs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "time/rfc3339.h"

namespace qm::cutoff_tests {
namespace {

using Json = nlohmann::ordered_json;
using browse::fetch_per_chat_cutoffs;

class PerChatCutoffs : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    wire_state(state_);
    ledger_db_ = scratch_.path() / "cache.db";
  }

  // Leaves one row for the user in the shared ledger file, so a later count of 1 or 0 tells
  // whether that user's rows were kept or cleared.
  imessage::GuidLedger ledger_for(const std::string& user) {
    auto ledger = imessage::GuidLedger::open(ledger_db_.string(), user);
    EXPECT_TRUE(ledger.has_value());
    const imessage::GuidLedgerRow row{"G-" + user, "backup", 1, 0, 0};
    EXPECT_TRUE(ledger->record_guid_ledger(std::span<const imessage::GuidLedgerRow>(&row, 1)).has_value());
    return *ledger;
  }

  std::int64_t ledger_rows(const std::string& user) const {
    return test::query_int(ledger_db_, "SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = '" + user + "'");
  }

  void set_state(std::string_view source, Json checkpoints) {
    ASSERT_TRUE(service_.set_sync_state(kEmail, source, {{"checkpoints", std::move(checkpoints)}}));
  }

  state::AppState state_;
  std::filesystem::path ledger_db_;
};

TEST_F(PerChatCutoffs, AppleSecondsRoundTowardTheEarlierSecond) {
  // Apple seconds start at 2001-01-01 UTC. Half a second before that is -0.5 and must give -1,
  // where plain integer truncation would give 0; the last case is 06:00:00.999 UTC after its
  // offset is applied.
  struct Case {
    const char* text;
    std::int64_t apple;
  } cases[] = {
      {"2001-01-01T00:00:00Z", 0},
      {"2001-01-01T00:00:59.999Z", 59},
      {"2000-12-31T23:59:59.500Z", -1},
      {"2023-06-15T08:00:00.999+02:00", 708501600},
  };
  for (const auto& c : cases) {
    const auto t = time::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(browse::apple_seconds_floor(*t), c.apple) << c.text;
  }
}

TEST_F(PerChatCutoffs, PairsAndJidsInReplyOrder) {
  set_state("imessage", Json::array({{{"chatId", "+1"}, {"lastId", 5}, {"syncComplete", false}},
                                     {{"chatId", "+2"}, {"syncComplete", false}},
                                     {{"chatId", "+1"}, {"lastId", 9}, {"syncComplete", false}}}));
  set_state("whatsapp",
            Json::array({{{"chatJid", "j@s"}, {"syncedThrough", "2001-01-01T00:01:00Z"}, {"syncComplete", false}},
                         {{"chatJid", "k@s"}, {"syncComplete", false}},
                         {{"chatJid", "j@s"}, {"syncedThrough", "2001-01-01T00:02:00Z"}, {"syncComplete", false}}}));
  const auto cutoffs = fetch_per_chat_cutoffs(state_, std::nullopt);
  using Pair = std::pair<std::string, std::int64_t>;
  // The iMessage pairs keep the reply's order and its repeated chat, and the entry without lastId
  // is left out. In the WhatsApp map a later entry for the same JID replaces the earlier one: 60
  // becomes 120.
  EXPECT_EQ(cutoffs.imessage, (std::vector<Pair>{{"+1", 5}, {"+1", 9}}));
  EXPECT_EQ(cutoffs.whatsapp, (std::unordered_map<std::string, std::int64_t>{{"j@s", 120}}));
}

TEST_F(PerChatCutoffs, StaleLedgerClearedOnlyOnAReplyWithoutCheckpoints) {
  const auto mine = ledger_for(session_->get()->user_id.value_or(""));
  ledger_for("other-user");
  const std::string me = mine.user_id();

  // Checkpoints that all lack lastId: no pairs, but the service holds state, so the ledger stays.
  set_state("imessage", Json::array({{{"chatId", "+1"}, {"syncComplete", true}}}));
  EXPECT_TRUE(fetch_per_chat_cutoffs(state_, mine).imessage.empty());
  EXPECT_EQ(ledger_rows(me), 1);

  // A failed fetch never touches the ledger.
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"status", 500}, {"times", 4}}));
  {
    test::LogCapture logs;
    EXPECT_TRUE(fetch_per_chat_cutoffs(state_, mine).imessage.empty());
    const auto* warn =
        logs.find("per-chat counts: iMessage sync-state fetch failed — treating every chat as never-synced");
    ASSERT_NE(warn, nullptr);
    EXPECT_TRUE(warn->has_field("error"));
    EXPECT_EQ(ledger_rows(me), 1);
  }

  // An empty list in a successful reply is what clears the ledger, and it clears the rows of one
  // user: other-user keeps its row in the same table.
  set_state("imessage", Json::array());
  test::LogCapture logs;
  fetch_per_chat_cutoffs(state_, mine);
  EXPECT_EQ(ledger_rows(me), 0);
  EXPECT_EQ(ledger_rows("other-user"), 1);
  const auto* warn = logs.find("server has no iMessage sync state — stale GUID ledger cleared");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("rows"), "1");
}

TEST_F(PerChatCutoffs, WhatsAppFailureLeavesAnEmptyMap) {
  // A failed WhatsApp fetch leaves the map empty rather than failing the call, so counting can go
  // on.
  ASSERT_TRUE(service_.push_fault("GET whatsapp/sync-state", {{"status", 404}, {"times", 4}}));
  test::LogCapture logs;
  EXPECT_TRUE(fetch_per_chat_cutoffs(state_, std::nullopt).whatsapp.empty());
  EXPECT_NE(logs.find("per-chat counts: WhatsApp sync-state fetch failed — treating every chat as never-synced"),
            nullptr);
}

}  // namespace
}  // namespace qm::cutoff_tests
