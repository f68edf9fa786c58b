#pragma once
// The payloads of the device events, written compact with every key present (null when absent), in
// the order the front end expects.
//
// Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/records.h"

namespace qm::device {

inline constexpr std::string_view kDeviceStatusEvent = "device-status";
inline constexpr std::string_view kBackupProgressEvent = "backup-progress";
inline constexpr std::string_view kAppleInstallProgressEvent = "apple-devices-install-progress";

struct DeviceStatusPayload {
  DeviceState state = DeviceState::disconnected;
  std::optional<DeviceRecord> device;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;

  bool operator==(const DeviceStatusPayload&) const = default;
};

// {"state":…,"device":…,"errorCode":…,"errorDetail":…}
Json to_json(const DeviceStatusPayload& payload);

struct BackupProgressPayload {
  BackupPhase phase = BackupPhase::starting;
  int percent = 0;  // 0–255 as the sidecar sent it, unclamped
  std::optional<BackupMode> mode;

  bool operator==(const BackupProgressPayload&) const = default;
};

// {"phase":…,"percent":…,"mode":…}
Json to_json(const BackupProgressPayload& payload);

struct AppleInstallProgressPayload {
  std::string stage;  // "downloading", "preparing" or "installing"
  std::uint8_t percent = 0;  // 0–100
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const AppleInstallProgressPayload&) const = default;
};

// {"stage":…,"percent":…,"bytesDownloaded":…,"totalBytes":…}
Json to_json(const AppleInstallProgressPayload& payload);

}  // namespace qm::device
