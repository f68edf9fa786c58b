/*
 * Answers questions about the machine from environment variables, the password database, system
 * calls and /proc. Folder methods try their own override first and then fall back through shared
 * helpers, ending at the password entry when HOME gives nothing usable. For volumes, the mountinfo
 * text goes through parse_mountinfo, and volumes_of then filters the entries and asks a callback
 * for sizes. The text and filtering steps make no system calls themselves, so they run equally on
 * prepared input.
 */
#include "platform/linux_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/power_backend.h"
#include "sys/utf8_check.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::size_t kMaxVersionParts = 3;

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> password_entry_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // The buffer doubles while the entry doesn't fit, up to 1 MiB. An ERANGE at that size leaves the
  // loop and counts as no home, like any other error.
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  fs::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound lets an escape end exactly at the last character. A backslash without three octal
    // digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && is_octal(s[i + 1]) && is_octal(s[i + 2]) &&
        is_octal(s[i + 3])) {
      // Three bits per digit: \040 gives 0, 4 << 3 and 0, which is 32, a space. The loop's own
      // increment steps over the fourth character.
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs of spaces produce no empty fields. The views point into `line`, so its text must outlive
// them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// ---- text helpers

std::string os_version_from_release(std::string_view release) {
  // `end` moves only past digits, so a dot with no number after it is left off: "6.1.0-18-amd64"
  // gives "6.1.0", and "6.1.x" gives "6.1".
  std::size_t end = 0;
  std::size_t parts = 0;
  std::size_t i = 0;
  while (parts < kMaxVersionParts) {
    std::size_t j = i;
    while (j < release.size() && is_digit(release[j])) ++j;
    if (j == i) break;
    end = j;
    ++parts;
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
  if (parts == 0) return "Unknown";
  return std::string(release.substr(0, end));
}

std::string file_identity_text(std::uint64_t device, std::uint64_t inode) {
  // Device 2049 with inode 255 gives "801-ff".
  return fmt::format("{:x}-{:x}", device, inode);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = split_spaces(line);
    // Six fixed fields come before the optional ones; this check also keeps `begin() + 6` below
    // within the vector.
    if (fields.size() < 7) continue;
    // The number of optional fields varies from line to line, so the type is found by the lone "-"
    // before it and not by a fixed index.
    const auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || std::next(dash) == fields.end()) continue;
    // Decoding has to come after the split: a decoded space in a mount path would cut the path in
    // two.
    mounts.push_back(MountEntry{fs::path(decode_octal_escapes(fields[4])), std::string(*std::next(dash))});
  }
  return mounts;
}

bool is_network_fs(std::string_view type) {
  static constexpr std::string_view kExact[] = {"cifs", "fuse.sshfs", "9p", "ceph", "glusterfs",
                                                "fuse.glusterfs", "afs"};
  // Prefixes take in numbered variants such as nfs4 and smb3.
  static constexpr std::string_view kPrefixes[] = {"nfs", "smb"};
  for (auto name : kExact) {
    if (type == name) return true;
  }
  for (auto prefix : kPrefixes) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

bool is_optical_fs(std::string_view type) { return type == "iso9660" || type == "udf"; }

std::vector<Volume> volumes_of(const std::vector<MountEntry>& mounts, const VolumeSizer& sizes) {
  std::vector<Volume> volumes;
  // Paths are entered before any sizes are asked for, so a first entry dropped for lack of sizes
  // still hides later entries of the same path.
  std::set<fs::path> seen;
  for (const auto& mount : mounts) {
    // A path mounted over twice reports the top mount both times; list it once.
    if (!seen.insert(mount.mount_path).second) continue;
    if (is_network_fs(mount.fs_type) || is_optical_fs(mount.fs_type)) {
      volumes.push_back(Volume{mount.mount_path, 0, 0, false});
      continue;
    }
    const auto size = sizes(mount.mount_path);
    if (!size || size->total_bytes == 0) continue;
    volumes.push_back(Volume{mount.mount_path, size->total_bytes, size->free_bytes, true});
  }
  return volumes;
}

// ---- LinuxEnv

LinuxEnv::LinuxEnv(VariableLookup lookup) : lookup_(std::move(lookup)) {
  // Calling an empty std::function throws, so the default is put in place here once and `variable`
  // can call it unchecked.
  if (!lookup_) lookup_ = process_variable;
}

std::shared_ptr<PowerBackend> LinuxEnv::power() {
  // Held during the selection too, so that threads racing on the first call get one backend
  // between them.
  std::lock_guard lock(power_mu_);
  if (!power_) power_ = select_power_backend(variable("QUILLMERE_POWER_TRACE"));
  return power_;
}

std::optional<std::string> LinuxEnv::variable(const char* name) const {
  auto value = lookup_(name);
  // An empty value counts as unset, which lets the callers move on to their next fallback.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> LinuxEnv::absolute_variable(const char* name) const {
  auto value = variable(name);
  if (!value) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> LinuxEnv::user_home() const {
  if (auto home = absolute_variable("HOME")) return home;
  return password_entry_home();
}

// Local and roaming data both fall back to this folder, so without overrides they are the same
// place.
std::optional<fs::path> LinuxEnv::data_home() const {
  if (auto xdg = absolute_variable("XDG_DATA_HOME")) return xdg;
  if (auto home = user_home()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> LinuxEnv::local_data_dir() {
  if (auto dir = absolute_variable("QUILLMERE_LOCAL_DATA_DIR")) return dir;
  return data_home();
}

std::optional<fs::path> LinuxEnv::roaming_data_dir() {
  if (auto dir = absolute_variable("QUILLMERE_ROAMING_DATA_DIR")) return dir;
  return data_home();
}

std::optional<fs::path> LinuxEnv::home_dir() {
  if (auto dir = absolute_variable("QUILLMERE_HOME_DIR")) return dir;
  return user_home();
}

error::Result<fs::path> LinuxEnv::temp_dir() {
  // Order is preference: the first candidate that make_private_dir accepts is returned, and later
  // ones are then not created.
  std::vector<fs::path> candidates;
  if (auto dir = absolute_variable("QUILLMERE_TEMP_DIR")) candidates.push_back(*dir);
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) candidates.push_back(*runtime / "quillmere");
  if (auto home = user_home()) candidates.push_back(*home / ".cache" / "quillmere" / "tmp");
  if (candidates.empty()) {
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                              "no private temp folder: no QUILLMERE_TEMP_DIR, XDG_RUNTIME_DIR or home folder"));
  }

  // Kept in candidate order, so that a total failure can report why each one was refused.
  std::vector<error::AppError> refusals;
  for (const auto& candidate : candidates) {
    auto made = make_private_dir(candidate);
    if (made) return candidate;
    refusals.push_back(std::move(made.error()));
  }
  // A full disk keeps its own code, so the user is told to free space.
  for (const auto& refusal : refusals) {
    if (refusal.code == error::codes::io_disk_full) return error::fail(refusal);
  }
  std::string reasons;
  for (const auto& refusal : refusals) {
    if (!reasons.empty()) reasons += "; ";
    reasons += refusal.message;
  }
  return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                           "no usable private temp folder: " + reasons));
}

std::optional<std::string> relative_folder_override(const LinuxEnv::VariableLookup& lookup) {
  for (const char* name :
       {"QUILLMERE_LOCAL_DATA_DIR", "QUILLMERE_ROAMING_DATA_DIR", "QUILLMERE_HOME_DIR", "QUILLMERE_TEMP_DIR"}) {
    // Looks at the raw value, because absolute_variable would report a relative path as absent and
    // the mistake would go unnoticed.
    const auto value = lookup ? lookup(name) : process_variable(name);
    if (!value || value->empty() || fs::path(*value).is_absolute()) continue;
    // {:?} prints the value quoted and escaped, so stray spaces or control characters show up in
    // the message.
    return fmt::format("refusing {}={:?}: a folder override must be an absolute path", name, *value);
  }
  return std::nullopt;
}

std::optional<std::string> LinuxEnv::host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  // One byte kept back so the text ends in NUL even when the name was truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !sys::detail::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string LinuxEnv::os_version() {
  utsname names{};
  if (::uname(&names) != 0) return "Unknown";
  return os_version_from_release(names.release);
}

std::optional<std::string> LinuxEnv::executable_identity() {
  struct stat st {};
  // stat follows the link, so the numbers are those of the executable and not of the /proc entry.
  if (::stat(kSelfExe, &st) != 0) return std::nullopt;
  return file_identity_text(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::vector<Volume> LinuxEnv::volumes() {
  std::ifstream in(kMountInfo, std::ios::binary);
  if (!in) return {};
  // Read through to end of file, since files under /proc report a size of 0.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  return volumes_of(parse_mountinfo(text), [](const fs::path& mount) -> std::optional<VolumeSizes> {
    struct statvfs sv {};
    if (::statvfs(mount.c_str(), &sv) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, which may differ from f_bsize: 1000 blocks of
    // 4096 make 4096000 bytes. Widening before the multiplication keeps large volumes from
    // overflowing a narrower type.
    const auto unit = static_cast<std::uint64_t>(sv.f_frsize);
    return VolumeSizes{static_cast<std::uint64_t>(sv.f_blocks) * unit, static_cast<std::uint64_t>(sv.f_bavail) * unit};
  });
}

}  // namespace qm::platform
