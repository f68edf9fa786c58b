/*
 * Swaps the process-wide environment and checks which object env() hands out before, during and
 * after. Since that object is shared by the whole program, each test that replaces it puts the
 * earlier one back, by set_env(nullptr) or through a scoped helper. The other checks cover the
 * fake's settable items and a wrapper's forwarding.
 */
#include "platform/env.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env_wrapper.h"
#include "platform/linux_env.h"
#include "support/fake_env.h"
#include "support/temp_folder.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(Platform, DefaultIsLinuxAndNullRestoresIt) {
  // Kept as a pointer so that the last check can tell that null brings back this same object, not
  // a new LinuxEnv.
  Env* const linux_env = &env();
  EXPECT_NE(dynamic_cast<LinuxEnv*>(linux_env), nullptr);

  auto fake = std::make_shared<test::FakeEnv>();
  set_env(fake);
  EXPECT_EQ(&env(), fake.get());
  EXPECT_EQ(shared_env(), fake);

  set_env(nullptr);
  EXPECT_EQ(&env(), linux_env);
}

TEST(Platform, ReplacedEnvStaysValid) {
  auto first = std::make_shared<test::FakeEnv>();
  first->os = "first";
  set_env(first);
  Env& held = env();
  // Drops the test's own reference, so after the next swap only the platform code can be keeping
  // the object behind `held` alive.
  first.reset();
  set_env(std::make_shared<test::FakeEnv>());
  EXPECT_EQ(held.os_version(), "first");  // still alive: a worker may be using it
  set_env(nullptr);
}

TEST(Platform, ConcurrentSwapAndUse) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) EXPECT_FALSE(env().os_version().empty());
    });
  }
  // Even rounds install a new fake and odd ones the default, so a swap can fall between a reader's
  // env() and its use of the result.
  for (int i = 0; i < 200; ++i) set_env(i % 2 ? nullptr : std::make_shared<test::FakeEnv>());
  // The flag must be set before clear(), which joins the threads: their loops do not look at the
  // jthread stop token and would run on for ever.
  stop = true;
  readers.clear();
  set_env(nullptr);
}

// A test's clock reaches the program only through the environment: a scratch folder installed over it
// keeps it, and taking both away gives back the machine's clock.
TEST(Platform, ScopedClockIsTheEnvironmentsClockAndATempFolderKeepsIt) {
  auto manual = std::make_shared<time::ManualClock>();
  {
    const test::ScopedClock scoped(manual);
    EXPECT_EQ(&env().clock(), manual.get());
    {
      const test::TempFolder temp;
      EXPECT_EQ(&env().clock(), manual.get());
      // Shows that the folder's environment really is in place, so the clock seen above has come
      // through it.
      EXPECT_EQ(env().home_dir(), temp.home());
    }
    EXPECT_EQ(&env().clock(), manual.get());
  }
  EXPECT_NE(dynamic_cast<time::SystemClock*>(&env().clock()), nullptr);
}

TEST(Platform, FakeEnvItems) {
  test::FakeEnv fake;
  EXPECT_FALSE(fake.local_data_dir());
  EXPECT_FALSE(fake.temp_dir().has_value());
  ASSERT_NE(fake.manual_clock(), nullptr);
  const auto start = fake.clock().now_utc();
  fake.manual_clock()->advance(std::chrono::minutes(10));
  // Exact equality holds because a manual clock moves only when advanced.
  EXPECT_EQ(fake.clock().now_utc() - start, std::chrono::minutes(10));

  fake.fail_temp("disk gone");
  ASSERT_FALSE(fake.temp_dir().has_value());
  EXPECT_EQ(fake.temp_dir().error().message, "disk gone");

  // A wrapper overrides one item and forwards the rest.
  struct NoHost : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::optional<std::string> host_name() override { return std::nullopt; }
  };
  auto inner = std::make_shared<test::FakeEnv>();
  inner->os = "5.15";
  NoHost wrapped(inner);
  EXPECT_FALSE(wrapped.host_name());
  EXPECT_EQ(wrapped.os_version(), "5.15");
  EXPECT_EQ(wrapped.power(), inner->power_backend);  // a test's keep-awake double survives a wrapper
}

TEST(Platform, TempFolderInstallsAndCleansUp) {
  auto before = shared_env();
  fs::path root;
  {
    test::TempFolder temp;
    root = temp.root();
    EXPECT_EQ(&env(), &temp.env());
    EXPECT_EQ(env().roaming_data_dir(), root / "roaming");
    EXPECT_EQ(env().local_data_dir(), root / "local");
    EXPECT_EQ(env().home_dir(), root / "home");
    auto tmp = env().temp_dir();
    ASSERT_TRUE(tmp.has_value());
    EXPECT_EQ(fs::status(*tmp).permissions(), fs::perms::owner_all);
    for (const auto& dir : {root / "local", root / "roaming", root / "home"}) EXPECT_TRUE(fs::is_directory(dir));
    fs::create_directories(root / "home" / "locked" / "deep");
    // Without its permissions an ordinary user cannot list or empty this folder, so a plain
    // recursive delete would fail; the clean-up has to restore access first.
    fs::permissions(root / "home" / "locked", fs::perms::none);
  }
  EXPECT_EQ(shared_env(), before);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace qm::platform
