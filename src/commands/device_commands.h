#pragma once
// The front end's commands that prepare a phone: environment check, pairing check, pairing, and
// turning backup encryption off. Identifier and password rules are checked before any process starts;
// sidecar failures come back as Device / device.sidecar with the `DeviceError` text. The password is
// never logged or returned.
//
// Thread-safety: stateless; each command runs its own sidecar.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace qm::state {
struct AppState;
}

namespace qm::commands {

// 1–64 bytes of 0-9 a-f A-F "-", not starting with "-". Device / device.unspecified otherwise.
error::Result<void> validate_udid(std::string_view udid);

error::Result<nlohmann::ordered_json> check_env(state::AppState& state);
error::Result<nlohmann::ordered_json> validate_pair(state::AppState& state, std::string udid);
error::Result<nlohmann::ordered_json> pair_device(state::AppState& state, std::string udid);
// Answers null, a pause after the sidecar's success so the phone settles first.
error::Result<nlohmann::ordered_json> disable_encryption(state::AppState& state, std::string udid,
                                                         std::string password);

// The backup folder. Device / device.unspecified for a refused folder, kind Other for the settings
// store's own failures. The chosen text is stored as given, never normalised.
error::Result<nlohmann::ordered_json> get_backup_dir(state::AppState& state);
// "" goes back to the default folder.
error::Result<nlohmann::ordered_json> set_backup_dir(state::AppState& state, std::string path);
error::Result<nlohmann::ordered_json> check_disk_space(state::AppState& state, std::string path);

// The first refused system prefix `path` begins with, byte for byte and without a separator rule
// ("C:\WindowsData" is under "C:\Windows"); empty when none.
std::string_view refused_system_prefix(std::string_view path);
// Checks a folder the user picked, in order: not empty, no network or device path, absolute, under no
// system prefix (as written or with "." and ".." resolved), then created when missing, a directory, and
// writable (an empty probe file created and removed). Returns the text unchanged.
error::Result<std::filesystem::path> validate_backup_dir(std::string_view path);

// Moves the phone's folder in the backup root aside to "<udid>.discarded-<UTC %Y%m%dT%H%M%SZ>" (then
// "-2" … "-9" when taken), never over an existing entry; deletes it only when no move succeeds. Null
// after the identifier and settings checks, whatever happened to the folder (each outcome logged).
error::Result<nlohmann::ordered_json> clean_encrypted_backup(state::AppState& state, std::string udid);
// Removes an absolute backup folder (one holding a regular `Manifest.db`) with its retry-queue rows
// (matched on the text as given) and its moved-aside siblings. Works on the folder made canonical; a
// given link is removed after its target.
error::Result<nlohmann::ordered_json> delete_backup(state::AppState& state, std::string backup_path);
// The Io message of a failed folder removal, by the error's kind.
std::string delete_failure_message(const std::error_code& error);

// Device polling: both answer null and never fail.
error::Result<nlohmann::ordered_json> start_device_polling(state::AppState& state);
error::Result<nlohmann::ordered_json> stop_device_polling(state::AppState& state);
// Logs the host's and the phone's storage (and a room warning), then starts the backup sidecar in the
// backup folder; null once it runs. `full` absent means incremental.
error::Result<nlohmann::ordered_json> start_backup(state::AppState& state, std::string udid, std::optional<bool> full);
// Null when a running backup was signalled; Device / device.sidecar "no backup in progress" otherwise.
error::Result<nlohmann::ordered_json> cancel_backup(state::AppState& state);

}  // namespace qm::commands
