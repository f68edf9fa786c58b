#pragma once
// The machine as the core sees it: folders, host facts, volumes, the clock and the keep-awake
// backend. One interface with the real Linux implementation and a test double
// (tests/support/fake_env.h), chosen at start-up.
// Modelled on LevelDB's Env, which has no global setter: LevelDB hands its Env to each database in its
// options. Here the environment is the one process-wide seam, because it is read in most folders, by
// start-up before any `AppState` exists (temp and log folders, the session's expiry) and by readers
// that are given no state at all (elapsed times in their log lines), so passing it in would thread an
// `Env&` through nearly every signature. Callers ask `platform::env()`; a test installs its double with
// `set_env` (or `test::TempFolder`, `test::ScopedClock`). Every other service is passed in: held by
// `AppState` or the account's services, or given to the run or the call that uses it.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "time/clock.h"

namespace qm::platform {

class PowerBackend;

struct Volume {
  std::filesystem::path mount_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to an unprivileged user
  // False for network and optical mounts: listed so a path on them is not taken for the volume above,
  // but never asked for sizes (statvfs on a dead server can hang), so both figures stay 0.
  bool local = true;
};

class Env {
 public:
  virtual ~Env() = default;

  // Known folders; absent when the platform cannot name one. Nothing is created.
  virtual std::optional<std::filesystem::path> local_data_dir() = 0;    // LocalAppData
  virtual std::optional<std::filesystem::path> roaming_data_dir() = 0;  // RoamingAppData
  virtual std::optional<std::filesystem::path> home_dir() = 0;          // Profile

  // The private per-user temp folder, created mode 0700 on first use. A candidate that is a symlink
  // or owned by another user is refused and the next candidate tried; Io error when none is usable.
  virtual error::Result<std::filesystem::path> temp_dir() = 0;

  // Host name, absent when it cannot be read or is not valid UTF-8.
  virtual std::optional<std::string> host_name() = 0;
  // Kernel release reduced to its leading numbers ("6.1.0"), or "Unknown".
  virtual std::string os_version() = 0;
  // "<st_dev hex>-<st_ino hex>" of the running executable, absent on failure.
  virtual std::optional<std::string> executable_identity() = 0;
  // Local volumes with their sizes (network file systems and block-less mounts left out).
  virtual std::vector<Volume> volumes() = 0;

  virtual time::Clock& clock() = 0;

  // Where keep-awake requests go (power_backend.h). The real one chooses at its first call, never
  // before (the choice may probe the system bus), and answers the same backend from then on.
  virtual std::shared_ptr<PowerBackend> power() = 0;
};

// The process-wide environment (the Linux one unless a test installed another).
Env& env();
// Installs `e` process-wide; nullptr restores the Linux environment.
void set_env(std::shared_ptr<Env> e);

// The installed environment as a shared pointer, so a caller can put it back later. An environment
// once installed lives until the process ends, so a reference from env() never dangles when another
// one is installed.
std::shared_ptr<Env> shared_env();

// Creates `path` (and missing parents) as a private folder (mode 0700) for staging. An existing folder
// is accepted only when it is a real directory (not a symlink) owned by this user; it is then chmod-ed
// to 0700. Io error otherwise.
error::Result<void> make_private_dir(const std::filesystem::path& path);

}  // namespace qm::platform
