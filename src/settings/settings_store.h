#pragma once
// The settings file: device identifier, backup folder and the earlier ones, image-processing switch and
// per-user flags.
//
// `settings.json` in `<LocalAppData>/Quillmere` (the private temp folder when there is no local data
// folder). Reads go to the file every time; nothing is kept in memory. A change takes the store's
// mutex, loads, changes one field and saves (temp file `settings.json.tmp`, mode 0600, flushed, then
// renamed over `settings.json`), so a reader never sees a half-written file. A file that does not
// parse (bad JSON, a repeated key, a wrong type) is moved to `settings.json.bak` and reads as defaults.
// A file that exists but cannot be read reads as defaults too, but a change to it fails with
// `AuthError::Io` and leaves it alone, so a passing read error never costs the device id or folder.
//
// Thread-safety: every method may be called from any thread; changes are serialised by the mutex.
// All operations block on the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/auth_error.h"

namespace qm::settings {

struct UserSpecificSettings {
  bool has_seen_welcome_guide = false;

  bool operator==(const UserSpecificSettings&) const = default;
};

// The file's content. The defaults here are those of a missing or unreadable file; a file that parses
// but lacks `image_processing_enabled` reads it as true.
struct SettingsFile {
  std::uint32_t version = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> backup_dir;
  // The folders used before the current one, oldest first: their backups stay where they are.
  std::vector<std::string> earlier_backup_dirs;
  bool image_processing_enabled = false;
  // Carried through unchanged, in file order.
  std::vector<std::pair<std::string, UserSpecificSettings>> per_user;

  bool operator==(const SettingsFile&) const = default;
};

template <class T>
using SettingsResult = std::expected<T, error::AuthError>;

class SettingsStore {
 public:
  // Computes the path; touches no file.
  SettingsStore();
  explicit SettingsStore(std::filesystem::path file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // `<LocalAppData>/Quillmere/settings.json`, else the same under the private temp folder; empty when
  // neither exists (every save then fails).
  static std::filesystem::path default_path();
  const std::filesystem::path& path() const { return path_; }

  // Never fails: defaults when the file is missing (no log), unreadable (WARN) or malformed (ERROR,
  // moved to `.bak`).
  SettingsFile load() const;
  // Writes `settings` with version 1. Io when the folder, the temp file or the rename fails (the
  // previous `settings.json` is then untouched).
  SettingsResult<void> save(SettingsFile settings) const;

  // The stored identifier, or a new UUIDv4 saved first. All callers get the one stored value.
  SettingsResult<std::string> device_id();
  // The stored folder as it is, or `<Profile>/Quillmere` (created, not saved). TokenStore "no home
  // directory" without a profile folder; Io when the default folder cannot be created.
  SettingsResult<std::string> backup_dir() const;
  // Both remember the folder in use before (the default one too) among the earlier folders, and
  // take the new folder out of them.
  SettingsResult<void> set_backup_dir(std::string_view folder);
  SettingsResult<void> clear_backup_dir();
  std::vector<std::string> earlier_backup_dirs() const;
  SettingsResult<void> set_device_id(std::string_view id);
  bool image_processing_enabled() const;

 private:
  // `load`, also telling whether the file existed but could not be read. `locked`: the caller holds
  // the mutex.
  std::pair<SettingsFile, std::optional<sys::OsError>> load_checked(bool locked) const;
  template <class F>
  SettingsResult<void> change(F&& edit);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace qm::settings
