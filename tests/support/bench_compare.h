#pragma once
// One Google Benchmark loop timing our reader against its plain counterpart: each iteration runs both
// back to back (alternating which goes first) on thread CPU time; the counters give the medians of
// both and of the per-iteration ratios (a ratio of neighbours is steadier on shared cores than a ratio
// of two minima). For the benchmarks only: test programs do not link Google Benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "log/filter.h"
#include "support/bench_tools.h"
#include "support/photos_bench.h"

namespace qm::test {

inline void compare_with_plain(benchmark::State& state, void (*reader)(), void (*plain)(), double target) {
  std::vector<double> readers, plains, ratios, reader_faults, plain_faults;
  bool reader_first = true;
  for (auto _ : state) {
    double r = 0, p = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_reader = (turn == 0) == reader_first;
      const long f0 = thread_minor_faults();
      const double t0 = thread_cpu_ms();
      run_reader ? reader() : plain();
      (run_reader ? r : p) = thread_cpu_ms() - t0;
      (run_reader ? reader_faults : plain_faults).push_back(static_cast<double>(thread_minor_faults() - f0));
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
  const double faults_ratio = median(reader_faults) / std::max(median(plain_faults), 1.0);
  state.counters["reader_faults"] = median(reader_faults);
  state.counters["plain_faults"] = median(plain_faults);
  state.counters["faults_ratio"] = faults_ratio;
  state.counters["faults_met"] = faults_ratio <= 3.0 ? 1 : 0;
}

// This process's peak resident set against `target_mib`; register it last.
inline void report_peak_rss(benchmark::State& state, double target_mib) {
  for (auto _ : state) {
    const double mib = static_cast<double>(peak_rss_kib()) / 1024.0;
    state.counters["peak_rss_mib"] = mib;
    state.counters["target_mib"] = target_mib;
    state.counters["met"] = mib <= target_mib ? 1 : 0;
  }
}

struct PlainComparison {
  const char* name;
  void (*reader)();
  void (*plain)();
};

// The main of a photo library benchmark: the backup from the command line into `backup`, each
// comparison (7 iterations, ratio target 2.0), then the peak resident set (target 256 MiB), WARN logs.
inline int photos_bench_main(int argc, char** argv, std::filesystem::path& backup,
                             std::initializer_list<PlainComparison> comparisons) {
  std::vector<char*> rest;
  backup = photos_bench_backup(argc, argv, rest);
  for (const auto& c : comparisons) {
    benchmark::RegisterBenchmark(c.name,
                                 [c](benchmark::State& state) { compare_with_plain(state, c.reader, c.plain, 2.0); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(7);
  }
  benchmark::RegisterBenchmark("BM_peak_rss", [](benchmark::State& state) {
    report_peak_rss(state, 256);
  })->Iterations(1);
  log::set_filter(*log::Filter::parse("warn"));
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::test
