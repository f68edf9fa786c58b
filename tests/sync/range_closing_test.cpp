#include "sync/range_closing.h"

#include <gtest/gtest.h>

#include "imessage/upload_service.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::sync {
namespace {

const RunWindow kW0{"2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00"};
const RunWindow kW1{"2023-01-01T00:00:00+00:00", "2023-02-01T00:00:00+00:00"};
const RunWindow kW2{"2022-01-01T00:00:00+00:00", "2022-02-01T00:00:00+00:00"};
// With no start, this window is open towards the past, which exercises the optional target_from on
// both paths.
const RunWindow kW3{std::nullopt, "2021-02-01T00:00:00+00:00"};

InProgressWindow closing_entry(const char* chat, const RunWindow& w) { return {chat, w.target_from, w.target_to}; }

class RangeClosing : public test::ServiceTest {
 protected:
  RangeClosing() {
    chats_.push_back({1, "family", std::string("Family"), 0, {}});
    // With no display name, the expected name comes from handle 5 below; the empty contact
    // resolver leaves the bare number as it is.
    chats_.push_back({2, "work", std::nullopt, 43, {5}});
    chats_.push_back({3, "school", std::nullopt, 0, {}});
    handles_.push_back({5, "+15551234567"});
  }

  // kW0 is fixed as the run's own window, so an in_progress entry that also names kW0 tests the
  // overlap between the two sources of windows.
  void close(const std::unordered_set<std::string>& ids, const std::vector<InProgressWindow>& in_progress) {
    auto api = api_client();
    close_imessage_range(*api.upload, cancel_, chats_, handles_, contacts_, conversations_, ids, in_progress, kW0);
  }

  std::vector<nlohmann::ordered_json> store_calls() { return requests_to("/imessages/store/windows", "POST"); }

  // Checks on the way that the entries have an empty messages array: a closing call marks a range
  // and brings no content.
  static std::vector<std::string> chat_ids_of(const nlohmann::ordered_json& entry) {
    std::vector<std::string> ids;
    for (const auto& c : entry["body"]) {
      EXPECT_TRUE(c["messages"].is_array() && c["messages"].empty());
      ids.push_back(c["chat_id"].get<std::string>());
    }
    return ids;
  }

  std::vector<imessage::SmsChat> chats_;
  std::vector<imessage::SmsHandle> handles_;
  backup::ContactResolver contacts_ = backup::ContactResolver::empty();
  std::vector<imessage::UploadConversation> conversations_;
  runtime::CancellationToken cancel_;
};

// The family entry for kW0 adds nothing, since the run window already covers that chat. The two
// kW1 entries merge into one call and keep their entry order, work before family. School is not
// among the selected ids, so kW2 produces no call, and kW3 goes last with family alone. That
// leaves three calls from five entries.
TEST_F(RangeClosing, RunWindowThenEachInProgressWindow) {
  close({"family", "work"}, {closing_entry("family", kW0), closing_entry("work", kW1), closing_entry("family", kW1),
                             closing_entry("school", kW2), closing_entry("family", kW3)});
  const auto calls = store_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(chat_ids_of(calls[0]), (std::vector<std::string>{"family", "work"}));
  EXPECT_EQ(chat_ids_of(calls[1]), (std::vector<std::string>{"work", "family"}));
  EXPECT_EQ(chat_ids_of(calls[2]), (std::vector<std::string>{"family"}));
  const RunWindow windows[] = {kW0, kW1, kW3};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string target = calls[i]["target"].get<std::string>();
    // If the target had no query, find would return npos and substr would throw, so the test would
    // fail here instead of checking an empty string.
    const std::string query = target.substr(target.find('?'));
    // The stand-in logs the target as sent; ':' and '+' travel escaped.
    EXPECT_NE(query.find("range_complete=true"), std::string::npos) << target;
    // Compares presence, not the value: kW0 and kW1 have a start, while for kW3 the parameter must
    // be absent altogether.
    EXPECT_EQ(query.find("target_from") != std::string::npos, windows[i].target_from.has_value()) << target;
  }
  EXPECT_EQ(calls[0]["body"][0]["name"], "Family");
  EXPECT_EQ(calls[0]["body"][0]["chat_type"], "individual");
  EXPECT_EQ(calls[0]["body"][1]["chat_type"], "group");
  EXPECT_EQ(calls[0]["body"][1]["name"], "+15551234567");
}

// The chat row for work has no name and would otherwise fall back to its handle's number; a
// conversation with the same chat_id takes precedence.
TEST_F(RangeClosing, NamesComeFromTheConversationsFirst) {
  imessage::UploadConversation named;
  named.chat_id = "work";
  named.name = "Work crew";
  conversations_.push_back(named);
  close({"work"}, {});
  const auto calls = store_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"][0]["name"], "Work crew");
}

TEST_F(RangeClosing, AFailedCallIsLoggedAndTheRestStillGo) {
  ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", {{"status", 500}, {"times", 4}}));
  test::LogCapture logs;
  close({"family", "work"}, {closing_entry("work", kW1)});
  const auto* line = logs.find(
      "iMessage: range-closing call failed — window stays in_progress; a re-run of the same window resumes it", "resync");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::warn);
  EXPECT_EQ(line->field("chats"), "2");
  EXPECT_EQ(line->field("target_to"), kW0.target_to);
  // The error comes first, and together with chats and target_to it makes up the whole line, so
  // target_from is not logged.
  ASSERT_EQ(line->fields.size(), 3u);
  EXPECT_EQ(line->fields[0].name, "error");
  const auto calls = store_calls();
  ASSERT_EQ(calls.size(), 5u);  // four attempts for the first group, one for the second
  EXPECT_EQ(chat_ids_of(calls[4]), (std::vector<std::string>{"work"}));
}

// A window whose chat is not selected, and a selected id without a chat row, both leave a group
// with no chats. Such a group is skipped, not sent as an empty call.
TEST_F(RangeClosing, NothingToClose) {
  close({}, {closing_entry("family", kW1)});
  close({"nobody"}, {});
  EXPECT_TRUE(store_calls().empty());
}

TEST_F(RangeClosing, WhatsAppStubs) {
  // These rows walk through the name fallbacks. A missing name gives the part of the id before the
  // @, an empty name counts as missing, and an id without an @ is used whole. A session name beats
  // the id, and a conversation's name beats the session name, so Ana becomes Ana B. The last row
  // is not among the ids passed below and gets no stub.
  const std::vector<WaClosingChat> sessions{{"4915112345@s.whatsapp.net", std::nullopt, 0},
                                            {"status", std::string(""), 0},
                                            {"120363@g.us", std::string("Climbing"), 1},
                                            {"4917000@s.whatsapp.net", std::string("Ana"), 0},
                                            {"unselected@s.whatsapp.net", std::nullopt, 0}};
  whatsapp::WaConversation named;
  named.chat_id = "4917000@s.whatsapp.net";
  named.name = "Ana B.";
  const std::vector<whatsapp::WaConversation> conversations{named};
  const auto stubs = wa_closing_stubs(
      sessions, conversations, {"4915112345@s.whatsapp.net", "status", "120363@g.us", "4917000@s.whatsapp.net"});
  ASSERT_EQ(stubs.size(), 4u);
  EXPECT_EQ(stubs[0].name, "4915112345");
  EXPECT_EQ(stubs[1].name, "status");
  EXPECT_EQ(stubs[2].name, "Climbing");
  EXPECT_EQ(stubs[2].chat_type, whatsapp::WaChatType::Group);
  EXPECT_EQ(stubs[3].name, "Ana B.");
  EXPECT_EQ(stubs[3].chat_type, whatsapp::WaChatType::Individual);
  for (const auto& s : stubs) EXPECT_TRUE(s.messages.empty());

  const auto groups = group_closing_windows(kW0, stubs, std::vector<InProgressWindow>{closing_entry("status", kW1),
                                                                                        closing_entry("status", kW1)});
  ASSERT_EQ(groups.size(), 2u);
  // Both identical status entries end up in the kW1 group, so a caller that needs unique chats has
  // to filter the entries beforehand.
  EXPECT_EQ(groups[1].chats.size(), 2u);  // no de-duplication
  EXPECT_TRUE(wa_closing_stubs(sessions, conversations, {}).empty());
}

TEST_F(RangeClosing, WhatsAppWindowsGoToTheWhatsAppStore) {
  const std::vector<WaClosingChat> sessions{{"491@s.whatsapp.net", std::nullopt, 0}, {"1203@g.us", std::nullopt, 1}};
  auto api = api_client();
  close_whatsapp_range(*api.whatsapp, cancel_, sessions, {}, {"491@s.whatsapp.net", "1203@g.us"},
                       std::vector<InProgressWindow>{closing_entry("1203@g.us", kW3)}, kW0);
  const auto calls = requests_to("/whatsapp/store", "POST");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["body"]["source"], "windows");
  EXPECT_EQ(calls[0]["body"]["conversations"].size(), 2u);
  // Comparing the dumped text also fixes the key order and the exact spelling of both bounds.
  EXPECT_EQ(calls[0]["body"]["sync_range"].dump(),
            R"({"target_from":"2024-01-01T00:00:00+00:00","target_to":"2024-02-01T00:00:00+00:00","range_complete":true})");
  EXPECT_EQ(calls[1]["body"]["conversations"][0]["chat_id"], "1203@g.us");
  // An open start is sent as an explicit null here, whereas the iMessage query leaves the
  // parameter out.
  EXPECT_TRUE(calls[1]["body"]["sync_range"]["target_from"].is_null());

  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"status", 404}, {"body", "gone"}}));
  test::LogCapture logs;
  close_whatsapp_range(*api.whatsapp, cancel_, sessions, {}, {"491@s.whatsapp.net"}, {}, kW0);
  // This line is looked up under wa_diag, while its iMessage counterpart is looked up under
  // resync.
  const auto* line = logs.find(
      "WhatsApp: range-closing call failed — window stays in_progress; a re-run of the same window resumes it",
      "wa_diag");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("chats"), "1");
  EXPECT_EQ(line->field("target_to"), kW0.target_to);
}

}  // namespace
}  // namespace qm::sync
