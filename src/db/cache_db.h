#pragma once
// The cache database's shared routines: where the file lives, how a store opens it and how a store
// adds a column a later version introduced. Every store opens its own short-lived connection per
// operation with `open`; there is no pool. Any thread may call these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "error/app_error.h"

namespace qm::db {

inline constexpr std::string_view kCacheDbFolder = "com.vellomar.quillmere";
inline constexpr std::string_view kCacheDbFile = "quillmere.db";

// The gallery tables the start-time upgrade wipes (their stores recreate them on open).
inline constexpr std::string_view gallery_synced_assets_table = "gallery_synced_assets";
inline constexpr std::string_view gallery_failed_media_table = "gallery_failed_media";

// `<roaming data>/com.vellomar.quillmere/quillmere.db`. Creates the folder (and missing parents) on
// every call, never the file. Errors: Io io.unspecified "no data dir on this platform" when there is
// no roaming folder (nothing created); the folder's creation error converted as a file-system error.
// The text is the path's bytes as they are, so it always names the folder that was created.
error::Result<std::string> cache_db_path();

// The gallery compression cache folder: `cache_db_path` with the file name replaced by
// "gallery_cache". Absent when `cache_db_path` fails. Does not create the folder.
std::optional<std::filesystem::path> gallery_cache_dir();

// The photo grid's tiles, a folder per account inside: "photo_tiles" beside `cache_db_path`. Absent
// when `cache_db_path` fails. Does not create the folder.
std::optional<std::filesystem::path> photo_tiles_dir();

// A connection's page cache, at most (KiB). SQLite's 2 MiB default is outgrown by the stores' indexes
// within one sync: pages were then read again and again, and dirty ones spilled into the log before
// the commit and written again. Memory is taken only as pages are read.
inline constexpr int kCachePageCacheKib = 64 * 1024;

// Creates the path's parent folder when it has one, then opens read-write, creating the file
// (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX), with a page cache of up to
// `kCachePageCacheKib`. `label` names the store in the open error only. Errors: Io io.unspecified "Cannot create cache dir {folder}: {text}"; Database
// "Cannot open {label}: {sqlite text}" (a path holding a NUL included).
error::Result<Connection> open(std::string_view path, std::string_view label);

// A connection to the cache database held for the length of a sync. The last connection to close
// checkpoints the write-ahead log into the file and deletes it (and the shared-memory index beside
// it), so a run of the stores' short connections, one after another, each paid a checkpoint with its
// flush and created both files again. While this one is open (in WAL mode, having read once, so that
// it keeps the shared lock a WAL connection holds) the others close without that; the log is still
// checkpointed as it grows, and when this one goes as the last. It runs no transaction, so it never
// holds back a checkpoint. Absent when the file does not exist yet (it is not created) or cannot be
// opened: the stores work as before.
std::optional<Connection> hold_cache_db_open();

// Runs `alter_sql` when `table` has no column `column`, logging INFO `cache_db` "added missing column
// on legacy table". An existing column, or an ALTER losing the race to another connection ("duplicate
// column name"), is success without a log line. Errors (Database): "{table} pragma_table_info: {text}",
// "{table} ALTER ({column}): {text}" (a missing table fails here with "no such table").
error::Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                          std::string_view alter_sql);

}  // namespace qm::db
