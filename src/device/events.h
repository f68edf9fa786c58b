#pragma once
// The payloads of the device events, written compact with every key present (null when absent), in
// the order the front end expects.
//
// Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "device/records.h"

namespace qm::device {

inline constexpr std::string_view kDeviceStatusEvent = "device-status";

struct DeviceStatusPayload {
  DeviceState state = DeviceState::disconnected;
  std::optional<DeviceRecord> device;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;

  bool operator==(const DeviceStatusPayload&) const = default;
};

// {"state":…,"device":…,"errorCode":…,"errorDetail":…}
Json to_json(const DeviceStatusPayload& payload);

}  // namespace qm::device
