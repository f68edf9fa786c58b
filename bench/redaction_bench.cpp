// Sidecar log redaction over 10^5 generated sidecar lines against one RE2::GlobalReplace of the 40-hex
// identifier pattern over the same lines, in the same run. Targets: x_reference <= 4, and the peak
// resident set grows by at most 16 MiB beyond the generated lines (peak_rss_added_MiB).
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/sidecar.h"
#include "platform/env.h"

namespace {

constexpr std::size_t kLineCount = 100'000;
constexpr std::size_t kMaxLineBytes = 4096;

// What a sidecar writes: progress, lockdown paths with identifiers, serial numbers, the profile folder.
const std::vector<std::string>& redaction_bench_lines() {
  static const std::vector<std::string> lines = [] {
    std::mt19937_64 rng(20261215);
    const std::string home = qm::platform::env().home_dir().value_or("/home/user").string();
    const auto hex = [&](std::size_t n) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s.push_back(kDigits[rng() % 16]);
      return s;
    };
    const std::string_view filler[] = {"progress ", "reading manifest chunk ", "lockdown: session started ",
                                       "usbmux: packet ", "INFO pymobiledevice3 ", "file copied ok "};
    std::vector<std::string> out;
    out.reserve(kLineCount);
    for (std::size_t i = 0; i < kLineCount; ++i) {
      // Mostly short lines, a tail of long ones up to the cap.
      const std::size_t target = rng() % 10 == 0 ? 512 + rng() % (kMaxLineBytes - 512) : 40 + rng() % 200;
      std::string& line = out.emplace_back();
      line.reserve(target + 64);
      while (line.size() < target) {
        switch (rng() % 8) {
          case 0: line += "/var/lib/lockdown/" + hex(40) + ".plist "; break;
          case 1: line += "udid " + hex(8) + "-" + hex(16) + " "; break;
          case 2: line += "SerialNumber: F2LXK1ABCD9 "; break;
          case 3: line += home + "/Library/Logs/sidecar.log "; break;
          default: line += filler[rng() % std::size(filler)]; line += std::to_string(rng() % 100000) + " ";
        }
      }
      line.resize(std::min(line.size(), kMaxLineBytes));
    }
    return out;
  }();
  return lines;
}

std::int64_t redaction_bench_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// The caller of redaction copies each line too, so the reference pays the same copy.
double global_replace_seconds(const std::vector<std::string>& lines) {
  static const RE2 udid("[0-9a-fA-F]{40}");
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& l : lines) {
    std::string s = l;
    RE2::GlobalReplace(&s, udid, "<UDID_REDACTED>");
    benchmark::DoNotOptimize(s.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double redaction_reference_seconds() {
  static const double best = [] {
    double b = 1e9;
    for (int i = 0; i < 5; ++i) b = std::min(b, global_replace_seconds(redaction_bench_lines()));
    return b;
  }();
  return best;
}

void BM_GlobalReplace40Hex(benchmark::State& state) {
  const auto& lines = redaction_bench_lines();
  for (auto _ : state) benchmark::DoNotOptimize(global_replace_seconds(lines));
  state.counters["lines"] = static_cast<double>(lines.size());
}

void BM_RedactDiagnostics(benchmark::State& state) {
  const auto& lines = redaction_bench_lines();
  const double reference = redaction_reference_seconds();
  const std::int64_t rss_before = redaction_bench_status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  double best = 1e9;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    out_bytes = 0;
    for (const auto& l : lines) {
      std::string s = qm::device::sidecar::redact_diagnostics(l);
      out_bytes += s.size();
      benchmark::DoNotOptimize(s.data());
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["out_MiB"] = static_cast<double>(out_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_added_MiB"] =
      static_cast<double>(redaction_bench_status_kib("VmHWM:") - rss_before) / 1024.0;
  state.counters["x_reference"] = best / reference;
}

BENCHMARK(BM_GlobalReplace40Hex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactDiagnostics)->Unit(benchmark::kMillisecond);

}  // namespace
