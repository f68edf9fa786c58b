#pragma once
// Sets an environment variable for its lifetime (nullopt unsets it) and puts the previous value back.
// TZ has its own, `ScopedTz`, because the C library must be told to read it again.

#include <optional>
#include <string>

namespace qm::test {

class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string> value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace qm::test
