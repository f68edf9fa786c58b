/*
 * Drives the profile command against a scripted service and checks the JSON it answers, the
 * session fields it fills in, the sign-out events it raises and the requests it sends. A test
 * usually signs in through the fixture, plants faults on the profile or refresh path, fetches, and
 * then reads back the session, store, shell and logs. Table tests that count requests or events
 * rebuild the fixture for each row, because those records would otherwise add up. Two further
 * tests run fetches on other threads, to cover a sign-out during a fetch and several fetches
 * meeting one renewal.
 */
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "auth/user_profile_service.h"
#include "commands/auth_commands.h"
#include "json/writer.h"
#include "log/identity.h"
#include "support/account_fixture.h"

namespace qm::auth::account_tests {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

constexpr std::string_view kProfile = "users/profile";
// Recovery looks this text up in the log, so a change of wording in the service has to be made
// here too.
constexpr std::string_view kProfileRecoveryLine =
    "user_profile_service: profile fetch hit 401 — forcing token refresh and retrying once";

class Profile : public AccountTest {
 protected:
  // Goes through the command layer, so a failure arrives as the error that serialises to kind,
  // code and message, not as the service's own AuthError.
  error::Result<ordered_json> get_profile() { return commands::get_user_profile(state()); }
  std::size_t gets() { return requests("GET", kProfile).size(); }
  std::size_t refreshes() { return requests("POST", kRefresh).size(); }
};

// The members stand in no alphabetical order, "b" precedes "a" inside flags, and plan is an extra
// member. Comparing the compact dump as text proves that order and extras survive, while the
// password stays out of the reply.
TEST_F(Profile, AnswersTheReplyAsTheServiceSentIt) {
  ASSERT_TRUE(service().add_account({{"email", "grace@example.org"},
                                     {"password", "pw-2"},
                                     {"id", "u-77"},
                                     {"first_name", "Grace"},
                                     {"plan", "pro"},
                                     {"flags", {{"b", 1}, {"a", 2}}},
                                     {"last_name", "Hopper"},
                                     {"is_active", true}}));
  sign_in("grace@example.org", "pw-2");
  auto answer = get_profile();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(json::dump_compact(*answer),
            R"({"email":"grace@example.org","id":"u-77","first_name":"Grace","plan":"pro","flags":{"b":1,"a":2},)"
            R"("last_name":"Hopper","is_active":true})");
}

// None of these replies may trigger a retry, a refresh, a sign-out or a partial fill of the
// session. JSON of the wrong shape ends as kind Other, while a body that is not JSON, or an error
// status, ends as kind Network.
TEST_F(Profile, ReplyFailures) {
  struct Row {
    const char* name;
    ordered_json fault;
    // Only the members listed here are compared, so a row that gives just a kind leaves the code
    // open.
    ordered_json expected;        // kind and code of the serialised error
    const char* message_prefix;   // null: not checked
  };
  // The duplicate-member body is written as raw text because a JSON object value cannot hold the
  // same key twice.
  const Row rows[] = {
      {"cursor of the wrong type",
       {{"status", 200},
        {"body", {{"id", "u-42"}, {"external_sources", {{{"source_name", "imessages"},
                                                          {"extra_data", {{"last_imsg_id", "7"}}}}}}}}},
       {{"kind", "Other"}, {"code", "other.unspecified"}},
       "JSON error: "},
      {"member given twice", {{"status", 200}, {"body", R"({"email":"a@b.c","email":"x@y.z"})"}},
       {{"kind", "Other"}, {"code", "other.unspecified"}}, "JSON error: duplicate field `email`"},
      {"not an object", {{"status", 200}, {"body", "[1,2]"}}, {{"kind", "Other"}, {"code", "other.unspecified"}},
       "JSON error: "},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, {{"kind", "Network"}}, nullptr},
      {"empty body", {{"status", 200}, {"body", ""}}, {{"kind", "Network"}}, nullptr},
      {"500", {{"status", 500}, {"body", "down"}}, {{"kind", "Network"}, {"code", "net.http_5xx"}}, nullptr},
      {"403", {{"status", 403}}, {{"kind", "Network"}, {"code", "net.http_403"}}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // GoogleTest calls these two once per test, not per row. Without the rebuild the second row
    // would count two GETs instead of one. Tearing down first keeps the calls paired with the ones
    // the framework makes around the test body.
    TearDown();
    SetUp();
    sign_in();
    fault(kProfile, row.fault);
    auto answer = get_profile();
    ASSERT_FALSE(answer);
    const ordered_json got = answer.error().serialize();
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(got[key], value) << key;
    if (row.message_prefix != nullptr) {
      EXPECT_TRUE(answer.error().message.starts_with(row.message_prefix)) << answer.error().message;
    }
    EXPECT_EQ(gets(), 1u);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(shell_->events.events().empty());
    // The first row's body carries a usable id, u-42, beside the badly typed cursor. The id must
    // still not reach the session, so a reply is accepted as a whole or not at all.
    EXPECT_FALSE(session().user_id.has_value());
  }
}

TEST_F(Profile, FillOnce) {
  sign_in();
  // Signing in accounts for one write. The fill adds the second, and the count must then stay at 2
  // through the next fetch.
  ASSERT_EQ(store_->writes, 1);
  auto answer = get_profile();
  ASSERT_TRUE(answer) << answer.error().display();

  auto summary = commands::get_current_session(state());
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["user_name"], "Ada");
  EXPECT_EQ((*summary)["user_id"], "u-42");
  EXPECT_EQ(store_->writes, 2);
  EXPECT_EQ(store_->stored()->user_id, "u-42");
  // Writes a line after the fill, to show that the log prefix now carries the user name and id
  // taken from the profile.
  log::info("auth::user_profile_service", "after the fill");
  EXPECT_NE(logs_.find("after the fill")->line.find("[Ada] [u-42] "), std::string::npos);

  // Values already held are never replaced, and nothing new means nothing saved.
  ASSERT_TRUE(service().add_account({{"email", kEmail}, {"first_name", "Augusta"}}));
  answer = get_profile();
  ASSERT_TRUE(answer) << answer.error().display();
  // The caller sees the service's current value, Augusta, while the session keeps Ada: the fill
  // works on the session alone and does not alter the answer.
  EXPECT_EQ((*answer)["first_name"], "Augusta");
  EXPECT_EQ(session().user_name, "Ada");
  EXPECT_EQ(store_->writes, 2);
}

// The user name is the first and last names joined by one space. An empty, null or absent part is
// skipped along with its space, and spaces inside a received name are kept, so " Ada " stays as it
// is. With nothing left, or with an empty id, the session field stays unset.
TEST_F(Profile, NameAndIdRules) {
  struct Row {
    const char* name;
    ordered_json body;
    std::optional<std::string> user_name;
    std::optional<std::string> user_id;
  };
  const Row rows[] = {
      {"both names", {{"id", "u-1"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}}, "Ada Lovelace", "u-1"},
      {"last name absent", {{"id", "u-1"}, {"first_name", "Ada"}}, "Ada", "u-1"},
      {"first name empty", {{"id", "u-1"}, {"first_name", ""}, {"last_name", "Lovelace"}}, "Lovelace", "u-1"},
      {"names as received", {{"id", "u-1"}, {"first_name", " Ada "}, {"last_name", nullptr}}, " Ada ", "u-1"},
      {"no names, empty id", {{"id", ""}, {"first_name", ""}}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed for each row because held values are not replaced: on the first row's session, the
    // second row would still read "Ada Lovelace" instead of "Ada".
    sign_in();  // a fresh session without user fields
    fault(kProfile, {{"status", 200}, {"body", row.body}});
    auto answer = get_profile();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(session().user_name, row.user_name);
    EXPECT_EQ(session().user_id, row.user_id);
  }
}

// The recovery after a 401 and the sign-outs the fetch causes.
TEST_F(Profile, Recovery) {
  struct Row {
    const char* name;
    // One entry is used up per GET, in order; after the last one the service answers normally. A
    // single 401 therefore fails the first fetch and lets the retry succeed.
    ordered_json profile_faults;  // array
    ordered_json refresh_fault;   // null: none
    bool signed_in;
    // Compared as a whole, so the message must match to the character as well as the kind and
    // code.
    ordered_json expected;        // kind/code/message of the error; null: success
    const char* reason;           // sign-out event; null: none
    std::size_t refreshes;
    std::size_t gets;
  };
  // Shared by the three rows in which the account is gone: a 401 whose detail says so, a plain
  // 410, and a 410 met on the retry.
  const ordered_json user_not_found = {{"kind", "Auth"}, {"code", "auth.user_not_found"},
                                       {"message", "User does not exist"}};
  // A 401 normally costs one refresh and one retry, but a detail of "User Not Found" ends the
  // fetch at once, with no refresh. In "401 twice" the second body, " b \n", shows up trimmed as
  // "b". A refresh that fails with 500 leaves the user signed in, whereas a 404 refuses the
  // session and signs the user out.
  const Row rows[] = {
      {"401 with an HTML body, then ok", {{{"status", 401}, {"body", "<html>no</html>"}}}, nullptr, true, nullptr,
       nullptr, 1, 2},
      {"401 saying the user is not found", {{{"status", 401}, {"body", {{"detail", "User Not Found"}}}}}, nullptr,
       true, user_not_found, "account_deleted", 0, 1},
      {"410", {{{"status", 410}, {"body", "gone"}}}, nullptr, true, user_not_found, "account_deleted", 0, 1},
      {"401 twice", {{{"status", 401}, {"body", "a"}}, {{"status", 401}, {"body", " b \n"}}}, nullptr, true,
       {{"kind", "Auth"}, {"code", "auth.session_expired"},
        {"message", "Your session has expired. Please sign in again. (Profile 401: b)"}},
       "expired", 1, 2},
      {"401, then 410", {{{"status", 401}}, {{"status", 410}}}, nullptr, true, user_not_found, "account_deleted", 1, 2},
      {"401, the refresh fails", {{{"status", 401}}}, {{"status", 500}, {"body", "oops"}}, true,
       {{"kind", "Other"}, {"code", "other.unspecified"},
        {"message", "Token store error: refresh_locked on profile 401: Token store error: Refresh failed (500 "
                    "Internal Server Error): oops"}},
       nullptr, 1, 1},
      {"401, the refresh is refused", {{{"status", 401}}}, {{"status", 404}, {"body", "no"}}, true,
       {{"kind", "Other"}, {"code", "other.unspecified"},
        {"message", "Token store error: refresh_locked on profile 401: Your session has expired. Please sign in "
                    "again. (Refresh rejected (404 Not Found): no)"}},
       "expired", 1, 1},
      {"nobody signed in", ordered_json::array(), nullptr, false,
       {{"kind", "Auth"}, {"code", "auth.no_session"}, {"message", "No active session"}}, nullptr, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.signed_in) sign_in();
    if (!row.profile_faults.empty()) fault(kProfile, row.profile_faults);
    if (!row.refresh_fault.is_null()) fault(kRefresh, row.refresh_fault);

    auto answer = get_profile();
    if (row.expected.is_null()) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ((*answer)["id"], "u-42");
      EXPECT_NE(logs_.find(kProfileRecoveryLine, "auth::user_profile_service"), nullptr);
      const auto sent = bearers("GET", kProfile);
      // Has to stop the test on a mismatch, because the next line indexes the second element.
      ASSERT_EQ(sent.size(), 2u);
      // The retry must carry the renewed token, which the session already holds by then.
      EXPECT_EQ(sent[1], "Bearer " + session().access_token);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().serialize(), row.expected);
    }
    EXPECT_EQ(refreshes(), row.refreshes);
    EXPECT_EQ(gets(), row.gets);
    if (row.reason != nullptr) {
      EXPECT_EQ(shell_->expired_payloads(), (std::vector<ordered_json>{{{"reason", row.reason}}}));
      EXPECT_FALSE(state().session->has_session());
      // Both reasons end the session in memory, but only "account_deleted" also removes the stored
      // copy; after "expired" it remains.
      EXPECT_EQ(store_->stored().has_value(), std::string_view(row.reason) == "expired");
    } else {
      EXPECT_TRUE(shell_->expired_payloads().empty());
    }
  }
}

// What the token renewal in front of the fetch does to it.
TEST_F(Profile, RenewalOutcomes) {
  // Here the refresh runs before the profile request, unlike in Recovery, where a 401 on that
  // request sets it off.
  struct Row {
    const char* name;
    ordered_json refresh_fault;
    ordered_json expected;         // kind/code of the error; null: success
    const char* message_prefix;
    const char* reason;
  };
  const Row rows[] = {
      {"account deleted", {{"status", 410}}, {{"kind", "Auth"}, {"code", "auth.user_not_found"}}, nullptr,
       "account_deleted"},
      {"session refused", {{"status", 404}, {"body", "nope"}}, {{"kind", "Auth"}, {"code", "auth.session_expired"}},
       "Your session has expired. Please sign in again. (Refresh rejected (404 Not Found): ", "expired"},
      {"service busy", {{"status", 503}, {"body", "busy; token=<token>"}}, nullptr, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    sign_in();
    // Copied before the fetch, since a sign-out or a renewal would change what session() returns.
    const TokenSession before = session();
    // Twenty seconds is near enough to expiry to make the fetch renew first, yet the token still
    // works, which the busy row relies on when it falls back to it.
    expire_in(seconds{20});
    logs_.clear();
    ordered_json f = row.refresh_fault;
    if (f.contains("body")) {
      std::string body = f["body"];
      // The table cannot know the token issued at sign-in, so the seven-character marker in the
      // body is swapped for it here. The reply then echoes a real secret that the log has to mask.
      if (auto at = body.find("<token>"); at != std::string::npos) body.replace(at, 7, before.access_token);
      f["body"] = body;
    }
    fault(kRefresh, f);

    auto answer = get_profile();
    EXPECT_EQ(refreshes(), 1u);
    if (row.expected.is_null()) {
      ASSERT_TRUE(answer) << answer.error().display();
      // A 503 from the refresh is not fatal: the one GET goes out with the token held before.
      EXPECT_EQ(bearers("GET", kProfile), std::vector<std::string>{"Bearer " + before.access_token});
      const auto* warn = logs_.find("auth refresh: server returned non-success status");
      ASSERT_NE(warn, nullptr);
      EXPECT_EQ(warn->field("body_preview"), "busy; token=[REDACTED]");
      EXPECT_NE(logs_.find("refresh failed non-fatally; falling back to current access token"), nullptr);
      EXPECT_FALSE(logs_.any_line_contains(before.access_token));
      EXPECT_FALSE(logs_.any_line_contains(before.refresh_token));
    } else {
      ASSERT_FALSE(answer);
      const ordered_json got = answer.error().serialize();
      for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(got[key], value) << key;
      if (row.message_prefix != nullptr) {
        EXPECT_TRUE(answer.error().message.starts_with(row.message_prefix)) << answer.error().message;
      }
      // A refused renewal ends the fetch before the profile request is sent.
      EXPECT_EQ(gets(), 0u);
    }
    if (row.reason != nullptr) {
      EXPECT_EQ(shell_->expired_payloads(), (std::vector<ordered_json>{{{"reason", row.reason}}}));
      EXPECT_EQ(store_->stored().has_value(), std::string_view(row.reason) == "expired");
    } else {
      EXPECT_TRUE(shell_->expired_payloads().empty());
    }
  }
}

TEST_F(Profile, The401DetailIsMasked) {
  sign_in();
  const TokenSession s = session();
  fault(kProfile, {{"status", 401},
                   {"body", "bad " + s.access_token + " on " + s.device_id + " with " + s.refresh_token}});
  // Calls the single request directly, below the refresh and retry, so the 401 comes back as
  // SessionExpired with its detail intact for checking.
  auto result = state().profile->get_profile_request(s.access_token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), error::AuthError::Kind::SessionExpired);
  EXPECT_EQ(result.error().detail(), "Profile 401: bad [REDACTED] on [REDACTED] with [REDACTED]");
}

TEST_F(Profile, ASessionSignedOutMeanwhileIsNotRecreated) {
  sign_in();
  // Holds the reply back for half a second, so the logout below lands while the fetch is still
  // waiting.
  fault(kProfile, {{"delay_ms", 500}});
  auto fetching = std::async(std::launch::async, [&] { return get_profile(); });
  // Without this wait the logout could run before the fetch has started, and the fetch would then
  // find no session. If the assertion fails, the future's destructor still waits for the task, so
  // the fixture outlives it.
  ASSERT_TRUE(wait_for_requests("GET", kProfile));
  ASSERT_TRUE(commands::logout(state()));
  // Taken after the logout, so that only writes made by the late reply would change the count.
  const int writes = store_->writes;

  auto answer = fetching.get();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["id"], "u-42");
  EXPECT_FALSE(state().session->has_session());
  EXPECT_EQ(store_->writes, writes);
  EXPECT_FALSE(store_->stored().has_value());
}

TEST_F(Profile, ManyFetchesShareOneRefresh) {
  set_token_lifetime(20);
  sign_in();
  const std::string first = session().access_token;
  // Keeps the first refresh open long enough for the other fetches to arrive while it is running.
  fault(kRefresh, {{"delay_ms", 500}});

  // Releases the three tasks together. The count must equal the number of tasks started below, or
  // they would wait for ever.
  std::latch start(3);
  std::vector<std::future<error::Result<ordered_json>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return get_profile();
    }));
  }
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_TRUE(answer) << answer.error().display();
  }
  // Exactly one refresh is sent, with the token from sign-in.
  EXPECT_EQ(bearers("POST", kRefresh), std::vector<std::string>{"Bearer " + first});
  const std::string now = "Bearer " + session().access_token;
  // All three fetches waited for the shared refresh, so none went out with the old token.
  EXPECT_EQ(bearers("GET", kProfile), (std::vector<std::string>{now, now, now}));
}

}  // namespace
}  // namespace qm::auth::account_tests
