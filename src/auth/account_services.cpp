/*
 * Gate between the start-up restore and code that needs its session: the release store pairs with
 * the acquire load, so a waiter seeing true also sees the writes before it.
 */
#include "auth/account_services.h"

#include "platform/env.h"

namespace qm::auth {

void wait_session_ready(const AccountServices& services, std::chrono::milliseconds cap) {
  const auto& ready = *services.session_ready;
  services.session_ready_notify->wait_until(cap, platform::env().clock(),
                                            [&] { return ready.load(std::memory_order_acquire); });
}

void mark_session_ready(const AccountServices& services) {
  services.session_ready->store(true, std::memory_order_release);
  services.session_ready_notify->notify_all();
}

}  // namespace qm::auth
