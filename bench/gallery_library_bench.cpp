// The photo library reader against plain SQLite loops over the same statements, on a generated backup
// (by default 10^5 assets, made once by the sibling gen_photos_backup and reused). Targets:
//   extract_assets / plain ZASSET statement + chunked manifest statements          <= 2.0
//   load_photos + load_collections / plain run of their statements                 <= 2.0
//   peak resident memory of the benchmark process (getrusage)                      <= 256 MiB
//
//   gallery_library_bench [--backup=DIR | --assets=N] [benchmark flags]
//
// Without --backup the backup lives beside the program as "gallery_backup_<N>" and is generated only
// when missing. Each iteration runs the reader and its plain loop back to back; the counters give
// the medians of both and of the per-iteration ratios (a ratio of neighbours is steadier on shared
// cores than a ratio of two minima).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "gallery/gallery_library.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "log/filter.h"
#include "parse/manifest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultAssets = 100'000;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

fs::path g_backup;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gallery_library_bench: %s\n", what.c_str());
  std::exit(1);
}

double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

void generate(const fs::path& out, std::int64_t assets) {
  const std::string gen = (fs::read_symlink("/proc/self/exe").parent_path() / "gen_photos_backup").string();
  const std::string count = std::to_string(assets);
  const std::string dir = out.string();
  char* args[] = {const_cast<char*>(gen.c_str()), const_cast<char*>(dir.c_str()), const_cast<char*>(count.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, gen.c_str(), nullptr, nullptr, args, environ) != 0) die("cannot run " + gen);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("gen_photos_backup failed");
}

sqlite3* open_plain(const std::string& uri, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) die("open " + uri);
  return db;
}

// Steps every row and reads every column, nothing else; returns the rows.
std::int64_t drain(sqlite3_stmt* st) {
  std::int64_t rows = 0, sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        sink += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr);
      } else {
        sink += static_cast<std::int64_t>(sqlite3_column_double(st, c));
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  return rows;
}

std::int64_t run_plain(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    die(fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db)));
  }
  const auto rows = drain(st);
  sqlite3_finalize(st);
  return rows;
}

fs::path library_blob() {
  auto id = qm::parse::manifest::lookup_file_id(qm::gallery::manifest_path_text(g_backup), "CameraRollDomain",
                                                "Library/PhotoData/Photos.sqlite");
  if (!id || !*id) die("the backup has no photo library");
  return qm::parse::manifest::blob_path(g_backup, **id);
}

// The camera-roll statement, then the manifest lookups of both candidates of every row, 500 a time.
void plain_extract() {
  sqlite3* lib = open_plain(qm::gallery::photos_db::immutable_uri(library_blob(), qm::gallery::photos_db::PathStyle::posix),
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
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
    benchmark::DoNotOptimize(sqlite3_column_double(st, 1) + sqlite3_column_double(st, 4) + sqlite3_column_double(st, 5));
    const std::string name = text(2), dir = text(3);
    paths.push_back(fmt::format("Media/{}/{}", dir, name));
    paths.push_back(fmt::format("{}/{}", dir, name));
  }
  sqlite3_finalize(st);
  sqlite3_close(lib);

  sqlite3* man = open_plain(qm::gallery::manifest_path_text(g_backup), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  for (std::size_t start = 0; start < paths.size(); start += 500) {
    const std::size_t n = std::min<std::size_t>(500, paths.size() - start);
    std::string sql = "SELECT relativePath, fileID FROM Files WHERE +domain = ?1 AND relativePath IN (";
    for (std::size_t i = 0; i < n; ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 2);
    sql += ")";
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(man, sql.c_str(), static_cast<int>(sql.size()), &q, nullptr);
    sqlite3_bind_text(q, 1, "CameraRollDomain", -1, SQLITE_STATIC);
    for (std::size_t i = 0; i < n; ++i) {
      sqlite3_bind_text(q, static_cast<int>(i) + 2, paths[start + i].data(), static_cast<int>(paths[start + i].size()),
                        SQLITE_STATIC);
    }
    drain(q);
    sqlite3_finalize(q);
  }
  sqlite3_close(man);
}

// The statements of load_photos and load_collections on a library with every optional column.
void plain_library() {
  sqlite3* lib = open_plain(qm::gallery::photos_db::immutable_uri(library_blob(), qm::gallery::photos_db::PathStyle::posix),
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  for (const std::string_view sql : {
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
           "SELECT Z_PK, ZHIGHLIGHTBEINGASSETS FROM ZASSET WHERE ZHIGHLIGHTBEINGASSETS IS NOT NULL"}) {
    run_plain(lib, sql);
  }
  sqlite3_close(lib);
}

void reader_extract() {
  auto assets = qm::gallery::gallery_parser::extract_assets(g_backup);
  if (!assets) die(assets.error().message);
  benchmark::DoNotOptimize(assets->size());
}

void reader_library() {
  auto snapshot = qm::gallery::photos_snapshot(g_backup);
  if (!snapshot || !*snapshot) die("cannot open the library");
  auto photos = qm::gallery::gallery_library::load_photos(**snapshot);
  if (!photos) die(photos.error().message);
  auto collections = qm::gallery::gallery_library::load_collections(**snapshot, *photos);
  if (!collections) die(collections.error().message);
  benchmark::DoNotOptimize(collections->size());
}

void compare(benchmark::State& state, void (*reader)(), void (*plain)(), double target) {
  std::vector<double> readers, plains, ratios;
  bool reader_first = true;
  for (auto _ : state) {
    double r = 0, p = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_reader = (turn == 0) == reader_first;
      const double t0 = thread_ms();
      run_reader ? reader() : plain();
      (run_reader ? r : p) = thread_ms() - t0;
    }
    reader_first = !reader_first;
    readers.push_back(r);
    plains.push_back(p);
    ratios.push_back(r / p);
    state.SetIterationTime((r + p) / 1e3);
  }
  state.counters["reader_ms"] = median(readers);
  state.counters["plain_ms"] = median(plains);
  state.counters["ratio"] = median(ratios);
  state.counters["target"] = target;
  state.counters["met"] = median(ratios) <= target ? 1 : 0;
}

void BM_extract_assets_vs_plain(benchmark::State& state) { compare(state, reader_extract, plain_extract, 2.0); }
void BM_library_vs_plain(benchmark::State& state) { compare(state, reader_library, plain_library, 2.0); }

void BM_peak_rss(benchmark::State& state) {
  for (auto _ : state) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double mib = static_cast<double>(ru.ru_maxrss) * 1024.0 / kBytesPerMiB;
    state.counters["peak_rss_mib"] = mib;
    state.counters["target_mib"] = 256;
    state.counters["met"] = mib <= 256 ? 1 : 0;
  }
}

BENCHMARK(BM_extract_assets_vs_plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(BM_library_vs_plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(BM_peak_rss)->Iterations(1);  // registered last: it reads the peak of everything before it

}  // namespace

int main(int argc, char** argv) {
  std::int64_t assets = kDefaultAssets;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--backup=")) {
      g_backup = std::string(a.substr(9));
    } else if (a.starts_with("--assets=")) {
      assets = std::stoll(std::string(a.substr(9)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_backup.empty()) {
    g_backup = fs::read_symlink("/proc/self/exe").parent_path() / fmt::format("gallery_backup_{}", assets);
    if (!fs::exists(g_backup / "Manifest.db")) generate(g_backup, assets);
  }
  qm::log::set_filter(*qm::log::Filter::parse("warn"));
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
