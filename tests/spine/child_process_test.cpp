#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <string>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess start(SpawnOptions options) {
  auto child = ChildProcess::spawn(options);
  if (!child) ADD_FAILURE() << "spawn failed: " << child.error().text;
  return std::move(*child);
}

TEST(ChildProcess, SigkillReports137) {
  auto child = start({.argv = {"sleep", "600"}});
  ASSERT_TRUE(child.kill());
  auto outcome = child.wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, WaitOutcome::End::exited);
  EXPECT_EQ(outcome->status, 137);
  EXPECT_TRUE(child.exited());
}

TEST(ChildProcess, ExitCodeAndKillAfterReap) {
  auto child = start({.argv = {"sh", "-c", "exit 3"}});
  auto outcome = child.wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 3);
  // A second wait repeats the status; a kill now must not signal a pid that may be reused.
  EXPECT_EQ(child.wait()->status, 3);
  auto killed = child.kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().code, ESRCH);
}

TEST(ChildProcess, StdinStdoutRoundTripKeepsArgvLiteral) {
  // The argument would split or run a command if a shell were involved.
  auto child = start({.argv = {"sh", "-c", "cat; printf '%s' \"$0\" >&2", "a;b $(echo x) c"},
                      .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child.write_stdin("hello\nworld"));
  child.close_stdin();
  auto output = child.drain_output(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(output) << output.error().text;
  EXPECT_EQ(output->out, "hello\nworld");
  EXPECT_EQ(output->err, "a;b $(echo x) c");
  EXPECT_EQ(child.wait()->status, 0);
}

TEST(ChildProcess, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor opened without O_CLOEXEC elsewhere in the program must stay out as well.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto child = start({.argv = {"sleep", "600"}, .stdin_mode = Stdio::pipe});
  ::close(stray);
  // The child's own dynamic loader briefly holds descriptors while it starts, so look until the
  // listing settles; a leaked descriptor would stay for good.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    fds.clear();
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(child.pid()) / "fd")) {
      fds.insert(entry.path().filename().string());
    }
    if (fds == standard) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
}

TEST(ChildProcess, DeadlineAndCancelLeaveTheChildRunning) {
  auto child = start({.argv = {"sleep", "600"}});
  auto timed = child.wait(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->end, WaitOutcome::End::deadline);

  runtime::CancellationToken token;
  token.cancel();
  auto cancelled = child.wait(std::nullopt, &token);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->end, WaitOutcome::End::cancelled);
  EXPECT_FALSE(child.exited());
  EXPECT_EQ(::kill(child.pid(), 0), 0);
}

TEST(ChildProcess, DestructorKillsTheGroupAndReaps) {
  pid_t leader = -1;
  int grandchild_fd = -1;
  {
    auto child = start({.argv = {"sh", "-c", "sleep 600 >/dev/null & echo $!; exec 1>&-; wait"},
                        .stderr_mode = Stdio::null});
    leader = child.pid();
    auto out = child.drain_output(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(out) << out.error().text;
    const pid_t grandchild = std::stoi(out->out);
    ASSERT_EQ(::getpgid(grandchild), leader);
    grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(grandchild_fd, 0);
  }
  EXPECT_EQ(::kill(leader, 0), -1);  // reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
  // The grandchild got the group's SIGKILL: its pidfd turns readable once it has ended.
  pollfd pfd{grandchild_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 30'000), 1);
  ::close(grandchild_fd);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = ChildProcess::spawn({.argv = {"/nonexistent/quillmere-no-such-program"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_FALSE(ChildProcess::spawn({}));
}

}  // namespace
}  // namespace qm::platform
