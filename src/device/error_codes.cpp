/*
 * Classifies sidecar error codes by exact match against the constants in the header; a code that
 * matches none, the empty one included, gets false.
 */
#include "device/error_codes.h"

#include <array>

namespace qm::device::codes {

bool is_pairing_code(std::string_view code) {
  return code == kInvalidOrMissingPairing || code == kPairingInvalidOrMissing;
}

bool is_transient_code(std::string_view code) {
  return code == kLockdowndConnectFailed || code == kDeviceDisconnectedOrTimeout;
}

bool is_retryable_backup_error(std::string_view code) {
  // Both pairing spellings and both dropped-link codes are listed here too, so a change to either
  // predicate above needs a matching edit.
  static constexpr std::array kRetryable = {
      kDiskFull,          kDeviceLocked,          kBackupFailed,
      kDeviceStorageFull, kTrustRequiredOrDenied, kLockdowndConnectFailed,
      kInvalidOrMissingPairing, kPairingInvalidOrMissing, kDeviceDisconnectedOrTimeout,
      kBackupProtocolExchangeFailed,
  };
  for (const std::string_view c : kRetryable) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace qm::device::codes
