/*
 * Decides after each poll whether the answer is worth emitting and how long to sleep next. observe
 * compares the answer with the stored one and updates the counter that next_pause reads, so
 * observe must run first.
 */
#include "device/poll_tracker.h"

#include <limits>

namespace qm::device {
namespace {

// Equal for the loop's purpose: state, the phone's identity and the error code (never the detail).
bool same_poll_status(const DeviceStatusPayload& a, const DeviceStatusPayload& b) {
  if (a.state != b.state || a.device.has_value() != b.device.has_value()) return false;
  if (a.device && a.device->udid != b.device->udid) return false;
  return a.error_code == b.error_code;
}

}  // namespace

PollTracker::Verdict PollTracker::observe(const DeviceStatusPayload& answer) {
  Verdict verdict;
  if (previous_ && same_poll_status(*previous_, answer)) {
    // Stopping at the maximum matters: wrapping to 0 would make a settled phone look changed.
    if (unchanged_ < std::numeric_limits<std::uint32_t>::max()) ++unchanged_;
  } else {
    unchanged_ = 0;
    verdict.emit = true;
    verdict.newly_seen =
        answer.device && (!previous_ || !previous_->device || previous_->device->udid != answer.device->udid);
  }
  previous_ = answer;
  return verdict;
}

time::Duration PollTracker::next_pause(const SidecarTimings& timings) const {
  // Four equal ready answers count 0, 1, 2, 3, so the slower pace starts after the fourth.
  const bool settled = previous_ && previous_->state == DeviceState::ready && unchanged_ >= kSettledPolls;
  return settled ? timings.poll_pause_settled : timings.poll_pause;
}

}  // namespace qm::device
