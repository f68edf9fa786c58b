/*
 * Turns SIGINT, SIGTERM and a direct stop request into one byte on a pipe that a thread can poll.
 * The constructor publishes the pipe's write end in a process-wide atomic, request_stop writes to
 * whatever descriptor it finds there, and the destructor restores the earlier handlers before
 * withdrawing it.
 */
#include "shell/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qm::shell {

namespace {

// The write end of the running bridge's pipe; -1 while none runs.
std::atomic<int> g_stop_signal_pipe{-1};

void stop_signal_handler(int) { StopSignals::request_stop(); }

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_ = sys::UniqueFd(fds[0]);
  write_end_ = sys::UniqueFd(fds[1]);
  // Published before the handlers go in, so a signal arriving at once already finds the pipe.
  g_stop_signal_pipe.store(write_end_.get());
  struct sigaction action {};
  action.sa_handler = stop_signal_handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &old_int_);
  ::sigaction(SIGTERM, &action, &old_term_);
  installed_ = true;
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_stop_signal_pipe.store(-1);
}

void StopSignals::wait() const {
  if (!installed_) return;
  for (;;) {
    // The byte is not consumed, so a later wait returns at once as well.
    pollfd fd{read_end_.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno == EINTR) continue;
    return;
  }
}

void StopSignals::request_stop() {
  const int fd = g_stop_signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

}  // namespace qm::shell
