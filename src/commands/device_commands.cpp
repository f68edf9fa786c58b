/*
 * Carries out the front end's device commands through the sidecar functions, the device manager
 * and the settings store. The commands keep no state of their own: what they share lies in
 * AppState, whose settings and device may each be null. They differ in how they take that: polling
 * does nothing without a manager, pairing falls back to default timings, and a backup is refused.
 * Failures are translated on the way out, from_device for the sidecar and manager, from_auth for
 * the settings store.
 */
#include "commands/device_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "auth/credential_backend.h"
#include "device/device_manager.h"
#include "device/disk_space.h"
#include "device/sidecar.h"
#include "log/log.h"
#include "platform/env.h"
#include "state/app_state.h"

namespace qm::commands {
namespace {

using nlohmann::ordered_json;

// Both limits count bytes and are inclusive: 64 and 512 still pass.
constexpr std::size_t kMaxUdidBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 512;

// Plain range tests, so the answer does not depend on the locale.
bool udid_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The reference points either into the device manager or to the static defaults, so it outlasts
// the command that holds it. The defaults let the pairing commands run without a manager.
const device::SidecarTimings& timings_of(const state::AppState& state) {
  static const device::SidecarTimings kDefaults;
  return state.device ? state.device->timings() : kDefaults;
}

// Wipes the referenced string when the scope ends, whichever return is taken. It holds a
// reference, so it must be declared after the string and be destroyed before it.
class Wipe {
 public:
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { auth::wipe_string(s_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

constexpr std::string_view kBackupTarget = "backup";

constexpr std::string_view kWriteProbe = ".qm-write-probe";

// Matching is byte for byte, hence the drive paths in two spellings. No entry begins with another
// one, so their order does not affect the result.
constexpr std::string_view kRefusedSystemPrefixes[] = {
    "C:\\Windows", "C:\\Program Files", "C:\\ProgramData", "c:\\windows", "c:\\program files", "c:\\programdata",
    "/etc",       "/sys",             "/proc",           "/dev",        "/boot",            "/usr",
    "/bin",       "/sbin"};

// Serves both std::error_code values and errno, so the two kinds of failure read alike in the
// messages.
std::string os_text(int err) { return std::generic_category().message(err); }

}  // namespace

// The returned view points into the static table and not into `path`, so it stays valid after the
// argument is gone.
std::string_view refused_system_prefix(std::string_view path) {
  for (const std::string_view prefix : kRefusedSystemPrefixes) {
    if (path.starts_with(prefix)) return prefix;
  }
  return {};
}

// The checks on the text all come before the first touch of the disk, so a path refused by them is
// never created. The later steps do change the disk: they may make the folder, and they write a
// probe file.
error::Result<std::filesystem::path> validate_backup_dir(std::string_view path) {
  namespace fs = std::filesystem;
  if (path.empty()) return error::fail(error::AppError::device("backup_dir: empty path"));
  // Has to precede the leading-slash test, which "//host/share" would pass.
  if (path.size() >= 2 && (path.starts_with("\\\\") || path.starts_with("//"))) {
    return error::fail(error::AppError::device("backup_dir: network or device paths are not allowed"));
  }
  if (!path.starts_with('/')) return error::fail(error::AppError::device("backup_dir: must be an absolute path"));
  // "/tmp/../etc" is as much under /etc as "/etc" itself.
  const std::string normal = fs::path(path).lexically_normal().string();
  // "/tmp/../etc/x" passes as written and is caught in the second round as "/etc/x". The match
  // knows no separators, so "/development" is refused through "/dev".
  for (const std::string_view text : {path, std::string_view(normal)}) {
    if (const auto prefix = refused_system_prefix(text); !prefix.empty()) {
      return error::fail(
          error::AppError::device(fmt::format("backup_dir: path under system directory '{}' is not allowed", prefix)));
    }
  }
  const fs::path folder(path);
  std::error_code ec;
  fs::file_status status = fs::status(folder, ec);
  // A missing folder may be reported through `ec` as well, so both cases lead to creation. A plain
  // file exists, skips this block and is caught by the directory test below.
  if (ec || !fs::exists(status)) {
    fs::create_directories(folder, ec);
    if (ec)
      return error::fail(
          error::AppError::device(fmt::format("backup_dir: cannot create directory: {}", os_text(ec.value()))));
    // The earlier status describes the time before the folder was made and would fail the next
    // test.
    status = fs::status(folder, ec);
  }
  if (!fs::is_directory(status)) return error::fail(error::AppError::device("backup_dir: not a directory"));
  // O_NOFOLLOW: a planted link under the probe's name is never written through.
  const fs::path probe = folder / kWriteProbe;
  // Really opening a file is the test, since mode bits alone would not reveal a read-only mount.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error::fail(error::AppError::device(fmt::format("backup_dir: not writable: {}", os_text(errno))));
  ::close(fd);
  (void)::unlink(probe.c_str());
  return folder;
}

error::Result<ordered_json> get_backup_dir(state::AppState& state) {
  if (!state.settings) return error::fail(error::AppError::internal("get_backup_dir: no settings store"));
  auto dir = state.settings->backup_dir();
  if (!dir) return error::fail(error::AppError::from_auth(dir.error()));
  return ordered_json(std::move(*dir));
}

error::Result<ordered_json> set_backup_dir(state::AppState& state, std::string path) {
  if (!state.settings) return error::fail(error::AppError::internal("set_backup_dir: no settings store"));
  if (path.empty()) {
    if (auto cleared = state.settings->clear_backup_dir(); !cleared)
      return error::fail(error::AppError::from_auth(cleared.error()));
    return ordered_json(nullptr);
  }
  // May create the folder, which stays on disk even when storing the setting fails afterwards.
  if (auto valid = validate_backup_dir(path); !valid) return error::fail(std::move(valid.error()));
  if (auto stored = state.settings->set_backup_dir(path); !stored)
    return error::fail(error::AppError::from_auth(stored.error()));
  return ordered_json(nullptr);
}

error::Result<ordered_json> check_disk_space(state::AppState&, std::string path) {
  if (path.empty()) return error::fail(error::AppError::device("disk_space: empty path"));
  auto space = device::disk_space(path);
  if (!space) return error::fail(std::move(space.error()));
  return to_json(*space);
}

// Beyond the format, this keeps the udid a single path component: neither '/' nor '.' is allowed.
// start_backup and clean_encrypted_backup rely on that when they join it to the backup root, so
// the check must come first there.
error::Result<void> validate_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > kMaxUdidBytes)
    return error::fail(error::AppError::device("invalid UDID: wrong length"));
  // Inside the text a dash is fine, as in "0000-00AB"; in front it could be taken for an option on
  // a command line.
  if (udid.front() == '-') return error::fail(error::AppError::device("invalid UDID: leading dash"));
  for (const char c : udid) {
    if (!udid_char(c)) return error::fail(error::AppError::device("invalid UDID: non-hex characters"));
  }
  return {};
}

error::Result<ordered_json> check_env(state::AppState& state) {
  // The sidecar call takes a token; this one is local and the command never cancels it.
  const runtime::CancellationToken token;
  auto result = device::sidecar::check_env(timings_of(state), token);
  if (!result) return error::fail(device::from_device(result.error()));
  return to_json(*result);
}

error::Result<ordered_json> validate_pair(state::AppState& state, std::string udid) {
  if (auto valid = validate_udid(udid); !valid) return error::fail(std::move(valid.error()));
  const device::SidecarTimings& timings = timings_of(state);
  const runtime::CancellationToken token;
  // The lambda may run more than once, so it captures by reference and uses up none of its inputs.
  auto result =
      device::sidecar::with_transient_retry([&] { return device::sidecar::validate_pair(udid, timings, token); }, token,
                                            timings.retry_pause);
  if (!result) return error::fail(device::from_device(result.error()));
  return to_json(*result);
}

error::Result<ordered_json> pair_device(state::AppState& state, std::string udid) {
  if (auto valid = validate_udid(udid); !valid) return error::fail(std::move(valid.error()));
  const device::SidecarTimings& timings = timings_of(state);
  const runtime::CancellationToken token;
  auto result = device::sidecar::with_transient_retry([&] { return device::sidecar::pair(udid, timings, token); },
                                                      token, timings.retry_pause);
  if (!result) return error::fail(device::from_device(result.error()));
  // The answer is the sidecar's own flag, so a call that succeeds can still report false.
  return ordered_json(result->paired);
}

error::Result<ordered_json> disable_encryption(state::AppState& state, std::string udid, std::string password) {
  // Stands before the checks so that the password is wiped even when the udid or the length is
  // refused.
  Wipe wipe(password);
  if (auto valid = validate_udid(udid); !valid) return error::fail(std::move(valid.error()));
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return error::fail(error::AppError::device("password: empty or too long"));
  }
  const device::SidecarTimings& timings = timings_of(state);
  const runtime::CancellationToken token;
  // Called once, without the transient retry that the pairing commands use.
  auto result = device::sidecar::encryption_off(udid, password, timings, token);
  if (!result) return error::fail(device::from_device(result.error()));
  (void)token.sleep_for(timings.after_encryption_off, platform::env().clock());
  return ordered_json(nullptr);
}

error::Result<ordered_json> start_device_polling(state::AppState& state) {
  // Having no manager is not an error here; there is nothing to start and the answer is the same.
  if (state.device) state.device->start_polling();
  return ordered_json(nullptr);
}

error::Result<ordered_json> stop_device_polling(state::AppState& state) {
  if (state.device) state.device->stop_polling();
  return ordered_json(nullptr);
}

error::Result<ordered_json> start_backup(state::AppState& state, std::string udid, std::optional<bool> full) {
  if (auto valid = validate_udid(udid); !valid) return error::fail(std::move(valid.error()));
  if (!state.settings || !state.device)
    return error::fail(error::AppError::internal("start_backup: no device manager"));
  auto root = state.settings->backup_dir();
  if (!root) return error::fail(error::AppError::from_auth(root.error()));
  device::DeviceManager& manager = *state.device;

  // From here to the start call the storage figures only inform: a failed probe or missing record
  // is logged and the backup still goes ahead.
  if (auto host = device::disk_space(*root)) {
    log::info(kBackupTarget, "host disk space before backup",
              {{"backup_dir", *root},
               {"free", device::format_gib(host->free_bytes)},
               {"total", device::format_gib(host->total_bytes)}});
  } else {
    log::warn(kBackupTarget, "host disk space probe failed before backup",
              {{"backup_dir", *root}, {"error", host.error().message}});
  }
  if (auto phone = manager.cached_device()) {
    log::info(kBackupTarget, "iphone storage before backup",
              {{"udid", phone->udid},
               {"device_free", device::format_gib(phone->device_free_bytes)},
               {"device_total", device::format_gib(phone->device_total_bytes)},
               {"device_free_incl_purgeable", device::format_gib(phone->device_restore_available_bytes)}});
  } else {
    log::warn(kBackupTarget, "no cached device record — iphone storage unknown before backup");
  }

  // An incremental backup onto an existing one needs little room; otherwise warn (never refuse) when
  // the host holds less than the phone uses.
  const bool is_full = full.value_or(false);
  std::error_code ec;
  // A Manifest.db in the udid's folder marks an earlier backup. An error from exists counts as
  // none, which merely runs the room check below, and a full backup runs it in any case.
  const bool onto_existing = !is_full && std::filesystem::exists(std::filesystem::path(*root) / udid / "Manifest.db", ec);
  if (!onto_existing) {
    std::optional<std::uint64_t> used;
    // Total must be at least free, or the unsigned subtraction would wrap to a huge number. With
    // 128e9 total and 48e9 free, `used` is 80e9.
    if (auto phone = manager.cached_device();
        phone && phone->device_free_bytes && phone->device_total_bytes &&
        *phone->device_total_bytes >= *phone->device_free_bytes) {
      used = *phone->device_total_bytes - *phone->device_free_bytes;
    }
    // With 80e9 used and 60e9 free on the host, this logs 80.0 and 60.0 in decimal gigabytes.
    // Equal sizes give no warning, and neither does a figure that is unknown.
    if (auto host = device::disk_space(*root); used && host && host->free_bytes < *used) {
      log::warn(kBackupTarget, "host free space is below iphone used-storage — proceeding anyway",
                {{"device_used_gb", static_cast<double>(*used) / 1e9},
                 {"host_free_gb", static_cast<double>(host->free_bytes) / 1e9}});
    }
  }

  if (auto started = manager.start_backup(udid, *root, is_full); !started) {
    return error::fail(device::from_device(started.error()));
  }
  return ordered_json(nullptr);
}

error::Result<ordered_json> cancel_backup(state::AppState& state) {
  // Without a manager no backup can be running, so this reports the same error type as the
  // manager's own failures, through from_device.
  if (!state.device) return error::fail(device::from_device(device::DeviceError::NotRunning()));
  if (auto cancelled = state.device->cancel_backup(); !cancelled)
    return error::fail(device::from_device(cancelled.error()));
  return ordered_json(nullptr);
}

}  // namespace qm::commands
