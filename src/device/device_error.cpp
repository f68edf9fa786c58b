/*
 * Builds device errors and renders their message. Each factory sets the kind together with the
 * fields that kind carries, and `text()` picks the format by kind and reads just those fields.
 * Text from outside is repaired to valid UTF-8 on the way in, so the rendered message needs no
 * further check.
 */
#include "device/device_error.h"

#include <utility>

#include <fmt/format.h>

#include "text/utf8.h"

namespace qm::device {
namespace {

std::string valid_utf8(std::string text) {
  return text::is_valid_utf8(text) ? std::move(text) : text::to_valid_utf8(text);
}

}  // namespace

DeviceError DeviceError::SpawnFailed(sys::OsError error) {
  DeviceError e(Kind::SpawnFailed);
  // The text is repaired before the move; `text()` later reads `os_error_` without testing it,
  // relying on this factory to have filled it.
  error.text = valid_utf8(std::move(error.text));
  e.os_error_ = std::move(error);
  return e;
}

// The status need not come from a process: the backup drain passes -1 with "no started event",
// which renders as "sidecar exited with status -1: no started event".
DeviceError DeviceError::ExitStatus(std::int32_t status, std::string stderr_text) {
  DeviceError e(Kind::ExitStatus);
  e.exit_status_ = status;
  e.detail_ = valid_utf8(std::move(stderr_text));
  return e;
}

DeviceError DeviceError::JsonParse(std::string description) {
  DeviceError e(Kind::JsonParse);
  e.detail_ = valid_utf8(std::move(description));
  return e;
}

DeviceError DeviceError::Reported(std::string code, std::string detail) {
  DeviceError e(Kind::Reported);
  e.code_ = valid_utf8(std::move(code));
  e.detail_ = valid_utf8(std::move(detail));
  return e;
}

DeviceError DeviceError::Cancelled() { return DeviceError(Kind::Cancelled); }
DeviceError DeviceError::AlreadyRunning() { return DeviceError(Kind::AlreadyRunning); }
DeviceError DeviceError::NotRunning() { return DeviceError(Kind::NotRunning); }
DeviceError DeviceError::SidecarMissing() { return DeviceError(Kind::SidecarMissing); }

std::string DeviceError::text() const {
  switch (kind_) {
    case Kind::SpawnFailed: return fmt::format("sidecar process spawn failed: {}", os_error_->text);
    case Kind::ExitStatus: return fmt::format("sidecar exited with status {}: {}", exit_status_, detail_);
    case Kind::JsonParse: return fmt::format("sidecar JSON parse failed: {}", detail_);
    case Kind::Reported: return fmt::format("sidecar reported error [{}]: {}", code_, detail_);
    case Kind::Cancelled: return "operation cancelled";
    case Kind::AlreadyRunning: return "backup already in progress";
    case Kind::NotRunning: return "no backup in progress";
    case Kind::SidecarMissing: return "sidecar binary not found at expected path";
  }
  // Reached only for a value outside the enumerators, since the switch covers all eight.
  return {};
}

// The kind is flattened here: a reported sidecar code survives only inside the message, so code
// that branches on it must do so before this call.
error::AppError from_device(const DeviceError& error) {
  return error::AppError::make(error::ErrorKind::Device, qm::error::codes::device_sidecar, error.text());
}

}  // namespace qm::device
