// Measuring a finished backup: `backup_folder_size` over a generated backup folder (256 sub-folders of
// 200 files of mixed sizes, a few links) against a plain fts walk (FTS_PHYSICAL) summing the regular
// files' st_size, in the same run, after one untimed warming walk. Target: backup_folder_size / fts
// <= 1.3 (the `vs_fts` counter of BM_backup_folder_size); its peak resident set grows by at most
// 16 MiB (`rss_growth_MiB`, from getrusage). `du -sb` of the same folder is reported beside them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fts.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "device/backup_end.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;

// Sub-folder names are two hex digits made with `{:02x}`, so 256 is the most that fits: 00 to ff.
constexpr int kSizeFolders = 256;
constexpr int kSizeFilesPerFolder = 200;
constexpr const char* kSizeUdid = "00008101-000A1B2C3D4E5F60";

// Builds the tree once and sums in `expected` the bytes of the regular files reachable without
// following a link. Both walks must return exactly this number.
struct SizeFixture {
  fs::path root;
  fs::path folder;
  std::uint64_t expected = 0;

  SizeFixture() {
    const char* base = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp. mkdtemp then replaces the X's inside
    // `pattern` itself, so the string holds the real folder name afterwards.
    std::string pattern = fmt::format("{}/qm-size-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    folder = root / kSizeUdid;
    fs::create_directories(folder);
    const std::string bytes(8192, 'x');
    // `n` must not exceed the 8192 bytes of the shared buffer, which fwrite reads from its start.
    const auto write = [&](const fs::path& p, std::size_t n) {
      FILE* out = std::fopen(p.c_str(), "wb");
      if (out == nullptr) std::abort();
      std::fwrite(bytes.data(), 1, n, out);
      std::fclose(out);
      expected += n;
    };
    write(folder / "Manifest.db", 4096);
    for (int d = 0; d < kSizeFolders; ++d) {
      const fs::path sub = folder / fmt::format("{:02x}", d);
      fs::create_directory(sub);
      for (int f = 0; f < kSizeFilesPerFolder; ++f) {
        // Sizes run from 0 to 8191: d=0, f=0 gives an empty file, d=0, f=1 gives 104729 % 8192 =
        // 6425.
        write(sub / fmt::format("{:02x}{:038x}", d, f), static_cast<std::size_t>((d * 7919 + f * 104729) % 8192));
      }
    }
    write(root / "outside.bin", 8192);
    expected -= 8192;  // reached only through a link
    fs::create_symlink(root / "outside.bin", folder / "link-to-file");
    // This link leads back to an ancestor of the folder, so a walk that followed it would meet the
    // same tree again.
    fs::create_directory_symlink(root, folder / "00" / "link-to-root");
    fs::create_symlink("missing", folder / "01" / "dangling");
  }
  ~SizeFixture() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A copy would delete the tree while the original still used it.
  SizeFixture(const SizeFixture&) = delete;
  SizeFixture& operator=(const SizeFixture&) = delete;
};

// Built on the first call, outside the timed sections, then shared by the three benchmarks.
SizeFixture& size_fixture() {
  static SizeFixture f;
  return f;
}

// Links arrive with their own fts_info under FTS_PHYSICAL and so fail the FTS_F test. If the walk
// cannot be opened the result is 0, which the caller's comparison with `expected` reports.
std::uint64_t fts_size(const fs::path& folder) {
  char* paths[] = {const_cast<char*>(folder.c_str()), nullptr};
  FTS* walk = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (walk == nullptr) return 0;
  std::uint64_t total = 0;
  while (const FTSENT* e = ::fts_read(walk)) {
    if (e->fts_info == FTS_F) total += static_cast<std::uint64_t>(e->fts_statp->st_size);
  }
  ::fts_close(walk);
  return total;
}

// A high-water mark that never falls, in KiB on Linux.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double g_fts_seconds = 0;  // mean of BM_fts_walk, which runs first

void BM_fts_walk(benchmark::State& state) {
  auto& f = size_fixture();
  (void)fts_size(f.folder);  // warms the inode and directory caches
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t bytes = fts_size(f.folder);
    const double took = qm::test::seconds_since(start);
    state.SetIterationTime(took);
    total += took;
    if (bytes != f.expected) state.SkipWithError("fts counted something else");
  }
  // Kept for the ratio in BM_backup_folder_size. It stays 0 when this benchmark is filtered out,
  // and `vs_fts` is then omitted.
  g_fts_seconds = total / static_cast<double>(state.iterations());
  // 256 * 200 files plus Manifest.db, 51201 in all.
  state.counters["files"] = kSizeFolders * kSizeFilesPerFolder + 1;
}

void BM_backup_folder_size(benchmark::State& state) {
  auto& f = size_fixture();
  (void)fts_size(f.folder);
  // Taken after the fixture and the warming walk, so their memory is already in the peak and only
  // a rise above it counts.
  const long rss_before = max_rss_kib();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t bytes = qm::device::backup_folder_size(f.folder);
    const double took = qm::test::seconds_since(start);
    state.SetIterationTime(took);
    total += took;
    if (bytes != f.expected) state.SkipWithError("backup_folder_size counted something else");
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (g_fts_seconds > 0) state.counters["vs_fts"] = mean / g_fts_seconds;
  state.counters["rss_growth_MiB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024.0;
}

// The time includes starting the child process. Only its success is checked, not the total it
// prints.
void BM_du_sb(benchmark::State& state) {
  auto& f = size_fixture();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = qm::test::run_child({"/usr/bin/du", "-sb", f.folder.string()});
    state.SetIterationTime(qm::test::seconds_since(start));
    if (!r.ok) state.SkipWithError("du failed");
  }
}

}  // namespace

// Registration order is run order: the fts walk has to come before the benchmark that divides by
// its mean.
BENCHMARK(BM_fts_walk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_backup_folder_size)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_du_sb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
