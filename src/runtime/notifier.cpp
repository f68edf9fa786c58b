#include "runtime/notifier.h"

#include <utility>

namespace qm::runtime {

bool Notifier::Waiter::wait_for(time::Duration d, time::Clock& clock) const {
  if (token_.stop_requested()) return true;
  // The clock reports "interrupted" as false: here that means we were notified.
  return !clock.sleep_for(d, token_) || token_.stop_requested();
}

Notifier::Waiter Notifier::register_waiter() {
  std::lock_guard lock(mu_);
  return Waiter(generation_.get_token());
}

void Notifier::notify_all() {
  std::stop_source released;
  {
    std::lock_guard lock(mu_);
    released = std::exchange(generation_, std::stop_source{});
  }
  released.request_stop();
}

}  // namespace qm::runtime
