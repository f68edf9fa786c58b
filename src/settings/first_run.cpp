/*
 * Decides at start-up whether the local data belongs to this installation, and wipes it when no
 * usable install marker is found. check() locates the marker and the update flag beside it,
 * detect_and_wipe() compares both with the running version and executable identity, acts on the
 * verdict, then tries to rewrite the marker for the next start. mark_update_pending() leaves the
 * flag that a later start reads to tell an in-app update from a reinstall. The update outcome
 * waits in mutex-guarded state until take_update_outcome() collects it. Reading must come before
 * rewriting, or the comparison would see this run's own values.
 */
#include "settings/first_run.h"

#include "sys/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "build_config.h"
#include "db/cache_db.h"
#include "log/format.h"
#include "log/log.h"
#include "media/retry_stage.h"
#include "platform/env.h"
#include "program/log_dir.h"
#include "sys/write_all.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::settings::first_run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunningVersion = QM_VERSION;
constexpr std::string_view kAppFolder = "Quillmere";
constexpr std::string_view kMarkerName = ".install_marker";
constexpr std::string_view kFlagName = ".update_pending";
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// A flag older than this under an unchanged version means the update never ran.
constexpr std::chrono::seconds kFlagStaleAfter{600};
// Depths 0 to 32 are swept and 33 is refused. Each level keeps its directory open while its
// children are swept, so the cap also bounds the descriptors in use.
constexpr std::uint32_t kMaxSweepDepth = 32;
constexpr std::string_view kLifecycle = "lifecycle";

// Lower case only, because the extension is lowered before the comparison.
constexpr std::array<std::string_view, 10> kImageExtensions = {"jpg", "jpeg", "png",  "webp", "gif",
                                                               "bmp", "tiff", "tif",  "heic", "heif"};

// Before logging exists the only channel is standard error; a process without one loses the lines.
void say(std::string_view text) {
  const std::string line = fmt::format("[first_run] {}\n", text);
  std::fputs(line.c_str(), stderr);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using Fd = sys::UniqueFd;

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the start.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string data;
  char buf[4096];
  for (;;) {
    // A directory opens without error but fails here with EISDIR, so it is reported as a read
    // failure and not as an empty file.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Missing folders of `dir` are made private; existing ones are left as they are.
std::expected<void, int> create_dirs(const fs::path& dir) {
  // Builds the path one component at a time: "/a/b" gives "/", which is skipped as the root, then
  // "/a", then "/a/b".
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  // EEXIST also comes back when a plain file has the name, so the end result is checked. stat
  // follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

// Writes `content` to `<path>.tmp`, flushes it and renames it over `path`, so a crash leaves either the
// old file or the new one, never a torn one.
std::expected<void, int> write_atomically(const fs::path& path, std::string_view content) {
  // The temporary file is in the target's own folder, because rename cannot cross file systems.
  fs::path tmp = path;
  tmp += kTmpSuffix;
  // Takes the error by value, so errno is read before unlink can overwrite it.
  auto fail = [&tmp](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // O_TRUNC reuses a temporary file left by a crash; O_NOFOLLOW makes the open fail if a link has
  // that name.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(errno);
  // The mode given to open applies only to a newly created file and is narrowed by the umask; this
  // also covers a reused one.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return fail(errno);
  if (const int err = sys::write_all(fd.get(), content); err != 0) return fail(err);
  // The content must reach the disk before the rename, otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed by hand so that a late write error is seen; release() gives up ownership first, so the
  // descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here loses nothing that is not already on disk.
  if (Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    ::fsync(dir.get());
  }
  return {};
}

// A dangling link counts as existing, so the wipe removes it too. An lstat failure of any kind
// counts as not existing.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<fs::path> app_folder() {
  if (auto local = platform::env().local_data_dir()) return *local / kAppFolder;
  if (auto tmp = platform::env().temp_dir()) return *tmp / kAppFolder;
  return std::nullopt;
}

// Without an identity the file_id line is left out, and the next start then gives Normal whatever
// the version. update_flag=1 tells the next start that a version change needs a confirming flag to
// count as an update.
std::string format_install_marker(const std::optional<std::string>& identity) {
  std::string text = "v2\n";
  if (identity) text += fmt::format("file_id={}\n", *identity);
  text += fmt::format("app_version={}\n", kRunningVersion);
  text += "update_flag=1\n";
  return text;
}

// The state decides about deletion: absent leads to the wipe, unreadable keeps the data, present
// goes on to the comparison.
enum class MarkerState { absent, unreadable, present };

// `marker` has meaning only when the state is present.
struct MarkerRead {
  MarkerState state = MarkerState::absent;
  InstallMarker marker;
  std::string error;  // for unreadable
};

MarkerRead read_marker(const fs::path& path) {
  auto data = read_file(path);
  if (!data) {
    // Only absence is a fresh install; any other read failure must not cost the user their data.
    if (data.error() == ENOENT || data.error() == ENOTDIR) return {};
    return {MarkerState::unreadable, {}, errno_text(data.error())};
  }
  // A file that was read but is not UTF-8, or lacks a known header, counts as absent and so leads
  // to the fresh-install wipe.
  if (!text::is_valid_utf8(*data)) return {};
  auto marker = parse_install_marker(*data);
  if (!marker) return {};
  return {MarkerState::present, std::move(*marker), {}};
}

// `text` is unset both for a missing flag and for a blank one; `present` tells them apart.
struct FlagRead {
  bool present = false;
  std::optional<std::string> text;
  bool confirms = false;
  bool stale = false;
};

FlagRead read_flag(const fs::path& path, time::SystemTime now) {
  FlagRead flag;
  auto data = read_file(path);
  // An unreadable or non-UTF-8 flag is treated as no flag, so the caller neither reports nor
  // removes it.
  if (!data || !text::is_valid_utf8(*data)) return flag;
  flag.present = true;
  const std::string_view trimmed = text::trim(*data);
  if (!trimmed.empty()) flag.text = std::string(trimmed);
  // A blank flag names no target version, so it confirms whichever version is running.
  flag.confirms = trimmed.empty() || trimmed == kRunningVersion;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const time::SystemTime mtime{std::chrono::duration_cast<time::SystemTime::duration>(
        std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
    // A modification time in the future, as after the clock was set back, is not stale. The limit
    // is exclusive: an age of exactly 600 s is still fresh.
    flag.stale = mtime <= now && now - mtime > kFlagStaleAfter;
  }
  return flag;
}

// ---- the fresh-install wipe

void wipe_session(const SessionClearHook& clear_session) {
  if (!clear_session) return;
  if (auto cleared = clear_session(); cleared) {
    say("keyring cleared");
  } else {
    say(fmt::format("WARN: TokenStore::clear failed: {}", cleared.error().display()));
  }
}

void wipe_cache_db() {
  auto db = db::cache_db_path();
  if (!db) {
    say(fmt::format("WARN: cache_db_path() failed: {}", db.error().display()));
    return;
  }
  // The empty suffix is the database itself, the others its SQLite side files, which can hold data
  // of their own. Each is tried separately, so one failure does not keep the rest.
  for (const std::string_view suffix : {"", "-journal", "-shm", "-wal"}) {
    const fs::path file = *db + std::string(suffix);
    if (!exists_no_follow(file)) continue;
    if (::unlink(file.c_str()) == 0) {
      say(fmt::format("cache DB removed: {}", file.string()));
    } else {
      say(fmt::format("WARN: cache DB delete failed at {}: {}", file.string(), errno_text(errno)));
    }
  }
}

// Deletes a folder and everything in it (links removed, never followed).
std::expected<void, std::string> remove_tree(const fs::path& dir) {
  // The error_code form reports a failed delete as a value, so the wipe can warn and go on.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void wipe_folder(const std::optional<fs::path>& dir, std::string_view removed, std::string_view failed) {
  if (!dir || !exists_no_follow(*dir)) return;
  if (auto gone = remove_tree(*dir); gone) {
    say(fmt::format("{}: {}", removed, dir->string()));
  } else {
    say(fmt::format("WARN: {} at {}: {}", failed, dir->string(), gone.error()));
  }
}

void wipe_temp_media() {
  auto tmp = platform::env().temp_dir();
  if (!tmp) return;
  for (const std::string_view name : {"quillmere_attachments", "quillmere_wa_media"}) {
    wipe_folder(*tmp / name, "temp media dir removed", "temp dir delete failed");
  }
}

// The backup folder comes from the settings file itself, read before step 7 deletes it.
void sweep_backup_folder(const fs::path& app) {
  auto data = read_file(app / "settings.json");
  if (!data) return;
  // With exceptions off, malformed JSON yields a discarded value, which fails the object test
  // below and ends the sweep quietly.
  const auto settings = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return;
  const auto it = settings.find("backup_dir");
  if (it == settings.end() || !it->is_string()) return;
  const fs::path backup = it->get<std::string>();
  std::error_code ec;
  if (!fs::exists(backup, ec)) return;
  sweep_optimized_images(backup, 0);
}

void wipe_settings(const fs::path& app) {
  for (const std::string_view name : {"settings.json", "settings.json.bak", "settings.json.tmp"}) {
    const fs::path file = app / name;
    if (!exists_no_follow(file)) continue;
    if (::unlink(file.c_str()) == 0) {
      say(fmt::format("settings removed: {}", file.string()));
    } else {
      say(fmt::format("WARN: settings delete failed at {}: {}", file.string(), errno_text(errno)));
    }
  }
}

void wipe_logs() {
  const fs::path dir = program::log_dir();
  if (dir.empty()) return;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // "quillmere.log" would match, while "msi-update.log" does not and survives the wipe, so
    // log_first_run_outcome() can still point to it.
    if (!text::is_valid_utf8(name) || !name.starts_with("quillmere.")) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0) {
      say(fmt::format("WARN: log delete failed at {}: {}", (dir / name).string(), errno_text(errno)));
    }
  }
  ::closedir(listing);
}

// sweep_backup_folder() must run before wipe_settings(), since it takes the backup path from
// settings.json. No step returns a failure: problems are at most printed and the next step runs
// anyway.
void wipe(const fs::path& app, const SessionClearHook& clear_session) {
  wipe_session(clear_session);
  wipe_cache_db();
  wipe_folder(media::retry_stage::staging_dir(), "retry_media removed", "retry_media wipe failed");
  wipe_folder(db::gallery_cache_dir(), "gallery_cache removed", "gallery_cache wipe failed");
  wipe_folder(db::photo_tiles_dir(), "photo_tiles removed", "photo_tiles wipe failed");
  wipe_temp_media();
  sweep_backup_folder(app);
  wipe_settings(app);
  wipe_logs();
}

// ---- the converted-image sweep

bool is_converted_image_name(std::string_view name) {
  // "a_optimized.JPG" splits into the stem "a_optimized" and the extension ".JPG", which becomes
  // "jpg" and matches. The stem is compared with case, the extension without.
  const fs::path file{std::string(name)};
  const std::string stem = file.stem().string();
  std::string ext = file.extension().string();
  if (ext.size() < 2) return false;  // no extension, or a bare dot
  ext.erase(0, 1);
  if (!text::is_valid_utf8(stem) || !stem.ends_with("_optimized")) return false;
  const std::string lower = text::ascii_lower(ext);
  for (const std::string_view known : kImageExtensions) {
    if (lower == known) return true;
  }
  return false;
}

// Only a regular file counts; a link or a folder called Manifest.db does not make its folder a
// backup.
bool holds_manifest(int dir_fd) {
  struct stat st {};
  return ::fstatat(dir_fd, "Manifest.db", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Sweeps the folder `name` opened relative to `parent_fd`. Working on descriptors keeps a folder that
// is swapped for a link mid-sweep from leading the deletes elsewhere.
void sweep_folder(int parent_fd, const char* name, const fs::path& folder, std::uint32_t depth, bool in_backup,
                  bool follow_top) {
  if (depth > kMaxSweepDepth) {
    say(fmt::format("WARN: sweep depth cap reached at {}; skipping deeper recursion", folder.string()));
    return;
  }
  // Only the outermost folder may be a link. Below it, O_NOFOLLOW makes the open fail if an entry
  // became a link after it was listed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_top ? 0 : O_NOFOLLOW);
  Fd fd(::openat(parent_fd, name, flags));
  if (fd.get() < 0) return;
  // Once set, this holds for the whole subtree. It is passed by value, so sibling folders are not
  // affected.
  in_backup = in_backup || holds_manifest(fd.get());
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  // fdopendir takes over the descriptor only when it succeeds. Until then `fd` still owns it and
  // closes it on the early return; afterwards closedir does.
  fd.release();
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in the type, so it is looked up. Whatever is neither a link
    // nor a folder is then handled as a file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      // Subfolders are entered even outside a backup, because a manifest may be found further
      // down. The joined path serves only the messages.
      sweep_folder(dir_fd, entry->d_name, folder / entry_name, depth + 1, in_backup, false);
      continue;
    }
    if (!in_backup || !is_converted_image_name(entry_name)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      say(fmt::format("WARN: optimized image delete failed at {}: {}", (folder / entry_name).string(),
                      errno_text(errno)));
    }
  }
  ::closedir(listing);
}

// ---- the kept result

std::mutex g_kept_mu;
// Overwritten by each check() and emptied by take_update_outcome().
UpdateResult g_kept;

}  // namespace

std::string_view verdict_name(FirstRunVerdict verdict) {
  switch (verdict) {
    case FirstRunVerdict::FirstLaunch: return "FirstLaunch";
    case FirstRunVerdict::Reinstall: return "Reinstall";
    case FirstRunVerdict::Update: return "Update";
    case FirstRunVerdict::Normal: return "Normal";
  }
  return "Normal";
}

// Returns nothing unless the first line is a known header. After that, unknown keys and lines
// without "=" are skipped, and a repeated key takes its last value.
std::optional<InstallMarker> parse_install_marker(std::string_view text) {
  // Cuts one line off the front of `text`. A blank line comes back as an engaged, empty view, so
  // it does not end the loop below; a final line without a line feed is still returned.
  auto next_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const auto header = next_line();
  if (!header) return std::nullopt;
  const std::string_view version = text::trim(*header);
  if (version != "v2" && version != "v1") return std::nullopt;

  InstallMarker marker;
  while (const auto raw = next_line()) {
    const std::string_view line = text::trim(*raw);
    // Splits at the first "=", so a value may itself contain one: "file_id=a=b" gives "a=b".
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    const std::string value{text::trim(line.substr(eq + 1))};
    if (key == "file_id") {
      marker.file_id = value;
    } else if (key == "app_version") {
      marker.app_version = value;
    } else if (key == "update_flag") {
      marker.update_flag = value == "1";
    }
  }
  return marker;
}

std::optional<fs::path> install_marker_path() {
  auto app = app_folder();
  if (!app) return std::nullopt;
  return *app / kMarkerName;
}

FirstRunReport detect_and_wipe(const fs::path& marker_path, const fs::path& flag_path,
                               const std::optional<std::string>& identity, time::SystemTime now,
                               const SessionClearHook& clear_session) {
  FirstRunReport report;
  const MarkerRead read = read_marker(marker_path);

  // The flag is not examined here, so it stays on disk for the next start.
  if (read.state == MarkerState::unreadable) {
    say(fmt::format("WARN: install marker unreadable at {}: {}; keeping local data", marker_path.string(),
                    read.error));
    report.verdict = FirstRunVerdict::Normal;
  } else {
    const std::optional<InstallMarker> marker =
        read.state == MarkerState::present ? std::optional<InstallMarker>(read.marker) : std::nullopt;
    if (marker) report.previous_version = marker->app_version;
    const FlagRead flag = read_flag(flag_path, now);
    // A marker that does not name its version counts as changed, as does a missing marker.
    const bool version_changed = !marker || !marker->app_version || *marker->app_version != kRunningVersion;

    if (!marker) {
      report.verdict = FirstRunVerdict::FirstLaunch;
    } else if (!marker->file_id) {
      // With no recorded identity there is nothing to compare, so even a version change stays
      // Normal.
      report.verdict = FirstRunVerdict::Normal;
    } else if (!version_changed) {
      // Same version: only a known identity that differs from the recorded one means a reinstall;
      // an unknown one is no evidence.
      report.verdict = (!identity || *identity == *marker->file_id) ? FirstRunVerdict::Normal
                                                                     : FirstRunVerdict::Reinstall;
    } else {
      // With a marker for A and B running, a flag that says "B" or is blank gives Update. No flag,
      // or one that says "C", gives Reinstall, unless the marker lacks update_flag=1, in which
      // case the change alone is an Update.
      report.verdict = (marker->update_flag && !flag.confirms) ? FirstRunVerdict::Reinstall
                                                               : FirstRunVerdict::Update;
    }

    bool remove_flag = false;
    if (!flag.present) {
      // nothing to decide
    } else if (report.verdict == FirstRunVerdict::Update && flag.confirms) {
      report.update = UpdateInstalled{marker->app_version, std::string(kRunningVersion)};
      remove_flag = true;
    } else if (!version_changed && flag.stale && (!flag.text || *flag.text != kRunningVersion)) {
      // The version stayed the same although an update was announced. With A running and a flag
      // for B, an age of 700 s reports the failed update, while 300 s keeps the flag for a later
      // start.
      report.update = UpdateNotInstalled{flag.text};
      remove_flag = true;
    } else {
      // After a version change the flag is used up, even if it named another version, and is
      // dropped without a report.
      remove_flag = version_changed;  // an unchanged version keeps the flag for the next start
    }
    if (remove_flag) {
      if (auto cleared = clear_update_pending(flag_path); !cleared) {
        say(fmt::format("WARN: failed to clear update flag: {}", cleared.error().text));
      }
    }

    switch (report.verdict) {
      case FirstRunVerdict::FirstLaunch:
        say("no install marker — fresh install detected, wiping");
        // The marker's folder is taken as the application folder, where the settings files are
        // looked for.
        wipe(marker_path.parent_path(), clear_session);
        break;
      case FirstRunVerdict::Reinstall:
        say("reinstall detected (file ID or version changed without in-app update), keeping data");
        break;
      case FirstRunVerdict::Update:
        say(fmt::format("app version changed ({} -> {}) — treating as update, keeping session",
                        log::debug_optional(report.previous_version), kRunningVersion));
        break;
      case FirstRunVerdict::Normal:
        break;
    }
  }

  // Done for every verdict, also after an unreadable marker. Writing comes after the wipe: if the
  // process dies midway, the marker is still unusable and the next start wipes again.
  auto written = create_dirs(marker_path.parent_path());
  if (written) written = write_atomically(marker_path, format_install_marker(identity));
  if (!written) {
    say(fmt::format("WARN: failed to write install marker at {}: {}", marker_path.string(),
                    errno_text(written.error())));
  }

  // Says that the wipe ran, not that each delete succeeded.
  report.wiped = report.verdict == FirstRunVerdict::FirstLaunch;
  return report;
}

FirstRunReport check(const SessionClearHook& clear_session) {
  const auto marker = install_marker_path();
  FirstRunReport report;
  if (!marker) {
    // Nowhere to look for a marker: keep everything rather than guess at a fresh install.
    auto tmp = platform::env().temp_dir();  // the fallback that failed: its error says why
    say(fmt::format("WARN: install marker unreadable at {}: {}; keeping local data",
                    (fs::path(kAppFolder) / kMarkerName).string(),
                    tmp ? std::string("no application data folder") : tmp.error().display()));
  } else {
    fs::path flag = *marker;
    flag.replace_filename(kFlagName);
    platform::Env& env = platform::env();
    report = detect_and_wipe(*marker, flag, env.executable_identity(), env.clock().now_utc(), clear_session);
  }
  // The lock covers only the hand-over, not the file work above. An earlier outcome that was not
  // collected is replaced, also when no marker path was found.
  std::lock_guard lock(g_kept_mu);
  g_kept = report.update;
  return report;
}

std::expected<void, sys::OsError> mark_update_pending(bool pending,
                                                           const std::optional<std::string>& target_version) {
  const auto marker = install_marker_path();
  if (!marker) return std::unexpected(sys::OsError::posix(ENOENT, "no application data folder"));
  fs::path flag = *marker;
  flag.replace_filename(kFlagName);
  if (!pending) return clear_update_pending(flag);
  if (auto made = create_dirs(flag.parent_path()); !made) {
    return std::unexpected(sys::OsError::posix(made.error()));
  }
  // Without a target version the file is left empty, which read_flag() takes as confirming any
  // version.
  const std::string content{target_version ? text::trim(*target_version) : std::string_view{}};
  if (auto written = write_atomically(flag, content); !written) {
    return std::unexpected(sys::OsError::posix(written.error()));
  }
  return {};
}

std::expected<void, sys::OsError> clear_update_pending(const fs::path& flag) {
  // A flag that is already gone counts as cleared, so the call can be repeated.
  if (::unlink(flag.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys::OsError::posix(errno));
  return {};
}

void sweep_optimized_images(const fs::path& folder, std::uint32_t depth) {
  // The folder the user chose may itself be a link; nothing below it is followed.
  sweep_folder(AT_FDCWD, folder.c_str(), folder, depth, false, true);
}

UpdateResult take_update_outcome() {
  std::lock_guard lock(g_kept_mu);
  // Reads and empties under one lock, so concurrent callers cannot both receive the same outcome.
  return std::exchange(g_kept, UpdateResult{});
}

// Gives JSON null when there is no outcome to report; an unknown version becomes null inside the
// object.
nlohmann::ordered_json update_outcome_json(const UpdateResult& result) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  if (const auto* installed = std::get_if<UpdateInstalled>(&result)) {
    return {{"installed", true}, {"fromVersion", text_or_null(installed->from)}, {"toVersion", installed->to}};
  }
  if (const auto* not_installed = std::get_if<UpdateNotInstalled>(&result)) {
    // The update did not take effect, so the version being left is the one still running.
    return {{"installed", false},
            {"fromVersion", std::string(kRunningVersion)},
            {"toVersion", text_or_null(not_installed->target_version)}};
  }
  return nullptr;
}

void log_first_run_outcome(const FirstRunReport& report) {
  const log::Display verdict{std::string(verdict_name(report.verdict))};
  const log::Display previous{log::debug_optional(report.previous_version)};
  // A wipe is logged as a warning because local data was deleted; the other verdicts are routine.
  if (report.wiped) {
    log::warn(kLifecycle, "first-run check: local data wiped (session, cache, settings, earlier logs)",
              {{"verdict", verdict}, {"previous_version", previous}, {"version", kRunningVersion}});
  } else {
    log::info(kLifecycle, "first-run check",
              {{"verdict", verdict}, {"previous_version", previous}, {"version", kRunningVersion}});
  }
  if (const auto* installed = std::get_if<UpdateInstalled>(&report.update)) {
    log::info(kLifecycle, "in-app update installed",
              {{"from", log::Display{log::debug_optional(installed->from)}}, {"to", installed->to}});
  } else if (const auto* not_installed = std::get_if<UpdateNotInstalled>(&report.update)) {
    log::warn(kLifecycle, "in-app update did not install",
              {{"target_version", log::Display{log::debug_optional(not_installed->target_version)}},
               {"msi_log", (program::log_dir() / "msi-update.log").string()}});
  }
}

}  // namespace qm::settings::first_run
