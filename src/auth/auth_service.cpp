/*
 * Keeps the access token usable by deciding when to renew it, letting one renewal at a time
 * through the refresh gate and writing the result to the session slot and the credential store.
 * The public entry points funnel into the private `refresh`, which re-reads the slot once it holds
 * the gate, since the wait may have changed the answer. The gate's instants carry the outcome of
 * one refresh to the next callers, who may then get a session or a refusal without a request.
 * Fatal errors tear the session down; others start the back-off.
 */
#include "auth/auth_service.h"

#include <utility>

#include "auth/auth_exchange.h"
#include "auth/token_store.h"
#include "log/identity.h"
#include "log/log.h"
#include "platform/env.h"

namespace qm::auth {
namespace {

constexpr std::string_view kAuthServiceLog = "auth::auth_service";

time::Clock& clock() { return platform::env().clock(); }

// Whole seconds since `since`, truncated.
std::chrono::seconds age(time::MonoTime since) {
  // Truncation does not shift the window checks: 9.9 s reads as 9 and is still below a 10 s limit,
  // while 10.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now_mono() - since);
}

// More than the renewal margin left (a token expiring exactly at the margin is renewed).
bool still_fresh(const TokenSession& session) { return clock().now_utc() + kRenewMargin < session.expires_utc; }

}  // namespace

bool AuthService::is_fatal(const error::AuthError& error) {
  switch (error.kind()) {
    case error::AuthError::Kind::SessionExpired:
    case error::AuthError::Kind::UserNotFound: return true;
    // An `Http` error may carry no transport details, hence the test before the status is read. A
    // `TokenStore` error, the back-off refusal included, falls to the default and leaves the
    // session alive.
    case error::AuthError::Kind::Http: return error.transport() && error.transport()->status == 401;
    default:
      return false;
  }
}

bool is_refresh_backoff(const error::AuthError& error) {
  // Matching the end of the text, not the whole, also recognises an error that puts a prefix
  // before the back-off text.
  return error.kind() == error::AuthError::Kind::TokenStore && error.detail().ends_with(kBackoffText);
}

std::chrono::milliseconds AuthService::refresh_backoff_left() {
  std::lock_guard gate_lock(refresh_gate->mu);
  if (!refresh_gate->last_failure) return std::chrono::milliseconds{0};
  const auto passed = clock().now_mono() - *refresh_gate->last_failure;
  if (passed >= kRefreshBackoff) return std::chrono::milliseconds{0};
  // Rounded up so that a remainder below one millisecond does not read as zero while refreshes are
  // still refused. With 3.2 s passed the result is 6800 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(kRefreshBackoff - passed);
}

std::expected<std::string, error::AuthError> AuthService::ensure_valid_token(SessionSlot& session) {
  const std::optional<TokenSession> copy = session.get();
  if (!copy) return std::unexpected(error::AuthError::NoSession());
  if (still_fresh(*copy)) return copy->access_token;

  // The token read before the gate goes along as `seen_token`, so `refresh` can tell whether
  // another caller replaced it during the wait.
  auto renewed = refresh(session, std::nullopt, false, copy->access_token);
  if (renewed) return std::move(renewed->access_token);
  if (is_fatal(renewed.error())) return std::unexpected(std::move(renewed.error()));
  log::warn(kAuthServiceLog, "refresh failed non-fatally; falling back to current access token",
            {{"error", renewed.error().text()}});
  return copy->access_token;
}

std::expected<TokenSession, error::AuthError> AuthService::refresh_locked(SessionSlot& session,
                                                                          std::optional<std::string> rejected_token,
                                                                          bool force) {
  return refresh(session, std::move(rejected_token), force, std::nullopt);
}

std::expected<TokenSession, error::AuthError> AuthService::force_refresh_token(
    SessionSlot& session, std::optional<std::string> rejected_token) {
  return refresh(session, std::move(rejected_token), true, std::nullopt);
}

std::expected<TokenSession, error::AuthError> AuthService::refresh(SessionSlot& session,
                                                                   std::optional<std::string> rejected_token,
                                                                   bool force,
                                                                   const std::optional<std::string>& seen_token) {
  RefreshGate& gate = *refresh_gate;
  std::unique_lock gate_lock(gate.mu);

  // Read only after the gate is held: a copy taken earlier could carry a refresh token that the
  // previous holder has already exchanged.
  const std::optional<TokenSession> copy = session.get();
  if (!copy) return std::unexpected(error::AuthError::NoSession());

  // The service refused a token that the last forced refresh vouched for and that is still valid:
  // another refresh would not help.
  if (rejected_token && gate.last_token == rejected_token && copy->access_token == *rejected_token &&
      still_fresh(*copy)) {
    // Clearing the mark makes this verdict apply once. The copy's freshness was part of the test
    // because a token near expiry may be refused simply for its age, which a refresh can cure.
    gate.last_token.reset();
    gate_lock.unlock();
    log::warn(kAuthServiceLog, "server rejected a token issued after a 401 — signing out");
    log::clear_log_identity();
    end_session(session, SessionExpiredReason::Expired);
    return std::unexpected(error::AuthError::SessionExpired(std::string(kRejectedAgainText)));
  }

  if (force) {
    // Two requests sent with the same old token may both get 401. The first caller refreshes; the
    // second, entering 1 s later, receives that new session without a request. Marking its token
    // as vouched for means that another 401 on it ends the session instead of looping.
    if (gate.last_success && age(*gate.last_success) < kForcedFreshWindow) {
      gate.last_token = copy->access_token;
      return *copy;
    }
  } else if (still_fresh(*copy) || (seen_token && copy->access_token != *seen_token)) {
    // Another caller renewed the token while this one waited at the gate. The token comparison also
    // covers a service whose tokens live less than the renewal margin.
    return *copy;
  }

  // Checked after the paths that need no request, so a usable session is still handed out during
  // the back-off.
  if (gate.last_failure && age(*gate.last_failure) < kRefreshBackoff) {
    return std::unexpected(error::AuthError::TokenStore(std::string(kBackoffText)));
  }

  // The request runs on a snapshot, so a sign-out or sign-in can change the slot meanwhile; the
  // write below checks for that.
  auto next = refresh_exchange(*client, base_url, *copy, clock());
  if (!next) {
    if (is_fatal(next.error())) {
      log::clear_log_identity();
      end_session(session, next.error().kind() == error::AuthError::Kind::UserNotFound
                               ? SessionExpiredReason::AccountDeleted
                               : SessionExpiredReason::Expired);
    } else {
      // The back-off counts from the end of the failed request, so a long timeout does not use it
      // up.
      gate.last_failure = clock().now_mono();
    }
    return std::unexpected(std::move(next.error()));
  }

  gate.last_success = clock().now_mono();
  gate.last_failure.reset();
  if (force) gate.last_token = next->access_token;

  auto stored =
      session.write([&](std::optional<TokenSession>& current) -> std::expected<TokenSession, error::AuthError> {
        // The refresh token identifies the session the request was made for. If the slot is empty
        // or holds a different one, storing the result would revive or overwrite a session the
        // user has left.
        if (!current || current->refresh_token != copy->refresh_token) {
          log::info(kAuthServiceLog, "token refresh discarded — session changed (logout/login) while refreshing");
          return std::unexpected(error::AuthError::NoSession());
        }
    // A profile fetch may have filled the user fields while the request ran; they are never dropped.
        if (!next->user_id) next->user_id = current->user_id;
        if (!next->user_name) next->user_name = current->user_name;
        // Must precede the assignment; afterwards `current` holds the new tokens and the wipe
        // would hit those.
        wipe_tokens(*current);
        *current = *next;
        // Saved after the user fields were merged, so the stored copy has them too. The slot
        // already holds the renewed session, which stays in use even if the save fails.
        if (auto saved = tokens->save_async(*next); !saved) {
          log::warn(kAuthServiceLog, "token refreshed but keyring save failed — next launch may need sign-in",
                    {{"error", saved.error().text()}});
        }
        return *next;
      });
  if (stored) log::info(kAuthServiceLog, "token refreshed");
  return stored;
}

std::expected<TokenSession, error::AuthError> AuthService::login(std::string_view email, std::string_view password) {
  return sign_in_exchange(*client, base_url, *settings, email, password, clock());
}

void AuthService::end_session(SessionSlot& session, SessionExpiredReason reason) {
  coordinator->end_session(session, reason);
}

}  // namespace qm::auth
