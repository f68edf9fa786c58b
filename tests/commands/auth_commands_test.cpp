/*
 * Drives the login, logout and get_current_session commands against a fake account service, a
 * credential store held in memory and captured logs. A test first arranges the failure or the
 * signed-in state, then calls a command and compares four things: the answer, the session in the
 * state, the entry in the store and the log lines. Faults must be set before the command they are
 * meant for, and recorded requests cleared first where they are counted. Several tests loop over
 * rows on one fixture, so faults and log lines left by one row are still there for the next unless
 * the loop resets them.
 */
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include <gtest/gtest.h>

#include "auth/profile_record.h"
#include "commands/auth_commands.h"
#include "log/identity.h"
#include "runtime/cancellation_token.h"
#include "support/account_fixture.h"
#include "support/fake_env.h"

namespace qm::auth::account_tests {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kLogin = "v2/users/login";

// ordered_json keeps members in the order they were inserted, so the returned vector pins the
// order in which an object is written out as well as which members it has.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Adds nothing to AccountTest beyond a suite name of its own.
class AuthCommands : public AccountTest {};

// The scripted reply leaves out the expiry, token type and user, so those members of the expected
// answer are what login fills in by itself. The reply's "not-ours" device id must lose to the one
// kept in the settings.
TEST_F(AuthCommands, LoginAnswersTheSummaryAndKeepsTheSession) {
  fault(kLogin, {{"status", 200},
                 {"body", {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"session_id", "s-1"},
                           {"device_id", "not-ours"}}}});
  auto answer = commands::login(state(), std::string(kEmail), std::string(kPassword));
  ASSERT_TRUE(answer) << answer.error().display();

  // Read back after the login, so the id that was saved is the one then expected in both the
  // answer and the request body. A missing id becomes an empty string and fails the size check.
  const std::string device_id = state().settings->load().device_id.value_or("");
  ASSERT_EQ(device_id.size(), 36u);
  EXPECT_EQ(*answer, (ordered_json{{"expires_utc", "2026-01-01T01:00:00Z"},
                                   {"token_type", "Bearer"},
                                   {"session_id", "s-1"},
                                   {"device_id", device_id},
                                   {"user_name", nullptr},
                                   {"user_id", nullptr}}));
  EXPECT_EQ(keys_of(*answer),
            (std::vector<std::string>{"expires_utc", "token_type", "session_id", "device_id", "user_name", "user_id"}));
  // The stored copy and the one in memory must be the same session, or the next launch would
  // restore something other than what this run used.
  EXPECT_EQ(store_->stored(), state().session->get());
  EXPECT_EQ(session().access_token, "at-1");

  const auto sent = requests("POST", kLogin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], (ordered_json{{"email", kEmail},
                                           {"password", kPassword},
                                           {"device_id", device_id},
                                           {"device_name", "test-host"},
                                           {"device_type", "Windows"},
                                           {"has_installed_quillmere", true}}));
  EXPECT_EQ(keys_of(sent[0]["body"]), (std::vector<std::string>{"email", "password", "device_id", "device_name",
                                                                "device_type", "has_installed_quillmere"}));

  const auto events = logs_.events();
  // events.size() stands for "not found". The ASSERT_LT checks below catch that before either
  // value is used as an index.
  std::size_t success = events.size(), started = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].message == "login successful") success = i;
    if (events[i].message == "Session started") started = i;
  }
  ASSERT_LT(success, events.size());
  ASSERT_LT(started, events.size());
  // The success line has to come first; the session's own lifecycle line follows it.
  EXPECT_LT(success, started);
  EXPECT_EQ(events[started].target, "lifecycle");
  EXPECT_EQ(events[started].field("session_id"), "s-1");
  EXPECT_EQ(events[started].field("user"), kEmail);
  EXPECT_FALSE(logs_.any_line_contains(kPassword));
}

// Every way a sign-in fails before the credential store (see FailedSaveKeepsThePreviousSession).
TEST_F(AuthCommands, LoginFailures) {
  // Fault scripts a reply for the fixture's own state. The other two need a state of their own,
  // because their failure lies in the service address or settings path it is created with.
  enum class Setup { Fault, ServiceDown, SettingsUnwritable };
  struct Row {
    const char* name;
    Setup setup;
    // Null in the rows that script no reply.
    ordered_json fault;
    ordered_json expected;  // the serialised error's members that matter
    // Null when there is no prefix to check. The settings row uses it because only the start of
    // its message is fixed here.
    const char* message_prefix;
  };
  // The 400 and 401 rows both say that the user was not found, but only the 400 becomes
  // auth.user_not_found. The words inside a 401's detail object do not change its meaning: it
  // stays a wrong email or password.
  const Row rows[] = {
      {"400 user does not exist", Setup::Fault,
       {{"status", 400}, {"body", {{"detail", "Sorry, User Does Not Exist."}}}},
       {{"kind", "Auth"}, {"code", "auth.user_not_found"}, {"message", "User does not exist"}}, nullptr},
      {"401 with a detail object", Setup::Fault,
       {{"status", 401}, {"body", {{"detail", {{"msg", "user not found"}}}}}},
       {{"kind", "Auth"}, {"code", "auth.invalid_credentials"}, {"message", "Email or Password is incorrect"}},
       nullptr},
      {"409", Setup::Fault, {{"status", 409}, {"body", "conflict"}}, {{"kind", "Network"}, {"code", "net.http_4xx"}},
       nullptr},
      {"500", Setup::Fault, {{"status", 500}}, {{"kind", "Network"}, {"code", "net.http_5xx"}}, nullptr},
      {"reply that is not JSON", Setup::Fault, {{"status", 200}, {"body", "<html>"}}, {{"kind", "Network"}}, nullptr},
      {"empty access token", Setup::Fault, {{"status", 200}, {"body", {{"access_token", ""}, {"refresh_token", "r"}}}},
       {{"kind", "Other"}, {"code", "other.unspecified"}, {"message", "Empty response field: access_token"}}, nullptr},
      {"empty refresh token", Setup::Fault, {{"status", 200}, {"body", {{"access_token", "a"}, {"refresh_token", ""}}}},
       {{"kind", "Other"}, {"code", "other.unspecified"}, {"message", "Empty response field: refresh_token"}}, nullptr},
      {"service down", Setup::ServiceDown, nullptr, {{"kind", "Network"}, {"code", "net.connect"}}, nullptr},
      {"settings cannot keep a new device id", Setup::SettingsUnwritable, nullptr,
       {{"kind", "Other"}, {"code", "other.unspecified"}}, "IO error: "},
  };
  // Started only to obtain a well-formed address, then shut down so that nothing answers there.
  // The address is read while the service still runs.
  test::FakeService stopped;
  ASSERT_TRUE(stopped.running());
  const std::string dead_url = stopped.base_url();
  stopped.shutdown();
  // A settings file whose folder is a plain file cannot be written.
  const auto blocker = temp_.root() / "blocker";
  { std::ofstream(blocker) << "x"; }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as the fixture's state; rows with a special setup swap in their own, which this
    // pointer keeps alive until the row ends.
    std::shared_ptr<state::AppState> target = state_;
    if (row.setup != Setup::Fault) {
      auto created = row.setup == Setup::ServiceDown
                         ? state::AppState::create(shell_, dead_url, temp_.local() / "settings.json",
                                                   std::make_shared<TokenStore>(store_))
                         : state::AppState::create(shell_, service().base_url(), blocker / "settings.json",
                                                   std::make_shared<TokenStore>(store_));
      ASSERT_TRUE(created);
      target = *created;
      // A fresh state counts as still restoring its session. Without this, get_current_session
      // below would go into its wait for the restore.
      state::mark_session_ready(*target);
    } else {
      fault(kLogin, row.fault);
    }
    // Makes the request count below cover this row's login alone.
    ASSERT_TRUE(service().clear_requests());
    auto answer = commands::login(*target, std::string(kEmail), std::string(kPassword));
    ASSERT_FALSE(answer);
    const ordered_json got = answer.error().serialize();
    // Compares only the members a row lists, so the 409 row, for example, says nothing about the
    // message.
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(got[key], value) << key;
    if (row.message_prefix != nullptr) {
      EXPECT_TRUE(answer.error().message.starts_with(row.message_prefix)) << answer.error().message;
    }
    // A scripted reply means exactly one request arrived, so login does not retry even after a
    // 500. Service-down rows call the dead address, and the settings row stops before it sends
    // anything, so both leave this count at 0.
    EXPECT_EQ(requests("POST", kLogin).size(), row.setup == Setup::Fault ? 1u : 0u);
    EXPECT_EQ(*commands::get_current_session(*target), nullptr);
  }
  // Checked once for all rows, since the states created in the loop share this shell and this
  // store. No failed login may emit an event, write to the store or log a session start.
  EXPECT_TRUE(shell_->events.events().empty());
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(logs_.find("Session started"), nullptr);
  EXPECT_EQ(logs_.find("login successful"), nullptr);
}

// A keyring that declines the save (a cancelled prompt) keeps the new session for this run and says
// so; a store that is misnamed fails the sign-in and puts back whatever was signed in before.
TEST_F(AuthCommands, ADeclinedSaveKeepsTheSessionAMisnamedStorePutsBackThePreviousOne) {
  // The fault is on Write alone. Its code, 5, is what the warning must quote further down.
  store_->memory->set_fault(MemoryCredentialBackend::Op::Write, MemoryFault::windows_code(5));
  auto first = commands::login(state(), std::string(kEmail), std::string(kPassword));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)["remembered"], false);
  EXPECT_EQ((*first)["keyring"], "declined");
  // The session has to be usable through the normal command although nothing was stored.
  EXPECT_EQ(*commands::get_current_session(state()), session_result(state().session->get()));
  EXPECT_TRUE(state().session->has_session());
  const auto* warned = logs_.find("credential store declined to save the session — kept in memory for this run only");
  ASSERT_NE(warned, nullptr);
  EXPECT_NE(warned->line.find("Token store error: Platform secure storage failure: Windows error code 5"),
            std::string::npos)
      << warned->line;
  EXPECT_FALSE(store_->stored().has_value());

  // Lifts the fault and signs in properly, so that there is an earlier session, in memory and in
  // the store, to put back.
  store_->memory->set_fault(MemoryCredentialBackend::Op::Write, MemoryFault::none());
  sign_in();
  const ordered_json signed_in = *commands::get_current_session(state());
  // Taken as a baseline because the logins above have already logged this line.
  const std::size_t started = logs_.count("Session started");

  store_->replace_with(make_credential_backend("plainfile"));
  auto second = commands::login(state(), std::string(kEmail), std::string(kPassword));
  // The misnamed backend is taken away before the checks, so that stored() below reads the entry
  // written by sign_in().
  store_->replace_with(nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("Token store error: ")) << second.error().message;
  // The count must not move: a login that fails at the store never announces a session.
  EXPECT_EQ(logs_.count("Session started"), started);
  EXPECT_EQ(*commands::get_current_session(state()), signed_in);
  EXPECT_EQ(store_->stored()->session_id, signed_in["session_id"]);
}

// A declined save must not leave the session stored before it for the next launch to sign in with:
// it is removed, and when the keyring refuses that too the answer says so.
TEST_F(AuthCommands, ADeclinedSaveLeavesNoEarlierSessionForTheNextLaunch) {
  // `remove` is the fault for removing the old entry, and `kept` says whether that entry is
  // expected to survive.
  struct Row {
    const char* name;
    MemoryFault remove;
    bool kept;
  };
  for (const Row& row : {Row{"removed", MemoryFault::none(), false}, Row{"refused", MemoryFault::windows_code(5), true}}) {
    SCOPED_TRACE(row.name);
    // Clears the faults set by the previous row, which would otherwise stop sign_in() from storing
    // the earlier session.
    store_->memory->set_fault(MemoryFault::none());
    sign_in();
    ASSERT_TRUE(store_->stored().has_value());
    // The Write fault makes the save a declined one; the Remove fault then decides whether the
    // earlier entry can be taken out.
    store_->memory->set_fault(MemoryCredentialBackend::Op::Write, MemoryFault::windows_code(5));
    store_->memory->set_fault(MemoryCredentialBackend::Op::Remove, row.remove);
    auto answer = commands::login(state(), std::string(kEmail), std::string(kPassword));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["keyring"], "declined");
    EXPECT_EQ(store_->stored().has_value(), row.kept);
    // The member is left out, not set to false, when the earlier session was removed.
    EXPECT_EQ(answer->contains("earlierSessionKept"), row.kept);
    if (row.kept) {
      EXPECT_EQ((*answer)["earlierSessionKept"], true);
    }
    // The captured log is not cleared between rows, so the "removed" row has to run first. After
    // the "refused" row this line would be found in every later one.
    EXPECT_EQ(logs_.find("credential store kept the earlier stored session — it could not be removed") != nullptr,
              row.kept);
    EXPECT_TRUE(state().session->has_session());
  }
}

TEST_F(AuthCommands, LogoutForgetsTheSessionWithoutTheService) {
  sign_in();
  // Set by hand so that the "Session ended" line has a known identity to carry and the logout has
  // one to clear.
  log::set_log_user_id(kUserId);
  log::set_log_user_name("Ada");
  ASSERT_TRUE(service().clear_requests());

  auto out = commands::logout(state());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, nullptr);
  const auto* ended = logs_.find("Session ended", "lifecycle");
  ASSERT_NE(ended, nullptr);
  // The line still names the user, so it must be logged before the identity is reset; the tag
  // reads "none" only afterwards.
  EXPECT_NE(ended->line.find("[Ada] [u-42]"), std::string::npos) << ended->line;
  EXPECT_EQ(log::log_user_id_tag(), "none");
  EXPECT_EQ(*commands::get_current_session(state()), nullptr);
  EXPECT_FALSE(store_->stored().has_value());
  // Signing out is purely local: not one request reaches the service.
  EXPECT_TRUE(service().requests().empty());

  // Signed out already, and no entry in the store: still fine.
  out = commands::logout(state());
  EXPECT_TRUE(out) << out.error().display();
}

TEST_F(AuthCommands, LogoutCancelsSync) {
  constexpr std::string_view kCancelLine = "logout: cancelling in-flight sync before clearing the session";
  // `cancel_lines` is 1 only for a live token. Having no token, or one that was cancelled earlier,
  // leaves nothing to announce.
  struct Row {
    const char* name;
    bool has_token;
    bool cancelled_before;
    std::size_t cancel_lines;
  };
  const Row rows[] = {{"no sync", false, false, 0}, {"live sync", true, false, 1}, {"already cancelled", true, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts below are per row, so lines from earlier rows must go.
    logs_.clear();
    auto token = std::make_shared<runtime::CancellationToken>();
    if (row.cancelled_before) token->cancel();
    {
      // The inner block releases the mutex before logout runs, since logout has to reach the same
      // slot to cancel the token.
      std::lock_guard lock(state().sync_cancel->mu);
      // Empties the slot first, so no row depends on the token an earlier row left there.
      state().sync_cancel->token.reset();
      if (row.has_token) state().sync_cancel->token = token;
    }
    auto out = commands::logout(state());
    ASSERT_TRUE(out) << out.error().display();
    // Nobody signs in during this test, so the line is logged once for each logout, session or
    // not.
    EXPECT_EQ(logs_.count("Session ended"), 1u);
    EXPECT_EQ(logs_.count(kCancelLine), row.cancel_lines);
    if (row.has_token) {
      EXPECT_TRUE(token->cancelled());
      std::lock_guard lock(state().sync_cancel->mu);
      EXPECT_TRUE(state().sync_cancel->token.has_value());  // the slot keeps its token
    }
  }
}

TEST_F(AuthCommands, LogoutStoreFailureComesAfterTheSessionIsGone) {
  sign_in();
  // The fault is set after sign_in(), so there is a stored entry that the logout then fails to
  // remove.
  store_->memory->set_fault(MemoryCredentialBackend::Op::Remove, MemoryFault::windows_code(5));
  auto out = commands::logout(state());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, error::ErrorKind::Other);
  EXPECT_TRUE(out.error().message.starts_with("Token store error: ")) << out.error().message;
  // The error reports the store only. The session in memory is dropped all the same, so the user
  // is signed out for this run.
  EXPECT_FALSE(state().session->has_session());

  // Without a keyring nothing was stored: signing out is no error.
  sign_in();
  // Replaces the refusal with a store that cannot be reached, which logout treats as success.
  store_->memory->set_fault(MemoryCredentialBackend::Op::Remove, MemoryFault::unreachable());
  out = commands::logout(state());
  EXPECT_TRUE(out) << out.error().display();
  EXPECT_FALSE(state().session->has_session());
}

// A clock whose waits end only when they are stopped: a capped wait lasts until its wake-up comes, where
// the manual clock would let the cap pass at once and the command could answer before the restore.
class WakeOnlyClock final : public time::Clock {
 public:
  // Both readings come from the real system clock; only the waiting differs.
  time::SystemTime now_utc() const override { return time::SystemClock().now_utc(); }
  time::MonoTime now_mono() const override { return time::SystemClock().now_mono(); }
  // The duration is ignored and the predicate is constantly false, so the wait ends only when a
  // stop is requested through the token. Nothing notifies the local condition variable;
  // condition_variable_any itself wakes on the stop request. A wait that is never stopped hangs.
  bool sleep_for(time::Duration, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    woken.wait(lock, stop, [] { return false; });
    return false;
  }
};

TEST_F(AuthCommands, GetCurrentSessionWaitsForTheRestore) {
  // Installed before the state is created and the command starts, so that the wait uses this
  // clock. Being declared first, it is also destroyed last, after the future has finished.
  test::ScopedClock waits(std::make_shared<WakeOnlyClock>());
  auto created = state::AppState::create(shell_, service().base_url(), temp_.local() / "settings.json",
                                         std::make_shared<TokenStore>(store_));
  ASSERT_TRUE(created);
  std::shared_ptr<state::AppState> starting = *created;
  TokenSession restored;
  restored.access_token = "at";
  restored.refresh_token = "rt";
  restored.expires_utc = clock().now_utc();
  restored.session_id = "s-9";
  restored.device_id = "d-1";
  restored.user_id = "u-42";

  // launch::async is needed: a deferred call would run only inside get(), when the session is
  // already marked ready, and would test no waiting. The new thread may start before or after the
  // restore below, and the answer must be the same either way.
  auto answer = std::async(std::launch::async, [&] { return commands::get_current_session(*starting); });
  // The session is set before it is marked ready. In the other order the waiting command could
  // wake and read an empty session.
  starting->session->set(restored);
  state::mark_session_ready(*starting);
  // Blocks until the command answers. If marking the session ready did not wake it, the test would
  // hang here instead of passing with a null answer.
  auto got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, session_result(restored));
  EXPECT_EQ((*got)["user_id"], "u-42");
}

}  // namespace
}  // namespace qm::auth::account_tests
