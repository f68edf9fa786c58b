// A stand-in for the device sidecar, driven by a scenario file, so the core's sidecar paths run
// without a phone.
//
//   QM_FAKE_SIDECAR_SCENARIO  JSON file: {"<sub-command>": [run, run, ...], ...}; the n-th invocation of
//                             a sub-command takes run n (the last repeats). A missing sub-command
//                             answers {"ok":false,"error":"Unknown","detail":"no scenario for <name>"}.
//   QM_FAKE_SIDECAR_LOG       JSONL file: one line per invocation ({"pid","pgid","argv","stdin",
//                             "stdinEof","startMs"}); also the invocation counter, under a file lock.
//                             A run that ends by returning adds {"pid","end":true,"endMs","exit"}.
//
// A run, every member optional, acted out in this order:
//   "dirs": ["rel"], "files": [{"path": "rel", "size": N} | {"path": "rel", "text": "…"}],
//   "links": [{"path": "rel", "target": "…"}]   made under --dir (no ".." allowed);
//   "echoStdinToStderr": true                     what was read from stdin, on stderr;
//   "stderr": ["line" | {"hex": "ff00"}];
//   "grandchildMs": N                             a grandchild holds stdout and stderr open for N ms;
//   "stdout": ["line" | {"text": "…" | "hex": "…", "delayMs": N}], "noFinalNewline": true;
//   "pauseMs": N; "closePipesAndStayMs": N; "hang": true (until killed);
//   "signal": N (dies of it) or "exit": N (default 0).
// Standard input is read to its end when the arguments hold --password-stdin.
//
// Three run kinds for the browser scripts:
//   "whenFile": "/abs"   the run applies only while that file exists, else the next run is taken (none
//                        left: the "no scenario" answer); the invocations such a run (or the run taken
//                        in its place) answers do not advance the count, so `list` can report no phone
//                        until a test creates the file;
//   "copyTree": {"from": "/abs", "percents": [N, ...], "stepMs": N}
//                        a backup: "started" (incremental when {--dir}/{--udid} exists and no --full),
//                        the folder tree copied into {--dir}/{--udid}, a "progress" line per percent,
//                        then "complete" naming that folder;
//   "acceptPassword": "…" the password read from stdin (one trailing line feed dropped) is compared:
//                        equal answers {"ok":true}, anything else the refusal "The password is incorrect".

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string line_text(const json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.contains("hex")) return from_hex(item["hex"].get<std::string>());
  return item.value("text", "");
}

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append_log_line(const json& line) {
  const char* path = std::getenv("QM_FAKE_SIDECAR_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  write_all(fd, line.dump() + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// Logs the run's normal end and hands its exit status back.
int ended(int status) {
  append_log_line({{"pid", ::getpid()}, {"end", true}, {"endMs", now_ms()}, {"exit", status}});
  return status;
}

// Appends this invocation to the log. `pick` gets how many earlier invocations of the same
// sub-command count, and says whether this one counts too.
void log_invocation(const std::vector<std::string>& args, const std::string& input, bool eof,
                    const std::function<bool(std::size_t)>& pick) {
  const char* path = std::getenv("QM_FAKE_SIDECAR_LOG");
  if (path == nullptr || *path == '\0') {
    (void)pick(0);
    return;
  }
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    (void)pick(0);
    return;
  }
  ::flock(fd, LOCK_EX);
  std::size_t earlier = 0;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("argv") && !entry["argv"].empty() && !args.empty() &&
        entry["argv"][0] == args[0] && entry.value("counted", true)) {
      ++earlier;
    }
  }
  const bool counted = pick(earlier);
  const auto now = now_ms();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : input) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  json logged = {{"pid", ::getpid()},   {"pgid", ::getpgrp()},
                 {"argv", args},        {"stdinText", qm::text::to_valid_utf8(input)},
                 {"stdinHex", hex},     {"stdinEof", eof},
                 {"startMs", now}};
  if (!counted) logged["counted"] = false;
  write_all(fd, logged.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

bool safe_relative(const fs::path& p) {
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

void make_entries(const json& run, const std::string& dir) {
  if (dir.empty()) return;
  const fs::path root(dir);
  std::error_code ec;
  for (const auto& d : run.value("dirs", json::array())) {
    if (safe_relative(d.get<std::string>())) fs::create_directories(root / d.get<std::string>(), ec);
  }
  for (const auto& f : run.value("files", json::array())) {
    const fs::path rel = f.value("path", "");
    if (!safe_relative(rel)) continue;
    fs::create_directories((root / rel).parent_path(), ec);
    std::ofstream out(root / rel, std::ios::binary | std::ios::trunc);
    if (f.contains("text")) {
      out << f["text"].get<std::string>();
    } else {
      out << std::string(f.value("size", std::size_t{0}), 'x');
    }
  }
  for (const auto& l : run.value("links", json::array())) {
    const fs::path rel = l.value("path", "");
    if (!safe_relative(rel)) continue;
    fs::create_directories((root / rel).parent_path(), ec);
    fs::create_symlink(l.value("target", ""), root / rel, ec);
  }
}

// The run for an invocation with `earlier` counted ones before it (none when a run's file is
// absent and no run follows), and whether the invocation counts.
std::pair<std::optional<std::size_t>, bool> pick_run(const json& runs, std::size_t earlier) {
  std::size_t i = std::min(earlier, runs.size() - 1);
  bool counted = true;
  while (runs[i].is_object() && runs[i].contains("whenFile")) {
    counted = false;
    std::error_code ec;
    if (fs::exists(runs[i]["whenFile"].get<std::string>(), ec)) break;
    if (i + 1 == runs.size()) return {std::nullopt, false};
    ++i;
  }
  return {i, counted};
}

std::string arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

// A backup that leaves a real, readable folder: the source tree copied under {--dir}/{--udid}.
int copy_tree_backup(const json& spec, const std::vector<std::string>& args) {
  const std::string udid = arg_after(args, "--udid");
  const std::string dir = arg_after(args, "--dir");
  const bool full = std::find(args.begin(), args.end(), "--full") != args.end();
  if (udid.empty() || dir.empty() || !safe_relative(udid)) {
    std::cout << json{{"ok", false}, {"error", "BackupFailed"}, {"detail", "copyTree needs --udid and --dir"}}.dump()
              << std::endl;
    return ended(0);
  }
  const fs::path target = fs::path(dir) / udid;
  std::error_code ec;
  const bool incremental = !full && fs::is_directory(target, ec);
  const auto began = std::chrono::steady_clock::now();
  std::cout << json{{"event", "started"}, {"mode", incremental ? "incremental" : "full"}, {"udid", udid}}.dump()
            << std::endl;
  fs::create_directories(target, ec);
  fs::copy(spec.value("from", ""), target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cout << json{{"ok", false}, {"error", "BackupFailed"}, {"detail", "copy failed: " + ec.message()}}.dump()
              << std::endl;
    return ended(0);
  }
  for (const auto& percent : spec.value("percents", json::array())) {
    sleep_ms(spec.value("stepMs", 0));
    std::cout << json{{"event", "progress"}, {"percent", percent}}.dump() << std::endl;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << json{{"event", "complete"}, {"backupPath", target.string()}, {"durationSec", seconds}}.dump()
            << std::endl;
  return ended(0);
}

std::string password_line(const json& run, std::string input) {
  if (!input.empty() && input.back() == '\n') input.pop_back();
  if (input == run["acceptPassword"].get<std::string>()) return json{{"ok", true}}.dump();
  return json{{"ok", false}, {"error", "BackupFailed"}, {"detail", "The password is incorrect"}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  bool password_stdin = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) dir = args[i + 1];
    if (args[i] == "--password-stdin") password_stdin = true;
  }

  std::string input;
  bool eof = false;
  if (password_stdin) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        input.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      eof = n == 0;
      break;
    }
  }

  const std::string sub = args.empty() ? "" : args.front();

  json scenario = json::object();
  if (const char* path = std::getenv("QM_FAKE_SIDECAR_SCENARIO"); path != nullptr && *path != '\0') {
    scenario = json::parse(read_file(path), nullptr, false);
    if (!scenario.is_object()) {
      std::cerr << "fake sidecar: scenario is not a JSON object\n";
      return ended(70);
    }
  }
  json runs = scenario.value(sub, json::array());
  if (runs.is_object()) runs = json::array({runs});  // a single run given bare
  std::optional<std::size_t> chosen;
  log_invocation(args, input, eof, [&](std::size_t earlier) {
    if (!runs.is_array() || runs.empty()) return true;
    const auto [index, counted] = pick_run(runs, earlier);
    chosen = index;
    return counted;
  });
  if (!chosen) {
    std::cout << json{{"ok", false}, {"error", "Unknown"}, {"detail", "no scenario for " + sub}}.dump() << std::endl;
    return ended(0);
  }
  const json& run = runs[*chosen];

  make_entries(run, dir);
  if (run.contains("copyTree")) return copy_tree_backup(run["copyTree"], args);
  if (run.value("echoStdinToStderr", false)) write_all(2, input);
  for (const auto& line : run.value("stderr", json::array())) write_all(2, line_text(line) + "\n");

  if (const auto ms = run.value("grandchildMs", 0); ms > 0) {
    if (::fork() == 0) {
      sleep_ms(ms);
      _exit(0);
    }
  }

  const json out = run.contains("acceptPassword") ? json::array({password_line(run, input)})
                                                  : run.value("stdout", json::array());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const json& item = out[i];
    if (item.is_object()) sleep_ms(item.value("delayMs", 0));
    const bool last = i + 1 == out.size();
    write_all(1, line_text(item) + (last && run.value("noFinalNewline", false) ? "" : "\n"));
  }

  sleep_ms(run.value("pauseMs", 0));
  if (const auto ms = run.value("closePipesAndStayMs", 0); ms > 0) {
    ::close(1);
    ::close(2);
    sleep_ms(ms);
  }
  if (run.value("hang", false)) {
    for (;;) ::pause();
  }
  if (run.contains("signal")) {
    const int sig = run["signal"].get<int>();
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return ended(run.value("exit", 0));
}
