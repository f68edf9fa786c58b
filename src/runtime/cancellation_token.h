#pragma once
// A cancellation flag shared by copies: cancelling any copy cancels them all, for good.
//
// `sleep_for` waits on the clock it is given (the environment's, or a test clock that makes long waits
// instant), and it wakes as soon as the token is cancelled.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <stop_token>

#include "time/clock.h"

namespace qm::runtime {

class CancellationToken {
 public:
  CancellationToken() = default;  // a fresh, uncancelled flag

  void cancel() noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }

  // Waits `d`. True when the whole wait elapsed; false when the token was (or already is) cancelled.
  bool sleep_for(time::Duration d, time::Clock& clock) const;

  std::stop_token stop_token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace qm::runtime
