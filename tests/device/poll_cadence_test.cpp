// The polling loop's pace and what it emits, with scripted detections on a manual clock: each poll's
// instant on that clock shows the sleep before it.

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_manager.h"
#include "device/events.h"
#include "device/poll_tracker.h"
#include "platform/env.h"
#include "support/event_capture.h"
#include "support/fake_env.h"
#include "support/scripted_device_calls.h"
#include "support/temp_folder.h"
#include "time/clock.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;

// The default identifier makes repeated calls give equal payloads, which the loop counts as
// unchanged. Passing another udid changes the phone while the state stays the same.
DeviceStatusPayload phone_in(DeviceState state, std::string udid = "u1") {
  DeviceRecord record;
  record.udid = std::move(udid);
  record.paired = state == DeviceState::ready;
  return {state, record, {}, {}};
}

// State and code are fixed, so two of these differ in the detail text alone.
DeviceStatusPayload failing(std::string detail) {
  return {DeviceState::detecting, std::nullopt, "InfoFailed", std::move(detail)};
}

// Drives the real polling loop on the test's own thread. The answers come from calls_, time from
// clock_, and what the loop emits is collected in events_.
class PollCadence : public ::testing::Test {
 protected:
  void SetUp() override { scoped_clock_.emplace(clock_); }
  // The manager is stopped first, while the manual clock is still installed, because a backup's
  // thread may still be reading that clock.
  void TearDown() override {
    manager_->kill_backup_on_exit();
    scoped_clock_.reset();
  }

  // Runs the loop over `answers` (one per poll; the poll after them stops the loop); returns the whole
  // seconds between consecutive polls. `during(n)` runs inside the n-th detection.
  std::vector<long> run(std::vector<DeviceStatusPayload> answers, std::function<void(std::size_t)> during = {}) {
    runtime::CancellationToken token;
    std::vector<time::MonoTime> at;
    // The number of instants recorded so far is the index of the current poll, and the instant is
    // noted before `during` runs. N answers lead to N + 1 polls and so to N gaps: the extra poll
    // cancels the token, and its instant closes the last gap.
    calls_->on_detect = [&](const runtime::CancellationToken&) -> std::optional<DeviceStatusPayload> {
      const std::size_t n = at.size();
      at.push_back(platform::env().clock().now_mono());
      if (during) during(n);
      if (n >= answers.size()) {
        token.cancel();
        return std::nullopt;
      }
      return answers[n];
    };
    manager_->poll_loop(token);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < at.size(); ++i) {
      // The cast cuts to whole seconds, so a gap of 3.9 s would count as 3.
      gaps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(at[i] - at[i - 1]).count()));
    }
    return gaps;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_->named(kDeviceStatusEvent)) out.push_back(e.payload.value("state", ""));
    return out;
  }

  // Members are built in the order of declaration, and manager_ takes events_ and calls_, so it
  // has to stay last. The scoped clock is optional so that SetUp and TearDown decide when it is in
  // force.
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>();
  std::optional<test::ScopedClock> scoped_clock_;
  std::shared_ptr<test::EventCapture> events_ = std::make_shared<test::EventCapture>();
  std::shared_ptr<test::ScriptedDeviceCalls> calls_ = std::make_shared<test::ScriptedDeviceCalls>();
  std::shared_ptr<DeviceManager> manager_ = std::make_shared<DeviceManager>(events_, nullptr, SidecarTimings{}, calls_);
};

TEST_F(PollCadence, AReadyPhoneSettlesToThreeSecondsOtherStatesStayAtOne) {
  const std::vector<DeviceStatusPayload> ready(6, phone_in(DeviceState::ready));
  // The first poll is a change, so the unchanged counts after the six polls are 0, 1, 2, 3, 4, 5.
  // From a count of 3 on, the pause is three seconds.
  EXPECT_EQ(run(ready), (std::vector<long>{1, 1, 1, 3, 3, 3}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready"}));

  // Clearing the events lets the second run be judged alone; the manager itself is kept.
  events_->clear();
  const std::vector<DeviceStatusPayload> locked(6, phone_in(DeviceState::locked));
  EXPECT_EQ(run(locked), (std::vector<long>{1, 1, 1, 1, 1, 1})) << "a new loop starts from scratch too";
  EXPECT_EQ(statuses(), (std::vector<std::string>{"locked"}));
}

TEST_F(PollCadence, AChangeEmitsOnceAndGoesBackToOneSecond) {
  std::vector<DeviceStatusPayload> answers(5, phone_in(DeviceState::ready));
  answers.insert(answers.end(), 3, phone_in(DeviceState::ready, "u2"));
  // The counts are 0, 1, 2, 3, 4 for the first phone and 0, 1, 2 for the second. The state is
  // "ready" throughout, so it is the new udid that resets the pace and causes the second event.
  EXPECT_EQ(run(answers), (std::vector<long>{1, 1, 1, 3, 3, 1, 1, 1}));
  const auto emitted = events_->named(kDeviceStatusEvent);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].payload["device"]["udid"], "u2");
}

TEST_F(PollCadence, ADetailAloneEmitsNothingButIsTheLastStatus) {
  // The second answer differs just in its detail, so no second event follows, yet last_status()
  // must still hold the newer text "y".
  EXPECT_EQ(run({failing("x"), failing("y")}), (std::vector<long>{1, 1}));
  EXPECT_EQ(events_->named(kDeviceStatusEvent).size(), 1u);
  ASSERT_TRUE(manager_->last_status());
  EXPECT_EQ(manager_->last_status()->error_detail, "y");
}

TEST_F(PollCadence, ABackupPauseLeavesTheLoopsMemoryAsItWas) {
  test::ScratchDir root;
  // Shared by pointer because the scripted drain reads it on the backup's thread. It is written
  // before start_backup, so the thread finds the instant already set.
  const auto pause_from = std::make_shared<time::MonoTime>();
  // The backup lasts until the loop has paused for five turns of the manual clock.
  calls_->drains = {[pause_from](const runtime::CancellationToken&) -> sidecar::Outcome<BackupOutcome> {
    while (platform::env().clock().now_mono() < *pause_from + 5s) std::this_thread::sleep_for(1ms);
    return std::unexpected(DeviceError::Reported("BackupFailed", "x"));
  }};
  const auto during = [&](std::size_t n) {
    // Index 3 is the fourth poll, where the unchanged count reaches 3 and the pause settles at
    // three seconds. The backup therefore starts inside the first gap of the slower pace.
    if (n != 3) return;
    *pause_from = platform::env().clock().now_mono();
    ASSERT_TRUE(manager_->start_backup("u1", root.path(), false));
  };
  const auto gaps = run(std::vector<DeviceStatusPayload>(5, phone_in(DeviceState::ready)), during);
  ASSERT_EQ(gaps.size(), 5u);
  EXPECT_EQ((std::vector<long>{gaps[0], gaps[1], gaps[2]}), (std::vector<long>{1, 1, 1}));
  // Just a lower bound, 3 + 5 = 8: the drain checks the manual clock between real sleeps of 1 ms,
  // and the loop may take more turns before the drain notices.
  EXPECT_GE(gaps[3], 3 + 5) << "the settled sleep, then the paused turns";
  // A count reset by the backup would have given a gap of 1 here.
  EXPECT_EQ(gaps[4], 3) << "the count went on from before the backup";
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready"})) << "the first poll after the backup compares with before";
  // The scripted failure ends the backup with no second attempt.
  EXPECT_EQ(calls_->spawns().size(), 1u);
}

TEST_F(PollCadence, TheCountSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Starting one below the maximum reaches it with the first unchanged poll. Without a ceiling the
  // second one would wrap to 0, and a settled phone would be polled at one-second intervals again.
  PollTracker tracker(phone_in(DeviceState::ready), kMax - 1);
  EXPECT_FALSE(tracker.observe(phone_in(DeviceState::ready)).emit);
  EXPECT_EQ(tracker.unchanged(), kMax);
  EXPECT_FALSE(tracker.observe(phone_in(DeviceState::ready)).emit);
  EXPECT_EQ(tracker.unchanged(), kMax);
  EXPECT_EQ(tracker.next_pause(SidecarTimings{}), std::chrono::seconds(3));
  // A real change still resets a saturated count to 0.
  EXPECT_TRUE(tracker.observe(phone_in(DeviceState::locked)).emit);
  EXPECT_EQ(tracker.unchanged(), 0u);
}

}  // namespace
}  // namespace qm::device
