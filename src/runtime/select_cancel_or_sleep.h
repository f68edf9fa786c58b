#pragma once
// The race between a timed wait on `clock` and a cancellation token that the long-running loops share.
//
// Thread-safety: as the token.

#include "runtime/cancellation_token.h"
#include "time/clock.h"

namespace qm::runtime {

// True when the token was cancelled before `duration` passed (a token already cancelled wins at
// once); false when the time passed. When both are ready together either answer may come back.
inline bool select_cancel_or_sleep(time::Duration duration, const CancellationToken& token, time::Clock& clock) {
  return !token.sleep_for(duration, clock);
}

}  // namespace qm::runtime
