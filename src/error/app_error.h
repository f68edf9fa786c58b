#pragma once
// The error a command, a run or the program's setup answers: `Result<T>`, its value or an `AppError`
// (the internal error types, and where each becomes one, are listed at the end of this file). It
// carries a kind, a stable dotted code (never run-time data) and a message for the user or the log;
// `Network` errors may carry the HTTP status and an endpoint name, `Database` errors the failing
// operation. `Cancelled` has no code. Messages built from outside text (OS, SQLite, peers) are made
// valid UTF-8 when the error is made, so `serialize` cannot fail on them.
//

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::sys {
struct OsError;
}

namespace qm::error {

class AuthError;
struct TransportFailure;

enum class ErrorKind { Auth, Network, Device, Parse, Database, Io, Internal, Other, Cancelled };

// The kind's name, which is also its JSON value ("Auth", "Network", ...).
std::string_view kind_name(ErrorKind kind);

// The complete set of codes. `net_body_decode` and `parse_row_drop` appear only in log lines.
namespace codes {
inline constexpr std::string_view auth_unspecified = "auth.unspecified";
inline constexpr std::string_view auth_no_session = "auth.no_session";
inline constexpr std::string_view auth_invalid_credentials = "auth.invalid_credentials";
inline constexpr std::string_view auth_user_not_found = "auth.user_not_found";
inline constexpr std::string_view auth_session_expired = "auth.session_expired";
inline constexpr std::string_view net_timeout = "net.timeout";
inline constexpr std::string_view net_connect = "net.connect";
inline constexpr std::string_view net_dns = "net.dns";
inline constexpr std::string_view net_connection_dropped = "net.connection_dropped";
inline constexpr std::string_view net_http_401 = "net.http_401";
inline constexpr std::string_view net_http_403 = "net.http_403";
inline constexpr std::string_view net_http_404 = "net.http_404";
inline constexpr std::string_view net_http_4xx = "net.http_4xx";
inline constexpr std::string_view net_http_5xx = "net.http_5xx";
inline constexpr std::string_view net_unspecified = "net.unspecified";
inline constexpr std::string_view net_body_decode = "net.body_decode";
inline constexpr std::string_view net_lost = "net.lost";
inline constexpr std::string_view db_unspecified = "db.unspecified";
inline constexpr std::string_view io_unspecified = "io.unspecified";
inline constexpr std::string_view io_disk_full = "io.disk_full";
inline constexpr std::string_view parse_unspecified = "parse.unspecified";
inline constexpr std::string_view parse_row_drop = "parse.row_drop";
inline constexpr std::string_view device_unspecified = "device.unspecified";
inline constexpr std::string_view device_sidecar = "device.sidecar";
inline constexpr std::string_view internal_unspecified = "internal.unspecified";
inline constexpr std::string_view other_unspecified = "other.unspecified";
}  // namespace codes

class AppError {
 public:
  ErrorKind kind = ErrorKind::Other;
  std::string code;                     // empty for Cancelled
  std::string message;
  std::optional<std::uint16_t> status;  // Network only
  std::optional<std::string> endpoint;  // Network only
  std::string operation;                // Database only ("unknown" from every producer)

  // Plain constructors; `message` is made valid UTF-8.
  static AppError make(ErrorKind kind, std::string_view code, std::string message);
  static AppError auth(std::string_view code, std::string message);
  static AppError network(std::string_view code, std::string message,
                          std::optional<std::uint16_t> status = std::nullopt,
                          std::optional<std::string> endpoint = std::nullopt);
  static AppError device(std::string message);     // device.unspecified
  static AppError parse(std::string message);      // parse.unspecified
  static AppError internal(std::string message);   // internal.unspecified
  static AppError other(std::string message);      // other.unspecified
  static AppError cancelled(std::string message);

  // Conversions shared across the core.
  // Network error classified from a transport failure; logs the WARN "network error" on `net`.
  static AppError network(std::string_view context, const TransportFailure& failure);
  static AppError from_auth(const AuthError& error);
  // Auth, "{context}: {text}", for a token step that failed. The code tells a session that is over
  // (`auth.no_session`, `auth.session_expired`, `auth.user_not_found`: see `is_session_gone`) from a
  // failure that may pass (`auth.unspecified`).
  static AppError token_step(std::string_view context, const AuthError& error);
  static AppError from_io_error(const sys::OsError& error);  // context "writing a file"
  static AppError io(std::string_view context, const sys::OsError& error);
  // Database, db.unspecified, operation "unknown", message context + ": " + SQLite's text.
  static AppError database(std::string_view context, std::string_view sqlite_text);

  // The front end's JSON object: kind, code, status, endpoint, operation, message (absent ones left out).
  nlohmann::ordered_json serialize() const;
  // The message, or "cancelled: " + message for Cancelled.
  std::string display() const;

  bool operator==(const AppError&) const = default;
};

// Whether `error` says no session is left (an Auth error coded `auth.no_session`,
// `auth.session_expired` or `auth.user_not_found`): work that needs the session stops instead of
// retrying, and keeps what it did not send for the next sync.
bool is_session_gone(const AppError& error);

template <class T>
using Result = std::expected<T, AppError>;

// The error side of a `Result`, spelled short: `return qm::error::fail(AppError::parse("..."));`
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace qm::error

// Between modules a call answers `Result<T>`. The internal error types keep the facts their handling
// needs (an errno, SQLite's code, a kind to retry on) inside their module, and between the modules
// named here; each becomes an `AppError` where its caller reports it:
//   `sys::OsError` (the errno; `sys` lies below this module)     `AppError::io`, `from_io_error`
//   `db::SqlError` (`SqlResult`, SQLite's code and text)         `AppError::database`, in the stores' callers
//   `AuthError` (account service, settings, token store)         `AppError::from_auth`, `token_step`
//   `TransportFailure`, `net::SendError` (the HTTP client)       `AppError::network(context, failure)`
//   `auth::CredentialFailure` (credential backends)              `auth::TokenStore`, as an `AuthError`
//   `device::DeviceError` (sidecar, device manager)              the device commands
//   `media::ImageProcessor::Failure`, `media::SourceError`       the sources that prepare images
//   `transfer::OpenFailure` (a file to send)                       the sources that send files
//   `backup::BackupFileError`                                    `backup` itself
//   the shell's `RequestFault`, `BridgeFault`, `Refusal`         the bridge's answer to the page
// A `std::string` error is a reason worded to be folded into its caller's message ("missing field
// `x`", "was cut short"), never a whole error. Those that still cross a module boundary:
//   `json::parse_strict`, `top_level_members`, `parse_reporting_duplicates` (`json` may not include
//   this module)                                                 the readers that call them
//   `time::read_rfc3339`, `parse_wide_instant` (`time` lies below)   their readers in `sync`, `commands`
// and those that stay inside their folder: `device::ReadResult` (the sidecar's records), `auth`'s
// reply and credential-blob readers, `transfer::ThroughputBody::read`, the shell's parsers (asset
// files, update manifest and signatures, bridge texts, dialog replies). The service's reply records
// (`transfer::RecordFields` and the readers built on it in `transfer`, `imessage`, `whatsapp`,
// `gallery`, `history`, `commands`) answer `Result`: a refused reply is a Parse error whose message is
// the reason alone (`transfer::refuse`), which the service call that read the reply puts into its own
// error's message. A reason that became an `AppError` keeps its words as the message, so what is
// logged and shown did not change.
