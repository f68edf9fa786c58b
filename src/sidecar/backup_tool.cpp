/*
 * Runs idevicebackup2 as a child and turns its output into JSON lines. `run_backup` sets up the
 * signal pipe, starts the tool and then polls the tool's output together with that pipe. Each
 * finished segment goes through `classify_tool_line`, which finds a percentage, an error code or
 * neither. The outcome is decided after the output ends, from the exit status, the manifest on
 * disk and the failure kept by `FirstFailure`. The signal handler writes to the shared pipe, so
 * the pipe has to exist before the handlers are installed.
 */
#include "sidecar/backup_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/phone.h"

namespace qm::sidecar {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultTool = "/usr/bin/idevicebackup2";
// In lower case because it is searched for in the lowered line.
constexpr std::string_view kLockdownFailure = "could not connect to lockdownd, error code ";
constexpr std::size_t kToolChunk = 8192;
// A stopped tool gets this long to end on SIGTERM before its group is killed.
constexpr auto kToolStopGrace = std::chrono::seconds(3);

// The handler writes to the second end and `run_backup` polls the first.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but `write`, which is allowed inside a signal handler. The pipe is non-blocking:
// when it is full the byte is lost, but the earlier ones already wake the poll.
void on_stop_signal(int) {
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

void write_line(const Json& value) { (void)write_reply(value); }

// Goes to standard error because standard output carries the JSON stream.
void note(std::string_view text) {
  std::string line = "idevicebackup2: " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: `tolower` is undefined for the negative values that
  // non-ASCII bytes have as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool holds(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// The tool's program: the test override when it is an absolute path, else Debian's.
std::string tool_path() {
  const char* path = std::getenv("QUILLMERE_IDEVICEBACKUP2");
  if (path != nullptr && path[0] == '/') return path;
  return kDefaultTool;
}

// The tool as a child in a process group of its own, dying with the sidecar when that is killed.
struct ToolChild {
  pid_t pid = -1;
  // True once the child has been waited for. Its pid may then be reused, so the destructor must
  // not signal it any more.
  bool reaped = false;
  int status = 0;

  ToolChild() = default;
  ToolChild(const ToolChild&) = delete;
  ToolChild& operator=(const ToolChild&) = delete;
  ~ToolChild() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    }
  }

  // Checks every 20 ms and returns false if the child still runs at `until`. A `waitpid` error
  // other than EINTR also ends the wait, since no later call would do better.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    while (!reaped) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      ::usleep(20'000);
    }
    return true;
  }

  // The negative pid addresses the whole process group, so helpers started by the tool get the
  // signal too.
  void stop() {
    ::kill(-pid, SIGTERM);
    if (!wait_until(std::chrono::steady_clock::now() + kToolStopGrace)) {
      ::kill(-pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      reaped = true;
    }
  }
};

// Starts the tool with its standard output and error on one pipe; the read end, or -1 (errno set).
int start_tool(ToolChild& child, const std::vector<std::string>& args) {
  int out[2];
  // Both ends close on exec, but the copies made by `dup2` do not inherit that flag, so the tool
  // keeps the pipe only as its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the sidecar died between the fork and `prctl`, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) _exit(127);
    // Ignored signals and the signal mask survive exec, and the sidecar ignores SIGPIPE, so the
    // tool gets the defaults back here.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    // `_exit` skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a kill right after the fork reaches the group
  // From here the destructor looks after the child. The parent's write end must be closed as well,
  // or `read` would never report the end of the output.
  child.pid = pid;
  ::close(out[1]);
  return out[0];
}

// Keeps the most telling failure: a specific code beats the plain "BackupFailed".
struct FirstFailure {
  std::optional<std::string> code;
  std::string detail;

  // The first specific code stays: offered BackupFailed, DiskFull and LockdowndConnectFailed in
  // that order, it ends with DiskFull.
  void offer(const std::string& c, std::string_view line) {
    if (code && (*code != "BackupFailed" || c == "BackupFailed")) return;
    code = c;
    detail = std::string(line);
  }
};

bool manifest_present(const std::string& folder) {
  struct stat st {};
  return ::stat((folder + "/Manifest.db").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A line that opens with '[' is taken for a progress bar and never yields an error. "[===   ] 42%
// Finished" gives 42: after the ']' and spaces come up to four digits, which keeps the value from
// overflowing, and then a '%'. "[===] 150%" gives nothing, being above 100.
ToolLine classify_tool_line(std::string_view line) {
  ToolLine result;
  const auto start = line.find_first_not_of(' ');
  if (start != std::string_view::npos && line[start] == '[') {
    const auto close = line.find(']', start);
    if (close != std::string_view::npos) {
      std::size_t i = close + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      int value = 0;
      std::size_t digits = 0;
      while (i < line.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(line[i]))) {
        value = value * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0 && i < line.size() && line[i] == '%' && value <= 100) result.percent = value;
    }
    return result;
  }
  // The tests run from specific to general. "ERROR: Could not receive from mobilebackup2" also
  // starts with "error", so with the last test first it would be a mere BackupFailed.
  const std::string text = lower(line);
  if (holds(text, "no space left on device")) {
    result.error = "DiskFull";
  } else if (const auto at = text.find(kLockdownFailure); at != std::string::npos) {
    // `atoi` stops at the first character that is not part of the number. Without a number it
    // gives 0, which `lockdown_code` answers with its default.
    result.error = std::string(lockdown_code(std::atoi(text.c_str() + at + kLockdownFailure.size())));
  } else if (holds(text, "no device found")) {
    result.error = "DeviceDisconnectedOrTimeout";
  } else if (holds(text, "could not receive from mobilebackup2")) {
    result.error = "DeviceDisconnectedOrTimeout";
  } else if (holds(text, "protocol version exchange") || holds(text, "protocol version mismatch")) {
    result.error = "BackupProtocolExchangeFailed";
  } else if (holds(text, "could not start service")) {
    result.error = "LockdowndConnectFailed";
  } else if (text.starts_with("error") || holds(text, "backup failed") || holds(text, "backup aborted") ||
             holds(text, "cancelled the backup")) {
    result.error = "BackupFailed";
  }
  return result;
}

int run_backup(const std::string& udid, const std::string& root, bool full) {
  const auto started = std::chrono::steady_clock::now();
  // "/b" and "/b/" both lead to "/b/" plus the identifier.
  const std::string folder = (root.empty() || root.back() == '/' ? root : root + "/") + udid;
  // Decides only the mode announced in the stream: a first backup is called full even though
  // `--full` is passed to the tool only when the caller asked for it.
  const bool fresh = full || !manifest_present(folder);
  write_line(Json{{"event", "started"}, {"mode", fresh ? "full" : "incremental"}, {"udid", udid}});

  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    write_line(failure("BackupFailed", std::string("cannot watch for a stop: ") + std::strerror(errno)));
    return 0;
  }
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  // SIGPIPE is ignored below, so that a vanished reader makes a write fail instead of ending the
  // sidecar.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (::access(tool_path().c_str(), X_OK) != 0) {
    write_line(failure("BackupFailed", "idevicebackup2 not found at " + tool_path() + " (install libimobiledevice-utils)"));
    return 0;
  }
  std::vector<std::string> args = {tool_path(), "--udid", udid, "backup"};
  if (full) args.emplace_back("--full");
  args.push_back(root);
  ToolChild child;
  const int out = start_tool(child, args);
  if (out < 0) {
    write_line(failure("BackupFailed", std::string("idevicebackup2 could not be started: ") + std::strerror(errno)));
    return 0;
  }

  FirstFailure failed;
  // Below zero, so that a first 0% still goes out.
  int last_percent = -1;
  std::string buffer;
  bool stopped = false;
  // Only rising percentages go out: the tool redraws the same bar many times.
  const auto offer_percent = [&](int percent) {
    if (percent <= last_percent) return;
    last_percent = percent;
    write_line(Json{{"event", "progress"}, {"percent", last_percent}});
  };
  const auto take_segment = [&](std::string_view segment) {
    while (!segment.empty() && (segment.back() == ' ' || segment.back() == '\t')) segment.remove_suffix(1);
    // Skips empty segments, such as the one between the CR and LF of a line end.
    if (segment.find_first_not_of(" \t") == std::string_view::npos) return;
    const ToolLine line = classify_tool_line(segment);
    if (line.percent) {
      offer_percent(*line.percent);
      return;
    }
    if (line.error) failed.offer(*line.error, segment);
    note(segment);
  };
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // The signal itself interrupts the poll; the next round finds the handler's byte in the
      // pipe.
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a tool that keeps writing cannot hold up a stop.
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    char chunk[kToolChunk];
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    // Cuts at each CR or LF and keeps the rest for the next read: "a\rb\nc" hands on "a" and "b"
    // and leaves "c" in the buffer.
    for (std::size_t at; (at = buffer.find_first_of("\r\n", from)) != std::string::npos; from = at + 1) {
      take_segment(std::string_view(buffer).substr(from, at - from));
    }
    buffer.erase(0, from);
    // The tool ends a bar only with the next CR: a bar already whole in the buffer counts now.
    if (const ToolLine pending = classify_tool_line(buffer); pending.percent) offer_percent(*pending.percent);
  }
  if (stopped) {
    // The read end stays open until the tool has ended, so its last messages do not hit a broken
    // pipe.
    child.stop();
    ::close(out);
    write_line(Json{{"event", "cancelled"}});
    return 0;
  }
  // The last line may come without a line end.
  if (!buffer.empty()) take_segment(buffer);
  ::close(out);
  (void)child.wait_until(std::chrono::steady_clock::time_point::max());

  const bool exited_ok = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
  // With a zero exit and a manifest in place, failure lines seen on the way no longer count.
  if (exited_ok && manifest_present(folder)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    write_line(Json{{"event", "complete"}, {"backupPath", folder}, {"durationSec", seconds}});
    return 0;
  }
  if (failed.code) {
    write_line(failure(*failed.code, failed.detail));
  } else if (exited_ok) {
    write_line(failure("BackupFailed", "idevicebackup2 ended without a backup manifest in " + folder));
  } else {
    // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
    const int code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : 128 + WTERMSIG(child.status);
    write_line(failure("BackupFailed", "idevicebackup2 ended with status " + std::to_string(code)));
  }
  return 0;
}

}  // namespace qm::sidecar
