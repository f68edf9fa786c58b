#pragma once
// The camera roll of a backup's photo library: still photos that are neither trashed nor hidden,
// inside an optional date window, oldest first (undated first), each resolved to its file in the
// backup. Photos whose file the backup lacks stay in the list without `file_path` (usually
// iCloud-only). Synchronous, blocking; any thread; every call uses its own connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/backup_file.h"
#include "error/app_error.h"

namespace qm::gallery {

struct GalleryAsset {
  std::string asset_id;                  // ZUUID
  std::string taken_at;                  // UTC "%Y-%m-%dT%H:%M:%S.mmm", or the 1970 epoch text
  std::string filename;                  // ZFILENAME
  std::string directory;                 // ZDIRECTORY, "" when NULL
  std::optional<double> latitude;        // absent when NULL or -180
  std::optional<double> longitude;       // absent when NULL or -180
  std::optional<std::string> file_path;  // the backup's blob, when it exists
  // Why the blob is not sent: it is far larger than its manifest entry records (not that file).
  std::optional<std::string> refusal;
  // Filled by the gallery run.
  std::optional<std::string> mime_type;
  std::optional<std::string> sha256;
  std::uint64_t file_size = 0;

  bool operator==(const GalleryAsset&) const = default;
};

using GalleryTime = std::chrono::system_clock::time_point;
using BlobMap = std::unordered_map<std::string, std::string>;  // relative path -> fileID
using RecordedSizes = std::unordered_map<std::string, std::int64_t>;  // fileID -> size its `file` record gives

struct UnresolvedSample {
  std::vector<std::pair<std::string, std::string>> examples;  // (filename, relative path found), <= 3
  std::size_t sampled = 0;
  std::size_t parser_miss = 0;
  std::size_t truly_absent = 0;
};

namespace gallery_parser {

inline constexpr std::string_view kEpochText = "1970-01-01T00:00:00.000";
inline constexpr std::string_view kLibraryNotFound =
    "Photos.sqlite not found in backup. The user may have iCloud Photos enabled with 'Optimize iPhone Storage' "
    "keeping the library off-device.";
// When the manifest lists the library but the backup folder does not hold its file.
inline constexpr std::string_view kLibraryIncomplete =
    "The photo library in this backup could not be read (the backup is incomplete: its manifest lists "
    "Photos.sqlite but the backup folder does not hold it; make a new backup of the phone).";

// Errors: `photos_snapshot`'s; Parse "Photos.sqlite not found in backup. …" without a library, or
// `kLibraryIncomplete` when the manifest lists one whose file is absent;
// Database "Gallery extract_assets prepare/query: …", or "The photo library is damaged or unreadable:
// reading photos stopped early (…)" when a step fails between rows; the batched lookup's.
// `diagnostic` samples the unresolved file names when some are missing; absent means
// `unresolved_diagnostic`.
using UnresolvedDiagnostic = std::function<error::Result<UnresolvedSample>(std::string_view manifest_path,
                                                                           std::span<const std::string> filenames)>;
error::Result<std::vector<GalleryAsset>> extract_assets(const std::filesystem::path& backup,
                                                        std::optional<GalleryTime> from = std::nullopt,
                                                        std::optional<GalleryTime> to = std::nullopt,
                                                        const UnresolvedDiagnostic& diagnostic = nullptr);

// "CameraRollDomain" paths to file identifiers, 500 per statement. Rows with a malformed `fileID` are
// left out and counted in `rejected` when given; with `sizes`, the size each found row's `file` record
// gives (manifest::recorded_file_size) is kept by identifier.
error::Result<BlobMap> lookup_blob_paths(std::string_view manifest_path, std::span<const std::string> paths,
                                         std::size_t* rejected = nullptr, RecordedSizes* sizes = nullptr);

// The blobs of one backup folder by identifier, each one that passed `manifest::is_valid_file_id`, looked
// at without following links (backup::BackupFileLooks: the folder is opened once and each sub-folder
// checked once, so a look costs one `fstatat`); paths are built in one buffer, as the path arithmetic
// of `manifest::blob_path` cost more than the lookup per photo.
class BackupBlobs {
 public:
  enum class Kind { missing, regular, other };  // other: a link (the blob's or its sub-folder's), a folder, …
  struct Look {
    Kind kind = Kind::missing;
    std::uint64_t size = 0;  // of a regular file
  };

  explicit BackupBlobs(const std::filesystem::path& backup);
  ~BackupBlobs();
  BackupBlobs(const BackupBlobs&) = delete;
  BackupBlobs& operator=(const BackupBlobs&) = delete;

  // `path()` then holds `manifest::blob_path(backup, file_id)`, native, until the next look.
  Look look(std::string_view file_id);
  // Many at once, presence only (backup::BackupFileLooks::regular_files): each `size` stays 0 and
  // `path()` is left as it was.
  std::vector<Look> look_all(std::span<const std::string_view> file_ids);
  // `path()` names the blob, as after a look, without looking.
  const std::string& name(std::string_view file_id);
  const std::string& path() const { return path_; }

 private:
  std::optional<backup::BackupFileLooks> looks_;
  std::string path_;
  std::size_t folder_size_ = 0;
};

// Of the first 10 filenames, how many sit in the manifest under some other path (outside thumbnails).
error::Result<UnresolvedSample> unresolved_diagnostic(std::string_view manifest_path,
                                                      std::span<const std::string> filenames);

std::vector<std::string> unresolved_filenames(std::span<const GalleryAsset> assets);

// A `ZDATECREATED` value (Apple seconds) as `taken_at` text.
std::string taken_at(std::optional<double> apple_seconds);

// A `ZLATITUDE`/`ZLONGITUDE` value: absent when NULL or -180 (within the float epsilon), the
// library's "no location".
std::optional<double> location_value(std::optional<double> degrees);

// Apple seconds of a window bound, whole seconds only; an absent bound is 0 (no bound).
double bound_seconds(std::optional<GalleryTime> bound);

}  // namespace gallery_parser
}  // namespace qm::gallery
