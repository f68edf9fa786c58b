/*
 * Drives token renewal against scripted replies and a settable clock, and checks what each outcome
 * leaves in the caller's result, the session slot, the credential store, the logs and the sign-out
 * events. The usual pattern is to sign in, move the session close to its expiry, script the
 * refresh endpoint and then call the auth service, either through ensure_valid_token and
 * force_refresh_token or straight into refresh_locked. The concurrent tests change or end the
 * session from a second thread. Where a request must be in flight by then, they wait until it has
 * been seen.
 */
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_service.h"
#include "commands/auth_commands.h"
#include "log/identity.h"
#include "runtime/worker_pool.h"
#include "support/account_fixture.h"

namespace qm::auth::account_tests {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = error::AuthError::Kind;

constexpr std::string_view kRefreshWarn = "auth refresh: server returned non-success status";
constexpr std::string_view kFallbackWarn = "refresh failed non-fatally; falling back to current access token";
constexpr std::string_view kDiscarded = "token refresh discarded — session changed (logout/login) while refreshing";

class TokenRefresh : public AccountTest {
 protected:
  AuthService& auth() { return *state().auth; }
  SessionSlot& slot() { return *state().session; }
  std::size_t refreshes() { return requests("POST", kRefresh).size(); }
};

// The renewal margin is 60 s and includes its edge: with 61 s left the current token comes back
// without a request, with 60 s left it is renewed. The request carries the old access token as its
// bearer, and the new one must be in both the slot and the store when the call returns.
TEST_F(TokenRefresh, RenewsOnlyWithinTheLastMinute) {
  sign_in();
  const std::string first = session().access_token;

  expire_in(seconds{61});
  auto token = auth().ensure_valid_token(slot());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, first);
  EXPECT_EQ(refreshes(), 0u);

  expire_in(seconds{60});
  token = auth().ensure_valid_token(slot());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_NE(*token, first);
  EXPECT_EQ(bearers("POST", kRefresh), std::vector<std::string>{"Bearer " + first});
  EXPECT_EQ(session().access_token, *token);
  EXPECT_EQ(store_->stored(), session());
  EXPECT_NE(logs_.find("token refreshed", "auth::auth_service"), nullptr);
}

// Each way a refresh can fail, from a signed-in session close to its expiry.
TEST_F(TokenRefresh, FailureHandling) {
  struct Row {
    const char* name;
    ordered_json fault;          // on the refresh endpoint; null for none
    bool signed_in = true;
    bool drop_session_id = false;
    Kind kind;
    std::string text;            // the whole display text; empty: not checked
    const char* reason;          // sign-out event reason; null: no sign-out
    int requests;  // negative: not checked
    bool warn_preview;
  };
  // The status picks the outcome: 401 and 404 end the session as expired, 410 ends it as a deleted
  // account, and 500 keeps it, as do the unusable 2xx replies and the dropped connection. The 401
  // body is sent with white space around it and expected without, so it has to be trimmed before
  // it goes into the text. The two rows with a null fault fail before a request is sent.
  const Row rows[] = {
      {"no stored session", nullptr, false, false, Kind::NoSession, "No active session", nullptr, 0, false},
      {"no session_id", nullptr, true, true, Kind::SessionExpired,
       "Your session has expired. Please sign in again. (No session_id on persisted session — please sign in "
       "again.)",
       "expired", 0, false},
      {"401", {{"status", 401}, {"body", " {\"detail\":\"nope\"}\n"}}, true, false, Kind::SessionExpired,
       "Your session has expired. Please sign in again. (Refresh rejected (401 Unauthorized): {\"detail\":\"nope\"})",
       "expired", 1, true},
      {"404", {{"status", 404}, {"body", "gone"}}, true, false, Kind::SessionExpired,
       "Your session has expired. Please sign in again. (Refresh rejected (404 Not Found): gone)", "expired", 1,
       true},
      {"410", {{"status", 410}, {"body", "bye"}}, true, false, Kind::UserNotFound, "User does not exist",
       "account_deleted", 1, true},
      {"500", {{"status", 500}, {"body", "oops"}}, true, false, Kind::TokenStore,
       "Token store error: Refresh failed (500 Internal Server Error): oops", nullptr, 1, true},
      {"2xx without access_token", {{"status", 200}, {"body", {{"access_token", ""}}}}, true, false,
       Kind::EmptyField, "Empty response field: access_token", nullptr, 1, false},
      {"2xx that is not JSON", {{"status", 200}, {"body", "<html>"}}, true, false, Kind::Http, "", nullptr, 1,
       false},
      // The client may send once more on a fresh connection when a reused one drops.
      {"connection dropped", {{"reset", true}, {"times", 2}}, true, false, Kind::Http, "", nullptr, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilds the fixture for each row, because request counts, log lines and sign-out events
    // would otherwise carry over from the row before.
    TearDown();
    SetUp();
    if (row.signed_in) {
      sign_in();
      expire_in(seconds{30});
    }
    if (row.drop_session_id) slot().write([](std::optional<TokenSession>& s) { s->session_id.reset(); });
    if (!row.fault.is_null()) fault(kRefresh, row.fault);
    log::set_log_user_id(kUserId);
    // Taken after the expiry and the session id were changed, so that a failure that keeps the
    // session is compared with the exact state the refresh started from.
    const auto before = state().session->get();
    logs_.clear();

    // Calls the locked step directly, since ensure_valid_token would hide a non-fatal failure by
    // returning the current token.
    auto result = auth().refresh_locked(slot(), std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), row.kind);
    if (!row.text.empty()) {
      EXPECT_EQ(result.error().text(), row.text);
    }
    if (row.requests >= 0) {
      EXPECT_EQ(refreshes(), static_cast<std::size_t>(row.requests));
    }
    EXPECT_EQ(logs_.find(kRefreshWarn) != nullptr, row.warn_preview);

    const auto payloads = shell_->expired_payloads();
    if (row.reason != nullptr) {
      EXPECT_EQ(payloads, (std::vector<ordered_json>{{{"reason", row.reason}}}));
      EXPECT_FALSE(slot().has_session());
      EXPECT_EQ(log::log_user_id_tag(), "none");
      // Only a deleted account loses its stored copy.
      EXPECT_EQ(store_->stored().has_value(), std::string_view(row.reason) == "expired");
    } else {
      EXPECT_TRUE(payloads.empty());
      EXPECT_EQ(slot().get(), before);
      EXPECT_EQ(log::log_user_id_tag(), kUserId);
    }
  }
}

// After a failed refresh, further attempts are refused for 10 s without a request. The steps add
// up to 5.0 s and 9.9 s, where the call still fails, and then to 10.0 s, where a request goes out
// again. The first request uses up the scripted 503, so the second succeeds.
TEST_F(TokenRefresh, Backoff) {
  sign_in();
  const std::string old_token = session().access_token;
  expire_in(seconds{30});
  fault(kRefresh, {{"status", 503}, {"body", "busy; token=" + old_token}});

  auto token = auth().ensure_valid_token(slot());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, old_token);
  const auto* warn = logs_.find(kRefreshWarn);
  ASSERT_NE(warn, nullptr);
  // The reply body echoes the access token, so the log preview and the error text built from that
  // body must both carry the redacted form.
  EXPECT_EQ(warn->field("body_preview"), "busy; token=[REDACTED]");
  const auto* fallback = logs_.find(kFallbackWarn);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->field("error"), "Token store error: Refresh failed (503 Service Unavailable): busy; token=[REDACTED]");
  EXPECT_FALSE(logs_.any_line_contains(old_token));

  for (const auto step : {milliseconds{5000}, milliseconds{4900}}) {
    clock().advance(step);
    auto held = auth().refresh_locked(slot(), std::nullopt, false);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), "Token store error: token refresh backing off after a recent failure");
    EXPECT_EQ(refreshes(), 1u);
  }
  clock().advance(milliseconds{100});
  auto renewed = auth().refresh_locked(slot(), std::nullopt, false);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(refreshes(), 2u);
}

// With a 20 s lifetime even the renewed token lies inside the 60 s margin, so its expiry cannot
// tell a waiting caller that the work is done. A caller that looked only at the expiry would send
// another request and break the bearer check at the end.
TEST_F(TokenRefresh, ManyCallersShareOneRefresh) {
  set_token_lifetime(20);  // every token is inside the renewal margin
  sign_in();
  const std::string old_token = session().access_token;
  // The delay keeps the first refresh in flight until every caller has read the old token.
  fault(kRefresh, {{"delay_ms", 500}});

  std::latch start(3);
  std::vector<std::future<std::expected<std::string, error::AuthError>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return auth().ensure_valid_token(slot());
    }));
  }
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, session().access_token);
  }
  EXPECT_NE(session().access_token, old_token);
  EXPECT_EQ(bearers("POST", kRefresh), std::vector<std::string>{"Bearer " + old_token});
}

// When a token that a forced refresh has just fetched is rejected too, refreshing again would not
// help, so the session ends. The sequence is t1 rejected, one request yields t2, t2 rejected, no
// second request.
TEST_F(TokenRefresh, RejectedAgainSignsOutWithoutARequest) {
  set_token_lifetime(300);
  sign_in();
  const std::string t1 = session().access_token;
  auto forced = auth().force_refresh_token(slot(), t1);
  ASSERT_TRUE(forced) << forced.error().text();
  const std::string t2 = forced->access_token;
  ASSERT_NE(t2, t1);
  log::set_log_user_id(kUserId);

  auto again = auth().force_refresh_token(slot(), t2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::SessionExpired);
  EXPECT_EQ(again.error().detail(), "The server rejected a freshly refreshed token.");
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(shell_->expired_payloads(), (std::vector<ordered_json>{{{"reason", "expired"}}}));
  EXPECT_NE(logs_.find("server rejected a token issued after a 401 — signing out"), nullptr);
  EXPECT_FALSE(slot().has_session());
  EXPECT_EQ(log::log_user_id_tag(), "none");
  EXPECT_FALSE(auth().refresh_gate->last_token.has_value());
  // The gate was let go before the teardown.
  EXPECT_TRUE(auth().refresh_gate->mu.try_lock());
  auth().refresh_gate->mu.unlock();
}

// A rejected token that is close to running out is renewed and not taken as a second rejection. Of
// the 75 s lifetime 30 s pass, which leaves 45 s, under the 60 s margin, so a new request goes out
// and the user stays signed in.
TEST_F(TokenRefresh, RejectedTokenNearItsExpiryIsRefreshedAgain) {
  set_token_lifetime(75);
  sign_in();
  auto forced = auth().force_refresh_token(slot(), session().access_token);
  ASSERT_TRUE(forced) << forced.error().text();
  clock().advance(seconds{30});  // 45 s left, and outside the fresh window

  auto again = auth().force_refresh_token(slot(), forced->access_token);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->access_token, forced->access_token);
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_TRUE(shell_->expired_payloads().empty());
}

// For 30 s after a success, a caller that still holds the old token is given the one already
// fetched. The calls therefore keep passing t1; passing the fetched token would mean that it was
// rejected as well, which signs out. The steps reach 10 s and 29 s, then 30 s, where the window
// has closed.
TEST_F(TokenRefresh, ForcedRefreshInsideTheFreshWindowSendsNothing) {
  sign_in();
  const std::string t1 = session().access_token;
  auto forced = auth().force_refresh_token(slot(), t1);
  ASSERT_TRUE(forced) << forced.error().text();
  ASSERT_EQ(refreshes(), 1u);

  for (const auto step : {seconds{10}, seconds{19}}) {  // 10 s, 29 s after the success
    clock().advance(step);
    auto current = auth().force_refresh_token(slot(), t1);
    ASSERT_TRUE(current) << current.error().text();
    EXPECT_EQ(current->access_token, forced->access_token);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(auth().refresh_gate->last_token, forced->access_token);
  }
  clock().advance(seconds{1});
  auto renewed = auth().force_refresh_token(slot(), t1);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_NE(renewed->access_token, forced->access_token);
}

// The logout happens while the refresh waits for its delayed reply. That reply must be dropped
// when it comes, because applying it would sign the user back in, in memory and in the store.
TEST_F(TokenRefresh, SessionChanged) {
  sign_in();
  expire_in(seconds{30});
  fault(kRefresh, {{"delay_ms", 800}});
  const int writes_before = store_->writes;

  auto refreshing = std::async(std::launch::async, [&] { return auth().refresh_locked(slot(), std::nullopt, false); });
  ASSERT_TRUE(wait_for_requests("POST", kRefresh));
  auto out = commands::logout(state());
  ASSERT_TRUE(out) << out.error().display();

  auto result = refreshing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::NoSession);
  EXPECT_NE(logs_.find(kDiscarded, "auth::auth_service"), nullptr);
  EXPECT_EQ(logs_.find("token refreshed"), nullptr);
  EXPECT_FALSE(slot().has_session());
  EXPECT_EQ(store_->writes, writes_before);
  EXPECT_FALSE(store_->stored().has_value());
}

// A renewal counts even if it cannot be saved: the slot moves on to the new token, the store keeps
// the previous one, and both the warning and the success line are logged. Only writes fail here,
// so the old entry can still be read.
TEST_F(TokenRefresh, AFailedKeyringSaveStillRenews) {
  sign_in();
  const TokenSession before = session();
  expire_in(seconds{30});
  store_->memory->set_fault(MemoryCredentialBackend::Op::Write, MemoryFault::windows_code(5));

  auto renewed = auth().refresh_locked(slot(), std::nullopt, false);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(session().access_token, renewed->access_token);
  EXPECT_NE(logs_.find("token refreshed but keyring save failed — next launch may need sign-in"), nullptr);
  EXPECT_NE(logs_.find("token refreshed"), nullptr);
  ASSERT_TRUE(store_->stored().has_value());
  EXPECT_EQ(store_->stored()->access_token, before.access_token);
}

// The refresh has to merge its new tokens into the session as it stands when the reply arrives.
// Putting back a copy taken before the request would wipe the user fields written in between, from
// the slot and from the store.
TEST_F(TokenRefresh, UserFieldsFilledDuringTheRequestAreKept) {
  sign_in();
  expire_in(seconds{30});
  fault(kRefresh, {{"delay_ms", 300}});
  auto refreshing = std::async(std::launch::async, [&] { return auth().refresh_locked(slot(), std::nullopt, false); });
  ASSERT_TRUE(wait_for_requests("POST", kRefresh));
  slot().write([](std::optional<TokenSession>& s) {
    s->user_id = "u-42";
    s->user_name = "Ada";
  });
  auto renewed = refreshing.get();
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(session().user_id, "u-42");
  EXPECT_EQ(session().user_name, "Ada");
  EXPECT_EQ(store_->stored()->user_id, "u-42");
}

// The session teardown next to a refresh that holds the gate.
TEST_F(TokenRefresh, TeardownNeverWaitsForTheGate) {
  sign_in();
  // Plays the part of a refresh in progress. The teardown runs on another thread because this one
  // owns the mutex, and the 30 s is only an upper bound for one that blocks.
  std::unique_lock held(auth().refresh_gate->mu);
  auto teardown = std::async(std::launch::async, [&] { auth().end_session(slot(), SessionExpiredReason::Expired); });
  ASSERT_EQ(teardown.wait_for(seconds{30}), std::future_status::ready);
  EXPECT_FALSE(slot().has_session());
  EXPECT_EQ(shell_->expired_payloads().size(), 1u);
}

// Two attempts to end the same session must give one event. The 300 ms delay lets the upload side
// call end_session while the refresh still waits for its 404, and the blocked emit keeps the first
// teardown unfinished meanwhile.
TEST_F(TokenRefresh, RefreshAndUploadTeardownRacingEmitOneEvent) {
  sign_in();
  expire_in(seconds{30});
  fault(kRefresh, {{"status", 404}, {"body", "gone"}, {"delay_ms", 300}});
  std::promise<void> emitting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set only once and a second set_value would throw, so the hook acts on the
  // first emit alone.
  std::once_flag first;
  shell_->set_on_emit([&] {
    std::call_once(first, [&] {
      emitting.set_value();
      released.wait();
    });
  });

  auto refresh = std::async(std::launch::async, [&] { return auth().refresh_locked(slot(), std::nullopt, false); });
  ASSERT_TRUE(wait_for_requests("POST", kRefresh));
  auto upload = std::async(std::launch::async, [&] { auth().end_session(slot(), SessionExpiredReason::Expired); });
  emitting.get_future().wait();
  // Whichever teardown got there first is held in its emit; the refresh must still finish.
  auto result = refresh.get();
  release.set_value();
  upload.get();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::SessionExpired);
  EXPECT_EQ(shell_->expired_payloads(), (std::vector<ordered_json>{{{"reason", "expired"}}}));
  EXPECT_FALSE(state().auth_coordinator->teardown_in_progress());
}

// The hook throws in the middle of the sign-out, so whatever is held at that point has to be let
// go by unwinding. The pool turns the exception into an error, and the rest of the test probes the
// teardown flag, the gate and the session lock, then ends with a refresh that works.
TEST_F(TokenRefresh, LocksAreReleasedWhenTheTaskPanics) {
  sign_in();
  expire_in(seconds{30});
  fault(kRefresh, {{"status", 401}, {"body", "no"}});
  shell_->set_on_emit([] { throw std::runtime_error("sink broke"); });

  auto outcome = runtime::worker_pool().spawn([&] { return auth().refresh_locked(slot(), std::nullopt, false); }).get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "internal.unspecified");
  EXPECT_NE(logs_.find("panic caught"), nullptr);

  EXPECT_FALSE(state().auth_coordinator->teardown_in_progress());
  ASSERT_TRUE(auth().refresh_gate->mu.try_lock());
  auth().refresh_gate->mu.unlock();
  shell_->set_on_emit({});
  sign_in();  // takes the session lock for writing
  expire_in(seconds{30});
  auto renewed = auth().refresh_locked(slot(), std::nullopt, false);
  EXPECT_TRUE(renewed) << renewed.error().text();
}

}  // namespace
}  // namespace qm::auth::account_tests
