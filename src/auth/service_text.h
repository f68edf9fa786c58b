#pragma once
// The one masking step for text that comes from a service reply (an error body, a body preview in a
// log line, the detail of a front-end error): a service may echo what it was sent.
//
// Masked, each by "[REDACTED]":
//  - every secret this process has remembered: the tokens and device id of every session it has
//    held (a superseded token too), the password of a sign-in in flight;
//  - token-shaped values in general: what follows "Bearer " (any letter case) when it has a digit or punctuation or is 20+ characters long, and the string value
//    of a JSON member whose name is a secret's ("access_token", "refresh_token", "id_token", "token",
//    "password", "device_id", "authorization", "api_key", "secret", or any name ending "_token").
// Text without any of these comes back unchanged. Wire values are never passed through here.
//
// Thread-safety: every function may be called from any thread.

#include <string>
#include <string_view>

#include "auth/token_session.h"

namespace qm::auth {

// Keeps `secret` for masking for the rest of the process (an empty text is not kept). The most recent
// 64 are kept; an evicted one is zeroed.
void remember_secret(std::string_view secret);
// Forgets a secret remembered only for a while (a sign-in's password).
void forget_secret(std::string_view secret);
// The access token, refresh token and device id of `session`.
void remember_session_secrets(const TokenSession& session);

// `text` with every known and token-shaped secret masked.
std::string mask_service_text(std::string_view text);

// Remembers a secret for the life of the object (the password while a sign-in is in flight).
class ScopedSecret {
 public:
  explicit ScopedSecret(std::string_view secret) : secret_(secret) { remember_secret(secret_); }
  ~ScopedSecret() { forget_secret(secret_); }
  ScopedSecret(const ScopedSecret&) = delete;
  ScopedSecret& operator=(const ScopedSecret&) = delete;

 private:
  std::string_view secret_;
};

}  // namespace qm::auth
