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

namespace qm::platform {
namespace {

// Reads a descriptor to its end on this thread; true when end of input came before the bound.
bool reaches_end(int fd, std::string& out) {
  char buf[256];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return false;
    if (p.revents != 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return true;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

TEST(ChildProcess, TakenPipesReachEndOfInputOnceTheGroupIsGone) {
  // A background grandchild in the same group holds both pipes after the child exits.
  auto child = start({.argv = {"sh", "-c", "echo out; echo err >&2; sleep 600 & exit 0"}});
  sys::UniqueFd out = child.take_stdout();
  sys::UniqueFd err = child.take_stderr();
  ASSERT_GE(out.get(), 0);
  ASSERT_GE(err.get(), 0);
  EXPECT_LT(child.take_stdout().get(), 0);  // taken once
  ASSERT_EQ(child.wait()->status, 0);

  std::string out_text;
  std::string err_text;
  std::thread reader([&] { EXPECT_TRUE(reaches_end(err.get(), err_text)); });
  // Reaped children are never signalled; the group is ended by hand, as a run's time-out would.
  ::kill(-child.pid(), SIGKILL);
  EXPECT_TRUE(reaches_end(out.get(), out_text));
  reader.join();
  EXPECT_EQ(out_text, "out\n");
  EXPECT_EQ(err_text, "err\n");
  // drain_output skips what was taken.
  auto drained = child.drain_output(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->out.empty());
}

}  // namespace
}  // namespace qm::platform
