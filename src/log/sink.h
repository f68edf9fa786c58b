#pragma once
// In-process receivers of log events (tests, diagnostics). A registered sink gets every event that
// passes the filter, with its formatted line, on the logging thread, before the line is queued for the
// file. The event's views are valid only during the call.
//
// Thread-safety: sinks are called concurrently from any logging thread; `consume` must not log.
// `remove_sink` returns once no call into the sink is in flight.

#include <string_view>

#include "log/log.h"

namespace qm::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // `line` is the formatted line, final line feed included.
  virtual void consume(const Event& event, std::string_view line) = 0;
};

void add_sink(Sink& sink);
void remove_sink(Sink& sink);

}  // namespace qm::log
