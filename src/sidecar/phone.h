#pragma once
// The sidecar's one-shot sub-commands over libimobiledevice: the USB multiplexer's device list, a
// phone's lockdown values, pairing, its validation, and turning backup encryption off. Each answers
// the reply record the core reads, or a failure with one of the core's error codes.
//
// Single-threaded: one sub-command per process.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::sidecar {

using Reply = nlohmann::ordered_json;

// {"ok":false,"error":code,"detail":detail}
Reply failure(std::string_view code, std::string detail);

// Writes `reply` as one line on standard output (invalid UTF-8 replaced); false when it could not.
bool write_reply(const Reply& reply);

Reply check_env();
Reply list_devices();
Reply device_info(const std::string& udid);
Reply validate_pair(const std::string& udid);
Reply pair(const std::string& udid);
// `password` is wiped before this returns.
Reply encryption_off(const std::string& udid, std::string& password);

// Whether the multiplexer answers a device-list request (with or without devices).
bool usbmuxd_reachable();

// The core's code for a lockdown error (a numeric lockdownd_error_t).
std::string_view lockdown_code(int error);

}  // namespace qm::sidecar
