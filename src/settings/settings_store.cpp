/*
 * Keeps the settings in one JSON file that is parsed afresh for each read. A change loads that
 * file into a SettingsFile, edits the struct and saves it whole, with the mutex held from start to
 * end. Parsing is all or nothing: one known key of a wrong type rejects the file, which is then
 * renamed aside. Plain reads take the mutex only for that rename. The helpers report an errno or a
 * message, and the store's methods turn these into log lines or AuthError values.
 */
#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ids/uuid.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/env.h"
#include "sys/os_error.h"
#include "sys/write_all.h"
#include "text/utf8.h"

namespace qm::settings {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kSettingsStoreLog = "auth::settings_store";

// The suffix goes after the whole name instead of replacing the extension: "settings.json" and
// ".tmp" give "settings.json.tmp". The result stays in the same folder, as the renames between the
// two names need one file system.
fs::path side_file(const fs::path& file, std::string_view suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

struct FileText {
  std::string text;
  dev_t dev = 0;
  ino_t ino = 0;  // which file was read, so a later move can check it is still the same one
};

// The whole file, or the errno of the failing open/read.
std::expected<FileText, int> read_all(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  FileText out;
  struct stat st {};
  // A failed fstat does not fail the read. Device and inode then stay 0, which a real file is not
  // expected to have, so a malformed file would be left where it is.
  if (::fstat(fd, &st) == 0) {
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` to `file` (created 0600 or truncated), flushed to disk.
std::expected<void, int> write_all(const fs::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  auto failed = [fd] {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  };
  // An older temp file may carry wider rights.
  if (::fchmod(fd, 0600) != 0) return failed();
  // The helper returns its error number instead of leaving it in errno, so `failed` does not fit
  // here.
  if (const int err = sys::write_all(fd, data); err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  // The data must be on disk before the caller renames the file into place; otherwise a crash
  // could leave the final name on an empty or partial file.
  if (::fsync(fd) != 0) return failed();
  // close can still report a late write error. It is not repeated, since Linux releases the
  // descriptor even when close fails.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::string settings_wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// Three outcomes: an error for a wrong type, an empty optional for a missing key or null, else the
// string. A number such as 5 is an error, not an absent value.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(settings_wrong_type(key, "a string or null"));
  return it->get<std::string>();
}

// Only an absent key yields `missing`; an explicit null is a wrong type here, unlike in
// `optional_text`.
std::expected<bool, std::string> boolean(const ordered_json& obj, std::string_view key, bool missing) {
  auto it = obj.find(key);
  if (it == obj.end()) return missing;
  if (!it->is_boolean()) return std::unexpected(settings_wrong_type(key, "a boolean"));
  return it->get<bool>();
}

// A parsed file, with the defaults for missing keys of a file that parses.
std::expected<SettingsFile, std::string> parse_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a settings object"));
  SettingsFile s;
  if (auto it = doc->find("version"); it != doc->end()) {
    auto v = json::as_uint64(*it);
    // Checked at 64 bits before narrowing: 4294967295 passes, while 4294967296 is refused instead
    // of wrapping to 0.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(settings_wrong_type("version", "an unsigned 32-bit integer"));
    }
    s.version = static_cast<std::uint32_t>(*v);
  }
  auto device_id = optional_text(*doc, "device_id");
  if (!device_id) return std::unexpected(device_id.error());
  s.device_id = std::move(*device_id);
  auto backup_dir = optional_text(*doc, "backup_dir");
  if (!backup_dir) return std::unexpected(backup_dir.error());
  s.backup_dir = std::move(*backup_dir);
  if (auto it = doc->find("earlier_backup_dirs"); it != doc->end()) {
    if (!it->is_array()) return std::unexpected(settings_wrong_type("earlier_backup_dirs", "an array of strings"));
    for (const auto& dir : *it) {
      if (!dir.is_string()) return std::unexpected(settings_wrong_type("earlier_backup_dirs", "an array of strings"));
      s.earlier_backup_dirs.push_back(dir.get<std::string>());
    }
  }
  auto images = boolean(*doc, "image_processing_enabled", true);
  if (!images) return std::unexpected(images.error());
  s.image_processing_enabled = *images;
  if (auto it = doc->find("per_user"); it != doc->end()) {
    if (!it->is_object()) return std::unexpected(settings_wrong_type("per_user", "an object"));
    for (const auto& [user, value] : it->items()) {
      // One bad user entry rejects the whole file. The message carries the path, such as
      // `per_user.u1`.
      if (!value.is_object()) return std::unexpected(settings_wrong_type("per_user." + user, "an object"));
      auto seen = boolean(value, "has_seen_welcome_guide", false);
      if (!seen) return std::unexpected(seen.error());
      s.per_user.emplace_back(user, UserSpecificSettings{*seen});
    }
  }
  return s;
}

// The counterpart of `parse_settings`: absent texts become null, which reads back as absent, and
// an empty list of earlier folders leaves its key out. Only fields named here reach the file, so a
// new setting needs a line in both functions to survive a save.
std::string to_text(const SettingsFile& s) {
  ordered_json j = ordered_json::object();
  j["version"] = s.version;
  j["device_id"] = s.device_id ? ordered_json(*s.device_id) : ordered_json(nullptr);
  j["backup_dir"] = s.backup_dir ? ordered_json(*s.backup_dir) : ordered_json(nullptr);
  if (!s.earlier_backup_dirs.empty()) j["earlier_backup_dirs"] = s.earlier_backup_dirs;
  j["image_processing_enabled"] = s.image_processing_enabled;
  ordered_json users = ordered_json::object();
  for (const auto& [user, flags] : s.per_user) {
    users[user] = ordered_json{{"has_seen_welcome_guide", flags.has_seen_welcome_guide}};
  }
  j["per_user"] = std::move(users);
  return json::dump_pretty(j, 2);
}

// ENOTDIR counts too: if a parent in the path is a plain file, no settings file can exist below
// it. An error such as EACCES proves nothing about the file, so it is not absence.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

SettingsStore::SettingsStore() : path_(default_path()) {}

SettingsStore::SettingsStore(fs::path file) : path_(std::move(file)) {}

// An empty path stands for "no usable folder": `load_checked` treats it as a missing file and
// `save` refuses it with ENOENT.
fs::path SettingsStore::default_path() {
  auto& env = platform::env();
  if (auto local = env.local_data_dir()) return *local / "Quillmere" / "settings.json";
  if (auto tmp = env.temp_dir()) return *tmp / "Quillmere" / "settings.json";
  return {};
}

// The second value is set only when a file may exist whose content is unknown, and callers that
// write must then stop. A malformed file does not set it, so a change goes on from the defaults
// and writes a new file. `locked` matters because std::mutex is not recursive: locking it again in
// the same thread would be undefined behaviour.
std::pair<SettingsFile, std::optional<sys::OsError>> SettingsStore::load_checked(bool locked) const {
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
    // Absent is the normal first start; anything else means a file may be there that we cannot see.
    int err = path_.empty() ? ENOENT : errno;
    if (is_absence(err)) return {SettingsFile{}, std::nullopt};
    return {SettingsFile{}, sys::OsError::posix(err)};
  }
  auto text = read_all(path_);
  if (!text) {
    auto os = sys::OsError::posix(text.error());
    log::warn(kSettingsStoreLog, "settings.json read failed; falling back to defaults",
              {{"error", os.text}, {"path", path_.string()}});
    return {SettingsFile{}, os};
  }
  auto parsed = parse_settings(text->text);
  if (!parsed) {
    log::error(kSettingsStoreLog, "settings.json parse failed; preserving as .bak and returning defaults",
               {{"error", parsed.error()}, {"path", path_.string()}});
    // Under the mutex, and only while the file is still the one read: a plain read racing a change
    // must not move the change's fresh file aside. A failed move is ignored.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!locked) lock.lock();
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == text->dev && now.st_ino == text->ino) {
      std::error_code ec;
      // An earlier .bak is replaced, so the last file moved aside is the one kept.
      fs::rename(path_, side_file(path_, ".bak"), ec);
    }
    return {SettingsFile{}, std::nullopt};
  }
  return {std::move(*parsed), std::nullopt};
}

// Drops the error half, so its callers cannot tell an unreadable file from a missing one. Code
// that writes afterwards uses `load_checked` instead.
SettingsFile SettingsStore::load() const { return load_checked(false).first; }

// Takes no lock itself. `change` and `device_id` call it with the mutex held, which also keeps two
// of them from writing the one fixed temp name at once.
SettingsResult<void> SettingsStore::save(SettingsFile settings) const {
  settings.version = 1;
  if (path_.empty()) return std::unexpected(error::AuthError::Io(sys::OsError::posix(ENOENT)));
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(error::AuthError::Io(sys::OsError::posix(ec.value())));
  const std::string text = to_text(settings);
  const fs::path tmp = side_file(path_, ".tmp");
  if (auto w = write_all(tmp, text); !w) return std::unexpected(error::AuthError::Io(sys::OsError::posix(w.error())));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(error::AuthError::Io(sys::OsError::posix(err)));
  }
  return {};
}

// The lock spans load, edit and save. If it were released in between, two changes could start from
// the same content and the later save would undo the earlier one. The template can live here
// because its callers are all in this file.
template <class F>
SettingsResult<void> SettingsStore::change(F&& edit) {
  std::lock_guard lock(mutex_);
  auto [settings, unreadable] = load_checked(true);
  if (unreadable) return std::unexpected(error::AuthError::Io(*unreadable));
  edit(settings);
  return save(std::move(settings));
}

// The lock covers both the look and the save, so of two threads that find no id, the second reads
// the one the first stored. The unreadable case must be ruled out before an id is made, since
// saving would replace an id that may still be in the file.
SettingsResult<std::string> SettingsStore::device_id() {
  std::lock_guard lock(mutex_);
  auto [settings, unreadable] = load_checked(true);
  if (settings.device_id) return *settings.device_id;
  if (unreadable) return std::unexpected(error::AuthError::Io(*unreadable));
  std::string id = ids::uuid_v4();
  settings.device_id = id;
  if (auto saved = save(std::move(settings)); !saved) return std::unexpected(saved.error());
  return id;
}

// A missing, malformed or unreadable file leads to the default folder. Only that default is
// created; a stored folder is returned without a look at whether it exists.
SettingsResult<std::string> SettingsStore::backup_dir() const {
  SettingsFile settings = load();
  if (settings.backup_dir) return *settings.backup_dir;
  auto home = platform::env().home_dir();
  if (!home) return std::unexpected(error::AuthError::TokenStore("no home directory"));
  fs::path dir = *home / "Quillmere";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(error::AuthError::Io(sys::OsError::posix(ec.value())));
  return text::to_valid_utf8(dir.string());
}

namespace {

// Builds the same text as `backup_dir` does for the default, but creates nothing. The two must
// agree, because folders are compared as strings.
std::optional<std::string> default_backup_dir() {
  auto home = platform::env().home_dir();
  if (!home) return std::nullopt;
  return text::to_valid_utf8((*home / "Quillmere").string());
}

// The folder in use goes to the earlier ones when `next` replaces it.
void move_backup_dir(SettingsFile& s, std::optional<std::string> next) {
  // Example with default D and nothing stored: setting /data/a makes the earlier list [D], and
  // setting /data/b makes it [D, /data/a]. Clearing then brings D back into use, takes it off the
  // list and leaves [/data/a, /data/b].
  const auto current = s.backup_dir ? s.backup_dir : default_backup_dir();
  const auto now = next ? next : default_backup_dir();
  auto& earlier = s.earlier_backup_dirs;
  if (now) std::erase(earlier, *now);
  // Setting the folder already in use adds nothing, and a folder already listed keeps its place.
  // The comparison is by exact text, so "/data/a" and "/data/a/" count as two folders.
  if (current && current != now && std::ranges::find(earlier, *current) == earlier.end()) earlier.push_back(*current);
  s.backup_dir = std::move(next);
}

}  // namespace

// The text is stored as given; the folder is neither created nor looked for.
SettingsResult<void> SettingsStore::set_backup_dir(std::string_view folder) {
  return change([&](SettingsFile& s) { move_backup_dir(s, std::string(folder)); });
}

SettingsResult<void> SettingsStore::clear_backup_dir() {
  return change([](SettingsFile& s) { move_backup_dir(s, std::nullopt); });
}

std::vector<std::string> SettingsStore::earlier_backup_dirs() const { return load().earlier_backup_dirs; }

// Replaces an id already stored; later `device_id` calls return the new one.
SettingsResult<void> SettingsStore::set_device_id(std::string_view id) {
  return change([&](SettingsFile& s) { s.device_id = std::string(id); });
}

bool SettingsStore::image_processing_enabled() const { return load().image_processing_enabled; }

}  // namespace qm::settings
