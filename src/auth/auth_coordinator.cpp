/*
 * Ends a refused session in a fixed order: claim the shared flag, empty the slot, purge the stored
 * copy if the account was deleted, then emit the event to the front end. The atomic flag lets one
 * caller through at a time, and a scope guard releases it on return or exception.
 */
#include "auth/auth_coordinator.h"

#include <utility>

#include "auth/token_store.h"
#include "log/log.h"

namespace qm::auth {
namespace {

constexpr std::string_view kAuthCoordinatorLog = "auth::auth_coordinator";

// Puts the flag back however the teardown ends.
class FlagReset {
 public:
  // Construct this only after winning the flag; a losing caller that built one would release the
  // winner's claim on its way out.
  explicit FlagReset(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagReset() { flag_.store(false); }
  FlagReset(const FlagReset&) = delete;
  FlagReset& operator=(const FlagReset&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::string_view reason_text(SessionExpiredReason reason) {
  return reason == SessionExpiredReason::AccountDeleted ? "account_deleted" : "expired";
}

nlohmann::ordered_json session_expired_payload(SessionExpiredReason reason) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["reason"] = std::string(reason_text(reason));
  return payload;
}

AuthCoordinator::AuthCoordinator(std::shared_ptr<runtime::EventSink> events, std::shared_ptr<TokenStore> tokens,
                                 std::shared_ptr<std::atomic<bool>> teardown_in_progress)
    : events_(std::move(events)),
      tokens_(std::move(tokens)),
      teardown_in_progress_(teardown_in_progress ? std::move(teardown_in_progress)
                                                 : std::make_shared<std::atomic<bool>>(false)) {}

// A caller that loses the exchange returns without waiting, so it must not assume the slot is
// already empty.
void AuthCoordinator::end_session(SessionSlot& slot, SessionExpiredReason reason) {
  bool expected = false;
  if (!teardown_in_progress_->compare_exchange_strong(expected, true)) return;
  FlagReset reset(*teardown_in_progress_);

  slot.clear();

  // For a plain expiry the stored copy is left alone; only a deleted account has it purged.
  if (reason == SessionExpiredReason::AccountDeleted) {
    if (auto cleared = tokens_->clear_async(); !cleared) {
      log::warn(kAuthCoordinatorLog, "auth coordinator: keyring purge failed during account-deleted teardown",
                {{"error", cleared.error().text()}});
    }
  }

  // A null event sink is turned into an ordinary error, so it ends in the same warning as a failed
  // emit.
  error::Result<void> emitted = events_ ? events_->emit(kSessionExpiredEvent, session_expired_payload(reason))
                                        : error::fail(error::AppError::internal("no event sink"));
  if (!emitted) {
    log::warn(kAuthCoordinatorLog, "auth coordinator: emit failed; user may not be bounced to sign-in",
              {{"error", emitted.error().message}, {"event", kSessionExpiredEvent}});
  }
}

}  // namespace qm::auth
