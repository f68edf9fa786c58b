/*
 * Swaps one environment variable on construction and undoes it on destruction.
 */
#include "scoped_env_var.h"

#include <cstdlib>
#include <utility>

namespace qm::test {

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, which may invalidate getenv's pointer; empty means it was unset.
  if (const char* before = std::getenv(name_.c_str())) saved_ = before;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace qm::test
