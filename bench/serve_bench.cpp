// `quillmere --serve` answering the page's largest file, again and again over one keep-alive
// connection: the program's own CPU time per request (its process CPU clock, read from here), for a
// client taking brotli (the stored stream goes out as it is) and for clients that do not (the file is
// decompressed). Target: at most 20 ms of the program's CPU a request (`vs_target`: per-request CPU
// over 20 ms). Needs the sibling `quillmere` (QM_BINARY_DIR names another tree).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <time.h>

#include <memory>
#include <regex>
#include <string>

#include "shell/assets/asset_data.h"
#include "support/program.h"

namespace {

constexpr double kServeTargetMs = 20.0;

struct ServeBenchFixture {
  qm::test::ProgramFolders folders;
  std::unique_ptr<qm::test::RunningProgram> program;
  int port = 0;
  const qm::shell::assets::StoredAsset* largest = nullptr;

  ServeBenchFixture() {
    for (const auto& stored : qm::shell::assets::stored_assets()) {
      if (stored.path.ends_with(".html")) continue;  // pages are sent plain, with the bridge object
      if (largest == nullptr || stored.plain_size > largest->plain_size) largest = &stored;
    }
    program = std::make_unique<qm::test::RunningProgram>(qm::test::quillmere_program(),
                                                         std::vector<std::string>{"--serve"}, folders.env());
    if (!program->start_error().empty()) return;
    static const std::regex kLine(R"re(\{"serve":\{"url":"http://127\.0\.0\.1:([0-9]+)/#qm-token=[0-9a-f]{64}"\}\})re");
    std::smatch m;
    const std::string line = program->next_line().value_or("");
    if (std::regex_match(line, m, kLine)) port = std::stoi(m[1]);
  }
};

ServeBenchFixture& serve_fixture() {
  static ServeBenchFixture f;
  return f;
}

double process_cpu_ms(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_ServeLargestAsset(benchmark::State& state, const char* accept, bool brotli) {
  auto& f = serve_fixture();
  if (f.port == 0 || f.largest == nullptr) {
    state.SkipWithError("quillmere --serve did not start (build the quillmere target)");
    return;
  }
  const std::string path(f.largest->path);
  const std::size_t expected = brotli ? f.largest->size : f.largest->plain_size;
  httplib::Client client("127.0.0.1", f.port);
  client.set_decompress(false);
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(120));
  const httplib::Headers headers{{"Accept-Encoding", accept}};
  const auto fetch = [&] {
    auto res = client.Get(path, headers);
    return res && res->status == 200 && res->body.size() == expected;
  };
  if (!fetch()) {  // also opens the connection before the clock starts
    state.SkipWithError("the largest file did not come back as expected");
    return;
  }
  const double start = process_cpu_ms(f.program->pid());
  for (auto _ : state) {
    if (!fetch()) {
      state.SkipWithError("the largest file did not come back as expected");
      return;
    }
  }
  const double per_request = (process_cpu_ms(f.program->pid()) - start) / static_cast<double>(state.iterations());
  state.SetLabel(fmt::format("{} ({} KiB, {} KiB sent)", path, f.largest->plain_size >> 10, expected >> 10));
  state.counters["program_cpu_ms"] = per_request;
  state.counters["vs_target"] = per_request / kServeTargetMs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

BENCHMARK_CAPTURE(BM_ServeLargestAsset, br, "gzip, deflate, br, zstd", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_ServeLargestAsset, gzip, "gzip, deflate", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_ServeLargestAsset, identity, "identity", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

}  // namespace
