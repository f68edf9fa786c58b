#include "backup/backup_check.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/connection.h"
#include "log/log.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"
#include "time/rfc3339.h"

namespace qm::backup {

namespace {

constexpr std::string_view kBackupCheckLog = "parse::backup_check";

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string taken_at_of(const std::string& manifest_path) {
  const auto st = stat_backup_file(manifest_path);
  if (!st) return {};
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (st->st_mtim.tv_sec < 0 || st->st_mtim.tv_sec > kMaxSeconds) return {};
  return time::format_rfc3339_utc(time::SystemTime(std::chrono::seconds(st->st_mtim.tv_sec)), 0, "+00:00");
}

}  // namespace

nlohmann::ordered_json to_json(const BackupCompleteness& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["expectedFiles"] = r.expected_files;
  j["sampleSize"] = r.sample_size;
  j["samplePresent"] = r.sample_present;
  j["presentRatio"] = r.present_ratio;
  j["complete"] = r.complete;
  j["takenAt"] = r.taken_at;
  return j;
}

error::Result<nlohmann::ordered_json> validate_existing_backup(std::string backup_path) {
  if (metadata_readable(std::filesystem::path(backup_path) / "Manifest.db")) return nlohmann::ordered_json(nullptr);
  return error::fail(
      error::AppError::parse("Selected folder is not an iOS backup (no Manifest.db at " + backup_path + ")"));
}

error::Result<BackupCompleteness> compute_backup_completeness(const std::string& backup_path) {
  const std::string manifest_path = backup_path + "/Manifest.db";
  auto conn = open_backup_db(manifest_path);
  if (!conn) return error::fail(conn.error().app("check_backup_completeness: cannot open Manifest.db"));

  BackupCompleteness result;
  {
    auto count = conn->prepare("SELECT COUNT(*) FROM Files WHERE flags = 1");
    if (!count) return error::fail(count.error().app("check_backup_completeness: count query failed"));
    auto row = count->step();
    if (!row) return error::fail(row.error().app("check_backup_completeness: count query failed"));
    auto value = count->row().get<std::int64_t>(0);
    if (!value) return error::fail(value.error().app("check_backup_completeness: count query failed"));
    result.expected_files = *value;
  }

  auto sample = conn->prepare("SELECT fileID FROM Files WHERE flags = 1 ORDER BY fileID LIMIT 400");
  if (!sample) return error::fail(sample.error().app("check_backup_completeness: sample prepare failed"));
  std::uint64_t dropped = 0;
  for (;;) {
    auto more = sample->step();
    if (!more) {
      ++dropped;
      log::warn(kBackupCheckLog, "check_backup_completeness: fileID row dropped during sample", {{"error", more.error().text}});
      break;
    }
    if (!*more) break;
    auto file_id = sample->row().get<std::string>(0);
    if (!file_id) {
      ++dropped;
      log::warn(kBackupCheckLog, "check_backup_completeness: fileID row dropped during sample", {{"error", file_id.error().text}});
      continue;
    }
    ++result.sample_size;
    // A link in the backup counts as no file, as for the readers.
    if (manifest::is_valid_file_id(*file_id) && stat_backup_file(manifest::blob_path(backup_path, *file_id))) {
      ++result.sample_present;
    }
  }
  if (dropped > 0) {
    log::warn(kBackupCheckLog, "check_backup_completeness: rows dropped from sample due to row-level errors",
              {{"dropped_rows", dropped}});
  }

  result.present_ratio = result.sample_size == 0 ? 0.0
                                                 : static_cast<double>(result.sample_present) /
                                                       static_cast<double>(result.sample_size);
  result.complete = result.present_ratio >= kCompleteRatio && result.expected_files > 0;
  result.taken_at = taken_at_of(manifest_path);
  log::info(kBackupCheckLog, "check_backup_completeness complete",
            {{"expected_files", result.expected_files},
             {"sample_size", result.sample_size},
             {"sample_present", result.sample_present},
             {"present_ratio", result.present_ratio},
             {"complete", result.complete},
             {"taken_at", result.taken_at}});
  return result;
}

error::Result<nlohmann::ordered_json> check_backup_completeness(std::string backup_path) {
  auto job = runtime::blocking_pool().spawn([path = std::move(backup_path)]() -> error::Result<BackupCompleteness> {
    try {
      return compute_backup_completeness(path);
    } catch (...) {
      runtime::report_panic(std::current_exception());
      return error::fail(error::AppError::internal("check_backup_completeness panicked: the check ended abnormally"));
    }
  });
  auto result = job.get();
  if (!result) return error::fail(std::move(result.error()));
  return to_json(*result);
}

}  // namespace qm::backup
