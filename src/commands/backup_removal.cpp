/*
 * Gets phone backup folders out of the way, either by renaming them aside under a UTC stamp or by
 * deleting them for good. clean_encrypted_backup finds the folder from the configured root and a
 * udid, tries move_aside, and deletes when the rename fails. delete_backup takes a path, resolves
 * and checks it on the calling thread, then hands remove_backup to the blocking pool and waits for
 * it. The two meet in the ".discarded-" name: what move_aside creates is what remove_backup later
 * sweeps up beside the folder, so that text must stay the same in both.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/device_commands.h"
#include "db/cache_db.h"
#include "imessage/failed_store.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "state/app_state.h"
#include "time/clock.h"
#include "time/format.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kRemovalTarget = "backup_delete";
constexpr std::string_view kEncryptionTarget = "encryption";
constexpr int kMoveAsideAttempts = 9;

// Uses lstat, so a dangling link counts as present: the name is taken even when nothing lies
// behind it. A failed lstat reads as absent, whatever the reason.
bool exists_as_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Never replaces what is already at `to`, not even an empty folder.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // With the flag the kernel checks and renames in one step. A plain rename would replace an empty
  // folder at `to` without an error.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These two codes are taken to mean that the flag or the call is not supported and lead on to
  // the fallback. Other codes, EEXIST among them, go back for move_aside to judge.
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  // File systems without the flag: check first, then the plain rename.
  if (exists_as_entry(to)) return {EEXIST, std::generic_category()};
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

// Moves `folder` to "<folder>.discarded-<UTC stamp>", or the same with "-2" … "-9" when taken.
std::expected<fs::path, std::error_code> move_aside(const fs::path& folder) {
  const std::string stamp = time::format_utc(platform::env().clock().now_utc(), "%Y%m%dT%H%M%SZ");
  const std::string base = folder.filename().string() + ".discarded-" + stamp;
  std::error_code last;
  // With base "X.discarded-S", n = 1 tries that name itself, n = 2 tries "X.discarded-S-2", and n
  // = 9 is the last with "X.discarded-S-9".
  for (int n = 1; n <= kMoveAsideAttempts; ++n) {
    const fs::path target = folder.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    last = rename_no_replace(folder, target);
    if (!last) return target;
    // Only a taken name is worth another number. A permission error would just repeat, so the loop
    // ends and the caller gets it. After nine taken names `last` still holds the ninth error.
    if (last.value() != EEXIST && last.value() != ENOTEMPTY) break;
  }
  return std::unexpected(last);
}

// The removal's own failure, or none; kept apart from a failure of the job that runs it.
std::optional<error::AppError> remove_backup(const std::string& given, const fs::path& folder, bool given_is_link,
                                             const std::optional<std::string>& cache_db) {
  const std::string name = folder.filename().string();

  // Dealing with the rows is best effort: without a path, a store that opens or a successful
  // delete, the problem is logged and the folder removal goes ahead.
  std::optional<imessage::FailedStore> store;
  if (cache_db) {
    if (auto opened = imessage::FailedStore::open(*cache_db)) store = std::move(*opened);
  }
  if (store) {
    if (auto cleaned = store->delete_by_backup_path(given); !cleaned) {
      log::warn(kRemovalTarget, "delete_backup: failed to clean failed_store, continuing with folder deletion",
                {{"error", cleaned.error().message}, {"backup_path", given}});
    }
  } else {
    log::debug(kRemovalTarget, "delete_backup: failed to open failed_store, continuing with folder deletion");
  }

  // The siblings go before the folder itself, so they are already deleted if the main removal then
  // fails. Folder "X" takes "X.discarded-S" and "X.discarded-S-2" with it, but not
  // "XY.discarded-S".
  const std::string sibling_prefix = name + ".discarded-";
  std::error_code ec;
  // A listing that cannot be opened or breaks off midway just ends the sweep; `ec` stops the loop
  // and does not fail the removal.
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    if (!it->path().filename().string().starts_with(sibling_prefix)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) {
      log::warn(kRemovalTarget, "failed to delete .discarded folder, continuing",
                {{"error", rm.message()}, {"path", it->path().string()}});
    } else {
      log::info(kRemovalTarget, "deleted .discarded folder", {{"path", it->path().string()}});
    }
  }

  std::error_code rm;
  fs::remove_all(folder, rm);
  // The link goes last and only once its target is gone, so a failed removal leaves the link
  // usable for another try.
  if (!rm && given_is_link) {
    std::string link(given);
    while (link.size() > 1 && link.back() == '/') link.pop_back();
    // The slashes had to go first, because a path ending in one names the link's target and not
    // the link.
    fs::remove(link, rm);
  }
  if (rm) {
    log::error(kRemovalTarget, "delete_backup failed", {{"error", rm.message()}, {"backup_path", given}});
    return error::AppError::make(error::ErrorKind::Io, qm::error::codes::io_unspecified, delete_failure_message(rm));
  }
  log::info(kRemovalTarget, "deleted backup folder", {{"backup_path", given}, {"udid", name}});
  return std::nullopt;
}

}  // namespace

// Comparing with std::errc matches by condition, so codes from the system category and from the
// generic one both find their branch.
std::string delete_failure_message(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "Permission denied. The folder may be in use by another program.";
  }
  if (error == std::errc::no_such_file_or_directory) return "Backup folder not found. It may have already been deleted.";
  return "Failed to delete backup: " + error.message();
}

error::Result<ordered_json> clean_encrypted_backup(state::AppState& state, std::string udid) {
  // Has to run before the join below: the characters it permits exclude '/' and '.', so the udid
  // names one entry directly under the root.
  if (auto valid = validate_udid(udid); !valid) return error::fail(std::move(valid.error()));
  if (!state.settings) return error::fail(error::AppError::internal("clean_encrypted_backup: no settings store"));
  auto root = state.settings->backup_dir();
  if (!root) return error::fail(error::AppError::from_auth(root.error()));
  const fs::path folder = fs::path(*root) / udid;
  if (!exists_as_entry(folder)) {
    log::debug("device", "clean_encrypted_backup: nothing to move aside at " + folder.string());
    return ordered_json(nullptr);
  }
  auto moved = move_aside(folder);
  if (moved) {
    log::info(kEncryptionTarget,
              "moved previous encrypted backup aside before retry — prior data preserved for manual recovery",
              {{"udid", udid}, {"archived_path", moved->string()}});
    return ordered_json(nullptr);
  }
  log::warn(kEncryptionTarget, "rename to archived path failed — falling back to delete",
            {{"udid", udid}, {"error", moved.error().message()}});
  std::error_code rm;
  fs::remove_all(folder, rm);
  if (rm) {
    log::warn(kEncryptionTarget,
              "could not move aside or wipe previous encrypted backup directory (continuing — next backup may "
              "overwrite or fail with a clearer error)",
              {{"udid", udid}, {"error", rm.message()}});
  } else {
    log::info(kEncryptionTarget, "wiped previous encrypted backup directory before retry (rename fallback)",
              {{"udid", udid}});
  }
  return ordered_json(nullptr);
}

error::Result<ordered_json> delete_backup(state::AppState&, std::string backup_path) {
  if (!backup_path.starts_with('/')) {
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, qm::error::codes::io_unspecified, "Backup path must be absolute"));
  }
  std::error_code ec;
  // An error while looking, such as no permission on a parent folder, also gives false and so the
  // same message.
  if (!fs::exists(fs::path(backup_path), ec)) {
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, qm::error::codes::io_unspecified, "Backup path does not exist"));
  }
  const auto not_a_backup = [&] {
    return error::fail(
        error::AppError::device(fmt::format("'{}' is not an iOS backup folder (no Manifest.db inside)", backup_path)));
  };
  // The removal works on the real folder: a trailing separator or a link must not widen or narrow it.
  const fs::path folder = fs::canonical(fs::path(backup_path), ec);
  // Rules out "/", which has no file name and would leave the sibling sweep without a prefix to
  // match.
  if (ec || !folder.has_filename() || folder == folder.root_path()) return not_a_backup();
  struct stat manifest {};
  // lstat rather than stat: a Manifest.db that is itself a link does not qualify the folder.
  if (::lstat((folder / "Manifest.db").c_str(), &manifest) != 0 || !S_ISREG(manifest.st_mode)) return not_a_backup();

  // The status of "/b/link/" would be that of the link's target; as "/b/link" the link itself is
  // seen.
  std::string unslashed = backup_path;
  while (unslashed.size() > 1 && unslashed.back() == '/') unslashed.pop_back();
  const bool given_is_link = fs::is_symlink(fs::symlink_status(unslashed, ec));

  // Left empty when no path is available, which makes remove_backup skip the store.
  std::optional<std::string> cache_db;
  if (auto path = db::cache_db_path()) {
    cache_db = std::move(*path);
  } else {
    log::warn(kRemovalTarget, "delete_backup: cache DB path unavailable — retry queue not cleaned",
              {{"error", path.error().message}});
  }
  // The job gets its own copies, and get() blocks until it ends, so the command answers only after
  // the removal is over.
  auto outcome = runtime::blocking_pool()
                     .spawn([given = backup_path, folder, given_is_link, cache_db] {
                       return remove_backup(given, folder, given_is_link, cache_db);
                     })
                     .get();
  // Two layers: a failed `outcome` means the job itself broke down, while a value inside the
  // optional is the removal's own error.
  if (!outcome) return error::fail(error::AppError::internal("delete_backup task: " + outcome.error().message));
  if (*outcome) return error::fail(std::move(**outcome));
  return ordered_json(nullptr);
}

}  // namespace qm::commands
