#pragma once
// The one fixture of the Runtime suite: it can install a ManualClock and always puts the system
// clock back.

#include <gtest/gtest.h>

#include <memory>

#include "time/clock.h"

namespace qm::runtime {

class Runtime : public ::testing::Test {
 protected:
  void TearDown() override { time::set_clock(nullptr); }

  std::shared_ptr<time::ManualClock> install_manual_clock() {
    auto manual = std::make_shared<time::ManualClock>();
    time::set_clock(manual);
    return manual;
  }
};

}  // namespace qm::runtime
