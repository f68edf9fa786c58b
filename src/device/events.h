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
inline constexpr std::string_view kBackupReconnectingEvent = "backup-reconnecting";
inline constexpr std::string_view kBackupCompleteEvent = "backup-complete";
inline constexpr std::string_view kBackupErrorEvent = "backup-error";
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

struct BackupReconnectingPayload {
  std::uint32_t attempt = 0;  // the run about to start: 2 or 3
  std::uint32_t max_attempts = 0;
  std::string error_code;

  bool operator==(const BackupReconnectingPayload&) const = default;
};

// {"attempt":…,"maxAttempts":…,"errorCode":…}
Json to_json(const BackupReconnectingPayload& payload);

struct BackupCompletePayload {
  std::string backup_path;
  double duration_sec = 0;
  std::string udid;

  bool operator==(const BackupCompletePayload&) const = default;
};

// {"backupPath":…,"durationSec":…,"udid":…}; the duration in its shortest round-trip form (61.0 for
// 61), null when not finite.
Json to_json(const BackupCompletePayload& payload);

struct BackupErrorPayload {
  std::string error_code;
  std::string detail;
  bool is_retryable = false;

  bool operator==(const BackupErrorPayload&) const = default;
};

// {"errorCode":…,"detail":…,"isRetryable":…}
Json to_json(const BackupErrorPayload& payload);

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
