#pragma once
// In-process receivers of log events (tests, diagnostics). A registered sink gets every event that
// passes the filter, with its formatted line, on the logging thread, before the line is queued for the
// file. The event's views are valid only during the call.
//
// Thread-safety: sinks are called concurrently from any logging thread; `consume` must not log.
// `remove_sink` returns once no call into the sink is in flight.

#include <string_view>

#include "log/log.h"
#include "time/clock.h"

namespace qm::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // `line` is the formatted line, final line feed included.
  virtual void consume(const Event& event, std::string_view line) = 0;
};

void add_sink(Sink& sink);
void remove_sink(Sink& sink);

// Where every line goes after the sinks: the log file's queue, installed once at start-up. `push` is
// called on the logging thread with the line's time; it must not wait for the disk and must not log.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Takes a copy of `line`; false when it was dropped.
  virtual bool push(time::SystemTime at, std::string_view line) noexcept = 0;
};

// Sets the output for the rest of the process (it is never destroyed: threads may log until the very
// end); nullptr, the state before, sends lines only to the sinks.
void set_line_output(LineOutput* output);
LineOutput* line_output();

}  // namespace qm::log
