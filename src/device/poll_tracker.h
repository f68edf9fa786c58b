#pragma once
// What the device polling loop remembers between its polls: the previous answer and how many polls
// in a row matched it, which decide whether an answer is emitted and how long the loop sleeps.
//
// A plain value owned by one loop; not thread-safe.

#include <cstdint>
#include <optional>

#include "device/events.h"
#include "device/sidecar_timings.h"
#include "time/clock.h"

namespace qm::device {

class PollTracker {
 public:
  // A ready phone unchanged for this many polls is polled at the slower pace.
  static constexpr std::uint32_t kSettledPolls = 3;

  PollTracker() = default;
  // A tracker resumed from a known state.
  PollTracker(DeviceStatusPayload previous, std::uint32_t unchanged)
      : previous_(std::move(previous)), unchanged_(unchanged) {}

  struct Verdict {
    bool emit = false;        // first answer, or the state, the phone's udid or the error code changed
    bool newly_seen = false;  // the answer has a phone the previous one did not have
  };

  // Takes the next answer: counts it as unchanged (saturating) or resets the count; it becomes the
  // previous answer.
  Verdict observe(const DeviceStatusPayload& answer);
  // The sleep before the next poll: the settled pause for a ready phone unchanged for
  // `kSettledPolls` polls, else the normal one.
  time::Duration next_pause(const SidecarTimings& timings) const;

  const std::optional<DeviceStatusPayload>& previous() const { return previous_; }
  std::uint32_t unchanged() const { return unchanged_; }

 private:
  std::optional<DeviceStatusPayload> previous_;
  std::uint32_t unchanged_ = 0;
};

}  // namespace qm::device
