#pragma once
// A tick source the test drives: `tick` releases one tick and returns once the ticker has handled it
// and waits again, so the test can change the counters between samples without races.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "transfer/throughput.h"

namespace qm::test {

struct ManualTickState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t released = 0;
  std::uint64_t taken = 0;
  bool waiting = false;

  void wait_until_waiting() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting && taken == released; });
  }

  void tick() {
    {
      std::lock_guard lock(mu);
      ++released;
    }
    cv.notify_all();
    wait_until_waiting();
  }
};

class ManualTicks final : public qm::transfer::TickSource {
 public:
  explicit ManualTicks(std::shared_ptr<ManualTickState> state) : state_(std::move(state)) {}

  bool wait(std::stop_token stop) override {
    std::unique_lock lock(state_->mu);
    state_->waiting = true;
    state_->cv.notify_all();
    const bool ticked = state_->cv.wait(lock, stop, [&] { return state_->released > state_->taken; });
    state_->waiting = false;
    if (!ticked) return false;
    ++state_->taken;
    return true;
  }

 private:
  std::shared_ptr<ManualTickState> state_;
};

}  // namespace qm::test
