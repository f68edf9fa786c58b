/*
 * Tests the guard that keeps the system awake while it lives, using a backend that records each
 * call with its flags and thread. A guard makes its request on a thread of its own and withdraws
 * it from the same thread before its drop returns, so the tests can read the record directly
 * without waiting. The remaining cases cover moved guards, a thread that cannot be started and a
 * backend that throws.
 */
#include "power/wake_lock.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power_backend.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using qm::power::acquire_wake_lock;
using qm::power::ThreadSpawner;
namespace platform = qm::platform;
namespace sys = qm::sys;
namespace test = qm::test;

using platform::kExecutionRequest;
using platform::kExecutionWithdraw;
using platform::RecordingPowerBackend;

// The guards reach the backend through the environment, so each test's goes in its own.
class WakeLock : public test::TempFolderTest {
 protected:
  void SetUp() override { temp_.env().power_backend = recorder_; }

  // Reads through recorder_, so a test that replaces the recorder sees the new one's calls.
  std::vector<RecordingPowerBackend::Call> calls() const { return recorder_->calls(); }

  std::shared_ptr<RecordingPowerBackend> recorder_ = std::make_shared<RecordingPowerBackend>();
};

TEST_F(WakeLock, RequestsOnItsOwnThreadAndWithdrawsBeforeDropReturns) {
  {
    qm::power::WakeLock lock = acquire_wake_lock();
    EXPECT_TRUE(lock.active());
    // Acquire returns only after the request was made.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].flags, kExecutionRequest);
  }
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  // The literal values pin the flags themselves, so a changed constant would not go unnoticed.
  EXPECT_EQ(recorded[0].flags, 0x80000003u);
  EXPECT_EQ(recorded[1].flags, 0x80000000u);
  EXPECT_EQ(recorded[0].thread, recorded[1].thread);
  EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
  EXPECT_EQ(recorded[0].thread_name, "wake-lock");
  EXPECT_EQ(recorded[1].thread_name, "wake-lock");
}

TEST_F(WakeLock, OverlappingGuardsEachWithdrawOnlyTheirOwnRequest) {
  for (const bool drop_first_first : {true, false}) {
    SCOPED_TRACE(drop_first_first ? "dropped in acquire order" : "dropped in reverse order");
    // A fresh recorder lets each round count its calls from index 0. It has to be installed in the
    // environment too, or calls() would read a recorder that no guard uses.
    recorder_ = std::make_shared<RecordingPowerBackend>();
    temp_.env().power_backend = recorder_;

    // The optionals let the test end the guards in either order, which scope exit alone could not
    // do.
    std::optional<qm::power::WakeLock> first = acquire_wake_lock();
    std::optional<qm::power::WakeLock> second = acquire_wake_lock();
    ASSERT_EQ(calls().size(), 2u);
    const std::thread::id first_thread = calls()[0].thread;
    const std::thread::id second_thread = calls()[1].thread;
    EXPECT_NE(first_thread, second_thread);

    // With threads A and B, the first round must record A request, B request, A withdraw, B
    // withdraw; the second swaps the last two.
    std::thread::id dropped = drop_first_first ? first_thread : second_thread;
    (drop_first_first ? first : second).reset();
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[2].flags, kExecutionWithdraw);
    EXPECT_EQ(calls()[2].thread, dropped);

    dropped = drop_first_first ? second_thread : first_thread;
    (drop_first_first ? second : first).reset();
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[3].flags, kExecutionWithdraw);
    EXPECT_EQ(recorded[3].thread, dropped);
  }
}

TEST_F(WakeLock, MovedGuardWithdrawsOnceWhenItsLastOwnerDrops) {
  {
    qm::power::WakeLock outer;
    EXPECT_FALSE(outer.active());
    {
      qm::power::WakeLock inner = acquire_wake_lock();
      // The request moves along with its thread, so inner's end two lines below must not withdraw
      // it.
      outer = std::move(inner);
      EXPECT_FALSE(inner.active());
    }
    EXPECT_EQ(calls().size(), 1u);  // the moved-from guard released nothing
    EXPECT_TRUE(outer.active());
  }
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1].flags, kExecutionWithdraw);
}

TEST_F(WakeLock, FailedThreadStartLogsOnceAndGivesANoOpGuard) {
  int attempts = 0;
  // Reports failure as a value and drops the function unrun, so no request can reach the backend.
  const ThreadSpawner failing = [&attempts](std::move_only_function<void()>)
      -> std::expected<std::thread, sys::OsError> {
    ++attempts;
    return std::unexpected(sys::OsError{sys::ErrorDomain::posix, EAGAIN, "Resource temporarily unavailable"});
  };
  test::LogCapture capture;
  {
    qm::power::WakeLock lock = acquire_wake_lock(failing);
    EXPECT_FALSE(lock.active());
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(calls().empty());
  const auto warnings = capture.find_all("wake lock thread spawn failed — system may sleep");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "power::imp");
  EXPECT_EQ(warnings[0].level, qm::log::Level::warn);
  EXPECT_EQ(warnings[0].field("error"), "Resource temporarily unavailable");
}

// A backend that throws stands for a thread that ends early: acquire must not hang and drop must not
// wait for a withdraw that never comes.
class ThrowingBackend final : public platform::PowerBackend {
 public:
  // This throws on the guard's own thread. The exception has to be caught there, since one that
  // leaves a thread's function terminates the process.
  void set_execution_state(std::uint32_t) override { throw std::runtime_error("backend broke"); }
};

TEST_F(WakeLock, ThreadEndingEarlyReleasesAcquireAndDrop) {
  temp_.env().power_backend = std::make_shared<ThrowingBackend>();
  qm::power::WakeLock lock = acquire_wake_lock();
  // Active means that the guard has a thread to end, not that the request succeeded.
  EXPECT_TRUE(lock.active());
  // Assigning an empty guard drops the old one here, which must return although its thread has
  // already finished.
  lock = qm::power::WakeLock{};
  EXPECT_FALSE(lock.active());
}

}  // namespace
