#pragma once
// A device backup's `Manifest.db`: which file identifier holds a domain's relative path, and where
// that identifier's blob lies in the backup folder.
//
// Every lookup opens its own read-only connection (`open_manifest_db`, busy timeout 5000 ms) and
// closes it before returning; nothing is cached or written, so calls may run in
// parallel from any thread. They block: run them off the asynchronous runtime.
//
// A `fileID` is outside input: a row whose identifier is not exactly 40 hexadecimal characters is
// treated as no row, so no caller ever joins "../x" or "/etc/x" onto the backup folder.
//
// Errors are Database / db.unspecified / operation "unknown" with the messages "Cannot open
// Manifest.db: ", "Manifest prepare: ", "Manifest query: ", "Manifest batch prepare: " or "Manifest
// batch query: " followed by SQLite's text. A missing row is never an error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/connection.h"
#include "error/app_error.h"

namespace qm::backup::manifest {

inline constexpr std::string_view kMediaDomain = "MediaDomain";
// Paths bound per statement of the batched lookup.
inline constexpr std::size_t kBatchSize = 500;

// Relative path -> file identifier.
using FileIdMap = std::unordered_map<std::string, std::string>;

// `manifest_path` opened read-only and immutable through the backup opener (backup/backup_file.h), so
// a link in its place is refused; "Cannot open Manifest.db: …" when it cannot be (a missing file is
// never created).
error::Result<db::Connection> open_manifest_db(const std::filesystem::path& manifest_path);

// The `fileID` of the first `Files` row with that domain and relative path, or nothing.
error::Result<std::optional<std::string>> lookup_file_id(const std::filesystem::path& manifest_path,
                                                         std::string_view domain, std::string_view relative_path);

// The backup folder, then a sub-folder named by the identifier's first two characters (all of it when
// shorter), then the identifier. Pure: checks neither the identifier nor the disk.
std::filesystem::path blob_path(const std::filesystem::path& backup_folder, std::string_view file_id);
// The same below the backup folder: "<sub-folder>/<identifier>".
std::string blob_relative_path(std::string_view file_id);

// An attachment path as the message database stores it, as a manifest relative path: every leading
// "~/" removed, then one leading "/var/mobile/". May be empty. Pure.
std::string attachment_relative_path(std::string_view stored_path);

// The paths found in "MediaDomain", in chunks of `kBatchSize`; duplicates allowed (bound each time,
// one map entry). Logs INFO "[PERF] manifest attachment lookup" with `paths`, `found`, `ms`. No partial
// map is returned with an error.
error::Result<FileIdMap> lookup_attachment_file_ids(const std::filesystem::path& manifest_path,
                                                    std::span<const std::string> relative_paths);

// Exactly 40 ASCII hexadecimal digits (either case): the only `fileID` form a backup holds.
bool is_valid_file_id(std::string_view text);

// The size a row's `file` record gives: the record is a keyed archive (binary property list, read by
// backup/property_list.h) whose root object holds `Size`. Nothing when the record is empty, is not such
// an archive or holds no size; never fails. Pure.
std::optional<std::int64_t> recorded_file_size(std::string_view record);

}  // namespace qm::backup::manifest
