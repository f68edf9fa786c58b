#pragma once
// Test doubles for the Windows tools layer (platform/windows_apps.h).
//
// FakeStorePolicy: a table of "hive\key\value" → (type, number), hive "HKLM" or "HKCU".
// FakeWindowsTools: records every start (program as given, argv, stream settings) and what happened to
//   its handle (waits with their limits, kill, detach, drop); each program is scripted by the name it
//   is started with: a start failure, an exit code (any 32-bit one), captured bytes, standard-output
//   lines for a line stream (written at start, more with `feed`; the stream ends when the process is
//   killed or dropped), a hang (a wait reports a time-out at once) or a failing wait. Unscripted
//   programs exit 0 with no output.
// FakeWindowsLayers: both doubles, set on the given AppState for its life, then the layers they
//   replaced put back.
// ScopedEnvVar: sets (or unsets) one environment variable for its life.
//
// Thread-safety: every method may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_apps.h"
#include "time/clock.h"

namespace qm::state {
struct AppState;
}

namespace qm::test {

class FakeStorePolicy final : public platform::StorePolicy {
 public:
  // `path` like "HKLM\SOFTWARE\Policies\Microsoft\WindowsStore\RemoveWindowsStore".
  void set(const std::string& path, std::uint32_t type, std::uint64_t number);
  std::optional<platform::RegistryValue> read(platform::RegistryHive hive, std::string_view key,
                                              std::string_view name) override;
  // Every path read, in order.
  std::vector<std::string> reads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, platform::RegistryValue> values_;
  std::vector<std::string> reads_;
};

struct ToolScript {
  static ToolScript exits(std::uint32_t code, std::string out = {}, std::string err = {});
  static ToolScript start_fails(int errno_value);
  static ToolScript wait_fails(int errno_value);
  static ToolScript hanging();
  static ToolScript writing(std::vector<std::string> lines);

  std::optional<int> start_errno;  // the start fails with this errno
  std::uint32_t exit_code = 0;
  std::string out;                 // captured standard output
  std::string err;                 // captured standard error
  std::vector<std::string> lines;  // written to the standard-output stream at start, each + "\n"
  bool hangs = false;
  std::optional<int> wait_errno;   // the wait fails with this errno
};

struct ToolRecord {
  platform::ToolStart request;
  std::vector<time::Duration> waits;  // the limit of each wait
  bool killed = false;                // by kill() or by a drop without detach
  bool detached = false;
  bool dropped = false;
};

class FakeWindowsTools final : public platform::WindowsTools {
 public:
  struct Feed;

  void script(const std::string& program, ToolScript script);
  std::expected<std::unique_ptr<platform::ToolProcess>, sys::OsError> start(
      const platform::ToolStart& request) override;

  // Every start in order, failed ones included.
  std::vector<ToolRecord> starts() const;
  // Writes one more line (+ "\n") to the standard-output stream of start `index`; false once it ended.
  bool feed(std::size_t index, const std::string& line);

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();  // shared with the handles
  std::map<std::string, ToolScript> scripts_;
  std::vector<std::shared_ptr<ToolRecord>> records_;
  std::vector<std::shared_ptr<Feed>> feeds_;
};

class FakeWindowsLayers {
 public:
  explicit FakeWindowsLayers(state::AppState& state);
  ~FakeWindowsLayers();
  FakeWindowsLayers(const FakeWindowsLayers&) = delete;
  FakeWindowsLayers& operator=(const FakeWindowsLayers&) = delete;

  FakeStorePolicy& policy() { return *policy_; }
  FakeWindowsTools& tools() { return *tools_; }

 private:
  state::AppState& state_;
  std::shared_ptr<FakeStorePolicy> policy_;
  std::shared_ptr<FakeWindowsTools> tools_;
  std::shared_ptr<platform::StorePolicy> previous_policy_;
  std::shared_ptr<platform::WindowsTools> previous_tools_;
};

}  // namespace qm::test
