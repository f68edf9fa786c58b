#include "scoped_tz.h"

#include <cstdlib>

namespace qm::test {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
}

ScopedTz::~ScopedTz() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace qm::test
