#include "scoped_tz.h"

#include <cstdlib>
#include <ctime>

namespace qm::test {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
  // localtime_r reads TZ once per process unless told again: without this, a zone set after any
  // earlier local-time call in the same program is ignored.
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace qm::test
