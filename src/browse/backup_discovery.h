#pragma once
// Finds the device backups already on this computer: a shallow walk of likely places, each folder
// holding a `Manifest.db` listed once with its device identifier, the time it was taken and the
// device's name from its `Info.plist`, newest first. The time taken is Info.plist's `Last Backup Date`
// when it has one (a copied backup's files carry the time of the copy), else the manifest's last write.
//
// The walk only reads. Roots that do not exist and folders that cannot be listed are skipped; new
// folder scans stop once `kScanStopCount` backups are known. Everything here blocks: the command runs
// the walk on the blocking pool.
//
// Thread-safety: calls share no state and may run concurrently.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backup/property_list.h"
#include "browse/browse_state.h"
#include "error/app_error.h"

namespace qm::browse {

inline constexpr std::size_t kScanStopCount = 64;
// The settings' folder and the profile's backup folders are searched two levels deep, drive places
// three (one above a drive's own root).
inline constexpr int kFolderRootDepth = 2;
inline constexpr int kDriveRootDepth = 3;

struct BackupInfo {
  std::string backup_path;  // as reached, invalid UTF-8 replaced
  std::string udid;         // the folder's name; empty when it is not valid UTF-8
  std::string taken_at;     // RFC 3339 UTC, "+00:00"
  std::optional<std::string> device_name;
};

// {"backupPath","udid","takenAt","deviceName"} in that order; deviceName null when absent.
nlohmann::ordered_json to_json(const BackupInfo& info);

struct SearchRoot {
  std::filesystem::path path;
  int depth = kFolderRootDepth;
};

// Canonical path texts of the backups listed so far.
using SeenSet = std::unordered_set<std::string>;

// The roots after the settings' folder: the three profile folders of Apple's software (left out
// without a profile folder), then each drive place.
std::vector<SearchRoot> other_search_roots(const std::optional<std::filesystem::path>& home,
                                           std::span<const std::filesystem::path> drive_places);
// The same for this machine: `platform::env().home_dir()` and `platform::drive_places()`.
std::vector<SearchRoot> other_search_roots();

// Searches `settings_dir` (depth 2), then `other_roots` in order; sorted newest first (stable).
std::vector<BackupInfo> discover_backups(const std::filesystem::path& settings_dir,
                                         std::span<const SearchRoot> other_roots);

// Appends the backups below `folder`, down to `depth` levels.
void scan_for_backups(const std::filesystem::path& folder, int depth, SeenSet& seen, std::vector<BackupInfo>& list);
// Appends `folder`'s entry unless its canonical path was seen already.
void read_backup_info(const std::filesystem::path& folder, SeenSet& seen, std::vector<BackupInfo>& list);

// The device name an Info.plist's bytes give (XML or binary form): `Device Name`, else `Display Name`,
// trimmed; absent when neither is usable text or the bytes are no property list.
std::optional<std::string> device_name_from_plist(std::string_view bytes);
// `folder`/Info.plist read as a property list (backup/property_list.h: no link, FIFO or device, at most
// `kMaxPropertyListBytes`); nothing when it cannot be read, logged at DEBUG.
std::optional<backup::PropertyList> read_info_plist(const std::filesystem::path& folder);
// `read_info_plist`, then its device name as above.
std::optional<std::string> read_device_name(const std::filesystem::path& folder);

// Command `list_existing_backups`: the JSON array of `BackupInfo`.
error::Result<nlohmann::ordered_json> list_existing_backups(BrowseState& state);

}  // namespace qm::browse
