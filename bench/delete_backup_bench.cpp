// Removing a phone backup: `delete_backup` on a generated backup folder (256 sub-folders of 200 files
// plus Manifest.db) against `rm -rf` of an identical copy, in the same run. Target: delete_backup /
// rm -rf <= 1.3 (the `vs_rm` counter of BM_delete_backup); peak memory below 64 MiB (the `peak_rss_MiB`
// counter, confirmed with `/usr/bin/time -v` on --benchmark_filter=BM_delete_backup).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/device_commands.h"
#include "state/app_state.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 256;
constexpr int kFilesPerFolder = 200;
constexpr std::size_t kFileBytes = 512;
constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

struct Fixture {
  fs::path root;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qm-delete-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    // The removal also empties the retry queue of the cache database: keep it inside the scratch folder.
    for (const char* name : {"QUILLMERE_LOCAL_DATA_DIR", "QUILLMERE_ROAMING_DATA_DIR", "QUILLMERE_HOME_DIR"}) {
      fs::create_directories(root / name);
      ::setenv(name, (root / name).c_str(), 1);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // A backup folder laid out as the phone writes one: two-hex-digit folders of hashed file names.
  fs::path make_backup(const std::string& parent) const {
    const fs::path folder = root / parent / kUdid;
    fs::create_directories(folder);
    const std::string bytes(kFileBytes, 'x');
    const auto write = [&](const fs::path& p) {
      FILE* out = std::fopen(p.c_str(), "wb");
      if (out == nullptr) std::abort();
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    };
    write(folder / "Manifest.db");
    for (int d = 0; d < kFolders; ++d) {
      const fs::path sub = folder / fmt::format("{:02x}", d);
      fs::create_directory(sub);
      for (int f = 0; f < kFilesPerFolder; ++f) write(sub / fmt::format("{:02x}{:038x}", d, f));
    }
    return folder;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_rm_seconds = 0;  // mean of BM_rm_rf, which runs first

void BM_rm_rf(benchmark::State& state) {
  auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    const fs::path folder = f.make_backup("rm");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = qm::test::run_in_groups({"rm", "-rf"}, {folder}, 1);
    const double took = qm::test::seconds_since(start);
    state.SetIterationTime(took);
    total += took;
    if (!ok || fs::exists(folder)) state.SkipWithError("rm -rf failed");
  }
  g_rm_seconds = total / static_cast<double>(state.iterations());
  state.counters["files"] = kFolders * kFilesPerFolder + 1;
}

void BM_delete_backup(benchmark::State& state) {
  auto& f = fixture();
  qm::state::AppState app;
  double total = 0;
  for (auto _ : state) {
    const std::string folder = f.make_backup("delete").string();
    const auto start = std::chrono::steady_clock::now();
    auto r = qm::commands::delete_backup(app, folder);
    const double took = qm::test::seconds_since(start);
    state.SetIterationTime(took);
    total += took;
    if (!r) state.SkipWithError(r.error().message.c_str());
    if (fs::exists(folder)) state.SkipWithError("the backup folder is still there");
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (g_rm_seconds > 0) state.counters["vs_rm"] = mean / g_rm_seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(qm::test::peak_rss_kib()) / 1024.0;
}

}  // namespace

BENCHMARK(BM_rm_rf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_delete_backup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
