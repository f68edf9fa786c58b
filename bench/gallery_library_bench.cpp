// The photo library reader against plain SQLite loops over the same statements, on a generated backup
// (by default 10^5 assets, made once by the sibling gen_photos_backup and reused). Targets:
//   extract_assets / plain ZASSET statement + chunked manifest statements          <= 2.0
//   load_photos + load_collections / plain run of their statements                 <= 2.0
//   peak resident memory of the benchmark process (VmHWM)                          <= 256 MiB
//
//   gallery_library_bench [--backup=DIR | --assets=N] [benchmark flags]
//
// Without --backup the backup lives beside the program as "gallery_backup_<N>" and is generated only
// when missing. Each iteration runs the reader and its plain loop back to back; the counters give
// the medians of both and of the per-iteration ratios (a ratio of neighbours is steadier on shared
// cores than a ratio of two minima).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "backup/manifest.h"
#include "gallery/gallery_library.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "support/bench_compare.h"
#include "support/photos_bench.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLibraryBench = "gallery_library_bench";

fs::path g_backup;

// The camera-roll statement, then the manifest lookups of both candidates of every row, 500 a time.
void plain_extract() {
  sqlite3* lib = qm::test::open_bench_library(g_backup);
  constexpr std::string_view kSql =
      "SELECT ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, ZLATITUDE, ZLONGITUDE FROM ZASSET "
      "WHERE ZTRASHEDSTATE = 0 AND ZHIDDEN = 0 AND ZKIND = 0 "
      "AND (?1 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED >= ?1) "
      "AND (?2 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED <= ?2) "
      "ORDER BY ZDATECREATED ASC";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lib, kSql.data(), static_cast<int>(kSql.size()), &st, nullptr);
  sqlite3_bind_double(st, 1, 0);
  sqlite3_bind_double(st, 2, 0);
  std::vector<std::string> paths;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto text = [&](int c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string();
    };
    benchmark::DoNotOptimize(text(0));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 1) + sqlite3_column_double(st, 4) +
                             sqlite3_column_double(st, 5));
    const std::string name = text(2), dir = text(3);
    paths.push_back(fmt::format("Media/{}/{}", dir, name));
    paths.push_back(fmt::format("{}/{}", dir, name));
  }
  sqlite3_finalize(st);
  sqlite3_close(lib);

  sqlite3* man = qm::test::open_bench_manifest(g_backup);
  qm::test::plain_manifest_lookup(man, paths);
  sqlite3_close(man);
}

// The statements of load_photos and load_collections on a library with every optional column.
void plain_library() {
  sqlite3* lib = qm::test::open_bench_library(g_backup);
  for (const std::string_view sql : qm::test::library_model_statements()) {
    qm::test::run_plain_sql(lib, sql);
  }
  sqlite3_close(lib);
}

void reader_extract() {
  auto assets = qm::gallery::gallery_parser::extract_assets(g_backup);
  if (!assets) qm::test::bench_die(kLibraryBench, assets.error().message);
  benchmark::DoNotOptimize(assets->size());
}

void reader_library() {
  auto snapshot = qm::gallery::photos_snapshot(g_backup);
  if (!snapshot || !*snapshot) qm::test::bench_die(kLibraryBench, "cannot open the library");
  auto photos = qm::gallery::gallery_library::load_photos(**snapshot);
  if (!photos) qm::test::bench_die(kLibraryBench, photos.error().message);
  auto collections = qm::gallery::gallery_library::load_collections(**snapshot, *photos);
  if (!collections) qm::test::bench_die(kLibraryBench, collections.error().message);
  benchmark::DoNotOptimize(collections->size());
}

}  // namespace

int main(int argc, char** argv) {
  return qm::test::photos_bench_main(argc, argv, g_backup,
                                     {{"BM_extract_assets_vs_plain", reader_extract, plain_extract},
                                      {"BM_library_vs_plain", reader_library, plain_library}});
}
