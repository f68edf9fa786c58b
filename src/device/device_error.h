#pragma once
// The device layer's error: eight variants, each with a fixed text. A device error that reaches a
// command becomes `from_device` (Device, device.sidecar, the text). Texts built from outside
// input are valid UTF-8. Plain copyable value type.

#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "sys/os_error.h"

namespace qm::device {

class DeviceError {
 public:
  enum class Kind {
    SpawnFailed,
    ExitStatus,
    JsonParse,
    Reported,
    Cancelled,
    AlreadyRunning,
    NotRunning,
    SidecarMissing,
  };

  static DeviceError SpawnFailed(sys::OsError error);
  // A status above INT32_MAX (a Windows NTSTATUS) is given as its signed 32-bit value by the caller.
  static DeviceError ExitStatus(std::int32_t status, std::string stderr_text);
  static DeviceError JsonParse(std::string description);
  static DeviceError Reported(std::string code, std::string detail);
  static DeviceError Cancelled();
  static DeviceError AlreadyRunning();
  static DeviceError NotRunning();
  static DeviceError SidecarMissing();

  Kind kind() const { return kind_; }
  // "sidecar process spawn failed: ...", "backup already in progress", ...
  std::string text() const;

  // The carried facts; empty or absent for the variants that do not carry them.
  const std::optional<sys::OsError>& os_error() const { return os_error_; }  // SpawnFailed
  std::int32_t exit_status() const { return exit_status_; }                       // ExitStatus
  const std::string& code() const { return code_; }                               // Reported
  // ExitStatus: the standard error text; JsonParse: the reader's text; Reported: the detail.
  const std::string& detail() const { return detail_; }

 private:
  explicit DeviceError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::int32_t exit_status_ = 0;
  std::string code_;
  std::string detail_;
  std::optional<sys::OsError> os_error_;
};

// What a command returns for a device error: Device, device.sidecar, the text as the message.
error::AppError from_device(const DeviceError& error);

}  // namespace qm::device
