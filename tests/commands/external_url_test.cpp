/*
 * Drives open_external_url with a recording opener and checks the three ways it can end: a URL
 * with an allowed prefix reaches the opener, another is refused before the opener is touched, and
 * an opener failure comes back as an I/O error. The loops make a new log capture and opener for
 * each URL, so the calls and log lines looked at belong to that URL alone.
 */
#include "commands/external_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_opener.h"

namespace qm::commands {
namespace {

TEST(ExternalUrl, AllowedPrefixesAreHandedOverUnchanged) {
  // The last URL holds a space, quotes, a percent escape and a caret, so quoting or re-encoding on
  // the way would break the equality below.
  for (const std::string url : {"https://a", "http://a", "mailto:x", "ms-windows-store://pdp",
                                "x-apple.systempreferences:com.apple", "mailto:a@b?subject=a b&body=\"x\"%20^"}) {
    SCOPED_TRACE(url);
    test::LogCapture log;
    test::RecordingOpener opener;
    auto result = open_external_url(url, opener);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(opener.calls(), (std::vector<test::OpenerCall>{{"open_url", url}}));
  const auto* line = log.find("open_external_url: spawned shell open on Linux", "external_url");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("url"), url);
  }
}

TEST(ExternalUrl, OtherSchemesAreRefusedAndNothingIsOpened) {
  for (const std::string url : {"", "Https://a", "mailto", "file:///etc/hosts", "javascript:alert(1)", " https://a"}) {
    SCOPED_TRACE(url);
    test::LogCapture log;
    test::RecordingOpener opener;
    auto result = open_external_url(url, opener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, error::ErrorKind::Other);
  EXPECT_EQ(result.error().code, "other.unspecified");
  EXPECT_EQ(result.error().message, "URL scheme not allowed for open_external_url: " + url);
  EXPECT_TRUE(opener.calls().empty());
  const auto* line = log.find("open_external_url: rejected non-allowlisted scheme", "external_url");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("url"), url);
  }
}

TEST(ExternalUrl, OpenerFailureIsIo) {
    test::RecordingOpener opener;
    // The opener reports kind Other; the command keeps its message behind a prefix but turns the
    // kind into Io.
    opener.set_failure(error::AppError::other("xdg-open exited with status 4"));
    auto result = open_external_url("https://a", opener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, error::ErrorKind::Io);
    EXPECT_EQ(result.error().code, "io.unspecified");
    EXPECT_EQ(result.error().message, "open_external_url: xdg-open exited with status 4");
}

}  // namespace
}  // namespace qm::commands
