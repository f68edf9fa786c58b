#include "scoped_tz.h"

#include <cstdlib>
#include <ctime>

#include "time/rfc3339.h"

namespace qm::test {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
  // localtime_r and the zone checks read TZ once per process unless told again: without this, a
  // zone set after any earlier local-time call in the same program is ignored.
  ::tzset();
  time::reread_zone();
}

ScopedTz::~ScopedTz() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  time::reread_zone();
}

}  // namespace qm::test
