/*
 * Checks the sweep that deletes old updater downloads from the temporary folder. Tests create
 * entries with chosen names and ages, run the sweep for one product name, and look at what is left
 * on disk and in the log. An entry goes only if its name fits, it is a real directory and it is
 * more than an hour old by the injected clock. The name rule is also tested on its own.
 */
#include "app/leftover_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LeftoverSweep : public test::TempFolderClockTest {
 protected:
  LeftoverSweep() { temp_.env().temp = temp_.tmp(); }

  // Sets `path`'s last-write time to `age` before the injected clock's now (negative: in the future).
  void written_ago(const fs::path& path, std::chrono::nanoseconds age) {
    const auto t = temp_.clock().now_utc() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The first entry is the access time and the second the modification time, each split into
    // seconds and remaining nanoseconds. AT_SYMLINK_NOFOLLOW dates a link itself instead of its
    // target.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  fs::path dir(const std::string& name, std::chrono::nanoseconds age) {
    const fs::path p = temp_.tmp() / name;
    fs::create_directory(p);
    std::ofstream(p / "package.msi") << "x";
    // Comes last because creating the file inside updates the directory's own modification time.
    written_ago(p, age);
    return p;
  }
};

TEST_F(LeftoverSweep, RemovesOnlyOldMatchingDirectories) {
  test::LogCapture cap;
  const fs::path old = dir("Quillmere-1.0.0-updater-k3", 2h);
  // Each breaks one condition: too young, no version, no hyphen after the product, a blank in the
  // version, and a time in the future.
  const fs::path kept[] = {
      dir("Quillmere-1.0.0-updater-k4", 10min), dir("Quillmere-updater-k5", 2h),
      dir("Quillmere1.0.0-updater-k6", 2h),     dir("Quillmere-1.0 0-updater-k7", 2h),
      dir("Quillmere-1.0.0-updater-k8", -1h),
  };
  const fs::path file = temp_.tmp() / "Quillmere-1.0.0-updater-f";
  std::ofstream(file) << "x";
  written_ago(file, 2h);
  const fs::path target = dir("elsewhere", 2h);
  const fs::path link = temp_.tmp() / "Quillmere-1.0.0-updater-l";
  // Name and age both fit, so only being a link saves it. The file checked in the target shows the
  // link was not followed.
  fs::create_directory_symlink(target, link);
  written_ago(link, 2h);

  remove_leftover_updater_downloads("Quillmere");

  EXPECT_FALSE(fs::exists(old));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "package.msi"));
  ASSERT_EQ(cap.count("removed leftover updater download"), 1u);
  const auto* line = cap.find("removed leftover updater download", "lifecycle");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("path"), old.string());
}

// At exactly 3600 seconds the folder stays; one millisecond more and it goes.
TEST_F(LeftoverSweep, AgeMustExceedAnHourStrictly) {
  const fs::path exact = dir("Quillmere-1.1.6-updater-a", 3600s);
  const fs::path over = dir("Quillmere-1.1.6-updater-b", 3600s + 1ms);
  remove_leftover_updater_downloads("Quillmere");
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(over));
}

TEST_F(LeftoverSweep, UnremovableFolderWarnsAndTheSweepGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test::LogCapture cap;
  const fs::path stuck = dir("Quillmere-1.0.0-updater-a", 2h);
  fs::create_directory(stuck / "inner");
  std::ofstream(stuck / "inner" / "f") << "x";
  // Without write permission on `inner` its file can be listed but not unlinked, so removing the
  // tree fails.
  fs::permissions(stuck / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path other = dir("Quillmere-1.0.0-updater-b", 2h);

  remove_leftover_updater_downloads("Quillmere");

  // Permissions are restored before the checks so the temporary folder can be cleaned up.
  fs::permissions(stuck / "inner", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(other));
  const auto* warn = cap.find("leftover updater download not removed", "lifecycle");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("path"), stuck.string());
  EXPECT_TRUE(warn->has_field("error"));
}

TEST_F(LeftoverSweep, UnlistableTempFolderIsSilent) {
  test::LogCapture cap;
  // Two failures in turn: no temporary folder is known, then the known one does not exist.
  temp_.env().fail_temp("no temp folder");
  remove_leftover_updater_downloads("Quillmere");
  temp_.env().temp = temp_.root() / "missing";
  remove_leftover_updater_downloads("Quillmere");
  EXPECT_EQ(cap.size(), 0u);
}

// The part before `-updater-` must not be empty and may hold dots, hyphens and plus signs but no
// underscore. The part after it may be empty, and case matters.
TEST(LeftoverSweepName, Rule) {
  EXPECT_TRUE(is_leftover_updater_name("Quillmere-1.1.6-updater-a1B2c3", "Quillmere"));
  EXPECT_TRUE(is_leftover_updater_name("Quillmere-1.2.0-rc.1+b-updater-", "Quillmere"));
  EXPECT_FALSE(is_leftover_updater_name("Quillmere", "Quillmere"));
  EXPECT_FALSE(is_leftover_updater_name("Quillmere--updater-x", "Quillmere"));
  EXPECT_FALSE(is_leftover_updater_name("Quillmere-1_0-updater-x", "Quillmere"));
  EXPECT_FALSE(is_leftover_updater_name("quillmere-1.0-updater-x", "Quillmere"));
}

}  // namespace
}  // namespace qm::app
