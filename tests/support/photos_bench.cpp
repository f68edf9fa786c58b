/*
 * Prepares the data and the baseline measurements for photo library benchmarks. A backup folder is
 * taken from the command line or generated once beside the executable and reused by later runs.
 * The photo library is then found by looking up its file ID in the manifest, and both databases
 * are opened read-only. The baseline functions go straight to the sqlite3 C API and send their
 * rows through `drain_rows`, so reading the columns is part of the measured work. Setup errors end
 * the process through `bench_die`.
 */
#include "support/photos_bench.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "backup/manifest.h"
#include "gallery/gallery_photos_db.h"
#include "support/bench_tools.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhotosBench = "photos bench";

sqlite3* open_bench_db(const std::string& uri, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) bench_die(kPhotosBench, "open " + uri);
  return db;
}

}  // namespace

void bench_die(std::string_view program, const std::string& what) {
  // A string_view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), what.c_str());
  std::exit(1);
}

fs::path photos_bench_backup(std::optional<fs::path> given, std::int64_t assets) {
  if (given) return *given;
  // The folder comes from the executable's own path, so the result does not depend on the working
  // directory.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  fs::path backup = here / fmt::format("gallery_backup_{}", assets);
  // Manifest.db marks a backup as already generated; the asset count in the folder name keeps
  // different sizes apart.
  if (fs::exists(backup / "Manifest.db")) return backup;
  const auto made = run_child({(here / "gen_photos_backup").string(), backup.string(), std::to_string(assets)});
  if (!made.ok) bench_die(kPhotosBench, "gen_photos_backup failed");
  return backup;
}

fs::path photos_bench_backup(int argc, char** argv, std::vector<char*>& rest) {
  std::int64_t assets = 100'000;
  std::optional<fs::path> given;
  rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Both prefixes are nine characters long, hence `substr(9)`: "--assets=5000" gives 5000. When
    // both options appear, the given backup wins and the count is unused.
    if (a.starts_with("--backup=")) {
      given = std::string(a.substr(9));
    } else if (a.starts_with("--assets=")) {
      assets = std::stoll(std::string(a.substr(9)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return photos_bench_backup(std::move(given), assets);
}

sqlite3* open_bench_library(const fs::path& backup) {
  auto id = backup::manifest::lookup_file_id(gallery::manifest_path_text(backup), "CameraRollDomain",
                                             "Library/PhotoData/Photos.sqlite");
  // The first test catches a failed lookup, the second a lookup that worked but found no such
  // file.
  if (!id || !*id) bench_die(kPhotosBench, "the backup has no photo library");
  const fs::path blob = backup::manifest::blob_path(backup, **id);
  return open_bench_db(gallery::photos_db::immutable_uri(blob, gallery::photos_db::PathStyle::posix),
                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

sqlite3* open_bench_manifest(const fs::path& backup) {
  return open_bench_db(gallery::manifest_path_text(backup), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

std::int64_t drain_rows(sqlite3_stmt* st) {
  std::int64_t rows = 0;
  // Writes to a volatile cannot be optimised away, so the column reads feeding it stay in the
  // measured loop.
  volatile std::int64_t sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      // Text is fetched as text; other types are read as a double, where NULL counts as 0.
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        sink = sink + sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr);
      } else {
        sink = sink + static_cast<std::int64_t>(sqlite3_column_double(st, c));
      }
    }
  }
  return rows;
}

std::int64_t run_plain_sql(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    bench_die(kPhotosBench, fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db)));
  }
  const auto rows = drain_rows(st);
  sqlite3_finalize(st);
  return rows;
}

void plain_manifest_lookup(sqlite3* manifest, const std::vector<std::string>& paths) {
  // Paths go in batches of up to 500: 1,200 paths make statements of 500, 500 and 200. An empty
  // list runs none.
  for (std::size_t start = 0; start < paths.size(); start += 500) {
    const std::size_t n = std::min<std::size_t>(500, paths.size() - start);
    // The unary plus keeps SQLite from using an index on `domain`, leaving the search to
    // `relativePath`.
    std::string sql = "SELECT relativePath, fileID FROM Files WHERE +domain = ?1 AND relativePath IN (";
    // Parameter 1 is the domain, so paths are numbered from 2: three paths give "?2, ?3, ?4".
    for (std::size_t i = 0; i < n; ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 2);
    sql += ")";
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(manifest, sql.c_str(), static_cast<int>(sql.size()), &q, nullptr);
    sqlite3_bind_text(q, 1, "CameraRollDomain", -1, SQLITE_STATIC);
    // SQLITE_STATIC makes SQLite read the caller's strings in place, so `paths` must stay
    // unchanged until the statement is finalized.
    for (std::size_t i = 0; i < n; ++i) {
      sqlite3_bind_text(q, static_cast<int>(i) + 2, paths[start + i].data(), static_cast<int>(paths[start + i].size()),
                        SQLITE_STATIC);
    }
    drain_rows(q);
    sqlite3_finalize(q);
  }
}

const std::vector<std::string_view>& library_model_statements() {
  static const std::vector<std::string_view> statements = {
      "SELECT Z_PK, ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, ZLATITUDE, ZLONGITUDE, ZFAVORITE, ZKINDSUBTYPE, "
      "ZAVALANCHEUUID FROM ZASSET a WHERE a.ZTRASHEDSTATE = 0 AND a.ZHIDDEN = 0 AND a.ZKIND = 0 ORDER BY "
      "ZDATECREATED DESC",
      "SELECT Z_PK, ZKIND, ZTITLE, ZPARENTFOLDER FROM ZGENERICALBUM WHERE ZKIND IN (2, 4000) AND ZTITLE IS NOT "
      "NULL AND ZTITLE != '' AND COALESCE(ZTRASHEDSTATE, 0) = 0 AND LOWER(ZTITLE) NOT LIKE 'tempdelete%' ORDER "
      "BY ZTITLE ASC",
      "SELECT \"Z_26ALBUMS\", \"Z_3ASSETS\" FROM \"Z_26ASSETS\"",
      "SELECT Z_PK, ZUUID, ZTITLE, ZSUBTITLE FROM ZMEMORY WHERE ZTITLE IS NOT NULL AND ZTITLE != '' AND "
      "INSTR(ZTITLE, '|') = 0 AND COALESCE(ZREJECTED, 0) = 0 ORDER BY ZSTARTDATE DESC",
      "SELECT \"Z_40MEMORIESBEINGCURATEDASSETS\", \"Z_3CURATEDASSETS\" FROM \"Z_3MEMORIESBEINGCURATEDASSETS\"",
      "SELECT Z_PK, ZTITLE, ZSUBTITLE FROM ZPHOTOSHIGHLIGHT WHERE ZKIND = 0 AND ZTITLE IS NOT NULL AND ZTITLE != "
      "'' ORDER BY ZSTARTDATE DESC",
      "SELECT Z_PK, ZHIGHLIGHTBEINGASSETS FROM ZASSET WHERE ZHIGHLIGHTBEINGASSETS IS NOT NULL"};
  return statements;
}

}  // namespace qm::test
