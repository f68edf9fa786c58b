// A store answered 2xx with something that is not the store's reply confirms nothing: through the
// real runs, stores and stand-in service, the source fails, nothing counts as synced, no checkpoint,
// ledger row or cursor moves, and the next clean sync sends every message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "support/imessage_run_fixture.h"
#include "support/sql_helpers.h"
#include "support/wa_chat_store_builder.h"
#include "sync/imessage_forward_run.h"
#include "sync/mac_messages_run.h"
#include "sync/whatsapp_forward_run.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnconfirmedLead = "The service did not confirm the message upload: its answer ";
constexpr std::string_view kUnconfirmedTail =
    ". The messages are not counted as synced and go again with the next sync.";
constexpr int kUnconfirmedStoreAttempts = 4;  // the first and the retry policy's three
constexpr int kUnconfirmedMacRows = 5;

// One wrong reply to a store request, all with a 2xx status, so that the body alone tells the run
// that nothing was confirmed.
struct UnconfirmedAnswer {
  const char* name;
  Json fault;       // answers every attempt
  const char* why;  // how the error's sentence goes on
};

// What sets one source apart in the shared test body. For the two checkpoint sources kept is 1,
// since the failed run must leave its in-progress marker set; for mac_messages it is 0, since the
// cursor table must exist but hold no row.
struct StoreSource {
  const char* name;
  const char* endpoint;
  const char* records_key;  // the source's part of GET /_fake/records
  const char* kept_sql;     // what must not move while nothing is confirmed, and its value then
  std::int64_t kept;
};

using UnconfirmedCase = std::tuple<UnconfirmedAnswer, StoreSource>;

class UnconfirmedStore : public test::ImessageRunTest, public ::testing::WithParamInterface<UnconfirmedCase> {
 protected:
  // The base SetUp has to come first, as the lines below use the home folder and dependencies it
  // prepares. Data for all three sources is placed whatever the parameter is; sync() then picks
  // the one under test.
  void SetUp() override {
    test::ImessageRunTest::SetUp();
    test::WaChatStoreBuilder wa;
    const auto mia = wa.session({.jid = "15550001@s.whatsapp.net", .partner_name = "Mia"});
    double at = 700'000'000;
    for (int i = 0; i < 3; ++i) {
      wa.message({.session = mia, .date = at += 60, .text = fmt::format("wa {}", i), .stanza_id = fmt::format("s{}", i)});
    }
    wa.place(backup_.backup());

    test::SmsDbBuilder mac{backup::SmsSchema::Modern};
    const auto ann = mac.handle("+15550001");
    const auto chat = mac.chat({.identifier = "family", .style = 45, .handles = {ann}});
    // Row ids are set by hand to 1 through 5, because the cursor value expected at the end of the
    // test is worked out from the last of them.
    for (std::int64_t row = 1; row <= kUnconfirmedMacRows; ++row) {
      mac.message({.text = fmt::format("mac {}", row), .date = test::at(2022, 2, 1) + std::chrono::hours(row),
                   .is_from_me = 0, .handle = ann, .chats = {chat}, .rowid = row});
    }
    mac.write(temp_.home() / "Library/Messages/chat.db");

    // The profile comes from the fixture, while the three message runners call the real runs with
    // the fixture's deps_, so the whole path from sync_all to the store request is exercised.
    runners_.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
    runners_.imessage_forward = [this](const MessageRunInputs& in) { return run_imessage_forward(in, deps_); };
    runners_.mac_messages = [this](const MessageRunInputs& in) { return run_mac_messages(in, deps_); };
    runners_.whatsapp_forward = [this](const MessageRunInputs& in) { return run_whatsapp_forward(in, deps_); };
  }

  const StoreSource& source() const { return std::get<1>(GetParam()); }

  // Selects just the source under test, so the requests and events counted later can come from no
  // other message source. The test calls it twice over the same database and state, which makes
  // the second call a true follow-up sync.
  SourceResults sync() {
    SyncSourceSelection selection;
    const std::string_view name = source().name;
    selection.imessage = name == "imessage";
    selection.mac_messages = name == "mac_messages";
    selection.whatsapp = name == "whatsapp";
    return sync_all(app_, backup_.folder().string(), selection, state_, cancel_, SyncMode::forward, runners_);
  }

  const SourceResult& slot(const SourceResults& results) const {
    const std::string_view name = source().name;
    if (name == "whatsapp") return results.whatsapp;
    if (name == "mac_messages") return results.mac_messages;
    return results.imessage;
  }

  // The mac_messages cases look under "imessage" as well, since both sources post to the same
  // store endpoint and share that part of the records.
  Json held_messages() {
    return service_.records()["accounts"][std::string(kEmail)][source().records_key]["messages"];
  }

  // Adds the comparison result as 0 or 1 for each request, so a request counts once however often
  // the fragment occurs in its path.
  std::size_t count_requests(std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += service_.relative_path(r).find(fragment) != std::string::npos;
    return n;
  }

  test::ImessageRunBackup backup_;
  SourceRunners runners_;
};

TEST_P(UnconfirmedStore, NothingCountsAsSyncedAndTheNextSyncSendsIt) {
  const auto& [answer, store] = GetParam();
  // The parameter is const, so the fault is copied before its repeat count is added. With four
  // repeats the first attempt and its three retries all get the wrong answer, and none is left
  // over to spoil the clean sync below.
  Json fault = answer.fault;
  fault["times"] = kUnconfirmedStoreAttempts;
  ASSERT_TRUE(service_.push_fault(store.endpoint, fault));

  const SourceResults failed = sync();
  const SourceResult& result = slot(failed);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.success);
  const std::string error = result.error.value_or("");
  EXPECT_TRUE(error.starts_with(fmt::format("{}{}", kUnconfirmedLead, answer.why))) << error;
  EXPECT_TRUE(error.ends_with(kUnconfirmedTail)) << error;
  EXPECT_EQ(result.messages_synced, 0u);
  // The count must be absent and not 0: a 0 would be written to the result's JSON as an upload
  // that took place.
  EXPECT_EQ(result.messages_uploaded, std::nullopt);
  EXPECT_EQ(result.chats_synced, 0u);
  EXPECT_TRUE(app_->named("sync-message-event").empty());
  EXPECT_TRUE(app_->named("wa-sync-message-event").empty());

  // Every attempt was answered so; nothing followed the store: no media, no completion, no window closed.
  EXPECT_EQ(count_requests(std::string(store.endpoint).substr(5)), static_cast<std::size_t>(kUnconfirmedStoreAttempts));
  // Both spellings are checked because the chat completion path is written with a hyphen and the
  // source completion path with an underscore.
  EXPECT_EQ(count_requests("media_upload"), 0u);
  EXPECT_EQ(count_requests("sync-complete"), 0u);
  EXPECT_EQ(count_requests("sync_complete"), 0u);
  EXPECT_TRUE(held_messages().empty()) << held_messages().dump();
  EXPECT_EQ(test::query_int(db_, store.kept_sql), store.kept);
  // The ledger table may not have been created yet, and selecting from a missing table is an SQL
  // error. The name is therefore looked up first, and a missing table counts as zero rows.
  EXPECT_EQ(test::query_int(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'im_guid_ledger'") == 0
                ? 0
                : test::query_int(db_, "SELECT COUNT(*) FROM im_guid_ledger"),
            0);

  // The faults are used up, so this run gets true store replies. It must send the full set again,
  // which would fall short if the failed run had moved a cursor or ledger row.
  const SourceResults clean = sync();
  const SourceResult& again = slot(clean);
  ASSERT_TRUE(again.success) << again.error.value_or("");
  const std::string_view name = store.name;
  std::size_t want = 0;
  if (name == "imessage") {
    // The iMessage backup comes ready-made from its fixture, so the expected number is summed over
    // its chats. The other two sources have fixed sizes from SetUp: five mac rows and three
    // WhatsApp messages.
    for (const auto& [chat, ids] : backup_.uploadable()) want += ids.size();
  } else {
    want = name == "mac_messages" ? kUnconfirmedMacRows : 3;
  }
  EXPECT_EQ(held_messages().size(), want);
  if (name == "mac_messages") {
    // With five rows the cursor must read 1,000,000,005: the highest row id, 5, on top of the
    // offset under which these rows are recorded.
    EXPECT_EQ(test::query_int(db_, "SELECT MAX(last_id) FROM mac_messages_cursor"), 1'000'000'000 + kUnconfirmedMacRows);
  }
}

// Five answers combined with three sources give fifteen tests. The text after each answer is only
// the start of the reason: "said 0 of " stops before the number, which differs by source.
INSTANTIATE_TEST_SUITE_P(
    EveryMessageSource, UnconfirmedStore,
    ::testing::Combine(
        ::testing::Values(
            UnconfirmedAnswer{"empty", {{"status", 200}, {"body", ""}}, "was empty."},
            UnconfirmedAnswer{"html",
                              {{"status", 200},
                               {"body", "<html><body><h1>Service Unavailable</h1></body></html>"},
                               {"content_type", "text/html"}},
                              "was not JSON."},
            UnconfirmedAnswer{"cut_short", {{"status", 200}, {"body", R"({"stored":)"}}, "was cut short."},
            UnconfirmedAnswer{"wrong_shape", {{"status", 201}, {"body", R"({"ok":true})"}},
                              "was not a store reply: missing field `stored`."},
            UnconfirmedAnswer{"none_stored", {{"status", 200}, {"body", R"({"stored":0})"}}, "said 0 of "}),
        ::testing::Values(
            StoreSource{"imessage", "POST imessages/store/windows", "imessage",
                        "SELECT run_in_progress FROM im_checkpoint WHERE id = 1", 1},
            StoreSource{"mac_messages", "POST imessages/store/windows", "imessage",
                        "SELECT COUNT(*) FROM mac_messages_cursor", 0},
            StoreSource{"whatsapp", "POST whatsapp/store", "whatsapp",
                        "SELECT run_in_progress FROM wa_checkpoint WHERE id = 1", 1})),
    [](const ::testing::TestParamInfo<UnconfirmedCase>& info) {
      // GoogleTest needs unique names made of letters, digits and underscores, so the pair is
      // joined as in whatsapp_cut_short.
      return fmt::format("{}_{}", std::get<1>(info.param).name, std::get<0>(info.param).name);
    });

}  // namespace
}  // namespace qm::sync
