// Caller-side cost of one INFO line with five fields and a URL (format, redact, enqueue) against
// fmt::format of the same text. Target: log_info / fmt_format <= 4.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "log/filter.h"
#include "log/format.h"
#include "log/log.h"
#include "logfile/logger.h"
#include "platform/env.h"
#include "time/clock.h"
#include "time/format.h"

namespace {

constexpr const char* kSignedUrl =
    "https://bkt.s3.eu-west-1.amazonaws.com/u/42/IMG_0001.HEIC?X-Amz-Algorithm=AWS4-HMAC-SHA256"
    "&X-Amz-Expires=900&X-Amz-Signature=0f3c9a";
constexpr const char* kPlainUrl = "https://api.example.org/v1/uploads/IMG_0001.HEIC?part=3";

std::filesystem::path g_scratch;

// Runs before the logger's own exit drain (registered later): the open file is unlinked, so the
// millions of benchmark lines leave nothing behind.
void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

// One process-wide logger writing to a scratch folder, as in the program.
qm::logfile::BackgroundWriter* install_once() {
  static qm::logfile::BackgroundWriter* writer = [] {
    const auto base = std::filesystem::temp_directory_path() / "qm-log-bench-XXXXXX";
    std::string tmpl = base.string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_scratch = tmpl;
    auto w = qm::logfile::open_log_writer(g_scratch);
    if (!w) std::abort();
    auto* raw = w->get();
    if (!qm::logfile::install_logger(qm::log::Filter{}, std::move(*w))) std::abort();
    std::atexit(remove_scratch);
    return raw;
  }();
  return writer;
}

void BM_fmt_format(benchmark::State& state, const char* url) {
  // The time text is made once: the comparison is with formatting alone.
  const std::string ts = qm::time::format_local(qm::platform::env().clock().now_utc());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::string line = fmt::format("{} [{}] [{}] [{}] {} url=\"{}\" chat_id={} bytes={} ok={} ms={}\n", ts, "INF",
                                   "Ann Lee", "u-7", "[PERF] attachment upload", url, 1234, 5'242'880, true, 12.5);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["bytes_per_line"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_log_info(benchmark::State& state, const char* url) {
  auto* writer = install_once();
  const auto dropped_before = writer->dropped();
  for (auto _ : state) {
    qm::log::info("upload_timing", "[PERF] attachment upload",
                  {{"url", url}, {"chat_id", 1234}, {"bytes", 5'242'880}, {"ok", true}, {"ms", 12.5}});
  }
  state.counters["dropped"] = static_cast<double>(writer->dropped() - dropped_before);
  qm::logfile::flush_logger();
}

// The caller's work without the queue, to tell formatting from hand-over costs.
void BM_format_only(benchmark::State& state, const char* url) {
  std::string line;
  for (auto _ : state) {
    const qm::log::Field fields[] = {{"url", url}, {"chat_id", 1234}, {"bytes", 5'242'880}, {"ok", true}, {"ms", 12.5}};
    const qm::log::Event event{qm::log::Level::info, "upload_timing", "[PERF] attachment upload", fields};
    qm::log::format_log_line_into(line, event, qm::platform::env().clock().now_utc());
    benchmark::DoNotOptimize(line);
  }
}

BENCHMARK_CAPTURE(BM_fmt_format, signed_url, kSignedUrl);
BENCHMARK_CAPTURE(BM_format_only, signed_url, kSignedUrl);
BENCHMARK_CAPTURE(BM_log_info, signed_url, kSignedUrl);
BENCHMARK_CAPTURE(BM_fmt_format, plain_url, kPlainUrl);
BENCHMARK_CAPTURE(BM_format_only, plain_url, kPlainUrl);
BENCHMARK_CAPTURE(BM_log_info, plain_url, kPlainUrl);

}  // namespace
