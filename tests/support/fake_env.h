#pragma once
// A test double for platform::Env. Every item is a public field: a value, absent (std::nullopt) or,
// for the temp folder, an error. Defaults: no folders, a temp-folder Io error, host "test-host",
// OS "6.1.0", identity "803-1a2b", no volumes, a ManualClock, and a keep-awake backend that does
// nothing (set `power_backend` to a `platform::RecordingPowerBackend` to see the requests).
//
// ScopedClock: the environment installed before, but with the given clock, for its lifetime; the
// program's code reads the clock only through the environment. Install and remove it in the order
// of the other environments a test installs (last in, first out).
//
// Thread-safety: methods may be called concurrently; set the fields before other threads use the
// double (or between their uses), as with any plain struct.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/env_wrapper.h"
#include "platform/power_backend.h"
#include "time/clock.h"

namespace qm::test {

class FakeEnv : public platform::Env {
 public:
  // With no clock a fresh ManualClock is used.
  explicit FakeEnv(std::shared_ptr<time::Clock> clock = nullptr);
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> roaming_data;
  std::optional<std::filesystem::path> home;
  error::Result<std::filesystem::path> temp;
  std::optional<std::string> host;
  std::string os;
  std::optional<std::string> exe_identity;
  std::vector<platform::Volume> volume_list;
  std::shared_ptr<platform::PowerBackend> power_backend = std::make_shared<platform::NoopPowerBackend>();

  // The clock as a ManualClock; null when a different clock was given.
  time::ManualClock* manual_clock() const;
  std::shared_ptr<time::Clock> shared_clock() const { return clock_; }

  // Makes the temp folder fail with an Io error carrying `message`.
  void fail_temp(std::string message);

  std::optional<std::filesystem::path> local_data_dir() override { return local_data; }
  std::optional<std::filesystem::path> roaming_data_dir() override { return roaming_data; }
  std::optional<std::filesystem::path> home_dir() override { return home; }
  error::Result<std::filesystem::path> temp_dir() override { return temp; }
  std::optional<std::string> host_name() override { return host; }
  std::string os_version() override { return os; }
  std::optional<std::string> executable_identity() override { return exe_identity; }
  std::vector<platform::Volume> volumes() override { return volume_list; }
  time::Clock& clock() override { return *clock_; }
  std::shared_ptr<platform::PowerBackend> power() override { return power_backend; }

 private:
  std::shared_ptr<time::Clock> clock_;
};

class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<time::Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  class ClockedEnv final : public platform::EnvWrapper {
   public:
    ClockedEnv(std::shared_ptr<platform::Env> target, std::shared_ptr<time::Clock> clock)
        : EnvWrapper(std::move(target)), clock_(std::move(clock)) {}
    time::Clock& clock() override { return *clock_; }

   private:
    std::shared_ptr<time::Clock> clock_;
  };

  std::shared_ptr<platform::Env> previous_;
};

}  // namespace qm::test
