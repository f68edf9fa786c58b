#pragma once
// A backup's photo library (`Photos.sqlite`, domain "CameraRollDomain"), opened read-only without
// ever writing into the backup folder.
//
// Without a write-ahead log, or with an empty one, the backup's file is opened in place as an
// immutable database. When the log holds frames, database and log are copied into
// `<cache db folder>/photos_snapshot/<16 hex key>/` and the copy is opened, so the frames are read.
// Only the newest snapshot folder survives the building of another. One process-wide lock serialises
// snapshot building; everything else may run on any thread, one `PhotosSnapshot` per thread.
//
// Identifiers from the manifest are outside input: a malformed `fileID`, and a blob that is a symbolic
// link, lies in a linked sub-folder or is not a regular file, count as missing. The library and its
// log are read as backup files (backup/backup_file.h), so a link is never followed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error/app_error.h"

namespace qm::gallery {

inline constexpr std::string_view kCameraRollDomain = "CameraRollDomain";
inline constexpr std::string_view kGalleryDiag = "gallery_diag";

struct PhotosSnapshot {
  std::map<std::string, std::int64_t> entities;  // Z_PRIMARYKEY: Z_NAME -> Z_ENT
  db::Connection connection;                      // read-only
};

struct JoinTable {
  std::string table;
  std::string collection_column;
  std::string asset_column;

  bool operator==(const JoinTable&) const = default;
};

// Whether the manifest lists the library at either location. Reads the manifest only; never fails,
// logs nothing.
bool photos_db_relative_paths(const std::filesystem::path& backup);

// The opened library, nothing when no location is both listed and present, or an error (manifest
// lookups, snapshot I/O, open, unsupported schema).
error::Result<std::optional<PhotosSnapshot>> photos_snapshot(const std::filesystem::path& backup);

// The backup folder's manifest as every gallery lookup names it: the folder's text + "/Manifest.db".
std::string manifest_path_text(const std::filesystem::path& backup);

// A blob file usable as a photo or library: a regular file reached without following a link.
bool is_regular_blob(const std::filesystem::path& path);

namespace photos_db {

inline constexpr std::array<std::string_view, 8> required_asset_columns = {
    "Z_PK", "ZUUID", "ZDATECREATED", "ZFILENAME", "ZDIRECTORY", "ZTRASHEDSTATE", "ZHIDDEN", "ZKIND"};

enum class PathStyle { posix, windows };

// "file:{percent-encoded path}?immutable=1". POSIX encodes the path's raw bytes; Windows takes lossy
// text, turns backslashes into slashes and puts a slash before a drive letter. Every byte outside
// `A-Z a-z 0-9 - . / : _ ~` becomes %XX (upper-case hex).
std::string immutable_uri(const std::filesystem::path& path, PathStyle style);

// Opens `path` in place, immutable, read-only, through its descriptor (backup::open_backup_db).
// "Cannot open Photos.sqlite: …" on failure.
error::Result<db::Connection> open_immutable(const std::filesystem::path& path);

// The snapshot key of a database file and its log (what is hashed is written beside the function).
// "Cannot stat {path}: {text}" when either file's metadata cannot be read.
error::Result<std::uint64_t> snapshot_key(const std::filesystem::path& db_file, const std::filesystem::path& wal_file);

// True when `table` has a column named exactly `column`; false otherwise and on any error.
bool column_exists(db::Connection& conn, std::string_view table, std::string_view column);

// The required ZASSET columns that are missing, in the order of `required_asset_columns`.
std::vector<std::string_view> missing_asset_columns(db::Connection& conn);

std::optional<JoinTable> resolve_album_join_table(PhotosSnapshot& snapshot);
std::optional<JoinTable> resolve_memory_join_table(PhotosSnapshot& snapshot);

}  // namespace photos_db
}  // namespace qm::gallery
