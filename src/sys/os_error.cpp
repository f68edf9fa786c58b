/*
 * Sorts raw operating-system error numbers into a small set of kinds, so that callers can react
 * without knowing the platform. Building an error stores only its domain, number and a text forced
 * to valid UTF-8. The kind is worked out from the number each time it is asked for, with the
 * domain choosing the table, and both predicates rest on that kind. The domain must therefore be
 * right: 10054 is a reset connection only in the Windows table.
 */
#include "sys/os_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "sys/utf8_check.h"

namespace qm::sys {
namespace {

// A number not listed becomes `other`, which neither predicate accepts: ETIMEDOUT and
// ECONNREFUSED, for example, do not count as a dropped connection, nor EDQUOT as full storage.
OsErrorKind posix_kind(int code) {
  switch (code) {
    case ECONNRESET: return OsErrorKind::connection_reset;
    case EHOSTUNREACH: return OsErrorKind::host_unreachable;
    case ENETUNREACH: return OsErrorKind::network_unreachable;
    case ECONNABORTED: return OsErrorKind::connection_aborted;
    case ENOTCONN: return OsErrorKind::not_connected;
    case EADDRNOTAVAIL: return OsErrorKind::address_not_available;
    case ENETDOWN: return OsErrorKind::network_down;
    case EPIPE: return OsErrorKind::broken_pipe;
    case ENOSPC: return OsErrorKind::storage_full;
    case ENOENT: return OsErrorKind::not_found;
    default: return OsErrorKind::other;
  }
}

// The Windows numbers (Winsock and system error codes) that the error model gives meaning to.
OsErrorKind windows_kind(int code) {
  switch (code) {
    case 10054: return OsErrorKind::connection_reset;        // WSAECONNRESET
    // Winsock and the system each have their own number for this condition, so both labels share
    // one kind.
    case 10065:                                              // WSAEHOSTUNREACH
    case 1232: return OsErrorKind::host_unreachable;         // ERROR_HOST_UNREACHABLE
    case 10051:                                              // WSAENETUNREACH
    case 1231: return OsErrorKind::network_unreachable;      // ERROR_NETWORK_UNREACHABLE
    case 10053: return OsErrorKind::connection_aborted;      // WSAECONNABORTED
    case 10057: return OsErrorKind::not_connected;           // WSAENOTCONN
    case 10049: return OsErrorKind::address_not_available;   // WSAEADDRNOTAVAIL
    case 10050: return OsErrorKind::network_down;            // WSAENETDOWN
    // Three ways to learn that writing can go no further: the other end of the pipe is gone, the
    // pipe is being closed, or the socket was already shut down.
    case 109:                                                // ERROR_BROKEN_PIPE
    case 232:                                                // ERROR_NO_DATA
    case 10058: return OsErrorKind::broken_pipe;             // WSAESHUTDOWN
    case 39:                                                 // ERROR_HANDLE_DISK_FULL
    case 112: return OsErrorKind::storage_full;              // ERROR_DISK_FULL
    case 2:                                                  // ERROR_FILE_NOT_FOUND
    case 3: return OsErrorKind::not_found;                   // ERROR_PATH_NOT_FOUND
    default: return OsErrorKind::other;
  }
}

std::string strerror_text(int errno_value) {
  char buf[256];
  // GNU strerror_r: returns either `buf` or a static text; never fails.
  const char* text = ::strerror_r(errno_value, buf, sizeof buf);
  // An empty text would leave a log line without a reason, so the number itself is put into words,
  // as in "Unknown error 9999".
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", errno_value);
  // The conversion to std::string copies the text while `buf`, which it may point into, is still
  // alive.
  return text;
}

}  // namespace

// Goes through the two-argument form so that strerror's text, which depends on the locale, gets
// the same UTF-8 check.
OsError OsError::posix(int errno_value) { return posix(errno_value, strerror_text(errno_value)); }

namespace {
// A valid text is moved through without a copy; only an ill-formed one is rebuilt.
std::string valid(std::string text) {
  return detail::is_valid_utf8(text) ? std::move(text) : detail::to_valid_utf8(text);
}
}  // namespace

OsError OsError::posix(int errno_value, std::string text) {
  return OsError{ErrorDomain::posix, errno_value, valid(std::move(text))};
}

OsError OsError::windows(int code, std::string text) {
  return OsError{ErrorDomain::windows, code, valid(std::move(text))};
}

OsErrorKind OsError::kind() const {
  return domain == ErrorDomain::posix ? posix_kind(code) : windows_kind(code);
}

// Works on the kind, so ECONNRESET and Windows 10054 give the same answer. A new kind counts as
// not dropped until it is listed here.
bool OsError::is_connection_dropped_kind() const {
  switch (kind()) {
    case OsErrorKind::connection_reset:
    case OsErrorKind::host_unreachable:
    case OsErrorKind::network_unreachable:
    case OsErrorKind::connection_aborted:
    case OsErrorKind::not_connected:
    case OsErrorKind::address_not_available:
    case OsErrorKind::network_down:
    case OsErrorKind::broken_pipe:
      return true;
    default:
      return false;
  }
}

bool OsError::is_storage_full() const { return kind() == OsErrorKind::storage_full; }

}  // namespace qm::sys
