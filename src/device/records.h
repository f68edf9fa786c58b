#pragma once
// The records the device sidecar answers in, the lines of its backup stream, and the enumerations the
// device layer sends to the front end.
//
// Reading follows one rule set: required members present; a text is a JSON string, a flag true or
// false, a byte count a JSON integer 0…2^64−1 (no sign, fraction or float token); an optional member
// may be missing or null; unknown members ("ok" among them) are ignored. Errors use the phrases
// "missing field `x`", "invalid type: string \"true\", expected a boolean", "invalid type: sequence,
// expected struct ListResult". Writers emit every member in table order, absent optionals as null.
//
// Pure functions, thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::device {

using Json = nlohmann::ordered_json;
template <class T>
using ReadResult = std::expected<T, std::string>;

struct ListResult {
  std::vector<std::string> udids;
};

struct DeviceRecord {
  std::string udid;
  std::string name;
  std::string ios;
  std::string product_type;
  std::optional<std::string> build_version;
  std::optional<std::string> serial_number;
  bool will_encrypt = false;
  bool paired = false;
  std::optional<std::uint64_t> device_free_bytes;
  std::optional<std::uint64_t> device_total_bytes;
  std::optional<std::uint64_t> device_restore_available_bytes;

  bool operator==(const DeviceRecord&) const = default;
};

struct CheckEnvResult {
  std::string platform;
  bool apple_driver_installed = false;
  bool usbmuxd_reachable = false;
  std::string sidecar_version;
  std::string pymobiledevice3_version;
};

struct ValidatePairResult {
  bool valid = false;
  std::optional<std::string> reason;
};

struct PairResult {
  bool paired = false;
};

enum class BackupMode { Full, Incremental };
enum class BackupPhase { starting, in_progress, complete, cancelled };
enum class DeviceState { disconnected, drivers_not_installed, multiple_devices, detecting, needs_pairing, locked, ready };

std::string_view to_string(BackupMode mode);    // "full", "incremental"
std::string_view debug_text(BackupMode mode);   // "Full", "Incremental"
std::string_view to_string(BackupPhase phase);  // "starting", "in_progress", ...
std::string_view to_string(DeviceState state);  // "disconnected", ..., "ready"

struct BackupEvent {
  struct Started {
    BackupMode mode = BackupMode::Full;
    std::string udid;
  };
  struct Progress {
    std::uint8_t percent = 0;
  };
  struct Complete {
    std::string backup_path;
    double duration_sec = 0;
  };
  struct Cancelled {};
  std::variant<Started, Progress, Complete, Cancelled> value;
};

ReadResult<ListResult> read_list_result(const Json& j);
ReadResult<DeviceRecord> read_device_record(const Json& j);
ReadResult<CheckEnvResult> read_check_env_result(const Json& j);
ReadResult<ValidatePairResult> read_validate_pair_result(const Json& j);
ReadResult<PairResult> read_pair_result(const Json& j);
// One line of the backup stream, tagged by "event".
ReadResult<BackupEvent> read_backup_event(const Json& j);

Json to_json(const CheckEnvResult& r);
Json to_json(const ValidatePairResult& r);
Json to_json(const DeviceRecord& r);

// For log lines: `Started { mode: Incremental, udid: "…" }`, `Progress { percent: 40 }`,
// `Complete { backup_path: "…", duration_sec: 61.0 }`, `Cancelled`.
std::string debug_text(const BackupEvent& event);

}  // namespace qm::device
