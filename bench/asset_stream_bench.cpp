// The asset protocol's file answer against a plain read loop over the same file, and its memory.
//   open_asset_file + stream_asset_file / plain open + read loop (same chunk size)   reported
//   peak resident memory added while streaming a 512 MiB file through the handler   target < 16 MiB
//
//   asset_stream_bench [--file=FILE] [--mib=N] [--reps=N] [benchmark flags]
//   asset_stream_bench --once=MODE --file=FILE   one run and exit, for /usr/bin/time -v and callgrind
//                                                (MODE: stream, plain)
//
// Without --file a file of N MiB (default 512) of noise is written into a private temporary folder,
// removed at exit. The comparison runs both back to back in every repetition and reports medians of
// wall time (the work is reading) and of the per-repetition ratios. Memory is measured in a --once child:
// its peak resident set (VmHWM) minus its resident set just before the file is opened.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "shell/asset_scope/asset_protocol.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;
using qm::test::median;
using qm::test::seconds_since;

constexpr double kKiBPerMiB = 1024.0;
constexpr std::int64_t kDefaultMiB = 512;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "asset_stream_bench: %s\n", what.c_str());
  std::exit(2);
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

struct Setup {
  fs::path file;
  int reps = 5;
};
Setup g_setup;
fs::path g_scratch;

void remove_scratch() {
  std::error_code ec;
  if (!g_scratch.empty()) fs::remove_all(g_scratch, ec);
}

fs::path generate_fixture(std::int64_t mib) {
  std::string tmpl = (fs::temp_directory_path() / "qm-asset-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
  g_scratch = tmpl;
  std::atexit(remove_scratch);
  const fs::path file = g_scratch / "thumbs" / "IMG_0001.jpg";
  fs::create_directories(file.parent_path());
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  qm::test::write_noise_file(file, static_cast<std::size_t>(mib) << 20, seed);
  return file;
}

// The handler's whole path: scope check, resolve, open, checks, then the chunks.
std::uint64_t stream_through_handler(const qm::shell::AssetScope& scope) {
  auto file = qm::shell::open_asset_file(
      *qm::shell::asset_url_path(qm::shell::asset_url(g_setup.file.string())), scope);
  if (!file) die(file.error());
  std::uint64_t bytes = 0;
  auto streamed = qm::shell::stream_asset_file(*file, [&](std::string_view chunk) {
    benchmark::DoNotOptimize(chunk.data());
    bytes += chunk.size();
    return true;
  });
  if (!streamed) die(streamed.error());
  return bytes;
}

// What a server without any checks would do: open and read to the end in chunks of the same size.
std::uint64_t plain_read_loop() {
  const int fd = ::open(g_setup.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open the fixture");
  std::vector<char> buf(qm::shell::kAssetChunkBytes);
  std::uint64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    benchmark::DoNotOptimize(buf.data());
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return bytes;
}

qm::shell::AssetScope& bench_scope() {
  static qm::shell::AssetScope scope;
  static const bool granted = scope.allow_dir_recursive(g_setup.file.parent_path());
  if (!granted) die("the fixture folder cannot be granted");
  return scope;
}

struct Comparison {
  bool measured = false;
  double handler_ms = 0;
  double plain_ms = 0;
  double ratio = 0;
};
Comparison g_stream;
double g_added_mib = -1;

void BM_stream_vs_plain_read(benchmark::State& state) {
  auto& scope = bench_scope();
  std::vector<double> handler, plain, ratios;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto a = stream_through_handler(scope);
    const double h = seconds_since(start) * 1000;
    start = std::chrono::steady_clock::now();
    const auto b = plain_read_loop();
    const double p = seconds_since(start) * 1000;
    if (a != b) state.SkipWithError("the two reads disagree on the size");
    handler.push_back(h);
    plain.push_back(p);
    ratios.push_back(p > 0 ? h / p : 0);
  }
  g_stream = {true, median(handler), median(plain), median(ratios)};
  state.counters["ratio"] = g_stream.ratio;
}

void BM_stream_peak_rss(benchmark::State& state) {
  long added = -1;
  for (auto _ : state) {
    const auto r = qm::test::run_child(
        {self_path().string(), "--once=stream", fmt::format("--file={}", g_setup.file.string())});
    const auto at = r.out.find("added_kib=");
    if (!r.ok || at == std::string::npos) {
      state.SkipWithError("the stream child failed");
      return;
    }
    added = std::strtol(r.out.c_str() + at + 10, nullptr, 10);
  }
  g_added_mib = static_cast<double>(added) / kKiBPerMiB;
  state.counters["added_MiB"] = g_added_mib;
}

int run_once(std::string_view mode) {
  const long before = qm::test::resident_kib();
  std::uint64_t bytes = 0;
  if (mode == "stream") {
    auto& scope = bench_scope();
    CALLGRIND_START_INSTRUMENTATION;
    bytes = stream_through_handler(scope);
    CALLGRIND_STOP_INSTRUMENTATION;
  } else if (mode == "plain") {
    CALLGRIND_START_INSTRUMENTATION;
    bytes = plain_read_loop();
    CALLGRIND_STOP_INSTRUMENTATION;
  } else {
    die(fmt::format("unknown --once mode \"{}\"", mode));
  }
  const long peak = qm::test::peak_rss_kib();
  std::printf("%s: %llu bytes\nadded_kib=%ld\npeak_rss_kib=%ld\n", std::string(mode).c_str(),
              static_cast<unsigned long long>(bytes), peak - before, peak);
  return 0;
}

void print_summary() {
  std::printf("\nSummary (%s, %.0f MiB; wall time, medians of %d repetitions)\n", g_setup.file.c_str(),
              static_cast<double>(fs::file_size(g_setup.file)) / (1 << 20), g_setup.reps);
  if (g_stream.measured) {
    std::printf("%-50s %7.0f / %7.0f ms = %.2f\n", "(a) asset handler stream / plain read loop", g_stream.handler_ms,
                g_stream.plain_ms, g_stream.ratio);
  }
  if (g_added_mib >= 0) {
    std::printf("%-50s %7.2f MiB  target < 16 MiB  %s\n", "(b) streaming adds to peak RSS", g_added_mib,
                g_added_mib < 16 ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> once;
  std::int64_t mib = kDefaultMiB;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--file=")) {
      g_setup.file = fs::absolute(std::string(arg.substr(7)));
    } else if (arg.starts_with("--once=")) {
      once = std::string(arg.substr(7));
    } else if (arg.starts_with("--mib=")) {
      auto n = qm::test::parse_positive_count(arg.substr(6));
      if (!n || *n > 65536) die("--mib wants a size from 1 to 65536");
      mib = *n;
    } else if (arg.starts_with("--reps=")) {
      auto n = qm::test::parse_positive_count(arg.substr(7));
      if (!n || *n > 1000) die("--reps wants a count from 1 to 1000");
      g_setup.reps = static_cast<int>(*n);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (once) {
    if (g_setup.file.empty()) die("--once needs --file=FILE");
    return run_once(*once);
  }
  int rest_argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  if (g_setup.file.empty()) g_setup.file = generate_fixture(mib);
  benchmark::RegisterBenchmark("asset_stream_vs_plain_read", BM_stream_vs_plain_read)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(g_setup.reps);
  benchmark::RegisterBenchmark("asset_stream_peak_rss", BM_stream_peak_rss)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
