#pragma once
// The real Env of a Linux machine. Folders follow the XDG base-directory rules with Quillmere's own
// overrides; facts come from uname, gethostname, /proc/self/exe and /proc/self/mountinfo.
//
// Environment variables (read on every call, so a change is seen at once):
//   QUILLMERE_LOCAL_DATA_DIR, QUILLMERE_ROAMING_DATA_DIR  else $XDG_DATA_HOME, else ~/.local/share
//   QUILLMERE_HOME_DIR                                    else $HOME, else the password entry
//   QUILLMERE_TEMP_DIR                                    then $XDG_RUNTIME_DIR/quillmere,
//                                                         then ~/.cache/quillmere/tmp
//   QUILLMERE_POWER_TRACE                                 read once, at the first `power()`
// Empty values are ignored. Relative values of the XDG variables are ignored, as the XDG rules ask;
// a relative Quillmere override is refused at start (`relative_folder_override`), since using the
// real user folders instead would read or wipe what the caller meant to keep apart. "~" is $HOME or
// the password entry.
//
// Thread-safety: every method may be called concurrently; the only state is the keep-awake backend,
// chosen once under a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace qm::platform {

class LinuxEnv final : public Env {
 public:
  // Reads one environment variable; absent when unset. Tests pass a table instead of the process's.
  using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

  // With no lookup the process environment is read.
  explicit LinuxEnv(VariableLookup lookup = {});
  LinuxEnv(const LinuxEnv&) = delete;
  LinuxEnv& operator=(const LinuxEnv&) = delete;

  std::optional<std::filesystem::path> local_data_dir() override;
  std::optional<std::filesystem::path> roaming_data_dir() override;
  std::optional<std::filesystem::path> home_dir() override;
  error::Result<std::filesystem::path> temp_dir() override;
  std::optional<std::string> host_name() override;
  std::string os_version() override;
  std::optional<std::string> executable_identity() override;
  std::vector<Volume> volumes() override;
  time::Clock& clock() override { return clock_; }
  // `select_power_backend` at the first call.
  std::shared_ptr<PowerBackend> power() override;

 private:
  std::optional<std::string> variable(const char* name) const;
  std::optional<std::filesystem::path> absolute_variable(const char* name) const;
  std::optional<std::filesystem::path> user_home() const;
  std::optional<std::filesystem::path> data_home() const;

  VariableLookup lookup_;
  time::SystemClock clock_;
  std::mutex power_mu_;
  std::shared_ptr<PowerBackend> power_;  // under power_mu_
};

// The refusal for the first QUILLMERE_*_DIR override that is set to a relative path, naming the
// variable; nothing when every override is unset, empty or absolute. Without a lookup the process
// environment is read.
std::optional<std::string> relative_folder_override(const LinuxEnv::VariableLookup& lookup = {});

// The pieces of LinuxEnv that work on text, for tests.

// The leading run of up to three dot-separated numbers of a kernel release, or "Unknown".
std::string os_version_from_release(std::string_view release);

// "<dev hex>-<ino hex>", lower case, no leading zeros.
std::string file_identity_text(std::uint64_t device, std::uint64_t inode);

struct MountEntry {
  std::filesystem::path mount_path;  // octal escapes (\040 ...) decoded
  std::string fs_type;               // with its subtype ("fuse.sshfs")
};

// The mounts listed in the text of a mountinfo file, in order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether a file-system type names a network file system (listed as a volume that is not local).
bool is_network_fs(std::string_view fs_type);

// Whether a file-system type is an optical disc's (iso9660, udf): not local either.
bool is_optical_fs(std::string_view fs_type);

// The volumes of a mount list, each mount path once (the first entry of a path wins); `sizes` is
// asked only for local mounts, and a local mount it gives no sizes for (or 0 blocks) is left out.
struct VolumeSizes {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
using VolumeSizer = std::function<std::optional<VolumeSizes>(const std::filesystem::path&)>;
std::vector<Volume> volumes_of(const std::vector<MountEntry>& mounts, const VolumeSizer& sizes);

}  // namespace qm::platform
