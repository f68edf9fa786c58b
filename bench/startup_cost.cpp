// The CPU a start costs up to its first answer: `quillmere --headless` answering one request line and
// ending at the end of its input (user and system CPU of the whole child, from wait4). Reference, in
// the same run: the same start with the window module preloaded and bound at once (LD_PRELOAD,
// LD_BIND_NOW), which maps GTK, WebKit and JavaScriptCore as every start did while the program linked
// them. Also timed: `--serve` up to its address line (ended by SIGTERM) and the usage error of an
// unknown argument such as `--version`. Medians of alternating runs on one set of scratch folders
// (one warm-up start first). Target: the headless first answer at most 0.15 s of CPU.
//
//   startup_cost [--runs N]

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/window_module.h"
#include "support/bench_tools.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using qm::test::EnvVars;
using qm::test::RunningProgram;

constexpr double kStartupTargetSeconds = 0.15;

struct StartCost {
  double cpu_seconds = -1;
  std::size_t mapped_objects = 0;  // shared objects mapped when the first answer came
  bool ok = false;
};

// One start: `request` sent (none: the first output line means ready), the first line read, then
// the end of input (or SIGTERM, for the loopback bridge).
StartCost one_start(const std::vector<std::string>& args, const EnvVars& env, const std::string& request,
                    bool terminate) {
  StartCost cost;
  RunningProgram child(qm::test::quillmere_program(), args, env);
  if (!child.start_error().empty()) return cost;
  if (!request.empty()) child.send(request);
  const bool answered = child.next_line().has_value();
  cost.mapped_objects = qm::test::mapped_objects(child.pid()).size();
  if (terminate) child.signal(SIGTERM);
  const auto outcome = child.finish();
  cost.cpu_seconds = outcome.cpu_seconds;
  const bool wants_line = terminate || !request.empty();
  cost.ok = (answered || !wants_line) && outcome.cpu_seconds >= 0;
  return cost;
}

struct Measure {
  const char* name;
  std::function<StartCost()> start;
  std::vector<double> cpu;
  std::size_t mapped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  CLI::App cli{"CPU of a start up to its first answer, without and with the web engine loaded"};
  cli.add_option("--runs", runs)->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);

  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QM_BINARY_DIR", bin.c_str(), 1);
  const fs::path module = bin / qm::shell::kWindowModuleFile;
  if (!fs::exists(qm::test::quillmere_program()) || !fs::exists(module)) {
    std::fprintf(stderr, "startup_cost: build quillmere first (%s, %s)\n", qm::test::quillmere_program().c_str(),
                 module.c_str());
    return 1;
  }
  qm::test::ProgramFolders folders;
  const EnvVars env = folders.env();
  EnvVars engine = env;
  engine.emplace_back("LD_PRELOAD", module.string());
  engine.emplace_back("LD_BIND_NOW", "1");
  const std::string ping = "{\"id\":1,\"cmd\":\"ping\"}\n";

  std::vector<Measure> measures = {
      {"headless first answer", [&] { return one_start({"--headless"}, env, ping, false); }, {}, 0},
      {"headless first answer, web engine loaded", [&] { return one_start({"--headless"}, engine, ping, false); },
       {}, 0},
      {"serve address line", [&] { return one_start({"--serve"}, env, "", true); }, {}, 0},
      {"usage error (--version)", [&] { return one_start({"--version"}, env, "", false); }, {}, 0},
  };
  // The first start of fresh folders is a first install: not measured.
  if (!one_start({"--headless"}, env, ping, false).ok) {
    std::fprintf(stderr, "startup_cost: the warm-up start failed\n");
    return 1;
  }
  for (int run = 0; run < runs; ++run) {
    // Alternating order, so that no measure always follows the same one.
    for (std::size_t i = 0; i < measures.size(); ++i) {
      Measure& m = measures[run % 2 == 0 ? i : measures.size() - 1 - i];
      const StartCost cost = m.start();
      if (!cost.ok) {
        std::fprintf(stderr, "startup_cost: %s: no answer\n", m.name);
        return 1;
      }
      m.cpu.push_back(cost.cpu_seconds);
      m.mapped = cost.mapped_objects;
    }
  }
  const double ours = qm::test::median(measures[0].cpu);
  const double reference = qm::test::median(measures[1].cpu);
  std::printf("start-up CPU, medians of %d runs (user + system, whole process)\n", runs);
  for (const Measure& m : measures) {
    std::printf("  %-42s %7.3f s", m.name, qm::test::median(m.cpu));
    if (m.mapped > 0) std::printf("  %3zu shared objects mapped", m.mapped);
    std::printf("\n");
  }
  std::printf("headless first answer: %.3f s against %.3f s with the web engine loaded: ratio %.2f\n", ours,
              reference, ours / reference);
  std::printf("target: at most %.2f s: %s\n", kStartupTargetSeconds, ours <= kStartupTargetSeconds ? "met" : "NOT met");
  return 0;
}
