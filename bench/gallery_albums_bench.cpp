// The photo picker's album listing against a plain sqlite3 C-API run of the statements it needs, on a
// generated backup (by default 10^5 assets, made once by the sibling gen_photos_backup and reused):
// the photo statement, the album, memory and join statements, and the chunked manifest statements for
// three paths per photo (file, bare file, thumbnail). Targets:
//   list_albums / plain run                                   <= 2.0
//   list_assets_for_album("__all__") / plain run              <= 2.0
//   peak resident memory of the benchmark process (VmHWM)     <= 256 MiB
//
//   gallery_albums_bench [--backup=DIR | --assets=N] [benchmark flags]
//
// Each iteration runs the listing and its plain run back to back, alternating which goes first; the
// counters give the medians of both and of the per-iteration ratios.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gallery/gallery_albums.h"
#include "support/bench_compare.h"
#include "support/photos_bench.h"

namespace {

namespace fs = std::filesystem;
namespace ga = qm::gallery::gallery_albums;

constexpr std::string_view kAlbumsBench = "gallery_albums_bench";

fs::path g_backup;

std::string column_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string();
}

void plain_albums() {
  sqlite3* lib = qm::test::open_bench_library(g_backup);
  const auto& statements = qm::test::library_model_statements();
  std::vector<std::string> paths;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(lib, statements[0].data(), static_cast<int>(statements[0].size()), &st, nullptr) !=
      SQLITE_OK) {
    qm::test::bench_die(kAlbumsBench, sqlite3_errmsg(lib));
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 7) + sqlite3_column_int64(st, 8));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 2) + sqlite3_column_double(st, 5) +
                             sqlite3_column_double(st, 6));
    benchmark::DoNotOptimize(column_text(st, 9));
    const std::string name = column_text(st, 3), dir = column_text(st, 4);
    paths.push_back(fmt::format("Media/{}/{}", dir, name));
    paths.push_back(fmt::format("{}/{}", dir, name));
    paths.push_back(fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", dir, name));
  }
  sqlite3_finalize(st);
  for (std::size_t i = 1; i < statements.size(); ++i) qm::test::run_plain_sql(lib, statements[i]);
  sqlite3_close(lib);
  sqlite3* manifest = qm::test::open_bench_manifest(g_backup);
  qm::test::plain_manifest_lookup(manifest, paths);
  sqlite3_close(manifest);
}

void reader_albums() {
  auto albums = ga::list_albums(g_backup);
  if (!albums) qm::test::bench_die(kAlbumsBench, albums.error().message);
  benchmark::DoNotOptimize(albums->size());
}

void reader_all_photos() {
  auto rows = ga::list_assets_for_album(g_backup, "__all__", std::nullopt);
  if (!rows) qm::test::bench_die(kAlbumsBench, rows.error().message);
  benchmark::DoNotOptimize(rows->size());
}

}  // namespace

int main(int argc, char** argv) {
  return qm::test::photos_bench_main(argc, argv, g_backup,
                                     {{"BM_list_albums_vs_plain", reader_albums, plain_albums},
                                      {"BM_all_photos_vs_plain", reader_all_photos, plain_albums}});
}
