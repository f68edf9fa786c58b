/*
 * Builds the errors that callers report and turns them into the front end's JSON. The named
 * constructors and the conversions from transport, account, OS and SQLite errors end in `make`,
 * which repairs the message's UTF-8 and keeps Cancelled without a code. The conversions choose the
 * code, and `is_session_gone` later reads it back, so the codes `token_step` gives and the ones
 * tested there must change together.
 */
#include "error/app_error.h"

#include <utility>

#include <fmt/format.h>

#include "error/auth_error.h"
#include "error/network_error.h"
#include "error/transport_failure.h"
#include "sys/os_error.h"
#include "text/utf8.h"

namespace qm::error {
namespace {

std::string disk_full_message(std::string_view context) {
  // The run of blanks belongs to the text the front end shows; its length is deliberate.
  return fmt::format("This computer ran out of free disk space ({}).{}Free up space, then sync again "
                     "\u2014 nothing was lost.",
                     context, std::string(22, ' '));
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Auth: return "Auth";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Device: return "Device";
    case ErrorKind::Parse: return "Parse";
    case ErrorKind::Database: return "Database";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Internal: return "Internal";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn about a kind added without a name.
  return "Other";
}

AppError AppError::make(ErrorKind kind, std::string_view code, std::string message) {
  AppError e;
  e.kind = kind;
  // A code passed along with Cancelled is dropped here, in step with `serialize`, which writes
  // none for that kind.
  if (kind != ErrorKind::Cancelled) e.code = std::string(code);
  e.message = text::ensure_valid_utf8(std::move(message));
  if (kind == ErrorKind::Database) e.operation = "unknown";
  return e;
}

AppError AppError::auth(std::string_view code, std::string message) {
  return make(ErrorKind::Auth, code, std::move(message));
}

AppError AppError::network(std::string_view code, std::string message,
                           std::optional<std::uint16_t> status, std::optional<std::string> endpoint) {
  AppError e = make(ErrorKind::Network, code, std::move(message));
  e.status = status;
  // `make` repairs only the message, so the endpoint, which `serialize` writes too, needs its own
  // pass.
  if (endpoint) e.endpoint = text::ensure_valid_utf8(std::move(*endpoint));
  return e;
}

AppError AppError::device(std::string message) {
  return make(ErrorKind::Device, codes::device_unspecified, std::move(message));
}
AppError AppError::parse(std::string message) {
  return make(ErrorKind::Parse, codes::parse_unspecified, std::move(message));
}
AppError AppError::internal(std::string message) {
  return make(ErrorKind::Internal, codes::internal_unspecified, std::move(message));
}
AppError AppError::other(std::string message) {
  return make(ErrorKind::Other, codes::other_unspecified, std::move(message));
}
AppError AppError::cancelled(std::string message) {
  return make(ErrorKind::Cancelled, {}, std::move(message));
}

AppError AppError::network(std::string_view context, const TransportFailure& failure) {
  // `network_user_message` also writes the log line, so converting the same failure twice logs it
  // twice.
  return network(classify_network_error(failure), network_user_message(context, failure),
                 failure.status);
}

AppError AppError::from_auth(const AuthError& error) {
  using K = AuthError::Kind;
  switch (error.kind()) {
    case K::Http: {
      // The status stays out on purpose: callers tell auth replies apart by code alone.
      const TransportFailure& failure = *error.transport();
      // A plain 401 thus becomes `net.http_401` with no status, which `is_unauthorized` still
      // recognises by the code. Its kind is Network, so `is_session_gone` answers false, unlike
      // for the same error passed through `token_step`.
      return network(classify_network_error(failure), network_user_message("auth", failure));
    }
    case K::NoSession: return auth(codes::auth_no_session, error.text());
    case K::InvalidCredentials: return auth(codes::auth_invalid_credentials, error.text());
    case K::UserNotFound: return auth(codes::auth_user_not_found, error.text());
    case K::SessionExpired: return auth(codes::auth_session_expired, error.text());
    // These four share `other.unspecified`; only the prefix that `text` puts in front tells them
    // apart afterwards, and the token store's flags and the errno are not carried over.
    case K::Json:
    case K::TokenStore:
    case K::EmptyField:
    case K::Io: return other(error.text());
  }
  return other(error.text());
}

AppError AppError::token_step(std::string_view context, const AuthError& error) {
  std::string_view code = codes::auth_unspecified;
  if (error.ends_session()) {
    switch (error.kind()) {
      case AuthError::Kind::NoSession: code = codes::auth_no_session; break;
      case AuthError::Kind::UserNotFound: code = codes::auth_user_not_found; break;
      // Takes SessionExpired and also an Http error with status 401, the other case `ends_session`
      // accepts. An Http 503 never gets here and keeps `auth.unspecified`, so the session counts
      // as still there.
      default: code = codes::auth_session_expired; break;
    }
  }
  return auth(code, fmt::format("{}: {}", context, error.text()));
}

bool is_session_gone(const AppError& error) {
  return error.kind == ErrorKind::Auth &&
         (error.code == codes::auth_no_session || error.code == codes::auth_session_expired ||
          error.code == codes::auth_user_not_found);
}

AppError AppError::from_io_error(const sys::OsError& error) {
  // The context appears only in the disk-full message; other errors keep the OS text alone, where
  // `io` would put its context in front.
  if (error.is_storage_full()) return io("writing a file", error);
  return make(ErrorKind::Io, codes::io_unspecified, error.text);
}

AppError AppError::io(std::string_view context, const sys::OsError& error) {
  if (error.is_storage_full()) return make(ErrorKind::Io, codes::io_disk_full, disk_full_message(context));
  return make(ErrorKind::Io, codes::io_unspecified, fmt::format("{}: {}", context, error.text));
}

AppError AppError::database(std::string_view context, std::string_view sqlite_text) {
  return make(ErrorKind::Database, codes::db_unspecified, fmt::format("{}: {}", context, sqlite_text));
}

nlohmann::ordered_json AppError::serialize() const {
  // The ordered type keeps the keys in the order they are assigned below. An absent status or
  // endpoint leaves its key out instead of writing null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind_name(kind);
  if (kind != ErrorKind::Cancelled) j["code"] = code;
  if (kind == ErrorKind::Network) {
    if (status) j["status"] = *status;
    if (endpoint) j["endpoint"] = *endpoint;
  }
  if (kind == ErrorKind::Database) j["operation"] = operation;
  j["message"] = message;
  return j;
}

std::string AppError::display() const {
  if (kind == ErrorKind::Cancelled) return "cancelled: " + message;
  return message;
}

}  // namespace qm::error
