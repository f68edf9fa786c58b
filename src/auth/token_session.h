#pragma once
// The signed-in state: the service's tokens, when the access token expires, and who is signed in on
// which device. One plain value; the copy in memory lives in the session slot (session_slot.h), the
// persistent copy in the credential store (token_store.h).
//
// Two JSON forms:
//   - the credential blob: one compact object, all eight keys in field order, absent optionals as
//     null, `expires_utc` in UTC with "Z" and 0, 3, 6 or 9 fraction digits (the fewest that hold it);
//   - the front-end form: the same without `access_token` and `refresh_token`.
// There is deliberately no stream operator and no log field for this type: the tokens must never
// reach a log line, an error text or the front end.
//
// Pure functions, thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/credential_backend.h"
#include "error/auth_error.h"
#include "time/clock.h"

namespace qm::auth {

inline constexpr std::string_view kDefaultTokenType = "Bearer";

struct TokenSession {
  std::string access_token;
  std::string refresh_token;
  time::SystemTime expires_utc{};
  std::string token_type = std::string(kDefaultTokenType);
  std::optional<std::string> session_id;
  std::string device_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_id;

  bool operator==(const TokenSession&) const = default;
};

// Overwrites the two tokens' text with zeros in place (before a copy is dropped).
void wipe_tokens(TokenSession& session) noexcept;

// The credential blob's JSON text. Error `AuthError::Json` when a text field is not valid UTF-8 (a
// token is never altered to make it writable).
std::expected<SecretChars, error::AuthError> session_to_blob_json(const TokenSession& session);

// Reads a session from JSON text: keys in any order, unknown keys ignored, only white space after the
// object. Errors (`AuthError::Json`): "missing field `K`" for `access_token`, `refresh_token`,
// `expires_utc` or `device_id`; "duplicate field `K`"; a wrong type; an `expires_utc` that is not RFC
// 3339 (any offset is accepted and converted to UTC). A missing `token_type` reads as "Bearer"; a
// missing or null `session_id`, `user_name`, `user_id` as absent. Error texts never quote the input.
std::expected<TokenSession, error::AuthError> session_from_json(std::string_view text);

// The front-end form: `expires_utc`, `token_type`, `session_id`, `device_id`, `user_name`, `user_id`.
nlohmann::ordered_json session_frontend_json(const TokenSession& session);

}  // namespace qm::auth
