/*
 * Checks the POST that reports whether a message source has finished syncing: its body and bearer
 * token, the log lines it leaves, its errors, and the recovery after a 401. The tests call the
 * profile service directly, so failures are examined as AuthError values and not as the serialised
 * form the commands return. Faults are planted on the iMessage path, and the table test rebuilds
 * the fixture for each row so that requests, events and logs start from nothing.
 */
#include <gtest/gtest.h>

#include "auth/profile_record.h"
#include "auth/user_profile_service.h"
#include "commands/auth_commands.h"
#include "json/writer.h"
#include "support/account_fixture.h"
#include "text/utf8.h"

namespace qm::auth::account_tests {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kIMessages = "imessages/sync_complete";
constexpr std::string_view kSyncCompleteRecoveryLine =
    "user_profile_service: update_sync_complete hit 401 — forcing token refresh and retrying once";
// Covers status 200 only; the 204 cases spell out their own text because the status is part of the
// message.
constexpr std::string_view kOk = "sync_complete POST ok — imessages sync_complete set to true (HTTP 200)";

class SyncCompleteFlag : public AccountTest {
 protected:
  UserProfileService& profile() { return *state().profile; }
  std::size_t posts() { return requests("POST", kIMessages).size(); }
};

TEST_F(SyncCompleteFlag, SetsTheFlagThatTheProfileReports) {
  sign_in();
  ASSERT_TRUE(profile().update_sync_complete(SyncCompleteSource::IMessage, true));
  ASSERT_TRUE(profile().update_sync_complete(SyncCompleteSource::WhatsApp, false));

  const auto im = requests("POST", kIMessages);
  ASSERT_EQ(im.size(), 1u);
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(json::dump_compact(im[0]["body"]), R"({"source":"imessages","is_complete":true})");
  EXPECT_EQ(im[0]["headers"]["authorization"], "Bearer " + session().access_token);
  const auto wa = requests("POST", "whatsapp/sync_complete");
  ASSERT_EQ(wa.size(), 1u);
  EXPECT_EQ(json::dump_compact(wa[0]["body"]), R"({"source":"whatsapp","is_complete":false})");

  const auto* ok = logs_.find(kOk, "sync_complete");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->field("source"), "imessages");
  EXPECT_EQ(ok->field("phase"), "post_after");
  EXPECT_EQ(ok->field("is_complete"), "true");
  EXPECT_EQ(ok->field("status"), "200");
  EXPECT_TRUE(ok->has_field("body_preview"));

  // Reads the flags back through a profile fetch, which shows that the service stored them and
  // that the two sources are kept apart.
  auto fetched = state().profile->fetch_profile();
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(source_sync_complete(*fetched, "imessages"), true);
  EXPECT_EQ(source_sync_complete(*fetched, "whatsapp"), false);
}

// Every kind of reply, the 401 recovery and its failures.
TEST_F(SyncCompleteFlag, Replies) {
  struct Row {
    const char* name;
    ordered_json faults;          // array, on imessages/sync_complete
    ordered_json refresh_fault;   // null: none
    bool signed_in;
    error::AuthError::Kind kind;         // when failing
    bool ok;
    std::optional<std::uint16_t> status;  // of a failing Http
    std::string text;             // the failure's whole display text; empty: not checked
    // The comparison covers the full list, so an extra, missing or reordered line fails the row.
    std::vector<std::string> lines;  // messages of this module's lines, in order
    int posts;  // negative: not checked
    std::size_t refreshes;
    const char* reason;
  };
  const std::string warn422 = "sync_complete POST failed — imessages sync_complete=true returned HTTP 422";
  const std::string warn401 = "sync_complete POST failed — imessages sync_complete=true returned HTTP 401";
  // Each 401 logs its own warning before the recovery line, so "401 twice" gives warning,
  // recovery, warning. That row ends as an Http error with status 401 and still raises the
  // "expired" event. A failed refresh ends as TokenStore after a single POST, because there is no
  // retry without a new token. A request that gets no reply leaves no line from this module and no
  // status.
  const Row rows[] = {
      {"204",
       {{{"status", 204}}},
       nullptr,
       true,
       {},
       true,
       {},
       "",
       {"sync_complete POST ok — imessages sync_complete set to true (HTTP 204)"},
       1,
       0,
       nullptr},
      {"422",
       {{{"status", 422}, {"body", "bad"}}},
       nullptr,
       true,
       error::AuthError::Kind::Http,
       false,
       422,
       "",
       {warn422},
       1,
       0,
       nullptr},
      {"404",
       {{{"status", 404}}},
       nullptr,
       true,
       error::AuthError::Kind::Http,
       false,
       404,
       "",
       {"sync_complete POST failed — imessages sync_complete=true returned HTTP 404"},
       1,
       0,
       nullptr},
      {"401, then 200",
       {{{"status", 401}}},
       nullptr,
       true,
       {},
       true,
       {},
       "",
       {warn401, std::string(kSyncCompleteRecoveryLine), std::string(kOk)},
       2,
       1,
       nullptr},
      {"401 twice",
       {{{"status", 401}}, {{"status", 401}}},
       nullptr,
       true,
       error::AuthError::Kind::Http,
       false,
       401,
       "",
       {warn401, std::string(kSyncCompleteRecoveryLine), warn401},
       2,
       1,
       "expired"},
      {"401, the refresh fails",
       {{{"status", 401}}},
       {{"status", 500}, {"body", "oops"}},
       true,
       error::AuthError::Kind::TokenStore,
       false,
       {},
       "Token store error: refresh_locked on sync_complete 401: Token store error: Refresh failed (500 Internal "
       "Server Error): oops",
       {warn401, std::string(kSyncCompleteRecoveryLine)},
       1,
       1,
       nullptr},
      {"request cannot be sent",
       {{{"reset", true}, {"times", 2}}},
       nullptr,
       true,
       error::AuthError::Kind::Http,
       false,
       {},
       "",
       {},
       -1,
       0,
       nullptr},
      {"nobody signed in",
       ordered_json::array(),
       nullptr,
       false,
       error::AuthError::Kind::NoSession,
       false,
       {},
       "No active session",
       {},
       0,
       0,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.signed_in) sign_in();
    if (!row.faults.empty()) fault(kIMessages, row.faults);
    if (!row.refresh_fault.is_null()) fault(kRefresh, row.refresh_fault);
    // Drops what the fixture and the sign-in logged, so the list gathered below holds only lines
    // from the call under test.
    logs_.clear();

    auto result = profile().update_sync_complete(SyncCompleteSource::IMessage, true);
    if (row.ok) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), row.kind);
      // Rows without a status skip this block, so they do not assert that the status is absent.
      if (row.status) {
        ASSERT_TRUE(result.error().transport().has_value());
        EXPECT_EQ(result.error().transport()->status, row.status);
      }
      if (!row.text.empty()) {
        EXPECT_EQ(result.error().text(), row.text);
      }
    }
    std::vector<std::string> lines;
    for (const auto& e : logs_.events()) {
      // Two targets are gathered because the result of each POST is logged under the first and the
      // recovery notice under the second.
      if (e.target == "sync_complete" || e.target == "auth::user_profile_service") lines.push_back(e.message);
    }
    EXPECT_EQ(lines, row.lines);
    // The reset row leaves the number of POSTs open, since its fault applies to two attempts and
    // the test does not fix how many the client makes.
    if (row.posts >= 0) {
      EXPECT_EQ(posts(), static_cast<std::size_t>(row.posts));
    }
    EXPECT_EQ(requests("POST", kRefresh).size(), row.refreshes);
    if (row.reason != nullptr) {
      EXPECT_EQ(shell_->expired_payloads(), (std::vector<ordered_json>{{{"reason", row.reason}}}));
    } else {
      EXPECT_TRUE(shell_->expired_payloads().empty());
    }
  }
}

// The limit counts characters, not bytes. Each character here takes two bytes in UTF-8, so the
// 6000-byte body must give a preview of 512 × 2 = 1024 bytes. A cut at 512 bytes would fail the
// size check.
TEST_F(SyncCompleteFlag, PreviewIsCutAfter512Characters) {
  sign_in();
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "\xc3\xa9";  // é
  fault(kIMessages, {{"status", 200}, {"body", body}, {"content_type", "text/plain; charset=utf-8"}});
  ASSERT_TRUE(profile().update_sync_complete(SyncCompleteSource::IMessage, true));
  const auto* ok = logs_.find(kOk, "sync_complete");
  ASSERT_NE(ok, nullptr);
  // A missing field becomes an empty string here and then fails the size check, instead of
  // throwing.
  const std::string preview = ok->field("body_preview").value_or("");
  EXPECT_EQ(preview.size(), 1024u);
  EXPECT_EQ(preview, body.substr(0, 1024));

  fault(kIMessages, {{"status", 204}});
  logs_.clear();
  ASSERT_TRUE(profile().update_sync_complete(SyncCompleteSource::IMessage, true));
  const auto* empty = logs_.find("sync_complete POST ok — imessages sync_complete set to true (HTTP 204)");
  ASSERT_NE(empty, nullptr);
  // A 204 has no body, yet the field must be present and empty. It is compared without a fallback
  // value, so a missing field would fail.
  EXPECT_EQ(empty->field("body_preview"), "");
}

}  // namespace
}  // namespace qm::auth::account_tests
