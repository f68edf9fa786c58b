/*
 * Checks how DeviceManager deals with a backup child at app exit: a running one is killed and
 * reaped, one already reaped gives a debug line, and with none set nothing is logged. The tests
 * hand it ordinary system programs and capture the log before the manager acts.
 */
#include <signal.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "device/device_manager.h"
#include "support/log_capture.h"

namespace qm::device {
namespace {

using platform::ChildProcess;

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value; callers assert on the pointer.
std::shared_ptr<ChildProcess> start(std::vector<std::string> argv) {
  auto child = ChildProcess::spawn({.argv = std::move(argv)});
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return nullptr;
  }
  return std::make_shared<ChildProcess>(std::move(*child));
}

TEST(AppExit, RunningBackupSidecarIsKilledAndReaped) {
  test::LogCapture cap;
  cap.set_filter("debug");
  DeviceManager manager(nullptr);
  auto sidecar = start({"sleep", "600"});
  ASSERT_TRUE(sidecar);
  // The pid is taken before the pointer is moved into the manager.
  const pid_t pid = sidecar->pid();
  manager.set_backup_process(std::move(sidecar));

  manager.kill_backup_on_exit();

  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not even a zombie
  EXPECT_EQ(errno, ESRCH);
  const auto* line = cap.find("app exit: killed in-flight backup sidecar", "lifecycle");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::info);
  EXPECT_EQ(manager.take_backup_process(), nullptr);
}

TEST(AppExit, AlreadyReapedSidecarGivesTheDebugLine) {
  test::LogCapture cap;
  cap.set_filter("debug");
  DeviceManager manager(nullptr);
  auto sidecar = start({"true"});
  ASSERT_TRUE(sidecar);
  // Waiting here reaps the child first, so the manager is left holding a handle with no process
  // behind it.
  ASSERT_TRUE(sidecar->wait());
  manager.set_backup_process(sidecar);

  manager.kill_backup_on_exit();

  const auto* line = cap.find("app exit: backup sidecar kill failed (likely already exited)", "lifecycle");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::debug);
  EXPECT_EQ(line->field("error"), "child process already reaped");
  EXPECT_EQ(cap.find("app exit: killed in-flight backup sidecar"), nullptr);
}

TEST(AppExit, NoBackupLogsNothing) {
  test::LogCapture cap;
  cap.set_filter("trace");
  DeviceManager manager(nullptr);
  manager.kill_backup_on_exit();
  EXPECT_TRUE(cap.for_target("lifecycle").empty());
}

}  // namespace
}  // namespace qm::device
