#pragma once
// Sets TZ for its lifetime and restores the previous value (nullptr unsets it); the C library and
// `time::zone_known` re-read it both times.

#include <optional>
#include <string>

namespace qm::test {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace qm::test
