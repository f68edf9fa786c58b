#pragma once
// The account service's token side: the base URL, the shared client, the settings (device id sent at
// sign-in), the refresh gate that lets one refresh run at a time, and the session teardown.
//
// Every caller that talks to the service takes its access token from `ensure_valid_token`; after an
// HTTP 401 it calls `force_refresh_token` with the token it sent and repeats its request once. A
// refusal the service means for good (a refresh answered 401, 404 or 410, a session without
// `session_id`, a second 401 on a token a forced refresh has just vouched for) ends the session through
// the coordinator, which emits "auth://session-expired" once.
//
// Lock order: the gate first, then the session slot's lock; the slot's lock is never held while waiting
// for the gate, and the teardown never takes the gate. The gate is held across the refresh request and
// the credential-store save. Both locks are scoped, so they are released on every way out, an
// exception included. Ages of the gate's instants are whole seconds on the monotonic clock; expiries
// use the UTC clock; both come from `platform::env().clock()`.
//
// Thread-safety: every operation may be called from any thread, by many at once. All of them block
// (network, credential store); call them from tasks, never from an event loop.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_coordinator.h"
#include "auth/session_slot.h"
#include "auth/token_session.h"
#include "error/auth_error.h"
#include "net/http_client.h"
#include "settings/settings_store.h"
#include "time/clock.h"

namespace qm::auth {

// A token closer to its expiry than this is renewed before use.
inline constexpr std::chrono::seconds kRenewMargin{60};
// A forced refresh this soon after a successful one hands back the current session.
inline constexpr std::chrono::seconds kForcedFreshWindow{30};
// After a non-fatal refresh failure, no request is sent for this long.
inline constexpr std::chrono::seconds kRefreshBackoff{10};

inline constexpr std::string_view kBackoffText = "token refresh backing off after a recent failure";
// Whether `error` is the back-off refusal, or a wrapper whose text carries it.
bool is_refresh_backoff(const error::AuthError& error);
inline constexpr std::string_view kRejectedAgainText = "The server rejected a freshly refreshed token.";

// What the refresh gate guards: the outcome of the last refreshes.
struct RefreshGate {
  std::mutex mu;  // held across the refresh request and the credential-store save
  // The access token the last forced refresh vouched for (obtained, or handed back as fresh).
  std::optional<std::string> last_token;
  std::optional<time::MonoTime> last_success;  // the last refresh request that succeeded
  std::optional<time::MonoTime> last_failure;  // the last non-fatal failure; cleared by a success
};

class AuthService {
 public:
  // `tokens` is where a renewed session is saved.
  AuthService(std::string base_url, std::shared_ptr<net::HttpClient> client,
              std::shared_ptr<settings::SettingsStore> settings, std::shared_ptr<AuthCoordinator> coordinator,
              std::shared_ptr<TokenStore> tokens)
      : base_url(std::move(base_url)),
        client(std::move(client)),
        settings(std::move(settings)),
        refresh_gate(std::make_shared<RefreshGate>()),
        coordinator(std::move(coordinator)),
        tokens(std::move(tokens)) {}
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // The token to send as "Bearer <token>". Returned as stored while it has more than a minute left;
  // otherwise renewed. A fatal renewal failure is passed on (the session has been ended); any other
  // is logged at WARN and the stored token, expired or not, is returned. `NoSession` when signed out.
  std::expected<std::string, error::AuthError> ensure_valid_token(SessionSlot& session);

  // The session in force when the call ends. `rejected_token` is the access token the service has just
  // answered 401 (with `force` true), or none for the renewal near expiry (`force` false). Fails with
  // `NoSession` when signed out or when the session changed while the request ran (the new tokens are
  // then dropped), the back-off `TokenStore` error, or the exchange's error; fatal ones
  // (`is_fatal`) end the session, with reason AccountDeleted exactly for `UserNotFound`. A failed
  // credential-store save of the renewed session is logged and does not fail the call.
  std::expected<TokenSession, error::AuthError> refresh_locked(SessionSlot& session,
                                                               std::optional<std::string> rejected_token, bool force);

  // `refresh_locked(session, rejected_token, true)`.
  std::expected<TokenSession, error::AuthError> force_refresh_token(SessionSlot& session,
                                                                    std::optional<std::string> rejected_token);

  // The sign-in exchange (POST "v2/users/login"); touches neither the slot nor the credential store.
  std::expected<TokenSession, error::AuthError> login(std::string_view email, std::string_view password);

  // The coordinator's teardown.
  void end_session(SessionSlot& session, SessionExpiredReason reason);

  // `SessionExpired`, `UserNotFound`, or `Http` carrying status 401.
  static bool is_fatal(const error::AuthError& error);

  // How long refreshes stay refused after the last non-fatal failure: zero when they are not.
  // Waits for a refresh in flight (it takes the gate).
  std::chrono::milliseconds refresh_backoff_left();

  std::string base_url;  // ends in "/"
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<RefreshGate> refresh_gate;
  std::shared_ptr<AuthCoordinator> coordinator;
  std::shared_ptr<TokenStore> tokens;  // the stored session's store

 private:
  // `seen_token`: the access token a non-forced caller found near expiry; a different token inside the
  // gate means another caller renewed it meanwhile.
  std::expected<TokenSession, error::AuthError> refresh(SessionSlot& session, std::optional<std::string> rejected_token,
                                                        bool force, const std::optional<std::string>& seen_token);
};

}  // namespace qm::auth
