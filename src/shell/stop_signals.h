#pragma once
// SIGINT and SIGTERM for a bridge's life: the handler only writes a byte to a pipe the bridge waits on,
// and the earlier handlers come back when the object goes. `request_stop` wakes the bridge the same way
// (the page's exit).
//
// Thread-safety: one object at a time per process; `request_stop` may be called from any thread and
// from a signal handler.

#include "sys/unique_fd.h"

#include <signal.h>

namespace qm::shell {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the pipe could not be made (no handler is installed then).
  bool installed() const { return installed_; }
  // Readable once a stop was asked for; -1 when not installed.
  int fd() const { return read_end_.get(); }
  // Blocks until a stop is asked for.
  void wait() const;

  static void request_stop();

 private:
  sys::UniqueFd read_end_;
  sys::UniqueFd write_end_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool installed_ = false;
};

}  // namespace qm::shell
