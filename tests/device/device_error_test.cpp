/*
 * Pins the wording of device failures and how they turn into the application's error. One test
 * builds a table of DeviceError values, checks the kind and text of each row, then passes the row
 * through from_device and expects the same text as the message under one shared kind and code. The
 * other sends a byte that is not valid UTF-8 through the same conversion and serialises the
 * result.
 */
#include "device/device_error.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "error/app_error.h"
#include "sys/os_error.h"

namespace qm {
namespace {

using sys::OsError;

// The byte 0xFF cannot occur in UTF-8, and the JSON library's dump() throws on invalid UTF-8 by
// default. The text therefore has to be repaired before it reaches dump().
TEST(ErrorModel, DeviceTextIsMadeValidUtf8SoJsonCannotFail) {
  const error::AppError e = device::from_device(device::DeviceError::ExitStatus(1, "stderr \xff"));
  std::string dumped;
  EXPECT_NO_THROW(dumped = e.serialize().dump());
  // dump() leaves non-ASCII characters unescaped by default, so the replacement character shows up
  // as its three raw bytes. Finding it proves that the bad byte was replaced and not silently
  // dropped.
  EXPECT_NE(dumped.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
}

TEST(ErrorModel, DeviceErrorTextsAndConversion) {
  using device::DeviceError;
  struct Case {
    DeviceError error;
    DeviceError::Kind kind;
    const char* text;
  };
  // The second row passes an unsigned 32-bit status through the cast: 3221225477 - 4294967296 =
  // -1073741819, so the text shows the signed value. The row with an empty detail keeps the
  // trailing colon and space.
  const Case cases[] = {
      {DeviceError::SpawnFailed(OsError::posix(ENOENT, "No such file or directory")), DeviceError::Kind::SpawnFailed,
       "sidecar process spawn failed: No such file or directory"},
      {DeviceError::ExitStatus(static_cast<std::int32_t>(3221225477u), "boom"), DeviceError::Kind::ExitStatus,
       "sidecar exited with status -1073741819: boom"},
      {DeviceError::ExitStatus(-1, "no started event"), DeviceError::Kind::ExitStatus,
       "sidecar exited with status -1: no started event"},
      {DeviceError::JsonParse("expected value at line 1 column 1"), DeviceError::Kind::JsonParse,
       "sidecar JSON parse failed: expected value at line 1 column 1"},
      {DeviceError::Reported("Unknown", ""), DeviceError::Kind::Reported, "sidecar reported error [Unknown]: "},
      {DeviceError::Reported("DeviceDisconnectedOrTimeout", "sidecar pair timed out after 120s"),
       DeviceError::Kind::Reported,
       "sidecar reported error [DeviceDisconnectedOrTimeout]: sidecar pair timed out after 120s"},
      {DeviceError::Cancelled(), DeviceError::Kind::Cancelled, "operation cancelled"},
      {DeviceError::AlreadyRunning(), DeviceError::Kind::AlreadyRunning, "backup already in progress"},
      {DeviceError::NotRunning(), DeviceError::Kind::NotRunning, "no backup in progress"},
      {DeviceError::SidecarMissing(), DeviceError::Kind::SidecarMissing, "sidecar binary not found at expected path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    const error::AppError e = device::from_device(c.error);
    EXPECT_EQ(e.kind, error::ErrorKind::Device);
    EXPECT_EQ(e.code, error::codes::device_sidecar);
    EXPECT_EQ(e.message, c.text);
  }
}

}  // namespace
}  // namespace qm
