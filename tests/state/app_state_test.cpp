/*
 * Checks how the application state is put together and how callers wait for the session restore.
 * The first group looks at the base URL that create keeps, the addresses it refuses and the
 * objects its services share. The second group calls wait_session_ready under a clock installed by
 * ScopedClock before the state is made, so no test sits through the real cap. A ManualClock shows
 * how far a wait moved time, while BlockingClock holds waiters until they are woken.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/run.h"
#include "auth/credential_backend.h"
#include "auth/credential_backend_memory.h"
#include "auth/token_store.h"
#include "support/fake_env.h"
#include "support/recording_shell.h"
#include "support/temp_folder.h"
#include "time/clock.h"

namespace qm::state_tests {
namespace {

using state::check_service_url;
using state::kSessionReadyCap;
using state::mark_session_ready;
using state::wait_session_ready;

// Gives null after recording the failure, because the ASSERT macros can only be used in functions
// that return void. The caller decides whether to stop.
std::shared_ptr<state::AppState> make_state(const test::TempFolder& temp,
                                            std::string base_url = "http://127.0.0.1:1/api",
                                            std::shared_ptr<auth::TokenStore> tokens = nullptr) {
  auto created = state::AppState::create(std::make_shared<test::RecordingShell>(), std::move(base_url),
                                         temp.local() / "settings.json", std::move(tokens));
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
  return created ? *created : nullptr;
}

class AppState : public test::TempFolderTest {};

TEST_F(AppState, BaseUrlGainsOneSlashAndTheServicesShareOneClientAndSession) {
  // Each pair holds the URL given and the URL kept: "/api" becomes "/api/", while "/api/" stays as
  // it is and gains no second slash.
  for (const auto& [given, held] : {std::pair{"http://127.0.0.1:1/api", "http://127.0.0.1:1/api/"},
                                    std::pair{"http://127.0.0.1:1/api/", "http://127.0.0.1:1/api/"},
                                    std::pair{"https://service.example/v1", "https://service.example/v1/"}}) {
    const auto state = make_state(temp_, given);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->auth->base_url, held);
    EXPECT_EQ(state->profile->base_url, held);

    EXPECT_EQ(state->http->options().timeout, std::chrono::seconds(30));
    EXPECT_EQ(state->http->options().connect_timeout, std::chrono::seconds(10));
    // These compare pointers, so an equal but separate client, session or settings object would
    // fail.
    EXPECT_EQ(state->auth->client, state->http);
    EXPECT_EQ(state->profile->client, state->http);
    EXPECT_EQ(state->profile->session, state->session);
    EXPECT_EQ(state->profile->auth, state->auth);
    EXPECT_EQ(state->auth->coordinator, state->auth_coordinator);
    EXPECT_EQ(state->auth->settings, state->settings);
    EXPECT_FALSE(state->auth->refresh_gate->last_token.has_value());

    EXPECT_FALSE(state->session->has_session());
    EXPECT_FALSE(state->sync_in_flight->load());
    EXPECT_FALSE(state->session_ready->load());
    EXPECT_FALSE(state->sync_cancel->token.has_value());
    EXPECT_FALSE(state->chat_list_cancel->token.has_value());
    EXPECT_TRUE(state->chat_list_cache->entries.empty());
    EXPECT_NE(state->device, nullptr);
    EXPECT_NE(state->app, nullptr);
  }
}

TEST_F(AppState, ServiceAddressMustBeHttpsOrLoopback) {
  const char* accepted[] = {
      "https://api.example.org/api/", "HTTPS://api.example.org", "http://127.0.0.1:8787/api/", "http://127.9.9.9/",
      "http://localhost:1/",          "http://LocalHost/api",    "http://[::1]:8/api/"};
  for (const char* url : accepted) EXPECT_TRUE(check_service_url(url).has_value()) << url;

  const char* refused[] = {"http://192.0.2.1/api/",
                           "http://10.0.0.1/",
                           "http://localhost.example.org/",
                           "http://127.0.0.1.nip.io/",
                           "http://[::2]/",
                           "ftp://127.0.0.1/",
                           "not a url",
                           "",
                           "https://",
                           "http://0x7f000001.example/"};
  for (const char* url : refused) {
    const auto checked = check_service_url(url);
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_EQ(checked.error().message, std::string("refusing service address ") + url + ": only https, or http on loopback");
  }
}

TEST_F(AppState, RefusedServiceAddressBuildsNoState) {
  // The error expected here has the same wording as the one from check_service_url, and create
  // returns it in place of a state.
  auto created = state::AppState::create(std::make_shared<test::RecordingShell>(), "http://192.0.2.1/api/",
                                         temp_.local() / "settings.json");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, "refusing service address http://192.0.2.1/api/: only https, or http on loopback");
}

// A clock whose waits block until their stop is requested (or a generous bound passes), and which
// tells how many waits have started and how they ended.
class BlockingClock final : public time::Clock {
 public:
  time::SystemTime now_utc() const override { return std::chrono::system_clock::now(); }
  time::MonoTime now_mono() const override { return std::chrono::steady_clock::now(); }
  // The duration is ignored. The result is true when the wait ran to its bound and false when a
  // stop ended it.
  bool sleep_for(time::Duration, std::stop_token stop) override {
    // The callback takes the lock, and its destructor waits for a callback running on the notifying
    // thread: it must be registered before the lock is taken and go after it is released.
    std::stop_callback wake(stop, [this] {
      // Taking the lock before notifying closes a gap: a waiter that has just found no stop
      // requested still holds mu_ until it sleeps, so the wake-up cannot slip in between. If the
      // stop was requested beforehand, this runs inside the constructor on the waiting thread
      // itself, which must not hold mu_ yet.
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++entered_;
    // Wakes wait_for_entered. Sleepers and that watcher share one condition variable, so
    // notify_one could wake the wrong one.
    changed_.notify_all();
    // This form returns the predicate's final value, so a stop that arrives right at the bound
    // still counts as stopped.
    const bool stopped = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stop.stop_requested(); });
    if (stopped) ++stopped_;
    return !stopped;
  }
  // Returns after 30 seconds even if fewer than n waits have started; the caller notices that only
  // through a later check such as stopped().
  void wait_for_entered(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  int stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  int stopped_ = 0;
};

class Session : public test::TempFolderTest {};

TEST_F(Session, WaiterAfterTheFlagReturnsAtOnce) {
  auto clock = std::make_shared<time::ManualClock>();
  const test::ScopedClock scoped_clock(clock);
  const auto state = make_state(temp_);
  // The flag is raised before the wait begins. A wait that slept would show up as movement of the
  // manual clock, as it does in the cap test below.
  mark_session_ready(*state);
  const auto before = clock->now_mono();
  wait_session_ready(*state);
  EXPECT_EQ(clock->now_mono(), before);  // no wait at all
}

TEST_F(Session, OneNotifyReleasesEveryWaiterRegisteredBeforeIt) {
  auto clock = std::make_shared<BlockingClock>();
  const test::ScopedClock scoped_clock(clock);
  const auto state = make_state(temp_);
  std::jthread first([&] { wait_session_ready(*state); });
  std::jthread second([&] { wait_session_ready(*state); });
  // Without this, the mark could come first and both threads would return because of the flag,
  // leaving the notification untested.
  clock->wait_for_entered(2);  // both registered and waiting

  mark_session_ready(*state);
  // Both joins come before the count is read, since each waiter adds to it just before its sleep
  // returns.
  first.join();
  second.join();
  EXPECT_EQ(clock->stopped(), 2);  // woken, not timed out
}

TEST_F(Session, HangingRestoreIsWaitedForAtMostTheCap) {
  auto backend = std::make_shared<auth::MemoryCredentialBackend>();
  backend->set_fault(auth::MemoryCredentialBackend::Op::Read, auth::MemoryFault::hang());
  auto clock = std::make_shared<time::ManualClock>();
  const test::ScopedClock scoped_clock(clock);
  const auto state = make_state(temp_, "http://127.0.0.1:1/api", std::make_shared<auth::TokenStore>(backend));

  // The restore needs its own thread because its credential read blocks until release_hangs is
  // called.
  std::jthread restore([&] { app::startup_task(state); });
  // Real time bounds this loop, as the manual clock would not advance on its own here.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend->hung_count() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  if (backend->hung_count() != 1) {
    // FAIL returns from the test and the jthread destructor then joins, so a read still hanging
    // would block the test forever.
    backend->release_hangs();
    FAIL() << "the restore never reached the credential store";
  }

  const auto before = clock->now_mono();
  wait_session_ready(*state);
  // The waiter gives up after exactly the cap, and giving up does not raise the flag itself.
  EXPECT_EQ(clock->now_mono() - before, kSessionReadyCap);
  EXPECT_FALSE(state->session_ready->load());
  EXPECT_FALSE(state->session->has_session());

  backend->release_hangs();
  // Joining first makes sure the startup task has finished before the flag is checked.
  restore.join();
  EXPECT_TRUE(state->session_ready->load());
}

}  // namespace
}  // namespace qm::state_tests
