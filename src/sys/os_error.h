#pragma once
// An operating-system error as the rest of the core sees it: a domain, a raw number and a text.
// Errors of this machine are POSIX errno values; the Windows domain exists so that the error model's
// Windows numbers keep their meaning where a peer or a test supplies them.

#include <string>

namespace qm::sys {

enum class ErrorDomain { posix, windows };

// What an error means, independent of its domain. The first eight are the "connection dropped" kinds.
enum class OsErrorKind {
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  address_not_available,
  network_down,
  broken_pipe,
  storage_full,
  not_found,
  other,
};

struct OsError {
  ErrorDomain domain = ErrorDomain::posix;
  int code = 0;
  std::string text;  // human-readable description (strerror for POSIX), valid UTF-8

  // errno value with strerror's text.
  static OsError posix(int errno_value);
  // errno value with a text of the caller's.
  static OsError posix(int errno_value, std::string text);
  static OsError windows(int code, std::string text);

  OsErrorKind kind() const;
  bool is_connection_dropped_kind() const;  // one of the eight dropped kinds
  bool is_storage_full() const;             // ENOSPC, or Windows 39 / 112
};

}  // namespace qm::sys
