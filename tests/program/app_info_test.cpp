/*
 * Checks app_info() against a machine faked through platform::set_env and a shell version handed
 * in through set_shell_version. Both are process-wide state, so the test puts them back when it
 * ends.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/env.h"
#include "program/app_info.h"
#include "support/fake_env.h"

namespace qm::program {
namespace {

TEST(AppInfo, DescribesTheBuildAndTheMachine) {
  auto env = std::make_shared<test::FakeEnv>();
  env->os = "6.1.0";
  platform::set_env(env);
  // A destructor does the clean-up, so it also runs when the body leaves by an exception.
  struct Restore {
    ~Restore() {
      platform::set_env(nullptr);
      set_shell_version("");
    }
  } restore;
  EXPECT_EQ(app_info().shell_version, "");
  set_shell_version("webkitgtk 2.50.1");
  const AppInfo info = app_info();

  EXPECT_EQ(info.version, "1.1.7");
  EXPECT_EQ(info.os_family, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.arch, "aarch64");
#endif
  EXPECT_EQ(info.os_version, "6.1.0");
  EXPECT_EQ(info.shell_version, "webkitgtk 2.50.1");
}

}  // namespace
}  // namespace qm::program
