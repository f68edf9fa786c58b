/*
 * Runs a program as a child with its standard streams on pipes, talks to it line by line, and
 * collects its output, exit status and resource use. The constructor spawns the child, `send` and
 * `next_line` carry the conversation, and `finish` drains both outputs and reaps; the destructor
 * deals with a child that was not finished. `ask` and `BridgeSession` build on this with one JSON
 * value per line, matching answers to requests by id. `ProgramFolders` supplies the environment
 * for such a run and reads back the log files it leaves.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_config.h"

extern char** environ;

namespace qm::test {

namespace {

// Long enough for a slow sanitizer build, short enough that a hang ends the test.
constexpr auto kBound = std::chrono::seconds(120);

// A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Setting -1 makes a second call harmless, where closing the old number again could hit a
// descriptor opened since. The read loops also take a negative value to mean that the stream has
// ended.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Never negative, because poll would take that as waiting without limit; 0 makes it return at
// once.
int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::filesystem::path quillmere_program() {
  // A variable set to an empty string counts as unset.
  if (const char* dir = std::getenv("QM_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / "quillmere";
  }
  return std::filesystem::path(QM_BINARY_DIR) / "quillmere";
}

std::vector<std::string> ProgramOutcome::out_lines() const { return split_lines(out); }
std::vector<std::string> ProgramOutcome::err_lines() const { return split_lines(err); }

RunningProgram::RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const EnvVars& env) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("QUILLMERE_") || entry.starts_with("XDG_")) continue;
    // A variable the test gives replaces this process's (the first of two copies would win).
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::any_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; })) continue;
    env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // Pointers are taken only now that both string vectors are complete: further growth could move
  // the strings and leave the pointers dangling. posix_spawn needs a null entry at the end of each
  // array.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child. If it inherited the write end of its
  // own input pipe, it would never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made as 0, 1 and 2 do not carry the close-on-exec flag, so these three stay
  // open in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Returns the error number itself rather than setting errno, and does not search PATH.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Only this process's ends are kept. With its copies of the child's output ends still open,
  // reading would never reach end of output, even after the child had exited.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    // The pid is not specified after a failed spawn; -1 keeps the signalling and reaping code away
    // from it.
    pid_ = -1;
    start_error_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  }
}

RunningProgram::~RunningProgram() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // `finish` sets the pid to -1 after reaping, so an id that the system may have reused is not
  // signalled here. Waiting after the kill leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void RunningProgram::kill(int signal) {
  // The check matters because kill treats -1 as every process it may signal. The leading :: is
  // needed since the member hides the system call.
  if (pid_ > 0) ::kill(pid_, signal);
}

void RunningProgram::send(std::string_view text) {
  // SIGPIPE would end the test program when the child has closed its input.
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe may accept only part of the text, so the loop goes on with the rest.
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other errors, such as EPIPE after the child closed its input, drop the remaining text
      // without a report; the caller notices by the missing answer.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RunningProgram::close_stdin() { close_fd(in_); }

void RunningProgram::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Lines already buffered are served before the pipe is read again: after reading "ab\ncd" this
// returns "ab" and keeps "cd" until its line feed arrives. Only standard output is read here;
// standard error waits in its pipe until `finish`.
std::optional<std::string> RunningProgram::next_line() {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    if (const auto at = out_buffer_.find('\n'); at != std::string::npos) {
      std::string line = out_buffer_.substr(0, at);
      out_buffer_.erase(0, at + 1);
      // Kept so that `finish` can return the whole output, including lines already handed out.
      out_seen_ += line + "\n";
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, milliseconds_left(deadline));
    // The bound passed, but the pipe stays open, so a later call can still get the line.
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      // The next pass finds the stream closed and returns nothing. A last line without a line feed
      // stays in the buffer and comes out through `finish`.
      close_fd(out_);
      continue;
    }
    out_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

ProgramOutcome RunningProgram::finish() {
  ProgramOutcome outcome;
  // Comes first, because a child that reads to end of input would otherwise not end.
  close_stdin();
  outcome.out = out_seen_ + out_buffer_;
  out_buffer_.clear();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (out_ >= 0 || err_ >= 0) {
    // Both pipes are watched together: draining one first could leave the child blocked on the
    // other, full one. poll skips a negative descriptor and reports no events for it, so a closed
    // stream can keep its place.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, milliseconds_left(deadline));
    if (ready == 0) break;  // the bound passed: the child is killed below
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included; the read then returns 0 and the stream is
      // closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close_fd(i == 0 ? out_ : err_);
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (pid_ > 0) {
    // A stream still open means the loop stopped early, so the child may still be running and the
    // wait below might not return.
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage would mix in other children
    // already reaped.
    if (::wait4(pid_, &status, 0, &usage) > 0) {
      outcome.max_rss_kib = usage.ru_maxrss;
      const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
      outcome.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    }
    // An exit code is passed through; a child ended by SIGKILL (9) gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  close_fd(out_);
  close_fd(err_);
  return outcome;
}

// A library usually has several mappings, which the set reduces to one name. ".so" is looked for
// after the last slash only, so "/usr/lib/libc.so.6" gives "libc.so.6" and a directory name cannot
// match. The result is empty when the maps file cannot be opened.
std::set<std::string> mapped_objects(pid_t pid) {
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash + 1));
  }
  return names;
}

ProgramOutcome run_program(const std::vector<std::string>& args, const EnvVars& env, std::string_view input) {
  RunningProgram program(quillmere_program(), args, env);
  // A program that did not start gives status -1, with the reason in `err`.
  if (!program.start_error().empty()) return ProgramOutcome{.status = -1, .out = {}, .err = program.start_error()};
  program.send(input);
  return program.finish();
}

// The request must hold an "id". Lines read before the answer are dropped, events among them;
// `BridgeSession` keeps those.
nlohmann::ordered_json ask(RunningProgram& child, const nlohmann::ordered_json& request) {
  child.send(request.dump() + "\n");
  while (auto line = child.next_line()) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is no
    // object and is skipped.
    const auto parsed = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"] == request["id"]) return parsed;
  }
  return nullptr;
}

// Sorts one output line: an event is stored, the answer to `id` is moved into `answer`, and
// anything else is dropped. Returns true for the answer only.
bool BridgeSession::take(const std::string& line, int id, nlohmann::ordered_json& answer) {
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  if (value.contains("event")) {
    events_.push_back(std::move(value));
    // Added together with the event, so the same index in both vectors means the same event.
    event_ms_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    return false;
  }
  // Request ids start at 1, so 0 stands for no awaited answer.
  if (id != 0 && value.contains("id") && value["id"] == id) {
    answer = std::move(value);
    return true;
  }
  return false;
}

nlohmann::ordered_json BridgeSession::request(std::string_view cmd, const nlohmann::ordered_json& args,
                                              const std::function<bool()>& enough) {
  const int id = ++next_id_;
  program_.send(nlohmann::ordered_json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  nlohmann::ordered_json answer;
  bool answered = false;
  // `enough` is asked only once the answer has come, and events stored before this request count
  // too unless `clear_events` was called. If output stops first, an answer already received is
  // still returned, so callers check the events themselves.
  while (!answered || (enough && !enough())) {
    const auto line = program_.next_line();
    if (!line) break;
    if (take(*line, id, answer)) answered = true;
  }
  return answer;
}

void BridgeSession::read_until(const std::function<bool()>& enough) {
  nlohmann::ordered_json unused;
  // Asked before the first read, so a condition that already holds consumes no output.
  while (!enough()) {
    const auto line = program_.next_line();
    if (!line) return;
    (void)take(*line, 0, unused);
  }
}

std::vector<std::string> BridgeSession::payloads(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    // An event without a payload gives "null".
    if (e.value("event", "") == name) out.push_back(e.value("payload", nlohmann::ordered_json()).dump());
  }
  return out;
}

std::vector<std::string> BridgeSession::named_payloads() const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    out.push_back(e.value("event", "") + " " + e.value("payload", nlohmann::ordered_json()).dump());
  }
  return out;
}

void BridgeSession::clear_events() {
  events_.clear();
  event_ms_.clear();
}

ProgramFolders::ProgramFolders() {
  for (const char* sub : {"local", "roaming", "home", "tmp"}) std::filesystem::create_directories(root() / sub);
  // Sets exactly owner-only access, whatever the umask gave the new folder.
  std::filesystem::permissions(root() / "tmp", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

EnvVars ProgramFolders::env(std::string_view service_url, std::string credential_store) const {
  return {{"QUILLMERE_LOCAL_DATA_DIR", (root() / "local").string()},
          {"QUILLMERE_ROAMING_DATA_DIR", (root() / "roaming").string()},
          {"QUILLMERE_HOME_DIR", home().string()},
          {"QUILLMERE_TEMP_DIR", (root() / "tmp").string()},
          {"QUILLMERE_CREDENTIAL_STORE", std::move(credential_store)},
          {"QUILLMERE_SERVICE_URL", std::string(service_url)}};
}

std::vector<std::string> ProgramFolders::log_lines() const {
  std::vector<std::filesystem::path> files;
  // The folder may not exist yet, and iterating over a missing one would throw.
  if (std::filesystem::exists(logs())) {
    for (const auto& e : std::filesystem::directory_iterator(logs())) {
      if (e.path().filename().string().starts_with("quillmere.")) files.push_back(e.path());
    }
  }
  // Directory order is unspecified. Oldest first therefore rests on file names that sort by age.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::string ProgramFolders::log_text() const {
  std::string text;
  for (const auto& line : log_lines()) text += line + "\n";
  return text;
}

std::string ProgramFolders::log_line_with(std::string_view text) const {
  for (const auto& line : log_lines()) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

std::string ProgramFolders::wait_for_log_line(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    std::string line = log_line_with(text);
    // The search comes before the time check, so the files are read at least once.
    if (!line.empty() || std::chrono::steady_clock::now() > deadline) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qm::test
