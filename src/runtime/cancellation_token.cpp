/*
 * Leaves the waiting to the clock, passing it the shared stop token.
 */
#include "runtime/cancellation_token.h"

namespace qm::runtime {

bool CancellationToken::sleep_for(time::Duration d, time::Clock& clock) const {
  return clock.sleep_for(d, source_.get_token());
}

}  // namespace qm::runtime
