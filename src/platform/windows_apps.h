#pragma once
// The Windows tools around Apple's device software: the Store's policy values in the registry, the app
// aliases folder, and starting winget, PowerShell and Explorer. On Linux there is no registry and none
// of these programs: the policy reads give nothing and every start fails, so no Windows program is ever
// looked up on PATH or run (a Windows interop folder on PATH would otherwise start the real ones).
// The program's `AppState` holds the layers; tests set doubles there (tests/support/fake_windows_tools.h).
//
// A real implementation resolves bare program names through PATH and the system folders only, never
// the working folder.
//
// Thread-safety: every function and method may be called from any thread; a `ToolProcess` is used by
// one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/os_error.h"
#include "sys/unique_fd.h"
#include "time/clock.h"

namespace qm::platform {

enum class RegistryHive { local_machine, current_user };

// The registry's own type numbers.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

struct RegistryValue {
  std::uint32_t type = kRegDword;
  std::uint64_t number = 0;  // meaningful for REG_DWORD
};

class StorePolicy {
 public:
  virtual ~StorePolicy() = default;
  // The value `name` under `key` of `hive`; absent when it does not exist or cannot be read.
  virtual std::optional<RegistryValue> read(RegistryHive hive, std::string_view key, std::string_view name) = 0;
};

// What happens to one standard stream of a started tool. Standard input is only ever empty or inherited.
enum class ToolStream { captured, discarded, inherited };

struct ToolStart {
  std::string program;  // a path, or a bare name found through the search path
  std::vector<std::string> args;
  ToolStream in = ToolStream::discarded;  // discarded: empty input
  ToolStream out = ToolStream::captured;
  ToolStream err = ToolStream::captured;
};

struct ToolWait {
  bool timed_out = false;
  std::uint32_t exit_code = 0;  // when not timed out
};

// A started tool. Dropping a handle that was not detached kills the process.
class ToolProcess {
 public:
  virtual ~ToolProcess() = default;
  // Waits for the end and collects captured output, at most `limit` from now. Fails with the OS error
  // of reading or waiting.
  virtual std::expected<ToolWait, sys::OsError> wait(time::Duration limit) = 0;
  // Captured output collected by `wait`.
  virtual std::string captured_stdout() const = 0;
  virtual std::string captured_stderr() const = 0;
  // The captured standard output as a stream to read line by line; -1 once taken. `wait` then leaves it.
  virtual sys::UniqueFd take_stdout() = 0;
  virtual void kill() = 0;
  // Lets the process run on alone: handles released, no wait, never killed.
  virtual void detach() = 0;
};

class WindowsTools {
 public:
  virtual ~WindowsTools() = default;
  virtual std::expected<std::unique_ptr<ToolProcess>, sys::OsError> start(const ToolStart& request) = 0;
};

// The Linux layers: no policy values, and every start fails with ENOENT "not available on this
// platform". The program's `AppState` holds them; a test sets its doubles there instead.
std::shared_ptr<StorePolicy> linux_store_policy();
std::shared_ptr<WindowsTools> linux_windows_tools();

// "$LOCALAPPDATA/Microsoft/WindowsApps/<name>" when an entry of that name exists there, tested without
// following it (aliases are reparse points); nothing when LOCALAPPDATA is unset or empty.
std::optional<std::filesystem::path> app_alias(std::string_view name);

}  // namespace qm::platform
