#pragma once
// Scratch folders for tests, unique per use (mkdtemp under $TMPDIR or /tmp), so test processes can
// run in parallel.
//
// ScratchDir: just the folder, removed with everything in it on destruction.
// TempFolder: a scratch folder plus a FakeEnv whose known folders and temp folder point into it
//   (scratch/local, scratch/roaming, scratch/home, scratch/tmp, all created, tmp mode 0700), installed
//   with set_env; the destructor puts back the environment installed before and removes the folder.
//   Adjust `env()` fields freely during the test (e.g. `env().roaming_data = std::nullopt`). Its clock
//   is the replaced environment's, or the ManualClock it is given (which the whole program then sees).
//
// Not thread-safe; create and destroy on the test's thread.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/fake_env.h"
#include "time/clock.h"

namespace qm::test {

class ScratchDir {
 public:
  ScratchDir();  // aborts the test program when no folder can be made
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempFolder {
 public:
  TempFolder();
  explicit TempFolder(std::shared_ptr<time::ManualClock> clock);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path local() const { return root() / "local"; }
  std::filesystem::path roaming() const { return root() / "roaming"; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }

  FakeEnv& env() const { return *env_; }
  const std::shared_ptr<FakeEnv>& shared_env() const { return env_; }
  // The ManualClock given at construction; only for a folder built with one.
  time::ManualClock& clock() const { return *env_->manual_clock(); }

 private:
  explicit TempFolder(std::shared_ptr<time::Clock> clock);

  ScratchDir scratch_;
  std::shared_ptr<FakeEnv> env_;
  std::shared_ptr<platform::Env> previous_;
};

// A fixture with a TempFolder installed for each test.
class TempFolderTest : public ::testing::Test {
 protected:
  TempFolder temp_;
};

// The same with a ManualClock as the environment's clock, for tests that read or move time.
class TempFolderClockTest : public ::testing::Test {
 protected:
  TempFolder temp_{std::make_shared<time::ManualClock>()};
};

}  // namespace qm::test
