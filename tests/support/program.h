#pragma once
// Runs the built `quillmere` program as a child for black-box tests, with its own environment and
// its standard streams as pipes. Every QUILLMERE_* and XDG_* variable of this process is left out of
// the child's environment, so a test states all the folders it uses; a variable the test gives replaces
// this process's.
//
// Not thread-safe; one object per test thread. The destructor kills and reaps a child still running.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.h"

namespace qm::test {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// `$QM_BINARY_DIR/quillmere` (the build tree's program), else the one of the tree this test was built in.
std::filesystem::path quillmere_program();

struct ProgramOutcome {
  int status = -1;  // exit code, or 128 + signal
  long max_rss_kib = -1;  // the child's peak resident set (ru_maxrss from wait4)
  double cpu_seconds = -1;  // the child's user and system time (from wait4)
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
};

class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvVars& env);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Empty when the child started.
  const std::string& start_error() const { return start_error_; }
  // -1 once reaped, or when it never started.
  pid_t pid() const { return pid_; }

  void send(std::string_view text);
  void close_stdin();
  // Sends `sig` to the child (the loopback bridge ends on SIGTERM, not at end of input).
  void signal(int sig);
  // The next line of standard output (without its line feed); nothing at end of output or when a
  // generous bound passes (the test then fails on what is missing).
  std::optional<std::string> next_line();
  // Sends `signal` to the child (still reaped by `finish` or the destructor).
  void kill(int signal);
  // Closes standard input, reads both outputs to their end and reaps the child.
  ProgramOutcome finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;  // read by next_line, not yet returned
  std::string out_seen_;    // every line next_line returned
  std::string start_error_;
};

// The file names of the shared objects mapped into process `pid` (from /proc/PID/maps).
std::set<std::string> mapped_objects(pid_t pid);

// Runs the program once with `input` on standard input.
ProgramOutcome run_program(const std::vector<std::string>& args, const EnvVars& env, std::string_view input = "");

// Sends one request line and reads the child's output up to the answer with the request's id
// (events may come first); null when none came.
nlohmann::ordered_json ask(RunningProgram& child, const nlohmann::ordered_json& request);

// A conversation with a headless program: requests with ids 1, 2, …, and every event read meanwhile,
// with the wall-clock millisecond it was read at.
class BridgeSession {
 public:
  explicit BridgeSession(RunningProgram& program) : program_(program) {}

  // Sends one request; reads output until its answer has come and `enough` holds for the events seen
  // (or output ends). The answer, or null when none came.
  nlohmann::ordered_json request(std::string_view cmd,
                                 const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                                 const std::function<bool()>& enough = {});
  // Reads output until `enough` holds or output ends.
  void read_until(const std::function<bool()>& enough);

  const std::vector<nlohmann::ordered_json>& events() const { return events_; }
  const std::vector<std::int64_t>& event_ms() const { return event_ms_; }
  // The payloads of the events called `name`, compact.
  std::vector<std::string> payloads(std::string_view name) const;
  // "name payload" of every event, in order.
  std::vector<std::string> named_payloads() const;
  void clear_events();

 private:
  bool take(const std::string& line, int id, nlohmann::ordered_json& answer);

  RunningProgram& program_;
  int next_id_ = 0;
  std::vector<nlohmann::ordered_json> events_;
  std::vector<std::int64_t> event_ms_;
};

// Scratch folders for one program (local, roaming, home and a private temp folder) and the
// environment that points it there.
class ProgramFolders {
 public:
  // An address nothing listens on, for runs that never reach the service.
  static constexpr std::string_view kNoService = "http://127.0.0.1:9/api/";

  ProgramFolders();

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path app_folder() const { return root() / "local" / "Quillmere"; }
  std::filesystem::path logs() const { return app_folder() / "logs"; }
  std::filesystem::path cache_db() const { return root() / "roaming" / "com.vellomar.quillmere" / "quillmere.db"; }

  EnvVars env(std::string_view service_url = kNoService, std::string credential_store = "memory") const;
  // Every line of the log files, oldest file first.
  std::vector<std::string> log_lines() const;
  std::string log_text() const;
  // The first log line holding `text`; empty when none does.
  std::string log_line_with(std::string_view text) const;
  // The same once the line is there: a running program's log file is written behind the logging call,
  // so a line logged before an answer may land after it. Empty when a generous bound passes first.
  std::string wait_for_log_line(std::string_view text) const;

 private:
  ScratchDir scratch_;
};

}  // namespace qm::test
