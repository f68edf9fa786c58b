/*
 * Each access takes the lock, except in the destructor, which needs every user gone first.
 */
#include "auth/session_slot.h"

namespace qm::auth {

SessionSlot::~SessionSlot() {
  if (session_) wipe_tokens(*session_);
}

std::optional<TokenSession> SessionSlot::get() const {
  std::shared_lock lock(mu_);
  return session_;
}

bool SessionSlot::has_session() const {
  std::shared_lock lock(mu_);
  return session_.has_value();
}

void SessionSlot::set(std::optional<TokenSession> session) {
  std::unique_lock lock(mu_);
  // Wiped before the assignment, which could otherwise release the old token text unzeroed.
  if (session_) wipe_tokens(*session_);
  session_ = std::move(session);
}

}  // namespace qm::auth
