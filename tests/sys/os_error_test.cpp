/*
 * Checks how OS error numbers are sorted into portable kinds and how their message text is kept
 * valid UTF-8. A table of domain, code and expected kind drives the first test, which also derives
 * the expected answers of the yes/no queries from the same row. The other tests cover message text
 * and the UTF-8 helpers it is checked with. They share only constants, so they can run in any
 * order.
 */
#include "sys/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "sys/utf8_check.h"

namespace qm::sys {
namespace {

struct KindCase {
  ErrorDomain domain;
  int code;
  OsErrorKind kind;
};

// Kinds that must count as a dropped connection; a kind missing here is expected to answer false.
// Extending the set in the implementation means extending it here too, or the rows of that kind
// fail.
constexpr OsErrorKind kDroppedKinds[] = {
    OsErrorKind::connection_reset,   OsErrorKind::host_unreachable, OsErrorKind::network_unreachable,
    OsErrorKind::connection_aborted, OsErrorKind::not_connected,    OsErrorKind::address_not_available,
    OsErrorKind::network_down,       OsErrorKind::broken_pipe,
};

bool is_dropped(OsErrorKind kind) {
  for (auto k : kDroppedKinds) {
    if (k == kind) return true;
  }
  return false;
}

TEST(Platform, OsErrorKindsByDomain) {
  using enum ErrorDomain;
  // The domain decides what a number means: 112 is other under posix but storage_full under
  // windows. Errno constants in windows rows are passed as plain numbers to prove they are not
  // read as errno values.
  const KindCase cases[] = {
      {posix, ECONNRESET, OsErrorKind::connection_reset},
      {posix, EHOSTUNREACH, OsErrorKind::host_unreachable},
      {posix, ENETUNREACH, OsErrorKind::network_unreachable},
      {posix, ECONNABORTED, OsErrorKind::connection_aborted},
      {posix, ENOTCONN, OsErrorKind::not_connected},
      {posix, EADDRNOTAVAIL, OsErrorKind::address_not_available},
      {posix, ENETDOWN, OsErrorKind::network_down},
      {posix, EPIPE, OsErrorKind::broken_pipe},
      {posix, ENOSPC, OsErrorKind::storage_full},
      {posix, ENOENT, OsErrorKind::not_found},
      {posix, ECONNREFUSED, OsErrorKind::other},
      {posix, ENOTEMPTY, OsErrorKind::other},  // 39, a Windows disk-full number elsewhere
      {posix, 112, OsErrorKind::other},
      {posix, EACCES, OsErrorKind::other},
      {windows, 10054, OsErrorKind::connection_reset},
      {windows, 10065, OsErrorKind::host_unreachable},
      {windows, 1232, OsErrorKind::host_unreachable},
      {windows, 10051, OsErrorKind::network_unreachable},
      {windows, 1231, OsErrorKind::network_unreachable},
      {windows, 10053, OsErrorKind::connection_aborted},
      {windows, 10057, OsErrorKind::not_connected},
      {windows, 10049, OsErrorKind::address_not_available},
      {windows, 10050, OsErrorKind::network_down},
      {windows, 109, OsErrorKind::broken_pipe},
      {windows, 232, OsErrorKind::broken_pipe},
      {windows, 10058, OsErrorKind::broken_pipe},
      {windows, 39, OsErrorKind::storage_full},
      {windows, 112, OsErrorKind::storage_full},
      {windows, 2, OsErrorKind::not_found},
      {windows, 3, OsErrorKind::not_found},
      {windows, ENOSPC, OsErrorKind::other},  // 28 means nothing special on Windows
      {windows, ECONNRESET, OsErrorKind::other},
      {windows, 10061, OsErrorKind::other},  // connection refused
  };
  for (const auto& c : cases) {
    const OsError error = c.domain == posix ? OsError::posix(c.code) : OsError::windows(c.code, "text");
    // Expectations do not stop the loop, so the trace names the row that failed.
    SCOPED_TRACE(testing::Message() << (c.domain == posix ? "posix " : "windows ") << c.code);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.is_connection_dropped_kind(), is_dropped(c.kind));
    EXPECT_EQ(error.is_storage_full(), c.kind == OsErrorKind::storage_full);
  }
}

TEST(Platform, OsErrorTexts) {
  const OsError full = OsError::posix(ENOSPC);
  EXPECT_EQ(full.domain, ErrorDomain::posix);
  EXPECT_EQ(full.code, ENOSPC);
  EXPECT_EQ(full.text, "No space left on device");
  // A code with no known message must still give some text.
  EXPECT_FALSE(OsError::posix(99999).text.empty());

  // Texts from a non-UTF-8 locale or a peer come out valid.
  const OsError latin1 = OsError::posix(EACCES, "Zugriff verweigert: \xE4nderung");
  EXPECT_TRUE(detail::is_valid_utf8(latin1.text));
  // E4 announces a three-byte sequence, but the n after it is no continuation byte. Only E4 is
  // replaced, by U+FFFD (EF BF BD), and the n survives.
  EXPECT_EQ(latin1.text, "Zugriff verweigert: \xEF\xBF\xBDnderung");
  EXPECT_EQ(OsError::windows(112, "Datentr\xC3\xA4ger voll").text, "Datentr\xC3\xA4ger voll");
}

TEST(Platform, Utf8Check) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // Overlong forms are rejected although their bits decode: C0 AF yields 0x2F, which must be
  // written as one byte. ED A0 80 would yield U+D800, and F4 90 80 80 would yield U+110000.
  const Case cases[] = {
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(detail::is_valid_utf8(c.bytes), c.valid);
    // Repair must give valid output for good and bad input alike.
    EXPECT_TRUE(detail::is_valid_utf8(detail::to_valid_utf8(c.bytes)));
  }
}

}  // namespace
}  // namespace qm::sys
