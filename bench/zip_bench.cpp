// The support bundle's archive: write_zip over seven 20 MiB daily log files against `zip -q -6` on
// the same files, in the same run. Target: write_zip / zip <= 1.5 (the `vs_zip` counter of
// BM_write_zip). Peak memory of the export: run with --benchmark_filter=BM_write_zip under
// `/usr/bin/time -v` (target <= 64 MiB maximum resident set size).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/export_logs.h"

namespace {

namespace fs = std::filesystem;

// File names use i + 1 as a two-digit day, so seven files run from 01 to 07.
constexpr int kFiles = 7;
// 20,971,520 bytes. Keep it a multiple of 1 MiB: the fixture writes whole 1 MiB chunks, so any
// other size would be rounded up on disk.
constexpr std::size_t kFileBytes = 20u << 20;

// Log lines with varying numbers and names, so the data compresses like a real daily log.
std::string log_chunk(std::uint64_t& seed, std::size_t bytes) {
  static const char* kTargets[] = {"upload_timing", "im_diag", "lifecycle", "net", "gallery::sync", "parse::manifest"};
  static const char* kMessages[] = {"[PERF] attachment upload",   "network error",   "batch sent",
                                    "manifest attachment lookup", "Session started", "retrying after back-off"};
  std::string out;
  // The loop stops only after passing `bytes`, so the buffer needs room for one extra line. A line
  // stays under 200 bytes, so 256 avoids a reallocation.
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    // A xorshift step. It never turns a non-zero seed into zero, but a zero seed would stay zero
    // and repeat one line. The seed is a reference, so the next chunk continues the sequence.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const auto r = seed;
    out += fmt::format(
        "2026-01-01 {:02}:{:02}:{:02}.{:03} +00:00 [{}] [Ann Lee] [u-7] {} {} chat_id={} bytes={} ms={}.{} "
        "url=\"https://api.example.org/v1/uploads/IMG_{:04}.HEIC?part={}\"\n",
        r % 24, (r >> 5) % 60, (r >> 11) % 60, (r >> 17) % 1000, (r >> 27) % 5 == 0 ? "WRN" : "INF",
        kTargets[(r >> 30) % 6], kMessages[(r >> 33) % 6], (r >> 36) % 5000, (r >> 20) % 10'000'000, (r >> 40) % 900,
        (r >> 50) % 10, (r >> 44) % 10000, (r >> 58) % 8);
  }
  // Cuts the last line wherever the limit falls, so a chunk has exactly the requested size and may
  // end mid-line.
  out.resize(bytes);
  return out;
}

// Owns a temporary directory for the whole run. Both archives go in `root`, beside `logs`, which
// keeps them out of the directory given to write_zip.
struct Fixture {
  fs::path root;
  fs::path logs;
  std::vector<fs::path> files;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qm-zip-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    logs = root / "logs";
    fs::create_directories(logs);
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = logs / fmt::format("quillmere.2026-01-{:02}", i + 1);
      FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) std::abort();
      // In 1 MiB pieces, so the fixture itself adds nothing to the peak memory measured.
      for (std::size_t written = 0; written < kFileBytes; written += 1u << 20) {
        const std::string chunk = log_chunk(seed, 1u << 20);
        std::fwrite(chunk.data(), 1, chunk.size(), out);
      }
      std::fclose(out);
      files.push_back(file);
    }
  }
  ~Fixture() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

// Built on first use, so a filtered run of either benchmark still gets its files, and building
// them stays outside the timed sections.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Stays 0 when BM_zip_cli is filtered out; BM_write_zip then leaves out `vs_zip` rather than
// dividing by zero.
double g_zip_seconds = 0;  // mean of BM_zip_cli, which runs first

void BM_zip_cli(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "zip-cli.zip";
  std::vector<std::string> args = {"zip", "-q", "-6", "-j", out.string()};
  for (const auto& file : f.files) args.push_back(file.string());
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, so `args` must not grow or change from here
  // on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  double total = 0;
  for (auto _ : state) {
    fs::remove(out);  // zip updates an existing archive
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // execvp returns only on failure. The child then leaves through _exit, because a normal exit
    // would run static destructors and delete the fixture's directory under the parent.
    if (pid == 0) {
      ::execvp("zip", argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("zip failed (is the zip package installed?)");
  }
  g_zip_seconds = total / static_cast<double>(state.iterations());
  state.counters["MiB"] = static_cast<double>(kFiles * kFileBytes) / (1 << 20);
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}

void BM_write_zip(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "write-zip.zip";
  const std::string readme = qm::commands::support_bundle::support_readme();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = qm::commands::support_bundle::write_zip(out, readme, f.logs);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (g_zip_seconds > 0) state.counters["vs_zip"] = mean / g_zip_seconds;
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}

}  // namespace

// Registration order is run order, and the ratio needs zip's mean first. Real time matters because
// zip works in a child process, whose CPU time is not counted as this process's own.
BENCHMARK(BM_zip_cli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_write_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
