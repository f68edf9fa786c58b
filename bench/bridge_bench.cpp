// The headless bridge reading one valid request line of 1 to 16 MB through a pipe, up to its answer.
// Target: time linear in the line's size (the fitted complexity is O(N), time per byte flat).
#include <fcntl.h>
#include <unistd.h>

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

void BM_HeadlessLongLine(benchmark::State& state) {
  const std::string line = request_line(static_cast<std::size_t>(state.range(0)));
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HeadlessLongLine)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
