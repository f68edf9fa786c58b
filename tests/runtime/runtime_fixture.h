#pragma once
// The one fixture of the Runtime suite: the waits take the clock they run on, the machine's or a
// ManualClock the test makes.

#include <gtest/gtest.h>

#include <memory>

#include "time/clock.h"

namespace qm::runtime {

class Runtime : public ::testing::Test {
 protected:
  std::shared_ptr<time::ManualClock> manual_clock() { return std::make_shared<time::ManualClock>(); }

  time::SystemClock system_clock_;
};

}  // namespace qm::runtime
