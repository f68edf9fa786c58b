#pragma once
// The sidecar error codes the core compares or makes itself, and the retry verdict for backup errors.
// Every other code a sidecar sends passes through unchanged. Comparisons are byte for byte.

#include <string_view>

namespace qm::device::codes {

inline constexpr std::string_view kUsbMuxdUnavailable = "UsbMuxdUnavailable";
inline constexpr std::string_view kDeviceLocked = "DeviceLocked";
inline constexpr std::string_view kTrustRequiredOrDenied = "TrustRequiredOrDenied";
// The pairing code comes in two spellings from different sidecar builds; both mean the same.
inline constexpr std::string_view kInvalidOrMissingPairing = "InvalidOrMissingPairing";
inline constexpr std::string_view kPairingInvalidOrMissing = "PairingInvalidOrMissing";
inline constexpr std::string_view kLockdowndConnectFailed = "LockdowndConnectFailed";
inline constexpr std::string_view kDeviceDisconnectedOrTimeout = "DeviceDisconnectedOrTimeout";
inline constexpr std::string_view kDeviceStorageFull = "DeviceStorageFull";
inline constexpr std::string_view kDiskFull = "DiskFull";
inline constexpr std::string_view kBackupFailed = "BackupFailed";
inline constexpr std::string_view kBackupProtocolExchangeFailed = "BackupProtocolExchangeFailed";
inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kListFailed = "ListFailed";
inline constexpr std::string_view kInfoFailed = "InfoFailed";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kCancelled = "Cancelled";

// Either spelling of the pairing code.
bool is_pairing_code(std::string_view code);

// The two codes of a dropped link, which one-shot calls retry once and a backup reconnects on.
bool is_transient_code(std::string_view code);

// Whether the front end may offer to run a failed backup again.
bool is_retryable_backup_error(std::string_view code);

}  // namespace qm::device::codes
