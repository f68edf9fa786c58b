#pragma once
// Where the keep-awake guard's requests go. The guard (src/power) calls `set_execution_state` on its
// own thread, once with `kExecutionRequest` when it starts and once with `kExecutionWithdraw` before it
// ends; the flag values are those of the Windows execution-state interface. Linux has no per-thread
// execution state, so the real backend turns each thread's request into one logind "sleep:idle"
// inhibitor held by that thread until it withdraws.
//
// Thread-safety: `set_execution_state` may be called from many threads at once; each thread's
// request is independent of the others'. Failures are never reported to the caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform {

inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsDisplayRequired = 0x00000002;
inline constexpr std::uint32_t kEsContinuous = 0x80000000;
inline constexpr std::uint32_t kExecutionRequest = kEsContinuous | kEsSystemRequired | kEsDisplayRequired;
inline constexpr std::uint32_t kExecutionWithdraw = kEsContinuous;

class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // Applies `flags` for the calling thread, replacing that thread's earlier request.
  virtual void set_execution_state(std::uint32_t flags) = 0;
};

// Accepts every request and does nothing (no logind on this machine).
class NoopPowerBackend final : public PowerBackend {
 public:
  void set_execution_state(std::uint32_t) override {}
};

// Test double: records every call with the calling thread's id and name.
class RecordingPowerBackend final : public PowerBackend {
 public:
  struct Call {
    std::thread::id thread;
    std::string thread_name;
    std::uint32_t flags = 0;
  };
  void set_execution_state(std::uint32_t flags) override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Appends "<kernel thread id> 0x<flags as 8 hex digits>\n" to `path` for every call (for black-box
// tests of the program). Write failures are ignored.
class TraceFilePowerBackend final : public PowerBackend {
 public:
  explicit TraceFilePowerBackend(std::filesystem::path path) : path_(std::move(path)) {}
  void set_execution_state(std::uint32_t flags) override;

 private:
  std::filesystem::path path_;
};

// The logind backend on the bus at `bus_address` (the system bus when absent): nullptr when the bus
// cannot be reached or has no org.freedesktop.login1. Each thread holds at most one inhibitor fd.
std::shared_ptr<PowerBackend> make_logind_backend(std::optional<std::string> bus_address = std::nullopt);

// The machine's choice, made by the environment at the first keep-awake request (`Env::power`):
// `TraceFilePowerBackend` when `trace_file` (QUILLMERE_POWER_TRACE) names a file, else logind when the
// system bus has it, else `NoopPowerBackend`.
std::shared_ptr<PowerBackend> select_power_backend(const std::optional<std::string>& trace_file);

}  // namespace qm::platform
