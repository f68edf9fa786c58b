#pragma once
// The sidecar's time-outs and pauses, held by the device manager.

#include <chrono>

#include "time/clock.h"

namespace qm::device {

// How long each sub-command may take and the pauses around them. Only code changes them (tests).
struct SidecarTimings {
  time::Duration list = std::chrono::seconds(30);
  time::Duration info = std::chrono::seconds(30);
  time::Duration check_env = std::chrono::seconds(30);
  time::Duration validate_pair = std::chrono::seconds(30);
  time::Duration pair = std::chrono::seconds(120);
  time::Duration encryption_off = std::chrono::seconds(180);
  time::Duration retry_pause = std::chrono::seconds(2);
  time::Duration after_encryption_off = std::chrono::seconds(3);
  // After the child has exited, how long its output readers are awaited: a grandchild holding the
  // pipes must not hold the run.
  time::Duration reader_bound = std::chrono::seconds(5);
  // Polling: between detections, once a ready phone stayed unchanged, and while a backup runs.
  time::Duration poll_pause = std::chrono::seconds(1);
  time::Duration poll_pause_settled = std::chrono::seconds(3);
  time::Duration poll_backup_pause = std::chrono::seconds(1);
  // A backup: the heartbeat of its stream, and how long its sidecar may take to exit once the output
  // ended (or to die after a kill).
  std::chrono::milliseconds backup_heartbeat = std::chrono::seconds(10);
  time::Duration backup_reap = std::chrono::seconds(10);
  // The wait before a new sidecar run after the link to the phone dropped.
  std::chrono::milliseconds backup_reconnect_wait = std::chrono::seconds(5);
  // After the last sidecar was reaped, how long its error-stream collector may take to finish, so the
  // tail of an internal error holds that sidecar's last lines.
  time::Duration stderr_tail_settle = std::chrono::seconds(1);
};

}  // namespace qm::device
