#pragma once
// The one place where a session the service refused for good is ended: the slot is emptied, the
// stored copy is deleted when the account no longer exists, and the front end is sent back to the
// sign-in screen with the event "auth://session-expired" {"reason":"expired"|"account_deleted"}.
//
// `end_session` runs at most one teardown at a time: a call that finds one under way returns at
// once without effect (the running teardown emits the one event). It never fails: a failed
// credential-store purge and a failed emit are logged at WARN and the remaining steps still run. The
// in-progress flag is reset on every way out, an exception from the event sink included (which then
// passes on to the caller). It does not touch the log identity; callers that need it cleared do so
// first.
//
// Thread-safety: `end_session` may be called from any thread, by many at once. It blocks while the
// credential store is purged on the blocking pool.

#include <atomic>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_slot.h"
#include "runtime/event_sink.h"

namespace qm::auth {

class TokenStore;

inline constexpr std::string_view kSessionExpiredEvent = "auth://session-expired";

enum class SessionExpiredReason { Expired, AccountDeleted };

// "expired" or "account_deleted".
std::string_view reason_text(SessionExpiredReason reason);
// {"reason":"expired"} or {"reason":"account_deleted"}.
nlohmann::ordered_json session_expired_payload(SessionExpiredReason reason);

class AuthCoordinator {
 public:
  // `tokens` is the stored session's store, purged when the account is deleted. `teardown_in_progress`
  // may be shared with whoever built it; a fresh false flag when null.
  AuthCoordinator(std::shared_ptr<runtime::EventSink> events, std::shared_ptr<TokenStore> tokens,
                  std::shared_ptr<std::atomic<bool>> teardown_in_progress = nullptr);
  AuthCoordinator(const AuthCoordinator&) = delete;
  AuthCoordinator& operator=(const AuthCoordinator&) = delete;

  void end_session(SessionSlot& slot, SessionExpiredReason reason);

  bool teardown_in_progress() const { return teardown_in_progress_->load(); }

 private:
  std::shared_ptr<runtime::EventSink> events_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<std::atomic<bool>> teardown_in_progress_;
};

}  // namespace qm::auth
