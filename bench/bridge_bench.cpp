// The headless bridge reading one valid request line of 1 to 16 MiB through a pipe, up to its answer.
// Target: the cost per byte of a 16 MiB line at most 1.5 times that of a 1 MiB line (the
// `vs_1MiB_cpu` and `vs_1MiB_wall` counters: per-byte process CPU and wall time over the 1 MiB
// run's, which runs first); the fitted complexity is O(N).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "shell/headless/headless_backend.h"

namespace {

std::string request_line(std::size_t bytes) {
  const std::string head = R"({"id":1,"cmd":"echo","args":{"text":")";
  const std::string tail = "\"}}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Per byte, of the 1 MiB run.
double g_cpu_per_byte_1mib = 0;
double g_wall_per_byte_1mib = 0;

void BM_HeadlessLongLine(benchmark::State& state) {
  const std::string line = request_line(static_cast<std::size_t>(state.range(0)));
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    auto backend = qm::shell::headless::make_backend(in[0], out[1]);
    std::size_t answered = 0;
    std::thread writer([&] {
      for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(in[1], line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(in[1]);
    });
    backend->run(qm::shell::ShellConfig{},
                 qm::shell::ShellHooks{
                     .invoke =
                         [&](qm::shell::Invocation& inv, const qm::shell::AppHandle&) {
                           answered += inv.args.front().second.size();
                           inv.reply(nlohmann::ordered_json::object());
                           return true;
                         },
                     .setup = [](const qm::shell::AppHandle&) {},
                     .on_exit = [](const qm::shell::AppHandle&) {},
                 });
    writer.join();
    benchmark::DoNotOptimize(answered);
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  const double cpu_per_byte = (process_cpu_seconds() - cpu_start) / bytes;
  const double wall_per_byte =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() / bytes;
  if (state.range(0) == 1 << 20) {
    g_cpu_per_byte_1mib = cpu_per_byte;
    g_wall_per_byte_1mib = wall_per_byte;
  }
  state.counters["cpu_ns_per_byte"] = cpu_per_byte * 1e9;
  if (g_cpu_per_byte_1mib > 0) {
    state.counters["vs_1MiB_cpu"] = cpu_per_byte / g_cpu_per_byte_1mib;
    state.counters["vs_1MiB_wall"] = wall_per_byte / g_wall_per_byte_1mib;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HeadlessLongLine)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
