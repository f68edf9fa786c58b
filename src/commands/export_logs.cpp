/*
 * Packs the daily logs, the installer log and a short system description into one zip. run settles
 * the archive path, copies the logs into a temporary folder, zips that copy, deletes it and
 * returns the archive's path. Zipping a copy keeps the sizes steady while the logger goes on
 * writing. Both jobs run on the blocking pool and run waits for each, so they never overlap. A
 * single log that cannot be copied or added is left out with a warning, whereas a folder that
 * cannot be listed at all or an archive that cannot be written ends the export.
 */
#include "commands/export_logs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <system_error>
#include <utility>

#include "ids/host_id.h"
#include "log/log.h"
#include "logfile/logger.h"
#include "platform/env.h"
#include "program/app_info.h"
#include "program/log_dir.h"
#include "runtime/blocking_pool.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "time/format.h"

namespace qm::commands::support_bundle {
namespace {

namespace fs = std::filesystem;
using sys::OsError;

// snapshot_logs picks files by this start of name, so it has to agree with the names the logger
// gives its files.
constexpr std::string_view kDailyLogPrefix = "quillmere.";
constexpr std::string_view kSnapshotPrefix = "quillmere_logs_export_";
constexpr std::string_view kDefaultArchivePrefix = "logs_export_";
constexpr const char* kStampPattern = "%Y%m%dT%H%M%SZ";
// The pause before the single retry; copying and opening a file each wait at most once.
constexpr auto kSharingRetryDelay = std::chrono::milliseconds(50);
constexpr int kWindowsSharingViolation = 32;

// The compressor's default level (zlib's 6); libzip's own default would be 9.
constexpr zip_uint32_t kDeflateLevel = 6;
// 1980-01-01 00:00:00, the earliest DOS date: day 1, month 1, year 0 (from 1980).
constexpr zip_uint16_t kDosTime = 0;
// A regular file readable by its owner only, in the Unix half of the entry's attributes.
constexpr zip_uint32_t kEntryAttributes = (S_IFREG | 0600u) << 16;
// The day sits in the low five bits, the month in the next four and the years since 1980 above
// them: 0 + 32 + 1 = 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// In lower case, because validate_destination folds the path before comparing. "c:\program files"
// has no closing separator and so covers "c:\program files (x86)" too.
constexpr std::array<std::string_view, 6> kProtectedPrefixes = {"c:\\windows\\", "c:\\program files", "/etc/",
                                                                "/usr/",         "/system/",          "/private/"};

error::AppError check_failed(std::string message) { return error::AppError::other(std::move(message)); }

// The domain has to match as well: among Linux errno values 32 is EPIPE, which is no reason to
// retry.
bool is_sharing_violation(const OsError& e) {
  return e.domain == sys::ErrorDomain::windows && e.code == kWindowsSharingViolation;
}

// An empty stop token can never be triggered, so nothing cuts the pause short.
void wait_before_retry() { platform::env().clock().sleep_for(kSharingRetryDelay, std::stop_token{}); }

// Meant for messages and for the text given back to the caller. Bytes that are not UTF-8 get
// replaced, so the result must not be used to open the file.
std::string lossy(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// Keeps only the number, which is an errno value for std::filesystem errors on POSIX.
OsError from_error_code(const std::error_code& ec) { return OsError::posix(ec.value()); }

OsError from_zip_error(const zip_error_t* e) {
  // zip_error_strerror caches its text inside the error; work on a copy.
  zip_error_t copy;
  // Initialising with a code takes the system part from the current errno, so the next line puts
  // back the one stored in `e`.
  zip_error_init_with_code(&copy, zip_error_code_zip(e));
  copy.sys_err = e->sys_err;
  // Only errors of the ZIP_ET_SYS type carry an errno. The others, such as zlib's, become EIO, and
  // the text is what tells them apart.
  const int sys = zip_error_system_type(&copy) == ZIP_ET_SYS ? zip_error_code_system(&copy) : 0;
  OsError out = OsError::posix(sys != 0 ? sys : EIO, zip_error_strerror(&copy));
  zip_error_fini(&copy);
  return out;
}

// ---- the archive's log entries: a libzip source over an open descriptor

struct FileEntry {
  // Belongs to the entry once libzip holds the source: ZIP_SOURCE_FREE then closes it and deletes
  // the object. If no source comes about, add_log_entry has to do both.
  int fd;
  std::string name;
  // Measured with fstat when the entry is added and passed on through ZIP_SOURCE_STAT.
  zip_uint64_t size;
  // Once set, reads report end of data until the source is opened again.
  bool read_failed = false;
  // What ZIP_SOURCE_ERROR hands to libzip; it needs zip_error_init before the first command can
  // arrive.
  zip_error_t error;
};

// The callback through which libzip pulls one log file. The reads come during zip_close, long
// after add_log_entry has returned, which is why the state lives on the heap. A result of -1 tells
// libzip to ask for the reason with ZIP_SOURCE_ERROR.
zip_int64_t file_entry_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<FileEntry*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      e->read_failed = false;
      // A source can be opened more than once, so each open goes back to the first byte. A failed
      // seek still counts as opened, and the reads then give an empty entry.
      if (::lseek(e->fd, 0, SEEK_SET) < 0) e->read_failed = true;
      return 0;
    case ZIP_SOURCE_READ: {
      if (e->read_failed) return 0;
      ssize_t n;
      do {
        n = ::read(e->fd, data, len);
      } while (n < 0 && errno == EINTR);
      // Zero means end of file, and a short count is fine because libzip asks again.
      if (n >= 0) return n;
      // The entry keeps what was read: a failed read ends its data instead of failing the archive.
      e->read_failed = true;
      log::warn(kLogTarget, "export_logs: read failed; skipping",
                {{"error", OsError::posix(errno).text}, {"file", e->name}});
      return 0;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The struct is written straight into the caller's buffer, which therefore has to hold all
      // of it.
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&e->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      // A known size keeps libzip from forcing a Zip64 extra field.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // zip_stat_init clears `valid`, and libzip heeds only the fields whose flag is set; here
      // that is the size alone.
      st->valid |= ZIP_STAT_SIZE;
      st->size = e->size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->error, data, len);
    // The last command for this source: `e` is gone afterwards.
    case ZIP_SOURCE_FREE:
      ::close(e->fd);
      zip_error_fini(&e->error);
      delete e;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not listed, so libzip reads from front to back. The -1 ends the variable
      // argument list and has to stay last.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds `source` as entry `name`, deflated and dated; false (source freed) on failure with `why` set.
bool add_entry(zip_t* za, const std::string& name, zip_source_t* source, std::string& why) {
  // Success passes the source to the archive. On failure it still belongs to this function, hence
  // the explicit free below.
  const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    why = zip_strerror(za);
    zip_source_free(source);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kEntryAttributes) != 0) {
    // Fetched before zip_delete, which may change the archive's last error. Deleting the entry
    // gives up its source too, so freeing it here as well would be a double free.
    why = zip_strerror(za);
    zip_delete(za, i);
    return false;
  }
  return true;
}

// The end record of a zip without entries: libzip writes no file at all for one.
error::Result<void> write_empty_archive(const fs::path& destination) {
  // 22 bytes is the record's size without a comment: the four listed form the signature, and the
  // other eighteen are zero, for the counts, sizes and comment length.
  static constexpr std::array<unsigned char, 22> kEmpty = {0x50, 0x4b, 0x05, 0x06};
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return error::fail(error::AppError::io("creating the archive", OsError::posix(errno)));
  (void)::fchmod(fd, 0600);  // a file that was there keeps its mode through O_CREAT
  const bool ok = ::write(fd, kEmpty.data(), kEmpty.size()) == static_cast<ssize_t>(kEmpty.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return error::fail(error::AppError::io("writing the archive", OsError::posix(err)));
  return {};
}

// Opens a snapshot file for its entry, with the one retry of a sharing violation.
std::optional<int> open_for_entry(const fs::path& path, const std::string& name, const FileOps& ops) {
  // A descriptor that is returned belongs to the caller. Failures are logged in here, so the
  // caller just skips the file on nullopt.
  auto opened = ops.open_read(path);
  if (!opened && is_sharing_violation(opened.error())) {
    wait_before_retry();
    opened = ops.open_read(path);
    if (!opened) {
      log::warn(kLogTarget,
                "export_logs: sharing violation persisted after retry; logs may be incomplete during an active sync",
                {{"error", opened.error().text}, {"file", name}});
      return std::nullopt;
    }
  }
  // Reached with an error only when the first attempt failed for some other reason; such errors
  // get no retry.
  if (!opened) {
    log::warn(kLogTarget, "export_logs: open failed; skipping", {{"error", opened.error().text}, {"file", name}});
    return std::nullopt;
  }
  return *opened;
}

// Adds one snapshot file as an entry and counts it in `added`, or skips it. After a success the
// descriptor stays open until libzip frees the source, because the content is read only when the
// archive is closed.
void add_log_entry(zip_t* za, const fs::directory_entry& entry, const FileOps& ops, std::size_t& added) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return;
  const std::string name = entry.path().filename().native();
  // add_entry declares its names to be UTF-8, so a file whose name is not cannot go in.
  if (!text::is_valid_utf8(name)) return;

  const auto fd = open_for_entry(entry.path(), name, ops);
  if (!fd) return;
  struct stat st {};
  const zip_uint64_t size = ::fstat(*fd, &st) == 0 ? static_cast<zip_uint64_t>(st.st_size) : 0;
  auto* state = new FileEntry{*fd, name, size, false, {}};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(za, file_entry_source, state);
  std::string why;
  // No source was made, so ZIP_SOURCE_FREE will never arrive and the state has to be released by
  // hand.
  if (source == nullptr) {
    why = zip_strerror(za);
    ::close(state->fd);
    zip_error_fini(&state->error);
    delete state;
  } else if (add_entry(za, name, source, why)) {
    ++added;
    return;
  }
  // Uses the local `name`, since `state` has been freed by the time either failure gets here.
  log::warn(kLogTarget, "export_logs: start_file failed; skipping", {{"error", why}, {"file", name}});
}

// Local time followed by its distance from UTC. An offset of -12600 seconds has magnitude 12600;
// 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so the text ends in "-03:30".
std::string local_time_text(time::SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const auto offset = time::local_offset(t).count();
  // The sign is split off first, since dividing a negative offset would put a minus in front of
  // the minutes as well.
  const auto magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{} {}{:02}:{:02}", std::string_view(buf, n), offset < 0 ? '-' : '+', magnitude / 3600,
                     magnitude / 60 % 60);
}

// A blocking job's own outcome, kept apart from the job failing to finish.
struct JobOutcome {
  error::Result<void> result;
};

// For the failure paths, where the first error is the one to return and a failed removal must not
// hide it.
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// The real file system behind snapshot_logs and write_zip. Both operations report through their
// return value instead of throwing, so one bad file cannot end the loops that call them.
FileOps default_file_ops() {
  FileOps ops;
  ops.copy_file = [](const fs::path& from, const fs::path& to) -> std::expected<void, OsError> {
    std::error_code ec;
    // Overwriting lets the second try in snapshot_logs succeed when the first one left part of the
    // file behind.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return {};
  };
  ops.open_read = [](const fs::path& path) -> std::expected<int, OsError> {
    // The descriptor passes to the caller, who has to close it. O_CLOEXEC keeps it out of programs
    // started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::posix(errno));
    return fd;
  };
  return ops;
}

// Checks a path chosen from outside and returns it with its folder made canonical. The folder must
// exist already, as nothing is created here. A bare "logs.zip" has an empty parent and is refused
// at the stat.
error::Result<fs::path> validate_destination(std::string_view destination) {
  if (text::trim(destination).empty()) return error::fail(check_failed("export_logs: destination_path empty"));
  const fs::path path{std::string(destination)};

  // The dot is dropped, so "a.ZIP" is compared as "zip". A file named just ".zip" has no extension
  // by std::filesystem's rules and is refused.
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext) || text::ascii_lower(ext) != "zip") {
    return error::fail(check_failed("export_logs: destination_path must end in .zip"));
  }

  const fs::path parent = path.parent_path();
  if (parent == path) return error::fail(check_failed("export_logs: destination has no parent"));

  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return error::fail(check_failed("export_logs: parent directory does not exist: " + lossy(parent)));
  }

  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return error::fail(check_failed("export_logs: canonicalize parent: " + from_error_code(ec).text));

  // The added slash lets the folder "/etc" itself match "/etc/", while "/etcetera" does not.
  const std::string folded = text::ascii_lower(lossy(canonical)) + "/";
  for (const auto prefix : kProtectedPrefixes) {
    if (folded.starts_with(prefix)) {
      return error::fail(
          check_failed(fmt::format("export_logs: destination is inside a protected system directory ({})", prefix)));
    }
  }

  // Looks at the parent as given, because `canonical` has its links resolved already. A link that
  // leads into a protected folder gets the message above instead of this one.
  if (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return error::fail(check_failed("export_logs: destination parent is a symlink"));
  }
  // Only the folder was resolved; the file name is joined as given, whether or not such a file
  // exists.
  return canonical / path.filename();
}

// Copies the wanted logs into snapshot_dir. It fails only when that folder cannot be made or the
// listing cannot start; a file that cannot be copied is logged and skipped.
error::Result<void> snapshot_logs(const fs::path& snapshot_dir, const fs::path& log_dir, const FileOps& ops) {
  if (auto made = platform::make_private_dir(snapshot_dir); !made) return made;

  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return error::fail(error::AppError::io("listing " + lossy(log_dir), from_error_code(ec)));
  // The header has no increment on purpose: the body ends with increment(ec), which reports an
  // error where ++ would throw.
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    std::error_code type_ec;
    // An entry whose type cannot be read counts as unwanted and is passed over.
    const bool wanted =
        entry.is_regular_file(type_ec) && (name.starts_with(kDailyLogPrefix) || name == kInstallerLogName);
    if (wanted) {
      const fs::path target = snapshot_dir / entry.path().filename();
      auto copied = ops.copy_file(entry.path(), target);
      // The retry replaces `copied`, so the inner test sees the second result. The branch after it
      // is for errors of other kinds, which are not retried.
      if (!copied && is_sharing_violation(copied.error())) {
        wait_before_retry();
        copied = ops.copy_file(entry.path(), target);
        if (!copied) {
          log::warn(kLogTarget,
                    "export_logs snapshot: sharing violation persisted; logs may be incomplete during an active sync",
                    {{"error", copied.error().text}, {"file", text::to_valid_utf8(name)}});
        }
      } else if (!copied) {
        log::warn(kLogTarget, "export_logs snapshot: copy failed; skipping",
                  {{"error", copied.error().text}, {"file", text::to_valid_utf8(name)}});
      }
    }
    it.increment(ec);
    if (ec) {
      // A listing that fails midway cannot be resumed; the files taken so far make the bundle.
      log::warn(kLogTarget, "export_logs snapshot: read_dir entry failed; skipping",
                {{"error", from_error_code(ec).text}});
      break;
    }
  }
  return {};
}

// Builds the text that write_zip stores as the archive's first entry. It gathers facts about the
// program and the machine and reads no log file.
std::string support_readme() {
  const program::AppInfo info = program::app_info();
  const std::string shell = info.shell_version.empty() ? "unknown" : info.shell_version;
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    // Labels are padded to 15 columns: "Generated:" has 10 characters and gets 5 spaces, which
    // lines up the values.
    out += fmt::format("{:<15}{}\n", label, value);
  };
  out += "Quillmere support bundle\n";
  line("Generated:", local_time_text(platform::env().clock().now_utc()));
  line("App version:", info.version);
  line("OS family:", info.os_family);
  line("OS version:", info.os_version);
  line("Architecture:", info.arch);
  line("Web view:", shell);
  line("Host ID:", ids::host_id() + "  (stable hash of hostname; cleartext never logged)");
  out += "\n";
  out += "This zip contains the past 7 days of Quillmere log files. The\n";
  out += "daily log binds session_id \u2194 user_email via the `Session started`\n";
  out += "lifecycle line \u2014 search that line, then grep `[<session_id>]` to\n";
  out += "scope a single user's events.\n";
  return out;
}

error::Result<void> write_zip(const fs::path& destination, std::string_view readme, const fs::path& snapshot_dir,
                              const FileOps& ops) {
  // Created (not truncated) up front so that its errors come first; libzip then writes a temporary
  // file beside it and renames it into place, which leaves a symlink's target untouched.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return error::fail(error::AppError::io("creating " + lossy(destination), OsError::posix(errno)));
  ::close(fd);

  int open_error = 0;
  // ZIP_TRUNCATE makes libzip ignore what the file holds; without it the contents of an older
  // archive would be taken over.
  zip_t* za = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (za == nullptr) {
    zip_error_t e;
    // There is no archive to ask, only a code. Wrapping it at once lets errno still supply the
    // system part.
    zip_error_init_with_code(&e, open_error);
    const OsError os = from_zip_error(&e);
    zip_error_fini(&e);
    return error::fail(error::AppError::io("creating " + lossy(destination), os));
  }

  std::size_t added = 0;
  std::string why;
  // The final 0 means that libzip does not free the buffer. It does not copy it either, so
  // `readme` must live until zip_close is done.
  zip_source_t* text = zip_source_buffer(za, readme.data(), readme.size(), 0);
  if (text == nullptr) {
    log::warn(kLogTarget, "export_logs: start_file system-info.txt failed; skipping", {{"error", zip_strerror(za)}});
  } else if (!add_entry(za, std::string(kReadmeName), text, why)) {
    log::warn(kLogTarget, "export_logs: start_file system-info.txt failed; skipping", {{"error", why}});
  } else {
    ++added;
  }

  std::error_code ec;
  fs::directory_iterator it(snapshot_dir, ec);
  if (ec) {
    // Gives up the archive without writing and frees the source already added.
    zip_discard(za);
    return error::fail(error::AppError::io("listing " + lossy(snapshot_dir), from_error_code(ec)));
  }
  for (const fs::directory_iterator end; it != end;) {
    add_log_entry(za, *it, ops, added);
    it.increment(ec);
    if (ec) {
      log::warn(kLogTarget, "export_logs: read_dir entry failed; skipping", {{"error", from_error_code(ec).text}});
      break;
    }
  }

  // The logs are read and compressed here, through file_entry_source. After a failure `za` still
  // exists, so its error is taken first and then it has to be discarded.
  if (zip_close(za) != 0) {
    const OsError os = from_zip_error(zip_get_error(za));
    zip_discard(za);
    return error::fail(error::AppError::io("writing " + lossy(destination), os));
  }
  // The description counts as well, so zero means that not even it could be added.
  if (added == 0) return write_empty_archive(destination);
  // The logs inside are the user's own: libzip leaves the archive to the process's umask.
  if (::chmod(destination.c_str(), 0600) != 0) {
    return error::fail(error::AppError::io("restricting " + lossy(destination), OsError::posix(errno)));
  }
  return {};
}

// Runs the whole export and returns the archive's path. Without a `destination` the archive goes
// beside the log folder under a stamped name; a given one has to pass validate_destination. Once
// the snapshot has been started, each way out tries to remove its folder.
error::Result<std::string> run(const std::optional<std::string>& destination, const Reveal& reveal,
                               const Hooks& hooks) {
  const fs::path log_dir = program::log_dir();
  std::error_code ec;
  if (log_dir.empty() || !fs::exists(log_dir, ec)) {
    return error::fail(error::AppError::internal("log directory does not exist: " + lossy(log_dir)));
  }
  // One stamp serves both the default archive name and the snapshot folder, so the two carry the
  // same time.
  const std::string stamp = time::format_utc(platform::env().clock().now_utc(), kStampPattern);
  const fs::path log_parent = log_dir.parent_path();
  if (log_parent.empty() || log_parent == log_dir)
    return error::fail(error::AppError::internal("log dir has no parent"));

  fs::path archive;
  if (destination) {
    auto checked = validate_destination(*destination);
    if (!checked) return error::fail(std::move(checked.error()));
    archive = std::move(*checked);
  } else {
    archive = log_parent / fmt::format("{}{}.zip", kDefaultArchivePrefix, stamp);
  }

  auto temp = platform::env().temp_dir();
  if (!temp) return error::fail(error::AppError::internal("export_logs snapshot io failed: " + temp.error().message));
  const fs::path snapshot = *temp / fmt::format("{}{}", kSnapshotPrefix, stamp);

  auto& pool = runtime::blocking_pool();
  // Capturing by reference works because get() blocks until the job is over; without that wait the
  // locals could be gone first.
  auto snapped = pool.spawn([&] {
                      // Lines still queued for the file would be missing from the bundle.
                      logfile::flush_logger();
                      return JobOutcome{snapshot_logs(snapshot, log_dir, hooks.files)};
                    }).get();
  // The first test is for a job that did not finish, the second for one that finished with an
  // error. The order matters, as `snapped->result` exists only in the second case.
  if (!snapped || !snapped->result) {
    remove_quietly(snapshot);
    if (!snapped)
      return error::fail(error::AppError::internal("export_logs snapshot join failed: " + snapped.error().message));
    return error::fail(error::AppError::internal("export_logs snapshot io failed: " + snapped->result.error().message));
  }

  const std::string readme = support_readme();
  auto written = pool.spawn([&] {
                       // A hook from the caller takes the place of write_zip and gets the same
                       // paths and text.
                       if (hooks.archive) return JobOutcome{hooks.archive(archive, readme, snapshot)};
                       return JobOutcome{write_zip(archive, readme, snapshot, hooks.files)};
                     })
                     .get();
  if (!written || !written->result) {
    // write_zip creates the file before it adds anything, so a failure can leave one behind.
    // ENOENT means there was none and needs no warning.
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
      log::warn(kLogTarget, "export_logs: failed to remove partial zip",
                {{"error", OsError::posix(errno).text}, {"path", lossy(archive)}});
    }
    remove_quietly(snapshot);
    if (!written) return error::fail(error::AppError::internal("export_logs join failed: " + written.error().message));
    return error::fail(error::AppError::internal("export_logs io failed: " + written->result.error().message));
  }

  // The archive is finished by now, so a failed removal is logged and does not turn the result
  // into an error.
  fs::remove_all(snapshot, ec);
  if (ec) {
    log::warn(kLogTarget, "export_logs: snapshot cleanup failed",
              {{"error", from_error_code(ec).text}, {"path", lossy(snapshot)}});
  }

  // Only an archive in the default place is shown, and only if a callback was given. A failure to
  // show it is logged, as the archive itself is there.
  if (!destination && reveal) {
    if (auto shown = reveal(archive); !shown) {
      log::warn(kLogTarget, "export_logs: reveal_item_in_dir failed",
                {{"error", shown.error().message}, {"path", lossy(archive)}});
    }
  }
  return lossy(archive);
}

}  // namespace qm::commands::support_bundle
