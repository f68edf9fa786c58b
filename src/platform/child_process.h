#pragma once
// A child process started from an argument vector (never through a shell).
//
// The child runs in its own process group and inherits only descriptors 0, 1 and 2: each is a pipe
// to this process or /dev/null. SIGPIPE and every other signal start at their default disposition and
// with an empty mask, whatever this process ignores or blocks.
//
// Destroying a `ChildProcess` whose child has not been reaped sends SIGKILL to the child's process
// group and reaps it. Once the child has been reaped nothing is sent any more, so a program the child
// left running on purpose (a browser started by xdg-open) survives.
//
// Thread-safety: `kill`, `wait`, `exited` and `pid` may be called from several threads at once (a
// reader waiting while another thread kills). Each pipe is used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/os_error.h"
#include "sys/unique_fd.h"
#include "runtime/cancellation_token.h"
#include "time/clock.h"

namespace qm::platform {

template <class T>
using OsResult = std::expected<T, sys::OsError>;

enum class Stdio { null, pipe };

struct SpawnOptions {
  // argv[0] names the program; without a '/' it is looked up on PATH.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
};

// How a wait ended. `status` is meaningful for `exited` only: the exit code, or 128 + the signal number
// for a child ended by a signal (137 for SIGKILL).
struct WaitOutcome {
  enum class End { exited, deadline, cancelled };
  End end = End::exited;
  std::int32_t status = 0;
};

struct CapturedOutput {
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts the child. Fails with the OS error of pipe creation or of posix_spawn (ENOENT for a
  // program that cannot be found); nothing is left running then.
  static OsResult<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `data` to the child's standard input. EPIPE when the child closed it (SIGPIPE is
  // expected to be ignored process-wide); EBADF when stdin is not a pipe or was closed.
  OsResult<void> write_stdin(std::string_view data);
  // Closes our end of the child's standard input, so it reads end of file.
  void close_stdin();

  // Reads standard output and standard error (those that are pipes) until both reach end of file, the
  // deadline (steady clock) passes or `cancel` is cancelled: ETIMEDOUT or ECANCELED then, and what was
  // read is dropped. Does not reap the child.
  OsResult<CapturedOutput> drain_output(std::optional<time::MonoTime> deadline = std::nullopt,
                                        const runtime::CancellationToken* cancel = nullptr);

  // Hands our end of the child's standard output (or error) to the caller, who may read it on any
  // thread and outlive this object; -1 when it is not a pipe or was taken. `drain_output` then skips it.
  sys::UniqueFd take_stdout();
  sys::UniqueFd take_stderr();

  // Waits for the child to end and reaps it. The deadline is on the real steady clock (a child runs in
  // real time). A child already reaped reports its status again at once. Errors only for OS failures.
  OsResult<WaitOutcome> wait(std::optional<time::MonoTime> deadline = std::nullopt,
                             const runtime::CancellationToken* cancel = nullptr);

  // Whether the child has been reaped.
  bool exited() const;

  // Sends SIGKILL to the child's process group. ESRCH ("child process already reaped") when the child
  // has been reaped: its pid may belong to someone else by now.
  OsResult<void> kill();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform
