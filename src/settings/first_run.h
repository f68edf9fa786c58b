#pragma once
// What kind of start this is: the first after a fresh install, after a reinstall over an existing
// installation, after an in-app update, or a normal one. Only a fresh install wipes local data. The
// decision rests on the install marker (`<app folder>/.install_marker`, rewritten at every start), the
// executable's identity and the update-pending flag (`<app folder>/.update_pending`) that the front end
// writes just before it starts an in-app update. The app folder is `<LocalAppData>/Quillmere`, else
// `<private temp folder>/Quillmere`.
//
// `check` runs once, first thing in the process, before logging exists: its progress goes to standard
// error as "[first_run] ..." lines (write errors ignored). It never fails. A marker that exists but
// cannot be read (not absent, not malformed) keeps local data: the start counts as `Normal`.
//
// Thread-safety: `check` and `detect_and_wipe` touch files without locks and belong to start-up. The
// kept update result, the session-clear hook and the other functions may be used from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "sys/os_error.h"
#include "time/clock.h"

namespace qm::settings::first_run {

enum class FirstRunVerdict { FirstLaunch, Reinstall, Update, Normal };

// "FirstLaunch", "Reinstall", "Update" or "Normal".
std::string_view verdict_name(FirstRunVerdict verdict);

struct UpdateInstalled {
  std::optional<std::string> from;  // the marker's version
  std::string to;                   // the running version
  bool operator==(const UpdateInstalled&) const = default;
};

struct UpdateNotInstalled {
  std::optional<std::string> target_version;  // the flag's text
  bool operator==(const UpdateNotInstalled&) const = default;
};

// The in-app update as the check sees it: none, installed, or not installed.
using UpdateResult = std::variant<std::monostate, UpdateInstalled, UpdateNotInstalled>;

struct FirstRunReport {
  std::optional<std::string> previous_version;  // the marker's app_version
  UpdateResult update;
  bool wiped = false;  // true exactly for FirstLaunch
  FirstRunVerdict verdict = FirstRunVerdict::Normal;
};

struct InstallMarker {
  std::optional<std::string> file_id;
  std::optional<std::string> app_version;
  bool update_flag = false;
};

// The tolerant reader: absent when `text` is not a marker (empty, or a first line other than "v1" or
// "v2" after trimming). CR before LF is dropped; lines are trimmed; empty lines, lines without "=" and
// unknown keys are skipped; the later of two equal keys wins; `update_flag` is true only for "1".
std::optional<InstallMarker> parse_install_marker(std::string_view text);

// Clears the signed-in session during a fresh-install wipe. Without one the session step is skipped
// silently.
using SessionClearHook = std::function<error::Result<void>()>;

// The start-up check: marker path, executable identity and time from the platform environment, then
// `detect_and_wipe`; the report's update result is kept for `take_update_outcome`.
FirstRunReport check(const SessionClearHook& clear_session = {});

// The decision, the update result, the flag's removal, the wipe on a fresh install and the new marker
// (written to `.install_marker.tmp`, flushed, renamed over `marker`, mode 0600). The app folder is
// `marker`'s parent; the log folder is `program::log_dir()`.
FirstRunReport detect_and_wipe(const std::filesystem::path& marker, const std::filesystem::path& flag,
                               const std::optional<std::string>& identity, time::SystemTime now,
                               const SessionClearHook& clear_session = {});

// `<app folder>/.install_marker`; absent when no app folder can be named. Creates nothing.
std::optional<std::filesystem::path> install_marker_path();

// pending: creates the app folder, then writes the flag (the trimmed target version, or nothing)
// through `.update_pending.tmp` and a rename, mode 0600. Not pending: `clear_update_pending`.
std::expected<void, sys::OsError> mark_update_pending(bool pending,
                                                           const std::optional<std::string>& target_version);

// Deletes the flag file; one that does not exist counts as success.
std::expected<void, sys::OsError> clear_update_pending(const std::filesystem::path& flag);

// Deletes converted images ("<stem>_optimized.<jpg|jpeg|png|webp|gif|bmp|tiff|tif|heic|heif>", the
// extension in any letter case) below `folder`, which counts as being at `depth`. Only files inside a
// device backup are touched: the folder holding the file, or one of its ancestors up to `folder`, must
// hold a Manifest.db. Links are never followed; folders deeper than 32 are not read (one WARN line each).
void sweep_optimized_images(const std::filesystem::path& folder, std::uint32_t depth);

// Moves the kept update result out; none after the first call.
UpdateResult take_update_outcome();

// The front end's form: null for none, else {"installed","fromVersion","toVersion"} in that order.
nlohmann::ordered_json update_outcome_json(const UpdateResult& result);

// The report as log events on `lifecycle` (call once the logger is installed).
void log_first_run_outcome(const FirstRunReport& report);

}  // namespace qm::settings::first_run
