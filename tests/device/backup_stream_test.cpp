/*
 * Tests how the sidecar's line-based output is turned into progress events and one result, using
 * real pipes in place of a process. The drain reads the pipe, sends events to events_, notes the
 * backup mode in mode_ and watches token_. Closing the write end is what tells a reader that the
 * output is over, so each test decides carefully who holds that end and for how long. The last
 * tests cover the collected stderr lines and the wait that a token can cut short.
 */
#include "device/backup_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/events.h"
#include "runtime/select_cancel_or_sleep.h"
#include "support/event_capture.h"
#include "support/log_capture.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;

struct StreamPipe {
  sys::UniqueFd read_end;
  sys::UniqueFd write_end;
};

// Close-on-exec keeps both ends out of any program started meanwhile. An inherited write end would
// hold the pipe open, and the reader would never see the end.
StreamPipe stream_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  return {sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

void put(const sys::UniqueFd& fd, std::string_view text) {
  while (!text.empty()) {
    // A write to a pipe may take only part of the text, so the loop drops what was written and
    // sends the rest.
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class BackupStream : public ::testing::Test {
 protected:
  // Drains `text` written whole, then closed.
  sidecar::Outcome<BackupOutcome> drain(std::string_view text) {
    auto pipe = stream_pipe();
    // Writing happens on its own thread because a text larger than the pipe's buffer blocks until
    // someone reads. The thread owns the write end, which closes when it finishes and so ends the
    // stream.
    std::thread writer([&, fd = std::move(pipe.write_end)] { put(fd, text); });
    auto outcome = sidecar::drain_backup_events(std::move(pipe.read_end), &events_, mode_, token_);
    // The thread only borrows `text`, so it must be finished before this function returns.
    writer.join();
    return outcome;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : events_.named(kBackupProgressEvent)) out.push_back(e.payload.dump());
    return out;
  }

  test::EventCapture events_;
  // Lives outside the drain, so the mode can still be read after the drain has ended.
  BackupModeCell mode_;
  runtime::CancellationToken token_;
};

constexpr std::string_view kStarted = R"({"event":"started","mode":"incremental","udid":"U"})";

TEST_F(BackupStream, EventsBecomeProgressAndTheOutcome) {
  // Surrounding blanks, "\r" and empty lines do no harm, and neither do an ok envelope, text that
  // is not JSON or an unknown event. The last line counts although no newline follows it.
  auto outcome = drain(std::string(" ") + std::string(kStarted) + "\r\n\n   \n" +
                       R"({"event":"progress","percent":200})" "\n" R"({"event":"progress","percent":42.5})" "\n" +
                       R"({"ok":true})" "\n" "not json\n" R"({"event":"other"})" "\n" +
                       R"({"event":"complete","backupPath":"/r/U","durationSec":42.5})");
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The "U" comes from the started event, as the complete event carries no udid.
  EXPECT_EQ(*outcome, (BackupOutcome{"U", "/r/U", 42.5}));
  // The started event itself gives the entry with percent 0. A percent of 200 is passed on without
  // clamping, 42.5 gives no event, and completion is sent as 100.
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"phase":"in_progress","percent":0,"mode":"incremental"})",
                                                  R"({"phase":"in_progress","percent":200,"mode":"incremental"})",
                                                  R"({"phase":"complete","percent":100,"mode":"incremental"})"}));
}

TEST_F(BackupStream, EndingsInTheirOrder) {
  // A complete event does not help if started never came, nor after a cancelled event. A failure
  // envelope without error and detail gets the code "Unknown" and an empty detail.
  const struct {
    std::string text;
    DeviceError::Kind kind;
    std::string message;
  } cases[] = {
      {R"({"event":"complete","backupPath":"/r","durationSec":1})", DeviceError::Kind::ExitStatus,
       DeviceError::ExitStatus(-1, "no started event").text()},
      {std::string(kStarted) + "\n" + R"({"event":"progress","percent":10})", DeviceError::Kind::ExitStatus,
       DeviceError::ExitStatus(-1, "no complete event").text()},
      {std::string(kStarted) + "\n" + R"({"event":"progress","percent":5})" "\n" R"({"event":"cancelled"})" "\n" +
           R"({"event":"complete","backupPath":"/r","durationSec":1})",
       DeviceError::Kind::Cancelled, DeviceError::Cancelled().text()},
      {R"({"ok":false})", DeviceError::Kind::Reported, DeviceError::Reported("Unknown", "").text()},
  };
  for (const auto& c : cases) {
    auto outcome = drain(c.text);
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.text;
    EXPECT_EQ(outcome.error().text(), c.message);
  }
}

TEST_F(BackupStream, FailureEnvelopeEndsTheDrainAtOnce) {
  auto outcome = drain(std::string(kStarted) + "\n" + R"({"event":"progress","percent":30})" "\n" +
                       R"({"ok":false,"error":"BackupFailed","detail":"phone refused"})" "\n" +
                       R"({"event":"progress","percent":90})" "\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), DeviceError::Kind::Reported);
  EXPECT_EQ(outcome.error().code(), "BackupFailed");
  EXPECT_EQ(outcome.error().detail(), "phone refused");
  // One event from started and one for 30 percent. The 90 percent line comes after the failure and
  // must not be sent.
  EXPECT_EQ(progress().size(), 2u);
}

TEST_F(BackupStream, ProgressBeforeStartedHasNoModeAndInvalidUtf8EndsTheOutput) {
  test::LogCapture cap;
  // The bytes FF FE can never occur in UTF-8. Reading stops there, so the started line behind them
  // is not seen and the result is "no started event".
  auto outcome = drain(std::string(R"({"event":"progress","percent":7})") + "\n\xff\xfe\n" + std::string(kStarted) + "\n");
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"phase":"in_progress","percent":7,"mode":null})"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), DeviceError::ExitStatus(-1, "no started event").text());
  EXPECT_EQ(cap.count("sidecar: stdout read error during backup drain — treating as EOF"), 1u);
}

TEST_F(BackupStream, HeartbeatsWhileTheStreamIsQuiet) {
  test::LogCapture cap;
  auto pipe = stream_pipe();
  // The stream stays open for about 1500 + 2000 = 3500 ms, which leaves room for three beats of
  // 1000 ms. The first comes before the started line, so its udid is still "-"; the last comes
  // after it and shows "U".
  std::thread writer([fd = std::move(pipe.write_end)] {
    std::this_thread::sleep_for(1500ms);
    put(fd, std::string(kStarted) + "\n");
    std::this_thread::sleep_for(2000ms);
  });
  auto outcome = sidecar::drain_backup_events(std::move(pipe.read_end), &events_, mode_, token_, 1000ms);
  writer.join();
  const auto beats = cap.find_all("Backup in progress");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].target, "backup_timing");
  EXPECT_EQ(beats[0].field("udid"), "-");
  EXPECT_EQ(beats[0].field("percent"), "0");
  // A missing field reads as "0" and so fails the check instead of throwing.
  EXPECT_GE(std::stoi(beats[0].field("elapsed_ms").value_or("0")), 1000);
  EXPECT_EQ(beats[2].field("udid"), "U");
}

TEST_F(BackupStream, CancelledTokenStopsEveryFurtherEvent) {
  auto pipe = stream_pipe();
  // One short line fits into the pipe's buffer, so it can be written before anyone reads. The
  // write end then stays open until the test returns, which leaves the token as the only thing
  // that can end the drain.
  put(pipe.write_end, std::string(kStarted) + "\n");
  std::thread canceller([&] {
    // Gives the drain time to handle the started line first; the one progress event and the mode
    // checked below depend on that.
    std::this_thread::sleep_for(300ms);
    token_.cancel();
  });
  auto outcome = sidecar::drain_backup_events(std::move(pipe.read_end), &events_, mode_, token_);
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), DeviceError::Kind::Cancelled);
  EXPECT_EQ(progress().size(), 1u);
  EXPECT_EQ(mode_.get(), BackupMode::Incremental);
}

TEST_F(BackupStream, StderrTailKeepsTheNewestTwentyRedactedAndMarksTheEnd) {
  test::LogCapture cap;
  auto pipe = stream_pipe();
  auto tail = std::make_shared<StderrTail>();
  sidecar::spawn_stderr_tail(std::move(pipe.read_end), tail);
  for (int i = 1; i <= 23; ++i) put(pipe.write_end, "line " + std::to_string(i) + " serial: ABCDEFGHIJ\n");
  EXPECT_FALSE(tail->ended());
  // Assigning an empty descriptor closes the write end. Without that the reader would never finish
  // and the wait below would run out.
  pipe.write_end = sys::UniqueFd();
  ASSERT_TRUE(tail->wait_ended(10s));
  const auto lines = tail->lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 4 serial: <SERIAL_REDACTED>");
  EXPECT_EQ(lines.back(), "line 23 serial: <SERIAL_REDACTED>");
  EXPECT_EQ(cap.for_target("sidecar").size(), 23u);
}

TEST(SelectCancelOrSleep, TokenOrTime) {
  runtime::CancellationToken token;
  time::SystemClock clock;
  // False means that the time ran out, true that the token was cancelled. In the second call the
  // token is cancelled beforehand, so the result must be true despite the long duration.
  EXPECT_FALSE(runtime::select_cancel_or_sleep(1ms, token, clock));
  token.cancel();
  EXPECT_TRUE(runtime::select_cancel_or_sleep(10s, token, clock));
}

}  // namespace
}  // namespace qm::device
