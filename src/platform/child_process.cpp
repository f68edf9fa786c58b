/*
 * Starts a child process in its own process group, with each standard stream either piped or tied
 * to /dev/null, and lets the caller feed, drain, wait for and kill it. All handles live in one
 * State object, whose mutex keeps reaping and killing apart. The usual order is spawn,
 * write_stdin, close_stdin, drain_output, wait. Draining and waiting both sleep in poll and are
 * woken early by an eventfd on cancellation. Destroying the object kills and reaps a child that
 * has not been reaped.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <utility>

extern char** environ;

namespace qm::platform {

namespace {

// Longest sleep between two reap attempts when no pidfd is available to signal the exit.
constexpr int kFallbackPollMs = 10;

// Resetting to -1 makes a second close a no-op, and poll ignores negative descriptors.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Follows the shell convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
std::int32_t decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Milliseconds until `deadline` for poll (-1 without one), rounded up so a wait never ends early.
int poll_timeout(std::optional<time::MonoTime> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= time::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// An eventfd that becomes readable when the token is cancelled, for poll.
class CancelWake {
 public:
  // With a null token or a failed eventfd, fd_ stays -1 and poll skips it. If the token is already
  // cancelled, the callback runs right here, so the first poll returns at once.
  explicit CancelWake(const runtime::CancellationToken* cancel) {
    if (cancel == nullptr) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    callback_.emplace(cancel->stop_token(), Signal{fd_});
  }
  ~CancelWake() {
    // Must come before the close: destroying the callback waits for one running on another thread,
    // which would otherwise write to a closed or reused descriptor.
    callback_.reset();
    close_fd(fd_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace

// The three stream descriptors are the parent's pipe ends, -1 when not piped, closed or handed
// out. The mutex does not cover them.
struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  mutable std::mutex mu;  // guards reaped/status against kill racing wait
  bool reaped = false;
  std::int32_t status = 0;

  // Reaps when the child has ended; true once reaped. Caller holds `mu`.
  bool try_reap_locked() {
    // After reaping, the kernel may give the pid to another process, so it must not be waited on
    // again.
    if (reaped) return true;
    int raw = 0;
    // WNOHANG returns 0 while the child still runs, which leaves everything unchanged.
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = decode_status(raw);
      close_fd(pidfd);
    }
    return reaped;
  }

  ~State() {
    {
      std::lock_guard lock(mu);
      // Kills the whole group, then blocks until the child is reaped so that no zombie remains.
      if (!reaped && pid > 0) {
        ::kill(-pid, SIGKILL);
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
    close_fd(pidfd);
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }
};

OsResult<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(sys::OsError::posix(EINVAL, "empty argument vector"));

  // Our ends stay O_CLOEXEC; dup2 onto 0/1/2 clears the flag on the child's copies only.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Works at any stage, as pipes not yet created hold -1 and are skipped.
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto make_pipe = [&](Stdio mode, int (&p)[2]) {
    return mode != Stdio::pipe || ::pipe2(p, O_CLOEXEC) == 0;
  };
  if (!make_pipe(options.stdin_mode, in_pipe) || !make_pipe(options.stdout_mode, out_pipe) ||
      !make_pipe(options.stderr_mode, err_pipe)) {
    // Saved first, since the closes may overwrite errno.
    const int e = errno;
    close_all();
    return std::unexpected(sys::OsError::posix(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == Stdio::pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    // A child without piped input sees end of file on its first read.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_mode == Stdio::pipe) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderr_mode == Stdio::pipe) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere in the program without O_CLOEXEC must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  // Ignored signals and the blocked mask would otherwise survive the exec into the child.
  sigfillset(&defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 makes the child leader of a new group whose id is its own pid; the kills on -pid rely
  // on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    close_all();
    return std::unexpected(sys::OsError::posix(rc));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: fall back to polling
  state->in = in_pipe[1];
  state->out = out_pipe[0];
  state->err = err_pipe[0];
  // The parent has to drop the child's ends. If it kept the write ends of the output pipes,
  // drain_output would never see end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

OsResult<void> ChildProcess::write_stdin(std::string_view data) {
  if (!state_ || state_->in < 0) return std::unexpected(sys::OsError::posix(EBADF));
  // A write may take only part of the data, so the rest is sent again. It blocks while the pipe is
  // full, so the child has to be reading.
  while (!data.empty()) {
    const ssize_t n = ::write(state_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys::OsError::posix(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ChildProcess::close_stdin() {
  // Gives the child end of file on its input; a second call does nothing.
  if (state_) close_fd(state_->in);
}

// Reads both streams together, so a child filling one pipe is not stuck while the parent waits on
// the other. Finishes when both have closed; on an error the text captured so far is not returned.
OsResult<CapturedOutput> ChildProcess::drain_output(std::optional<time::MonoTime> deadline,
                                                    const runtime::CancellationToken* cancel) {
  CapturedOutput captured;
  if (!state_) return captured;
  CancelWake wake(cancel);
  char buf[8192];
  while (state_->out >= 0 || state_->err >= 0) {
    if (cancel != nullptr && cancel->cancelled()) return std::unexpected(sys::OsError::posix(ECANCELED));
    pollfd fds[3] = {{state_->out, POLLIN, 0}, {state_->err, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys::OsError::posix(errno));
    }
    if (r == 0) return std::unexpected(sys::OsError::posix(ETIMEDOUT));
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach the read, which then
      // returns 0 and closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int& fd = i == 0 ? state_->out : state_->err;
      std::string& sink = i == 0 ? captured.out : captured.err;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }
  return captured;
}

// Ownership moves to the caller. The -1 left behind keeps drain_output and the destructor away
// from the descriptor.
sys::UniqueFd ChildProcess::take_stdout() { return sys::UniqueFd(state_ ? std::exchange(state_->out, -1) : -1); }
sys::UniqueFd ChildProcess::take_stderr() { return sys::UniqueFd(state_ ? std::exchange(state_->err, -1) : -1); }

// Ends when the child exits, the token is cancelled or the deadline passes. The last two leave the
// child running, so the caller may wait again or kill it.
OsResult<WaitOutcome> ChildProcess::wait(std::optional<time::MonoTime> deadline,
                                         const runtime::CancellationToken* cancel) {
  if (!state_) return std::unexpected(sys::OsError::posix(ECHILD));
  CancelWake wake(cancel);
  int pidfd = -1;
  {
    std::lock_guard lock(state_->mu);
    if (state_->try_reap_locked()) return WaitOutcome{WaitOutcome::End::exited, state_->status};
    // A duplicate, so a concurrent reaper closing the original cannot pull it from under our poll.
    if (state_->pidfd >= 0) pidfd = ::fcntl(state_->pidfd, F_DUPFD_CLOEXEC, 0);
  }
  auto finish = [&](WaitOutcome outcome) {
    close_fd(pidfd);
    return OsResult<WaitOutcome>(outcome);
  };
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return finish({WaitOutcome::End::cancelled, 0});
    int timeout = poll_timeout(deadline);
    // Without a pidfd nothing wakes poll when the child ends, so even an endless wait is cut into
    // short sleeps.
    if (pidfd < 0 && (timeout < 0 || timeout > kFallbackPollMs)) timeout = kFallbackPollMs;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      close_fd(pidfd);
      return std::unexpected(sys::OsError::posix(e));
    }
    {
      std::lock_guard lock(state_->mu);
      // Tried before the deadline test, so a child that ended just in time is reported as exited.
      if (state_->try_reap_locked()) return finish({WaitOutcome::End::exited, state_->status});
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return finish({WaitOutcome::End::deadline, 0});
    }
  }
}

bool ChildProcess::exited() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  // Reports only what wait has already reaped; a child that ended unobserved still gives false.
  return state_->reaped;
}

OsResult<void> ChildProcess::kill() {
  if (!state_) return std::unexpected(sys::OsError::posix(ESRCH, "child process already reaped"));
  // Held across the signal so that a concurrent wait cannot reap the child and free its pid
  // between the check and the kill.
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return std::unexpected(sys::OsError::posix(ESRCH, "child process already reaped"));
  if (::kill(-state_->pid, SIGKILL) != 0) return std::unexpected(sys::OsError::posix(errno));
  return {};
}

}  // namespace qm::platform
