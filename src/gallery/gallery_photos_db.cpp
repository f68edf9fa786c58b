/*
 * Finds the photo library through the backup's manifest, opens it and checks that the needed
 * columns exist. If the write-ahead log beside it holds data, both files are first copied to a
 * cache folder named by a key of their paths, sizes and times; otherwise the database is opened
 * where it lies. The entity numbers read at the end let the join table lookups build table and
 * column names, with a scan of the schema as fallback. One mutex lets a single thread at a time
 * build or clear snapshot folders.
 */
#include "gallery/gallery_photos_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/cache_db.h"
#include "db/query_lenient.h"
#include "ids/siphash.h"
#include "log/log.h"
#include "text/utf8.h"

namespace qm::gallery {
namespace {

namespace fs = std::filesystem;

// Tried in this order; the first one whose file is present in the backup wins.
constexpr std::array<std::string_view, 2> kLocations = {"Library/PhotoData/Photos.sqlite",
                                                        "Media/PhotoData/Photos.sqlite"};
constexpr std::string_view kSnapshotRoot = "photos_snapshot";
constexpr std::string_view kSnapshotDb = "Photos.sqlite";
// SQLite looks for the log under the database's name plus "-wal", so this must stay in step with
// `kSnapshotDb`.
constexpr std::string_view kSnapshotWal = "Photos.sqlite-wal";
// Written last. A folder without it is treated as unfinished and built again.
constexpr std::string_view kCompleteMarker = ".complete";
constexpr std::string_view kColumnProbe = "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2";
constexpr std::string_view kColumnList = "SELECT name FROM pragma_table_info(?1)";

std::mutex& snapshot_mutex() {
  static std::mutex m;
  return m;
}

error::AppError io_error(std::string message) {
  return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, std::move(message));
}

// For messages and logs only: the text may differ from the real bytes of the path, so it must not
// be used to open a file.
std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// Characters such as '?', '#' and '%' are left out because they have a meaning of their own in a
// URI; '/' and ':' stay so that folders and drive letters keep their form.
bool keep_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~';
}

// A failed prepare or bind gives an empty list, which callers treat as a table without matching
// columns.
std::vector<std::string> column_names(db::Connection& conn, std::string_view table, std::string_view context) {
  auto st = conn.prepare(kColumnList);
  if (!st || st->parameter_count() != 1 || !st->bind(1, table)) return {};
  return db::query_lenient(*st, [](const db::Row& r) { return r.get<std::string>(0); }, context);
}

// `unless` skips names with a longer ending that also matches `suffix`:
// "Z_3MEMORIESBEINGCURATEDASSETS" ends in "CURATEDASSETS" too.
std::optional<std::string> first_ending_in(const std::vector<std::string>& names, std::string_view suffix,
                                           std::size_t min_size = 0, std::string_view unless = {}) {
  for (const auto& n : names) {
    if (n.size() >= min_size && n.ends_with(suffix) && (unless.empty() || !n.ends_with(unless))) return n;
  }
  return std::nullopt;
}

// The files a snapshot copies are read as backup files (never through a link) and flushed before the
// marker says the folder is whole.
std::optional<std::string> copy_durably(const fs::path& from, const fs::path& to) {
  // An absent result means success; a value is the error text.
  auto source = backup::open_backup_file(from);
  if (!source) return source.error().message();
  // An old copy can still be here if clearing the folder failed. Finding nothing to remove is the
  // normal case.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category()).message();
  if (auto copied = backup::copy_to_new_file(source->get(), to); !copied) return copied.error().text;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  const int rc = ::fsync(fd);
  // Kept before `close`, which may change `errno`.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::error_code(err, std::generic_category()).message();
  return std::nullopt;
}

// Builds (or reuses) the snapshot folder for `key`; returns the copied database's path.
error::Result<fs::path> take_snapshot(const fs::path& root, std::uint64_t key, const fs::path& db_file,
                                      const fs::path& wal_file) {
  // The key is padded to 16 hex digits, so 255 becomes "00000000000000ff".
  const fs::path dir = root / fmt::format("{:016x}", key);
  std::lock_guard lock(snapshot_mutex());
  std::error_code ec;
  // A whole copy is reused without comparing files: the key covers both sizes and modification
  // times, so a library that differs in these gets another folder.
  if (fs::exists(dir / kCompleteMarker, ec)) return dir / kSnapshotDb;

  // Removes what an interrupted build left. Its error is dropped, since creating the folder and
  // copying report what matters.
  fs::remove_all(dir, ec);
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return error::fail(io_error(fmt::format("Cannot create Photos snapshot dir: {}", ec.message())));
  if (auto e = copy_durably(db_file, dir / kSnapshotDb)) {
    return error::fail(io_error(fmt::format("Cannot snapshot {}: {}", path_text(db_file), *e)));
  }
  if (auto e = copy_durably(wal_file, dir / kSnapshotWal)) {
    return error::fail(io_error(fmt::format("Cannot snapshot {}: {}", path_text(wal_file), *e)));
  }
  {
    std::ofstream marker(dir / kCompleteMarker, std::ios::binary | std::ios::trunc);
    // Closed by hand so that a failed write shows in the stream's state; the destructor would hide
    // it.
    marker.close();
    if (!marker) {
      return error::fail(io_error(
          fmt::format("Cannot finish Photos snapshot: {}", std::error_code(errno, std::generic_category()).message())));
    }
  }
  // Folders of other backups and older copies go; a folder another call still reads is unlinked and
  // stays readable through its open descriptors.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != dir.filename()) {
      // A separate error code, because `ec` is part of the loop's condition and one folder that
      // cannot be removed would end the clearing.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  return dir / kSnapshotDb;
}

// What the search in `photos_snapshot` settled on; `wal_file` is absent when the log is not listed
// or not on disk as a regular file.
struct Located {
  std::string rel_path;
  fs::path db_file;
  std::optional<fs::path> wal_file;
};

// Shifting gives the same bytes on any machine: 0x0102 becomes 02 01 and six zeros.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string manifest_path_text(const fs::path& backup) { return backup.native() + "/Manifest.db"; }

bool is_regular_blob(const fs::path& path) { return backup::stat_backup_file(path).has_value(); }

// True as soon as the manifest lists one location. The blob itself is not looked at, and a failed
// lookup counts as not listed.
bool photos_db_relative_paths(const fs::path& backup) {
  const std::string manifest_path = manifest_path_text(backup);
  for (const auto rel : kLocations) {
    auto id = backup::manifest::lookup_file_id(manifest_path, kCameraRollDomain, rel);
    if (id && *id) return true;
  }
  return false;
}

namespace photos_db {

// Builds the URI by which SQLite opens a file it may assume nobody changes, so it takes no locks.
// In the Windows style `C:\a b` becomes "file:/C:/a%20b?immutable=1".
std::string immutable_uri(const fs::path& path, PathStyle style) {
  std::string text = path.native();
  if (style == PathStyle::windows) {
    text = text::to_valid_utf8(text);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    if (text.size() >= 2 && text[1] == ':') text.insert(text.begin(), '/');
  }
  std::string uri = "file:";
  // Works byte by byte, so a character of several UTF-8 bytes gets one escape for each: "é"
  // becomes "%C3%A9".
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep_unencoded(c)) {
      uri.push_back(ch);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += "?immutable=1";
  return uri;
}

error::Result<db::Connection> open_immutable(const fs::path& path) {
  auto conn = backup::open_backup_db(path);
  if (!conn) return error::fail(conn.error().app("Cannot open Photos.sqlite"));
  return std::move(*conn);
}

// Fed for the database file, then the log file: the path's bytes and one 0xFF, the size as 64-bit
// little-endian, the presence byte 0x01, the modification time as 64-bit seconds then 32-bit
// nanoseconds, little-endian. SipHash-1-3 with both keys zero.
error::Result<std::uint64_t> snapshot_key(const fs::path& db_file, const fs::path& wal_file) {
  // The key names the snapshot folder, so a change to what is fed here, or to its order, makes
  // existing copies unusable and they are built anew.
  std::vector<std::uint8_t> bytes;
  for (const fs::path* file : {&db_file, &wal_file}) {
    const auto found = backup::stat_backup_file(*file);
    if (!found) return error::fail(io_error(fmt::format("Cannot stat {}: {}", path_text(*file), found.error().reason)));
    const struct stat& st = *found;
    const std::string& p = file->native();
    bytes.insert(bytes.end(), p.begin(), p.end());
    // This byte does not occur in valid UTF-8, so it marks where the path ends and the size
    // begins.
    bytes.push_back(0xFF);
    put_u64(bytes, static_cast<std::uint64_t>(st.st_size));
    bytes.push_back(0x01);
    put_u64(bytes, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    put_u32(bytes, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  }
  return ids::siphash(0, 0, 1, 3, bytes);
}

// An unknown table has no rows here and counts 0. Errors also read as false, so callers cannot
// tell an unreadable schema from a missing column.
bool column_exists(db::Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare(kColumnProbe);
  if (!st || !st->bind(1, table) || !st->bind(2, column)) return false;
  auto more = st->step();
  if (!more || !*more) return false;
  auto n = st->row().get<std::int64_t>(0);
  return n && *n > 0;
}

std::vector<std::string_view> missing_asset_columns(db::Connection& conn) {
  std::vector<std::string_view> missing;
  for (const auto col : required_asset_columns) {
    if (!column_exists(conn, "ZASSET", col)) missing.push_back(col);
  }
  return missing;
}

// The names carry entity numbers that differ between libraries. With Asset 3 and Album 26 the
// table is "Z_26ASSETS", its album column "Z_26ALBUMS" and its asset column "Z_3ASSETS".
std::optional<JoinTable> resolve_album_join_table(PhotosSnapshot& snapshot) {
  auto& conn = snapshot.connection;
  const auto asset = snapshot.entities.find("Asset");
  if (!snapshot.entities.empty() && asset != snapshot.entities.end()) {
    for (const std::string_view owner : {"Album", "GenericAlbum"}) {
      const auto o = snapshot.entities.find(std::string(owner));
      if (o == snapshot.entities.end()) continue;
      JoinTable jt{fmt::format("Z_{}ASSETS", o->second), fmt::format("Z_{}ALBUMS", o->second),
                   fmt::format("Z_{}ASSETS", asset->second)};
      // The built names are only a guess until both columns are found; otherwise the next owner is
      // tried, then the scan.
      if (column_exists(conn, jt.table, jt.collection_column) && column_exists(conn, jt.table, jt.asset_column)) {
        log::info(kGalleryDiag, "Resolved album join table from Z_PRIMARYKEY",
                  {{"table", jt.table}, {"owner", owner}});
        return jt;
      }
    }
  }
  // Sorting makes the choice repeatable, as the first table with both kinds of column is taken.
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z%ASSETS' AND name != 'ZASSET' "
      "ORDER BY name");
  if (st && st->parameter_count() == 0) {
    const auto tables =
        db::query_lenient(*st, [](const db::Row& r) { return r.get<std::string>(0); }, "photos_db join scan");
    for (const auto& table : tables) {
      const auto cols = column_names(conn, table, "photos_db join scan columns");
      auto album = first_ending_in(cols, "ALBUMS", 6);
      auto asset_col = first_ending_in(cols, "ASSETS");
      if (album && asset_col) {
        log::warn(kGalleryDiag, "Album join table not derivable from Z_PRIMARYKEY; using name-scan fallback",
                  {{"table", table}});
        return JoinTable{table, *album, *asset_col};
      }
    }
  }
  log::warn(kGalleryDiag, "Could not resolve album↔asset join table; only synthetic albums will be returned");
  return std::nullopt;
}

// With Asset 3 and Memory 50 the table is "Z_3MEMORIESBEINGCURATEDASSETS", its memory column
// "Z_50MEMORIESBEINGCURATEDASSETS" and its asset column "Z_3CURATEDASSETS".
std::optional<JoinTable> resolve_memory_join_table(PhotosSnapshot& snapshot) {
  constexpr std::string_view kMemories = "MEMORIESBEINGCURATEDASSETS";
  auto& conn = snapshot.connection;
  const auto asset = snapshot.entities.find("Asset");
  const auto memory = snapshot.entities.find("Memory");
  if (asset != snapshot.entities.end() && memory != snapshot.entities.end()) {
    JoinTable jt{fmt::format("Z_{}{}", asset->second, kMemories), fmt::format("Z_{}{}", memory->second, kMemories),
                 fmt::format("Z_{}CURATEDASSETS", asset->second)};
    if (column_exists(conn, jt.table, jt.collection_column) && column_exists(conn, jt.table, jt.asset_column)) {
      return jt;
    }
  }
  // A bare underscore in LIKE matches any character, hence the escape. Only the first table found
  // is examined.
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z\\_%MEMORIESBEINGCURATEDASSETS' "
      "ESCAPE '\\'");
  if (!st) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto table = st->row().get<std::string>(0);
  if (!table) return std::nullopt;
  const auto cols = column_names(conn, *table, "photos_db memory join columns");
  auto memory_col = first_ending_in(cols, kMemories);
  // The memory column ends in "CURATEDASSETS" as well, so without the exclusion it could be
  // returned as the asset column.
  auto asset_col = first_ending_in(cols, "CURATEDASSETS", 0, kMemories);
  if (!memory_col || !asset_col) return std::nullopt;
  log::warn(kGalleryDiag, "Memory join table not derivable from Z_PRIMARYKEY; using name-scan fallback",
            {{"table", *table}});
  return JoinTable{*table, *memory_col, *asset_col};
}

}  // namespace photos_db

// Three outcomes: an error, an empty optional when no location has its database file in the
// backup, or an open library with its entity numbers. `photos_db_relative_paths` can then tell
// whether the manifest lists one at all.
error::Result<std::optional<PhotosSnapshot>> photos_snapshot(const fs::path& backup) {
  auto cache = db::cache_db_path();
  if (!cache) return error::fail(std::move(cache.error()));
  const fs::path cache_parent = fs::path(*cache).parent_path();
  if (cache_parent.empty()) return error::fail(io_error("cache db path has no parent"));
  const fs::path root = cache_parent / kSnapshotRoot;
  const std::string manifest_path = manifest_path_text(backup);

  std::optional<Located> found;
  for (const auto rel : kLocations) {
    auto id = backup::manifest::lookup_file_id(manifest_path, kCameraRollDomain, rel);
    // A failed manifest lookup ends the search, while a path that is merely not listed moves on to
    // the next location.
    if (!id) return error::fail(std::move(id.error()));
    if (!*id) continue;
    const fs::path db_file = backup::manifest::blob_path(backup, **id);
    if (!is_regular_blob(db_file)) {
      log::debug(kGalleryDiag, "Photos.sqlite file ID exists in Manifest.db but blob is missing on disk",
                 {{"rel_path", rel}, {"file_id", **id}});
      continue;
    }
    const std::string wal_rel = std::string(rel) + "-wal";
    auto wal_id = backup::manifest::lookup_file_id(manifest_path, kCameraRollDomain, wal_rel);
    if (!wal_id) return error::fail(std::move(wal_id.error()));
    std::optional<fs::path> wal_file;
    if (*wal_id) {
      fs::path candidate = backup::manifest::blob_path(backup, **wal_id);
      // A log that is listed but not on disk is treated as no log, and the database is opened
      // alone.
      if (is_regular_blob(candidate)) wal_file = std::move(candidate);
    }
    log::info(kGalleryDiag, "Resolved Photos.sqlite",
              {{"domain", kCameraRollDomain}, {"rel_path", rel}, {"has_wal", wal_file.has_value()}});
    found = Located{std::string(rel), db_file, std::move(wal_file)};
    break;
  }
  if (!found) return std::optional<PhotosSnapshot>{};

  // Stays false for an absent or empty log; any content at all makes the copy necessary, as the
  // log may hold changes not yet in the database file.
  bool has_frames = false;
  if (found->wal_file) {
    const auto wal = backup::stat_backup_file(*found->wal_file);
    has_frames = wal && wal->st_size > 0;
  }

  std::optional<db::Connection> conn;
  if (!has_frames) {
    auto opened = photos_db::open_immutable(found->db_file);
    if (!opened) return error::fail(std::move(opened.error()));
    conn.emplace(std::move(*opened));
  } else {
    auto key = photos_db::snapshot_key(found->db_file, *found->wal_file);
    if (!key) return error::fail(std::move(key.error()));
    auto copy = take_snapshot(root, *key, found->db_file, *found->wal_file);
    if (!copy) return error::fail(std::move(copy.error()));
    log::info(kGalleryDiag, "Photos.sqlite has WAL frames; opened a snapshot with the WAL applied",
              {{"snapshot", path_text(*copy)}});
    // SQLite may create an index file beside a database that has a log. Opening the copy keeps
    // such files out of the backup.
    auto opened = db::Connection::open(copy->native(), db::kReadOnly);
    if (!opened) return error::fail(opened.error().app("Cannot open Photos.sqlite"));
    conn.emplace(std::move(*opened));
  }

  // Checked before the snapshot is handed out, so later queries can count on these columns.
  const auto missing = photos_db::missing_asset_columns(*conn);
  if (!missing.empty()) {
    std::vector<std::string> quoted;
    for (const auto m : missing) quoted.push_back(fmt::format("\"{}\"", m));
    return error::fail(error::AppError::parse(fmt::format(
        "Unsupported Photos library schema: ZASSET is missing [{}]. This iOS version's Photos database isn't "
        "supported yet.",
        fmt::join(quoted, ", "))));
  }

  PhotosSnapshot snapshot{{}, std::move(*conn)};
  // An unreadable table is no error: `entities` stays empty and the join lookups scan names
  // instead. Should a name occur twice, the later row wins.
  if (auto st = snapshot.connection.prepare("SELECT Z_NAME, Z_ENT FROM Z_PRIMARYKEY");
      st && st->parameter_count() == 0) {
    auto rows = db::query_lenient(
        *st, [](const db::Row& r) { return r.columns<std::string, std::int64_t>(); }, "photos_db Z_PRIMARYKEY");
    for (auto& [name, ent] : rows) snapshot.entities.insert_or_assign(std::move(name), ent);
  }
  if (snapshot.entities.empty()) {
    log::warn(kGalleryDiag, "Photos.sqlite has no readable Z_PRIMARYKEY; album joins fall back to name scanning");
  }
  return std::optional<PhotosSnapshot>{std::move(snapshot)};
}

}  // namespace qm::gallery
