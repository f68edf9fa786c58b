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

#include "backup/backup_file.h"
#include "browse/browse_state.h"
#include "log/log.h"
#include "platform/drive_places.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"
#include "sys/unique_fd.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/rfc3339.h"

namespace qm::parse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "Manifest.db";

// System and tool folders that never hold a backup worth the walk.
constexpr std::array<std::string_view, 8> kExcludedNames = {
    "Windows",      "Program Files",        "Program Files (x86)", "ProgramData",
    "$Recycle.Bin", "System Volume Information", "node_modules",     "AppData"};

// XML window after a key, and the binary form's window after "Device Name".
constexpr std::size_t kXmlWindowBytes = 2048;
constexpr std::size_t kBinaryWindowBytes = 256;
constexpr std::size_t kMinBinaryPlistBytes = 11;
constexpr std::size_t kMinRunBytes = 3;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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

bool holds_manifest(const fs::path& folder) { return stat_of(folder / kManifestName).has_value(); }

// A folder's own name, also for a path written with a trailing separator.
std::string folder_name(const fs::path& folder) {
  fs::path p = folder;
  while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p.filename().string();
}

// The last-write time in whole seconds, when the time is one a `SystemTime` holds and not before 1970.
std::optional<time::SystemTime> whole_second_mtime(const struct stat& st) {
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > kMaxSeconds) return std::nullopt;
  return time::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::string taken_at_of(const fs::path& folder) {
  if (const auto st = stat_of(folder / kManifestName)) {
    if (const auto t = whole_second_mtime(*st)) return time::format_rfc3339_utc(*t, 0, "+00:00");
  }
  // Every entry carries a time; one without a readable time sorts first.
  return time::format_rfc3339_utc_auto(platform::env().clock().now_utc(), "+00:00");
}

std::optional<std::string> name_if_usable(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.front() == '<') return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> xml_device_name(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  for (std::string_view key : {"<key>Device Name</key>", "<key>Display Name</key>"}) {
    const auto at = bytes.find(key);
    if (at == std::string_view::npos) continue;
    auto window = bytes.substr(at + key.size(), kXmlWindowBytes);
    // End on a whole character: drop a cut sequence's leading byte and continuation bytes.
    if (window.size() == kXmlWindowBytes && at + key.size() + window.size() < bytes.size()) {
      std::size_t end = window.size();
      while (end > 0 && (static_cast<unsigned char>(bytes[at + key.size() + end]) & 0xC0) == 0x80) --end;
      window = window.substr(0, end);
    }
    constexpr std::string_view kOpen = "<string>";
    constexpr std::string_view kClose = "</string>";
    const auto open = window.find(kOpen);
    if (open == std::string_view::npos) continue;
    const auto close = window.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) continue;
    if (auto name = name_if_usable(window.substr(open + kOpen.size(), close - open - kOpen.size()))) return name;
  }
  return std::nullopt;
}

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A short code in capitals ("IPHONE_X") is a value of the property list, not a name.
bool only_capitals_and_underscores(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::optional<std::string> binary_device_name(std::string_view bytes) {
  constexpr std::string_view kKey = "Device Name";
  const auto at = bytes.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto window = bytes.substr(at + kKey.size(), kBinaryWindowBytes);
  std::size_t i = 0;
  while (i < window.size()) {
    if (!printable(static_cast<unsigned char>(window[i]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < window.size() && printable(static_cast<unsigned char>(window[i]))) ++i;
    const auto run = window.substr(start, i - start);
    if (run.size() < kMinRunBytes) continue;
    if (i == window.size()) return std::nullopt;  // the run may go on past the window
    const auto name = name_if_usable(run);
    if (name && name->find('/') == std::string::npos && name->find('\\') == std::string::npos &&
        !only_capitals_and_underscores(*name)) {
      return name;
    }
  }
  return std::nullopt;
}

// The whole file when it is a regular file within the bound; never blocks on a FIFO or device.
std::optional<std::string> read_bounded_regular_file(const fs::path& path) {
  auto opened = open_backup_file(path);
  if (!opened) return std::nullopt;
  const sys::UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxInfoPlistBytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxInfoPlistBytes) return std::nullopt;  // grew while being read
  }
  return bytes;
}

}  // namespace

nlohmann::ordered_json to_json(const BackupInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["backupPath"] = info.backup_path;
  j["udid"] = info.udid;
  j["takenAt"] = info.taken_at;
  j["deviceName"] = info.device_name ? nlohmann::ordered_json(*info.device_name) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<std::string> device_name_from_plist(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool xml = bytes.starts_with("<?xml") || bytes.starts_with("<plist") ||
                   (bytes.starts_with(kBom) && bytes.substr(kBom.size()).starts_with("<?xml"));
  if (xml) return xml_device_name(bytes);
  if (bytes.size() < kMinBinaryPlistBytes) return std::nullopt;
  return binary_device_name(bytes);
}

std::optional<std::string> read_device_name(const fs::path& folder) {
  const auto bytes = read_bounded_regular_file(folder / "Info.plist");
  if (!bytes) return std::nullopt;
  return device_name_from_plist(*bytes);
}

void read_backup_info(const fs::path& folder, SeenSet& seen, std::vector<BackupInfo>& list) {
  std::string key;
  if (char* canonical = ::realpath(folder.c_str(), nullptr)) {
    key = canonical;
    std::free(canonical);
  } else {
    key = folder.string();
  }
  if (!seen.insert(std::move(key)).second) return;

  BackupInfo info;
  info.backup_path = text::to_valid_utf8(folder.string());
  if (auto name = folder_name(folder); text::is_valid_utf8(name)) info.udid = std::move(name);
  info.taken_at = taken_at_of(folder);
  info.device_name = read_device_name(folder);
  list.push_back(std::move(info));
}

void scan_for_backups(const fs::path& folder, int depth, SeenSet& seen, std::vector<BackupInfo>& list) {
  if (list.size() >= kScanStopCount) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (!fs::is_directory(entry, type_ec)) continue;  // follows links
    const std::string name = entry.filename().string();
    if (name.starts_with('.') || is_excluded(name)) continue;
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
  if (home) {
    roots.push_back({*home / "Apple" / "MobileSync" / "Backup", kFolderRootDepth});
    roots.push_back({*home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup", kFolderRootDepth});
    roots.push_back({*home / "Library" / "Application Support" / "MobileSync" / "Backup", kFolderRootDepth});
  }
  for (const auto& place : drive_places) roots.push_back({place, kDriveRootDepth});
  return roots;
}

std::vector<SearchRoot> other_search_roots() {
  const auto places = platform::drive_places();
  return other_search_roots(platform::env().home_dir(), places);
}

std::vector<BackupInfo> discover_backups(const fs::path& settings_dir, std::span<const SearchRoot> other_roots) {
  std::vector<SearchRoot> roots;
  roots.reserve(other_roots.size() + 1);
  roots.push_back({settings_dir, kFolderRootDepth});
  roots.insert(roots.end(), other_roots.begin(), other_roots.end());

  std::vector<BackupInfo> list;
  SeenSet seen;
  for (const auto& root : roots) {
    if (!stat_of(root.path)) continue;
    if (holds_manifest(root.path)) {
      read_backup_info(root.path, seen, list);
    } else {
      scan_for_backups(root.path, root.depth, seen, list);
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.taken_at > b.taken_at; });
  return list;
}

Result<nlohmann::ordered_json> list_existing_backups(parse::BrowseState& state) {
  auto dir = state.settings->backup_dir();
  if (!dir) {
    return fail(AppError::make(ErrorKind::Io, codes::io_unspecified, "read backup_dir setting: " + dir.error().text()));
  }
  auto job = runtime::blocking_pool().spawn([settings_dir = fs::path(*dir),
                                             earlier = state.settings->earlier_backup_dirs()]()
                                                -> Result<std::vector<BackupInfo>> {
    try {
      // The backups saved in earlier folders stay listed after the folder changed.
      std::vector<SearchRoot> roots;
      for (const auto& folder : earlier) roots.push_back({fs::path(folder), kFolderRootDepth});
      std::ranges::move(other_search_roots(), std::back_inserter(roots));
      return discover_backups(settings_dir, roots);
    } catch (...) {
      runtime::report_panic(std::current_exception());
      return fail(AppError::other("list_existing_backups join: the search ended abnormally"));
    }
  });
  auto found = job.get();
  if (!found) return fail(std::move(found.error()));
  log::info("backup_list", "list_existing_backups: scan complete", {{"count", found->size()}});
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& info : *found) array.push_back(to_json(info));
  return array;
}

}  // namespace qm::parse
