/*
 * Makes the account errors and answers what they say and whether they end the session. Each
 * factory sets the kind together with the data that kind carries, and `text` and `ends_session`
 * dereference the optional members on the strength of the kind alone, so whatever creates an Http
 * or Io error must fill its member.
 */
#include "error/auth_error.h"

#include <utility>

#include "text/utf8.h"

namespace qm::error {

AuthError AuthError::Http(TransportFailure failure) {
  AuthError e(Kind::Http);
  // Only the description is repaired, being the part `text` quotes; the causes keep their bytes.
  // It has to happen before the move below.
  failure.description = text::ensure_valid_utf8(std::move(failure.description));
  e.transport_ = std::move(failure);
  return e;
}

AuthError AuthError::Json(std::string description) {
  AuthError e(Kind::Json);
  e.detail_ = text::ensure_valid_utf8(std::move(description));
  return e;
}

AuthError AuthError::TokenStore(std::string text) {
  AuthError e(Kind::TokenStore);
  e.detail_ = text::ensure_valid_utf8(std::move(text));
  return e;
}

AuthError AuthError::TokenStoreUnreachable(std::string text) {
  // The kind stays TokenStore, so code that switches on the kind treats all three store errors
  // alike; only the flag differs, and no factory sets both flags.
  AuthError e = TokenStore(std::move(text));
  e.store_unreachable_ = true;
  return e;
}

AuthError AuthError::TokenStoreDeclined(std::string text) {
  AuthError e = TokenStore(std::move(text));
  e.store_declined_ = true;
  return e;
}

AuthError AuthError::NoSession() { return AuthError(Kind::NoSession); }
AuthError AuthError::InvalidCredentials() { return AuthError(Kind::InvalidCredentials); }
AuthError AuthError::UserNotFound() { return AuthError(Kind::UserNotFound); }

AuthError AuthError::EmptyField(std::string field_name) {
  AuthError e(Kind::EmptyField);
  e.detail_ = text::ensure_valid_utf8(std::move(field_name));
  return e;
}

AuthError AuthError::SessionExpired(std::string reason) {
  AuthError e(Kind::SessionExpired);
  e.detail_ = text::ensure_valid_utf8(std::move(reason));
  return e;
}

AuthError AuthError::Io(sys::OsError error) {
  AuthError e(Kind::Io);
  error.text = text::ensure_valid_utf8(std::move(error.text));
  e.os_error_ = std::move(error);
  return e;
}

std::string AuthError::text() const {
  switch (kind_) {
    case Kind::Http: return "HTTP error: " + transport_->description;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::TokenStore: return "Token store error: " + detail_;
    case Kind::NoSession: return "No active session";
    case Kind::InvalidCredentials: return "Email or Password is incorrect";
    case Kind::UserNotFound: return "User does not exist";
    case Kind::EmptyField: return "Empty response field: " + detail_;
    case Kind::SessionExpired:
      // The reason "revoked" gives "... Please sign in again. (revoked)"; an empty reason leaves
      // the bare parentheses.
      return "Your session has expired. Please sign in again. (" + detail_ + ")";
    case Kind::Io: return "IO error: " + os_error_->text;
  }
  return {};
}

bool AuthError::ends_session() const {
  switch (kind_) {
    case Kind::NoSession:
    case Kind::SessionExpired:
    case Kind::UserNotFound: return true;
    // An absent status compares unequal to 401, so a failure without a reply, such as a time-out,
    // leaves the session standing, as does a 503.
    case Kind::Http: return transport_->status == 401;
    default: return false;
  }
}

}  // namespace qm::error
