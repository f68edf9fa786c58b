/*
 * Ends sessions through the coordinator and checks three effects: the in-memory slot is emptied,
 * the stored entry is purged for a deleted account, and a session-expired event goes out. The
 * fixture shares one credential store, one event capture and one flag with the coordinator, so a
 * test can inject a fault at one end and read the outcome at the other. The flag marks a teardown
 * as under way; calls that find it set return without emitting, which is why it has to be reset on
 * each way out.
 */
#include "auth/auth_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "auth/credential_backend_memory.h"
#include "auth/token_store.h"
#include "json/writer.h"
#include "support/event_capture.h"
#include "support/log_capture.h"

namespace {

using namespace qm;
using namespace qm::auth;
using Op = MemoryCredentialBackend::Op;

// Has to match the name TokenStore saves under; otherwise entry_stored would report a purge that
// did not happen.
constexpr std::string_view kEntryTarget = "token_session.quillmere";
// Some tests expect a count of 0 for this text, and they would pass without checking anything if
// it drifted from the logged message.
constexpr std::string_view kPurgeFailed = "auth coordinator: keyring purge failed during account-deleted teardown";
constexpr std::string_view kEmitFailed = "auth coordinator: emit failed; user may not be bounced to sign-in";

TokenSession sample_session() {
  TokenSession s;
  s.access_token = "at_coordinator";
  s.refresh_token = "rt_coordinator";
  s.expires_utc = time::SystemTime{std::chrono::seconds{1'767'225'600}};
  s.session_id = "sess_1";
  s.device_id = "dev-1";
  return s;
}

// Named after the class it tests, so the real class is spelled in full here.
class AuthCoordinator : public ::testing::Test {
 protected:
  // The same session goes into the store and the slot, so a test can tell emptying one from
  // purging the other.
  void SetUp() override {
    ASSERT_TRUE(tokens_->save(sample_session()));
    slot_.set(sample_session());
  }

  bool entry_stored() const { return store_->stored(kEntryTarget).has_value(); }
  // Compares whole payloads as compact text, so an extra key would fail a test, and the list's
  // length tells how often the event was emitted.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : events_->named(kSessionExpiredEvent)) out.push_back(json::dump_compact(e.payload));
    return out;
  }

  // Members are initialised in this order: the store goes into tokens_, then events_, tokens_ and
  // flag_ go into coordinator_.
  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
  std::shared_ptr<TokenStore> tokens_ = std::make_shared<TokenStore>(store_);
  std::shared_ptr<test::EventCapture> events_ = std::make_shared<test::EventCapture>();
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  qm::auth::AuthCoordinator coordinator_{events_, tokens_, flag_};
  SessionSlot slot_;
  test::LogCapture logs_;
};

TEST_F(AuthCoordinator, ConcurrentAccountDeletedTeardownsEmitOnceAndPurgeTheEntry) {
  // The first teardown to get in hangs in the purge, so the others are sure to find it under way.
  store_->set_fault(Op::Remove, MemoryFault::hang());
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their calls overlap.
  std::latch start(kThreads);
  std::atomic<int> returned{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      coordinator_.end_session(slot_, SessionExpiredReason::AccountDeleted);
      returned.fetch_add(1);
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{30};
  // Waits for one thread held in the purge and 8 - 1 = 7 returned, which shows that latecomers do
  // not wait for the running teardown.
  while (store_->hung_count() != 1 || returned.load() != kThreads - 1) {
    if (std::chrono::steady_clock::now() > give_up) {
      // Not a fatal assertion: returning here would make the jthread destructors join a thread
      // that is still held in the purge.
      ADD_FAILURE() << "hung " << store_->hung_count() << ", returned " << returned.load();
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(flag_->load());
  // Nothing has been emitted while the purge hangs, so the event comes after the purge.
  EXPECT_TRUE(events_->events().empty());

  // Lifted before the release, so that no later removal hangs again.
  store_->set_fault(Op::Remove, MemoryFault::none());
  store_->release_hangs();
  // Destroying a jthread joins it, so the checks below read the final state.
  threads.clear();

  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"reason":"account_deleted"})"});
  EXPECT_FALSE(entry_stored());
  EXPECT_FALSE(slot_.has_session());
  EXPECT_FALSE(flag_->load());
  EXPECT_EQ(logs_.count(kPurgeFailed), 0u);
}

TEST_F(AuthCoordinator, ExpiredClearsTheSlotButKeepsTheStoredEntry) {
  coordinator_.end_session(slot_, SessionExpiredReason::Expired);
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"reason":"expired"})"});
  EXPECT_FALSE(slot_.has_session());
  EXPECT_TRUE(entry_stored());
  EXPECT_FALSE(coordinator_.teardown_in_progress());
}

TEST_F(AuthCoordinator, AFailedEmitIsLoggedAndTheNextTeardownEmitsAgain) {
  events_->fail_with("bridge closed");
  coordinator_.end_session(slot_, SessionExpiredReason::Expired);
  const auto* warn = logs_.find(kEmitFailed, "auth::auth_coordinator");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(warn->field("event"), "auth://session-expired");
  EXPECT_EQ(warn->field("error"), "bridge closed");
  EXPECT_FALSE(slot_.has_session());
  EXPECT_FALSE(coordinator_.teardown_in_progress());

  events_->fail_with(std::nullopt);
  // The slot is already empty from the first call, yet the event still goes out. The failed emit
  // left no payload, so just this one is listed.
  coordinator_.end_session(slot_, SessionExpiredReason::AccountDeleted);
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"reason":"account_deleted"})"});
}

// A purge that fails does not stop the teardown: the entry stays stored, but the slot is emptied
// and the event is emitted.
TEST_F(AuthCoordinator, AFailedPurgeIsLoggedAndTheEventStillGoesOut) {
  store_->set_fault(Op::Remove, MemoryFault::windows_code(5));
  coordinator_.end_session(slot_, SessionExpiredReason::AccountDeleted);
  const auto* warn = logs_.find(kPurgeFailed, "auth::auth_coordinator");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(warn->field("error"), "Token store error: Platform secure storage failure: Windows error code 5");
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"reason":"account_deleted"})"});
  EXPECT_TRUE(entry_stored());
  EXPECT_FALSE(slot_.has_session());
}

// The entry is removed beforehand, so the purge finds nothing. That does not count as a failure,
// and the event is still emitted once.
TEST_F(AuthCoordinator, AccountDeletedWithoutAStoredEntryLogsNothing) {
  ASSERT_TRUE(tokens_->clear());
  coordinator_.end_session(slot_, SessionExpiredReason::AccountDeleted);
  EXPECT_EQ(logs_.count(kPurgeFailed), 0u);
  EXPECT_EQ(payloads().size(), 1u);
}

// Throws, whereas the capture's fail_with hands back an error result, so this reaches the exit by
// exception.
class ThrowingSink final : public runtime::EventSink {
 public:
  error::Result<void> emit(std::string_view, const nlohmann::ordered_json&) override {
    throw std::runtime_error("sink broke");
  }
};

TEST_F(AuthCoordinator, TheFlagIsResetWhenTheTeardownEndsByAnException) {
  qm::auth::AuthCoordinator throwing(std::make_shared<ThrowingSink>(), tokens_, flag_);
  EXPECT_THROW(throwing.end_session(slot_, SessionExpiredReason::Expired), std::runtime_error);
  EXPECT_FALSE(flag_->load());
  // Shares flag_ with the throwing coordinator. Had the flag stayed set, this call would return
  // without an event, as the seven latecomers do above.
  coordinator_.end_session(slot_, SessionExpiredReason::Expired);
  EXPECT_EQ(payloads().size(), 1u);
}

}  // namespace
