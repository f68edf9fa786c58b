#pragma once
// Checks of a backup folder the user chose or discovery found: whether it is a backup at all (its
// `Manifest.db` can be stat-ed, nothing more), and how much of what its manifest lists is on disk
// (a sample of at most `kCompletenessSample` entries with `flags = 1`, "complete" from 98 %).
//
// Only reads; the manifest is opened read-only by plain path, so a missing one is never created.
// Sample identifiers that are not 40 hexadecimal characters count in the sample and are never present:
// no path outside the backup folder is looked at.
//
// Thread-safety: stateless; calls may run concurrently.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "error/app_error.h"

namespace qm::backup {

inline constexpr std::uint64_t kCompletenessSample = 400;
inline constexpr double kCompleteRatio = 0.98;

struct BackupCompleteness {
  std::int64_t expected_files = 0;
  std::uint64_t sample_size = 0;
  std::uint64_t sample_present = 0;
  double present_ratio = 0.0;
  bool complete = false;
  std::string taken_at;  // whole seconds, "+00:00"; empty when the manifest's time cannot be read
};

// {"expectedFiles","sampleSize","samplePresent","presentRatio","complete","takenAt"} in that order.
nlohmann::ordered_json to_json(const BackupCompleteness& result);

// Command `validate_existing_backup`: null, or Parse "Selected folder is not an iOS backup (no
// Manifest.db at <backupPath>)".
error::Result<nlohmann::ordered_json> validate_existing_backup(std::string backup_path);

// The check itself (blocking).
error::Result<BackupCompleteness> compute_backup_completeness(const std::string& backup_path);

// Command `check_backup_completeness`: the check as a blocking job.
error::Result<nlohmann::ordered_json> check_backup_completeness(std::string backup_path);

}  // namespace qm::backup
