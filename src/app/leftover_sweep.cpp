/*
 * Finds and deletes old updater download folders in the temp directory. The short overload takes
 * the temp folder and the current time from the process environment and passes them to the full
 * one, which lists the folder one level deep. An entry must pass the name test, be a real
 * directory and be old enough before its whole tree is removed.
 */
#include "app/leftover_sweep.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "log/log.h"
#include "platform/env.h"
#include "sys/utf8_check.h"

namespace qm::app {

namespace {

namespace fs = std::filesystem;

// An entry exactly 3600 seconds old is still kept; it has to be older than that.
constexpr auto kMaxAge = std::chrono::seconds(3600);
constexpr std::string_view kMarker = "-updater-";

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

// With product "app", the name "app-1.2.0-beta-updater-x7" leaves "1.2.0-beta-updater-x7" after
// the first dash. The marker is found at 10, so "1.2.0-beta" is checked as the version.
// "app--updater-x7" fails because its marker sits at 0, leaving no version.
bool is_leftover_updater_name(std::string_view name, std::string_view product) {
  if (name.size() <= product.size() || !name.starts_with(product)) return false;
  if (name[product.size()] != '-') return false;
  const std::string_view rest = name.substr(product.size() + 1);
  const std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : rest.substr(0, at)) {
    if (!is_version_char(c)) return false;
  }
  return true;
}

void remove_leftover_updater_downloads(std::string_view product) {
  auto temp = platform::env().temp_dir();
  if (!temp) return;
  remove_leftover_updater_downloads(*temp, platform::env().clock().now_utc(), product);
}

void remove_leftover_updater_downloads(const fs::path& temp, time::SystemTime now, std::string_view product) {
  std::error_code ec;
  fs::directory_iterator it(temp, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // The name test accepts any bytes after the marker, so a name that is not valid UTF-8 is
    // turned away here, before its path could be logged.
    if (!sys::detail::is_valid_utf8(name) || !is_leftover_updater_name(name, product)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are never followed
    const time::SystemTime written{std::chrono::duration_cast<time::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (written > now || now - written <= kMaxAge) continue;
    std::error_code rm;
    fs::remove_all(path, rm);
    if (rm) {
      log::warn("lifecycle", "leftover updater download not removed",
                {{"path", path.string()}, {"error", rm.message()}});
    } else {
      log::info("lifecycle", "removed leftover updater download", {{"path", path.string()}});
    }
  }
}

}  // namespace qm::app
