#include "support/fake_sidecar.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "build_config.h"

namespace qm::test {

namespace fs = std::filesystem;

FakeSidecar::FakeSidecar(const nlohmann::ordered_json& scenario)
    : scenario_(dir_.path() / "scenario.json"), log_(dir_.path() / "invocations.jsonl") {
  set_scenario(scenario);
}

fs::path built_program(std::string_view relative) {
  const char* dir = std::getenv("QM_BINARY_DIR");
  const fs::path root = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QM_BINARY_DIR);
  return root / relative;
}

FakeMultiplexer::FakeMultiplexer() : socket_(dir_.path() / "usbmuxd.sock") {
  const std::string program = built_program("quillmere-fake-usbmuxd").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), socket_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  // The child creates the socket some time after the fork, so this waits up to 500 × 10 ms = 5 s
  // for it to appear.
  for (int i = 0; i < 500 && !fs::exists(socket_); ++i) ::usleep(10'000);
}

FakeMultiplexer::~FakeMultiplexer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
}

fs::path FakeSidecar::program() { return built_program("quillmere-fake-sidecar"); }

// The temporary stream is closed when the statement ends, so a run started afterwards reads the
// whole new scenario.
void FakeSidecar::set_scenario(const nlohmann::ordered_json& scenario) {
  std::ofstream(scenario_, std::ios::binary | std::ios::trunc) << scenario.dump();
}

EnvVars FakeSidecar::env() const {
  return {{"QUILLMERE_SIDECAR", program().string()},
          {"QM_FAKE_SIDECAR_SCENARIO", scenario_.string()},
          {"QM_FAKE_SIDECAR_LOG", log_.string()}};
}

FakeSidecar::Installed::Installed(const EnvVars& vars) {
  for (const auto& [name, value] : vars) {
    const char* before = std::getenv(name.c_str());
    // The value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // keeps "was unset" apart from "was empty", so the destructor knows when to unset.
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

FakeSidecar::Installed::~Installed() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::unique_ptr<FakeSidecar::Installed> FakeSidecar::install() const { return std::make_unique<Installed>(env()); }

namespace {

// Parsing is told not to throw, so a line that is not valid JSON, such as one half written, is
// skipped. The "end" key sorts the entries: with `endings` true only those that have it are kept,
// otherwise only those that lack it.
std::vector<nlohmann::json> fake_sidecar_log_lines(const fs::path& log, bool endings) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("end") == endings) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<nlohmann::json> FakeSidecar::invocations() const { return fake_sidecar_log_lines(log_, false); }

std::vector<nlohmann::json> FakeSidecar::endings() const { return fake_sidecar_log_lines(log_, true); }

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. A zombie still counts as alive here.
bool FakeSidecar::alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A negative pid addresses the whole group, which gives a quick "no" when it is empty. A success
// may come from zombies alone, so /proc is then searched for a member in another state.
bool FakeSidecar::group_running(pid_t pgid) {
  if (pgid <= 0 || (::kill(-pgid, 0) != 0 && errno != EPERM)) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries that are not processes have no such stat line, and a process may vanish during the
    // scan; both are passed over.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t group = 0;
    // For "12 (a) b) S 1 40" the text after the last ')' is " S 1 40", giving state S, parent 1
    // and group 40.
    if (rest >> state >> ppid >> group && group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace qm::test
