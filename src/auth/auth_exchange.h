#pragma once
// The service's sign-in (POST `v2/users/login`) and token-refresh (POST `v2/users/refresh`)
// exchanges: what is sent, how answers and error answers are read, and how a reply becomes a
// `TokenSession`. Plus the two helpers other modules share for error answers:
// `is_user_not_found_detail` and (redact.h) `redact_secrets`.
//
// Both exchanges block the calling thread on the HTTP client, send exactly one request (the refresh
// of a session without `session_id` sends none), retry nothing and touch neither the session slot
// nor the credential store: the callers do that. Every failure is an `AuthError`; a reply that does
// not decode (bad JSON, a repeated key, a member of the wrong type, an expiry out of range) is
// `AuthError::Http` with a decoding failure. Neither the password nor a token reaches a log line or an
// error text: error bodies of the refresh are masked before they are logged or quoted.
//
// Thread-safety: every function may be called from any thread concurrently.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/redact.h"
#include "auth/token_session.h"
#include "error/auth_error.h"
#include "net/http_client.h"
#include "settings/settings_store.h"
#include "time/clock.h"

namespace qm::auth {

inline constexpr std::string_view kLoginEndpoint = "v2/users/login";
inline constexpr std::string_view kRefreshEndpoint = "v2/users/refresh";
// Wire values the service relies on, whatever this machine is.
inline constexpr std::string_view kDeviceType = "Windows";
inline constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
// The largest whole number of seconds whose milliseconds fit 64 signed bits.
inline constexpr std::int64_t kMaxExpiresInSeconds = 9'223'372'036'854'775;
// Characters of a masked error body that go into the refresh's WARN line.
inline constexpr std::size_t kBodyPreviewChars = 512;

// The body of a successful sign-in. Missing or null members are absent; other members are ignored.
struct LoginResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;  // seconds
  std::optional<std::string> session_id;
  std::optional<std::string> device_id;    // read, not used
};

// The body of a successful refresh, read by the same rules.
struct RefreshResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;  // seconds
  std::optional<std::string> session_id;
};

// Error: a text naming the member of the wrong type, or "expected a JSON object". Never quotes values.
std::expected<LoginResponse, std::string> read_login_response(const nlohmann::ordered_json& value);
std::expected<RefreshResponse, std::string> read_refresh_response(const nlohmann::ordered_json& value);

// `now` + `expires_in` seconds (3600 when absent). Error when |expires_in| exceeds
// kMaxExpiresInSeconds or the sum lies outside what `time::SystemTime` holds.
std::expected<time::SystemTime, std::string> expires_utc_after(std::optional<std::int64_t> expires_in,
                                                               time::SystemTime now);

// A session from a sign-in reply: the reply's tokens, type ("Bearer" when absent) and session id,
// `device_id` as sent, no user fields. The caller has checked that both tokens are non-empty.
std::expected<TokenSession, std::string> token_session_from_response(const LoginResponse& reply,
                                                                     std::string device_id,
                                                                     time::SystemTime now);
// A session from a refresh reply: the reply's access token; its refresh token, type and session id
// where present (an empty refresh token counts as absent), `previous`'s otherwise; `previous`'s
// device id and user fields.
std::expected<TokenSession, std::string> token_session_from_response(const RefreshResponse& reply,
                                                                     const TokenSession& previous,
                                                                     time::SystemTime now);

// The host name sent as `device_name`; "unknown" when it cannot be read.
std::string local_device_name();

// Whether an error body is a JSON object whose "detail" string, with ASCII letters lower-cased,
// contains "user not found" or "user does not exist". False for anything else.
bool is_user_not_found_detail(std::string_view body);

// Sign-in with `email` and `password`. The device id comes from (and, when new, is first saved to)
// `settings`; a failure there ends the sign-in before anything is sent. 400/401 answer
// `UserNotFound` or `InvalidCredentials` by the body's detail; other 4xx/5xx are `Http` with the
// status; a reply without a non-empty access or refresh token is `EmptyField`. `clock` gives "now"
// for the expiry. Logs INFO "login successful" on success.
std::expected<TokenSession, error::AuthError> sign_in_exchange(const net::HttpClient& client, std::string_view base_url,
                                                               settings::SettingsStore& settings,
                                                               std::string_view email, std::string_view password,
                                                               const time::Clock& clock);

// Exchanges `session`'s refresh token for a new session. Without `session_id`: `SessionExpired`,
// nothing sent. A non-2xx answer is logged at WARN with a masked preview of its body and becomes
// `SessionExpired` (401, 404), `UserNotFound` (410) or `TokenStore` (others), the error texts quoting
// the whole masked body. A 2xx without a non-empty access token is `EmptyField`.
std::expected<TokenSession, error::AuthError> refresh_exchange(const net::HttpClient& client, std::string_view base_url,
                                                               const TokenSession& session, const time::Clock& clock);

}  // namespace qm::auth
