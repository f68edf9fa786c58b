#pragma once
// The front end's commands that prepare a phone: environment check, pairing check, pairing, and
// turning backup encryption off. Identifier and password rules are checked before any process starts;
// sidecar failures come back as Device / device.sidecar with the `DeviceError` text. The password is
// never logged or returned.
//
// Thread-safety: stateless; each command runs its own sidecar.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace qm::state {
struct AppState;
}

namespace qm::device::commands {

// 1–64 bytes of 0-9 a-f A-F "-", not starting with "-". Device / device.unspecified otherwise.
Result<void> validate_udid(std::string_view udid);

Result<nlohmann::ordered_json> check_env(state::AppState& state);
Result<nlohmann::ordered_json> validate_pair(state::AppState& state, std::string udid);
Result<nlohmann::ordered_json> pair_device(state::AppState& state, std::string udid);
// Answers null, a pause after the sidecar's success so the phone settles first.
Result<nlohmann::ordered_json> disable_encryption(state::AppState& state, std::string udid, std::string password);

}  // namespace qm::device::commands
