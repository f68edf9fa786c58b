#include "platform/env.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux_env.h"

namespace qm::platform {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<Env> linux_env;
  std::shared_ptr<Env> current;
  // Environments replaced by set_env stay alive: a reference handed out by env() (held by a worker
  // thread, say) must not dangle when a test installs the next one.
  std::vector<std::shared_ptr<Env>> retired;
};

// Never destroyed, so threads still running at exit can ask for the environment.
Installed& installed() {
  static Installed* const state = new Installed;
  return *state;
}

std::shared_ptr<Env>& current_locked(Installed& s) {
  if (!s.current) {
    if (!s.linux_env) s.linux_env = std::make_shared<LinuxEnv>();
    s.current = s.linux_env;
  }
  return s.current;
}

}  // namespace

Env& env() {
  Installed& s = installed();
  std::lock_guard lock(s.mu);
  return *current_locked(s);
}

std::shared_ptr<Env> shared_env() {
  Installed& s = installed();
  std::lock_guard lock(s.mu);
  return current_locked(s);
}

void set_env(std::shared_ptr<Env> e) {
  Installed& s = installed();
  std::lock_guard lock(s.mu);
  std::shared_ptr<Env> old = std::move(current_locked(s));
  if (!e) {
    e = s.linux_env;
  }
  if (old != s.linux_env && std::find(s.retired.begin(), s.retired.end(), old) == s.retired.end()) {
    s.retired.push_back(std::move(old));
  }
  s.current = std::move(e);
}

}  // namespace qm::platform
