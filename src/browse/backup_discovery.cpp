/*
 * Searches likely folders for device backups and lists them newest first. list_existing_backups
 * reads the settings and runs the search on the blocking pool; discover_backups takes the roots in
 * order, and scan_for_backups descends until a folder with a Manifest.db goes to read_backup_info.
 * One seen set and one list pass through the whole search: the set drops a backup reached by a
 * second path, and the list's size stops further scans. A folder or Info.plist that cannot be read
 * does not fail the search.
 */
#include "browse/backup_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "backup/property_list.h"
#include "browse/browse_state.h"
#include "log/log.h"
#include "platform/drive_places.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/rfc3339.h"

namespace qm::browse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "Manifest.db";

// System and tool folders that never hold a backup worth the walk.
constexpr std::array<std::string_view, 8> kExcludedNames = {
    "Windows",      "Program Files",        "Program Files (x86)", "ProgramData",
    "$Recycle.Bin", "System Volume Information", "node_modules",     "AppData"};

// Folds only A to Z, byte by byte, so the result does not depend on the locale: "WINDOWS" equals
// "Windows", while accented letters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The whole name must match: "windows" is excluded, "Windows.old" is not.
bool is_excluded(std::string_view name) {
  return std::any_of(kExcludedNames.begin(), kExcludedNames.end(),
                     [&](std::string_view excluded) { return equals_ignoring_ascii_case(name, excluded); });
}

// stat(2), following links.
std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The name alone marks a backup; the database is not opened. A broken link of that name does not
// count, because stat looks at the target.
bool holds_manifest(const fs::path& folder) { return stat_of(folder / kManifestName).has_value(); }

// A folder's own name, also for a path written with a trailing separator.
std::string folder_name(const fs::path& folder) {
  // "/a/Backup/" has an empty filename, so one step up gives "/a/Backup" and the name "Backup".
  // For "/" the parent is the path itself, which ends the loop with an empty name.
  fs::path p = folder;
  while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p.filename().string();
}

// The last-write time in whole seconds, when the time is one a `SystemTime` holds and not before 1970.
std::optional<time::SystemTime> whole_second_mtime(const struct stat& st) {
  // 9223372036 seconds, in the year 2262: one second more and a 64-bit count of nanoseconds could
  // overflow.
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > kMaxSeconds) return std::nullopt;
  return time::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

// The phone's own backup time when Info.plist has it (a copied folder carries the copy's times), else
// the manifest's last write.
std::string taken_at_of(const fs::path& folder, const std::optional<backup::PropertyList>& info) {
  if (info) {
    if (const auto when = info->root()["Last Backup Date"].date()) {
      // floor rounds towards the past on both sides of 1970, where a plain cast would round
      // towards zero: half a second before 1970 becomes -1, not 0.
      return time::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(*when), 0, "+00:00");
    }
  }
  if (const auto st = stat_of(folder / kManifestName)) {
    if (const auto t = whole_second_mtime(*st)) return time::format_rfc3339_utc(*t, 0, "+00:00");
  }
  // Every entry carries a time; one without a readable time sorts first.
  return time::format_rfc3339_utc_auto(platform::env().clock().now_utc(), "+00:00");
}

// A name is used trimmed; a blank one, markup or text that is not UTF-8 falls back to the next key.
std::optional<std::string> name_if_usable(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const auto trimmed = text::trim(text);
  // The empty test must come first, since front() on an empty view is undefined.
  if (trimmed.empty() || trimmed.front() == '<') return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> device_name_of(const backup::PropertyList& info) {
  // The order is the preference. A Device Name of blanks is passed over and Display Name is tried.
  for (const std::string_view key : {"Device Name", "Display Name"}) {
    if (const auto text = info.root()[key].string()) {
      if (auto name = name_if_usable(*text)) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const BackupInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["backupPath"] = info.backup_path;
  j["udid"] = info.udid;
  j["takenAt"] = info.taken_at;
  // Both branches are spelled as JSON values because the conditional needs one common type; the
  // key is written either way.
  j["deviceName"] = info.device_name ? nlohmann::ordered_json(*info.device_name) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<std::string> device_name_from_plist(std::string_view bytes) {
  const auto info = backup::PropertyList::parse(bytes, "Info.plist");
  if (!info) return std::nullopt;
  return device_name_of(*info);
}

std::optional<backup::PropertyList> read_info_plist(const fs::path& folder) {
  auto info = backup::PropertyList::read_file(folder / "Info.plist");
  if (!info) {
    log::debug("backup_list", "Info.plist not read: no device name or backup date from it",
               {{"error", info.error().message}});
    return std::nullopt;
  }
  // Moved because the list owns its tree through a unique_ptr and cannot be copied.
  return std::move(*info);
}

std::optional<std::string> read_device_name(const fs::path& folder) {
  const auto info = read_info_plist(folder);
  if (!info) return std::nullopt;
  return device_name_of(*info);
}

void read_backup_info(const fs::path& folder, SeenSet& seen, std::vector<BackupInfo>& list) {
  std::string key;
  // Resolving links and dots gives one key to a folder reached by several paths. realpath
  // allocates the text, so it is released with free.
  if (char* canonical = ::realpath(folder.c_str(), nullptr)) {
    key = canonical;
    std::free(canonical);
  } else {
    // When the path cannot be resolved it serves as written, and two spellings of one folder then
    // count as two.
    key = folder.string();
  }
  // The key is recorded before anything is read, so a repeat costs no second look at Info.plist.
  if (!seen.insert(std::move(key)).second) return;

  BackupInfo info;
  info.backup_path = text::to_valid_utf8(folder.string());
  // Left empty when it is not valid UTF-8, unlike the path above, which is repaired: an altered
  // name would no longer be the folder's identifier.
  if (auto name = folder_name(folder); text::is_valid_utf8(name)) info.udid = std::move(name);
  // Read once here and used for both the date and the device name.
  const auto plist = read_info_plist(folder);
  info.taken_at = taken_at_of(folder, plist);
  if (plist) info.device_name = device_name_of(*plist);
  list.push_back(std::move(info));
}

// With depth 2, root/a and root/a/b are examined but root/a/b/c is not: the nested call runs with
// depth 1 and goes no deeper.
void scan_for_backups(const fs::path& folder, int depth, SeenSet& seen, std::vector<BackupInfo>& list) {
  // Checked on entering a folder, not for each entry. A folder already being walked is finished,
  // so the list can grow past the limit.
  if (list.size() >= kScanStopCount) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    std::error_code type_ec;
    // A linked folder is walked like a real one. The depth limit ends link loops, and the seen set
    // drops backups met twice.
    if (!fs::is_directory(entry, type_ec)) continue;  // follows links
    const std::string name = entry.filename().string();
    if (name.starts_with('.') || is_excluded(name)) continue;
    // A backup's own subfolders are not searched, whatever depth remains.
    if (holds_manifest(entry)) {
      read_backup_info(entry, seen, list);
    } else if (depth > 1) {
      scan_for_backups(entry, depth - 1, seen, list);
    }
  }
}

std::vector<SearchRoot> other_search_roots(const std::optional<fs::path>& home,
                                           std::span<const fs::path> drive_places) {
  std::vector<SearchRoot> roots;
  // The folders are added without checking that they exist; discover_backups skips the missing
  // ones.
  if (home) {
    roots.push_back({*home / "Apple" / "MobileSync" / "Backup", kFolderRootDepth});
    roots.push_back({*home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup", kFolderRootDepth});
    roots.push_back({*home / "Library" / "Application Support" / "MobileSync" / "Backup", kFolderRootDepth});
  }
  for (const auto& place : drive_places) roots.push_back({place, kDriveRootDepth});
  return roots;
}

std::vector<SearchRoot> other_search_roots() {
  // Held in a local because the span passed on does not own the paths.
  const auto places = platform::drive_places();
  return other_search_roots(platform::env().home_dir(), places);
}

std::vector<BackupInfo> discover_backups(const fs::path& settings_dir, std::span<const SearchRoot> other_roots) {
  std::vector<SearchRoot> roots;
  roots.reserve(other_roots.size() + 1);
  // Order matters for duplicates: the first root that reaches a backup decides the path it is
  // listed under.
  roots.push_back({settings_dir, kFolderRootDepth});
  roots.insert(roots.end(), other_roots.begin(), other_roots.end());

  std::vector<BackupInfo> list;
  SeenSet seen;
  for (const auto& root : roots) {
    if (!stat_of(root.path)) continue;
    // A root may itself be a backup. It is then listed directly, even past the scan limit, and
    // nothing below it is searched.
    if (holds_manifest(root.path)) {
      read_backup_info(root.path, seen, list);
    } else {
      scan_for_backups(root.path, root.depth, seen, list);
    }
  }
  // The times share one offset and run from year down to second, so text order is time order:
  // "2024-05-02T08:00:00+00:00" comes before "2024-04-30T08:00:00+00:00". Equal times keep the
  // order of the search.
  std::stable_sort(list.begin(), list.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.taken_at > b.taken_at; });
  return list;
}

error::Result<nlohmann::ordered_json> list_existing_backups(BrowseState& state) {
  auto dir = state.settings->backup_dir();
  if (!dir) {
    return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                             "read backup_dir setting: " + dir.error().text()));
  }
  // The settings are read on the calling thread and captured by value, so the worker does not
  // touch `state`.
  auto job = runtime::blocking_pool().spawn(
      [settings_dir = fs::path(*dir),
       earlier = state.settings->earlier_backup_dirs()]() -> error::Result<std::vector<BackupInfo>> {
        try {
      // The backups saved in earlier folders stay listed after the folder changed.
          std::vector<SearchRoot> roots;
          // Placed ahead of the general roots, so a backup found through both is listed under its
          // earlier folder.
          for (const auto& folder : earlier) roots.push_back({fs::path(folder), kFolderRootDepth});
          std::ranges::move(other_search_roots(), std::back_inserter(roots));
          return discover_backups(settings_dir, roots);
        } catch (...) {
          // An exception ends here and becomes an ordinary error result, so the caller below
          // handles a crashed search like any other failure.
          runtime::report_panic(std::current_exception());
          return error::fail(error::AppError::other("list_existing_backups join: the search ended abnormally"));
        }
      });
  // Waits for the search to finish, so this command blocks its caller.
  auto found = job.get();
  if (!found) return error::fail(std::move(found.error()));
  log::info("backup_list", "list_existing_backups: scan complete", {{"count", found->size()}});
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& info : *found) array.push_back(to_json(info));
  return array;
}

}  // namespace qm::browse
