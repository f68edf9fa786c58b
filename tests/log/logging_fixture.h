#pragma once
// The fixture of every Logging test: the process-wide log identity starts and ends empty.

#include <gtest/gtest.h>

#include "log/identity.h"

namespace qm::log {

class Logging : public ::testing::Test {
 protected:
  void SetUp() override { clear_log_identity(); }
  void TearDown() override { clear_log_identity(); }
};

}  // namespace qm::log
