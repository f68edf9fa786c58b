#pragma once
// The error type of the account service and the settings store. Nine kinds, each with a fixed text;
// `AppError::from_auth` turns one into an `AppError`. Texts built from outside input are valid UTF-8.
// Plain copyable value type.

#include <optional>
#include <string>

#include "error/transport_failure.h"
#include "sys/os_error.h"

namespace qm::error {

class AuthError {
 public:
  enum class Kind {
    Http,
    Json,
    TokenStore,
    NoSession,
    InvalidCredentials,
    UserNotFound,
    EmptyField,
    SessionExpired,
    Io,
  };

  static AuthError Http(TransportFailure failure);
  static AuthError Json(std::string description);
  static AuthError TokenStore(std::string text);
  // A TokenStore error whose store could not be reached at all (no session bus, no Secret Service),
  // as opposed to one that is there and refuses.
  static AuthError TokenStoreUnreachable(std::string text);
  // A TokenStore error of a store that was reached and answered no (a cancelled prompt, a locked or
  // refusing keyring).
  static AuthError TokenStoreDeclined(std::string text);
  static AuthError NoSession();
  static AuthError InvalidCredentials();
  static AuthError UserNotFound();
  static AuthError EmptyField(std::string field_name);
  static AuthError SessionExpired(std::string reason);
  static AuthError Io(sys::OsError error);

  Kind kind() const { return kind_; }
  // "HTTP error: ...", "No active session", ... as the kind prescribes.
  std::string text() const;

  // Whether no session is left to work with: signed out, the session refused for good (expired, or a
  // refresh answered 401, after which the account service ends it) or the account gone.
  bool ends_session() const;

  // The carried facts; empty or absent for the kinds that do not carry them.
  const std::optional<TransportFailure>& transport() const { return transport_; }  // Http
  const std::optional<sys::OsError>& os_error() const { return os_error_; }    // Io
  const std::string& detail() const { return detail_; }  // Json, TokenStore, EmptyField, SessionExpired
  bool store_unreachable() const { return store_unreachable_; }                     // TokenStore
  bool store_declined() const { return store_declined_; }                           // TokenStore

 private:
  explicit AuthError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string detail_;
  bool store_unreachable_ = false;
  bool store_declined_ = false;
  std::optional<TransportFailure> transport_;
  std::optional<sys::OsError> os_error_;
};

}  // namespace qm::error
