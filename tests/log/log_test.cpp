/*
 * Checks how a logged event becomes a line of text: its level and identity tags, the rendering of
 * its fields, the redaction of storage URLs and the filter that decides whether it is logged at
 * all. Most tests log through the level functions while a LogCapture is alive and then read back
 * both the finished line and the event's own fields. The redaction tables and the filter table
 * call their functions directly. Log identity is shared by the whole process, so the fixture
 * clears it around each test, and the captures are scoped objects whose filters nest.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "log/filter.h"
#include "log/format.h"
#include "log/identity.h"
#include "log/log.h"
#include "log/redact.h"
#include "log/logging_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env_var.h"

namespace qm::log {
namespace {

using test::LogCapture;

// The part of a line after the three brackets.
std::string body(const std::string& line) {
  // Each round moves just past the next "] ", so "[INF] [Ann] [u-7] tick" with its newline gives
  // "tick". The line must hold three brackets and end in a newline, which the final -1 drops. A
  // tag that itself contained "] " would make the cut too early.
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) pos = line.find("] ", pos) + 2;
  return line.substr(pos, line.size() - pos - 1);
}

TEST_F(Logging, LineBeforeAnyIdentity) {
  LogCapture cap;
  info("quillmere", "started", {{"version", "1.1.7"}});
  ASSERT_EQ(cap.size(), 1u);
  const std::string line = cap.events()[0].line;
  // The time comes from the real clock, so only its shape is checked: milliseconds and a signed
  // zone offset.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d )"
                                                 R"(\[INF\] \[\(not logged in\)\] \[none\] )")))
      << line;
  EXPECT_TRUE(line.ends_with("started version=\"1.1.7\"\n")) << line;
}

TEST_F(Logging, IdentityTags) {
  struct Step {
    const char* what;
    // An empty optional leaves that part of the identity as the earlier steps set it.
    std::optional<const char*> set_id, set_name;
    bool clear;
    const char* brackets;
  };
  // The steps build on one another, so their order matters. The name set in the second step is
  // hidden while there is no id, then appears as "Ann" once the third step sets only the id. After
  // the clear, the same id gives "unknown", which shows that the name was dropped too.
  const Step steps[] = {
      {"start", {}, {}, false, "[(not logged in)] [none] "},
      {"name without id", {}, "Ann", false, "[(not logged in)] [none] "},
      {"restore with id", "u-7", {}, false, "[Ann] [u-7] "},
      {"clear", {}, {}, true, "[(not logged in)] [none] "},
      {"id alone", "u-7", {}, false, "[unknown] [u-7] "},
      {"session without id", "-", {}, false, "[unknown] [-] "},
      {"profile name", {}, "Ann Lee", false, "[Ann Lee] [-] "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.clear) clear_log_identity();
    if (s.set_id) set_log_user_id(*s.set_id);
    if (s.set_name) set_log_user_name(*s.set_name);
    // A new capture for each step keeps the expected size at 1.
    LogCapture cap;
    info("quillmere", "tick");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_NE(cap.events()[0].line.find(std::string("[INF] ") + s.brackets + "tick\n"), std::string::npos)
        << cap.events()[0].line;
    // The tag functions must agree with what was written in the line.
    EXPECT_EQ("[" + log_user_name_tag() + "] [" + log_user_id_tag() + "] ", s.brackets);
  }
}

TEST_F(Logging, FieldRendering) {
  LogCapture cap;
  // This is 2^64 - 1, which a signed 64-bit conversion would turn into -1.
  const std::uint64_t big = 18446744073709551615u;
  info("parse::manifest", "[PERF] manifest attachment lookup",
       {{"paths", 12}, {"neg", -3}, {"big", big}, {"ms", 2.0}, {"ratio", 0.25}, {"ok", true},
        {"reason", Display{"Some(\"x\")"}}, {"log.file", "src/x.rs"}, {"text", "a \"q\" \\ b\nc\td"},
        {"ctl", std::string("\x01\x7f", 2)}, {"bad", "\xff ok \xc3\xa9"}, {"empty", ""}});
  ASSERT_EQ(cap.size(), 1u);
  const auto e = cap.events()[0];
  EXPECT_EQ(body(e.line),
            "[PERF] manifest attachment lookup paths=12 neg=-3 big=18446744073709551615 ms=2.0 ratio=0.25 "
            "ok=true reason=Some(\"x\") text=\"a \\\"q\\\" \\\\ b\\nc\\td\" ctl=\"\\u{1}\\u{7f}\" "
            "bad=\"\xEF\xBF\xBD ok \xc3\xa9\" empty=\"\"");

  // The capture keeps every field as the call site gave it, "log." names included.
  ASSERT_EQ(e.fields.size(), 12u);
  EXPECT_EQ(e.target, "parse::manifest");
  EXPECT_EQ(e.level, Level::info);
  EXPECT_EQ(e.field("log.file"), "src/x.rs");
  // The capture holds the raw text, with real newline and tab characters in place of the escapes
  // seen in the line.
  EXPECT_EQ(e.field("text"), "a \"q\" \\ b\nc\td");
  // This flag separates text that is quoted in the line from a Display value that is not.
  EXPECT_TRUE(e.find_field("text")->is_string);
  EXPECT_FALSE(e.find_field("reason")->is_string);
  EXPECT_EQ(e.field("reason"), "Some(\"x\")");
  EXPECT_EQ(e.field("ms"), "2.0");
  EXPECT_EQ(e.field("paths"), "12");
  EXPECT_EQ(cap.with_prefix("[PERF] ").size(), 1u);
}

TEST_F(Logging, LevelLabels) {
  LogCapture cap;
  // Trace and debug are off at the default level, so without this only three of the five lines
  // would be captured.
  cap.set_filter("trace");
  trace("quillmere", "m");
  debug("quillmere", "m");
  info("quillmere", "m");
  warn("quillmere", "m");
  error("quillmere", "m");
  const char* labels[] = {"[TRC] ", "[DBG] ", "[INF] ", "[WRN] ", "[ERR] "};
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(lines[i].find(labels[i]), std::string::npos) << lines[i];
}

TEST_F(Logging, Redaction) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"see https://bkt.s3.eu-west-1.amazonaws.com/a/b?x=1 now", "see [REDACTED_S3_URL] now"},
      {"S3://Bucket/Key,tail", "[REDACTED_S3_URL],tail"},
      {"https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"https://example.org/f?X-Amz-Expires=60", "[REDACTED_S3_URL]"},
      {"get HTTP://d111.CloudFront.NET/x.jpg)", "get [REDACTED_S3_URL])"},
      {"a https://h/p?x-amz-signature=abc&y=2 b", "a [REDACTED_S3_URL] b"},
      {"u=https://h/p?X-Amz-Credential=k/2026 v", "u=[REDACTED_S3_URL] v"},
      {"[s3://b/k] {s3://c/k} <s3://d> 's3://e' \"s3://f\"",
       "[[REDACTED_S3_URL]] {[REDACTED_S3_URL]} <[REDACTED_S3_URL]> '[REDACTED_S3_URL]' \"[REDACTED_S3_URL]\""},
      {"s3://b/k\\n", "[REDACTED_S3_URL]\\n"},
      {"s3://b/k\xc2\xa0next", "[REDACTED_S3_URL]\xc2\xa0next"},  // no-break space ends the URL
      {"s3:// nothing", "s3:// nothing"},
      {"https://amazonaws.evil.org/x", "https://amazonaws.evil.org/x"},
      {"ftp://x.amazonaws.com/y", "ftp://x.amazonaws.com/y"},  // only s3 and http(s) schemes count
      {"two https://a.amazonaws.com/1 and s3://b/2", "two [REDACTED_S3_URL] and [REDACTED_S3_URL]"},
      {"plain text without a url", "plain text without a url"},
      {"https://b.amazonaws.com/\xc3\xa9?x=1 tail", "[REDACTED_S3_URL] tail"},
      {"https://b.amazonaws.com/k\xe3\x80\x80rest", "[REDACTED_S3_URL]\xe3\x80\x80rest"},  // U+3000
      {"https://x.org/\xe3\x80\x80" "amazonaws.com", "https://x.org/\xe3\x80\x80" "amazonaws.com"},
      {"https://h/p?x-amz-foo=1", "https://h/p?x-amz-foo=1"},
      {"xhttps://a/s3://b/c", "xhttps://a/[REDACTED_S3_URL]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_s3_urls(c.in), c.out);
  }
}

// The redaction skips the pattern where it cannot match; on any text it must agree with a plain
// search-and-replace over the whole text with the same pattern.
TEST_F(Logging, RedactionAgreesWithWholeTextSearch) {
  RE2::Options options;
  options.set_case_sensitive(false);
  // In the http branch the lazy part runs to the first marker and the greedy part after it takes
  // the rest of the URL. Both stop at the same set of delimiters, so a marker beyond a space or
  // comma does not count.
  const RE2 reference(R"(s3://[^\t\n\x0B\f\r\x{85}\p{Z}"'<>\[\]{},\\)]+)"
                      R"(|https?://[^\t\n\x0B\f\r\x{85}\p{Z}"'<>\[\]{},\\)]*?)"
                      R"((?:amazonaws\.com|cloudfront\.net|x-amz-(?:signature|algorithm|credential|date|expires|signedheaders)))"
                      R"([^\t\n\x0B\f\r\x{85}\p{Z}"'<>\[\]{},\\)]*)",
                      options);
  // RE2 reports a bad pattern through ok() and does not throw, so a mistake in the reference has
  // to be caught here.
  ASSERT_TRUE(reference.ok());
  // Many pieces are fragments, so that URLs and markers also arise by chance from joins, such as
  // "s3" with "://" or "x-amz-" with "Signature". The delimiters among them cut some of these
  // short.
  const char* pieces[] = {"s3://",        "http://",       "HTTPS://", "://",   "s3",        "http",  "ps",
                          "amazonaws.com", "CloudFront.net", "X-Amz-Date", "x-amz-", "Signature", "a",     "/",
                          " ",            ",",             ")",        "\"",    "\xe3\x80\x80", "\xc3\xa9", "?k=v"};
  // The fixed seed gives the same 20000 texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // The remainder is 0 to 11, so each text has 1 to 12 pieces.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::string expected = text;
    RE2::GlobalReplace(&expected, reference, "[REDACTED_S3_URL]");
    ASSERT_EQ(redact_s3_urls(text), expected) << text;
  }
}

TEST_F(Logging, RedactionInLinesSparesTheTags) {
  // The id looks like a URL on purpose: the tags must come through unchanged while the same kind
  // of text in a field is replaced.
  set_log_user_id("s3://id-looking-tag");
  LogCapture cap;
  warn("net", "upload failed", {{"url", "see https://bkt.s3.eu-west-1.amazonaws.com/a/b?x=1 now"},
                                {"key", Display{"S3://Bucket/Key,tail"}}});
  ASSERT_EQ(cap.size(), 1u);
  const auto e = cap.events()[0];
  EXPECT_NE(e.line.find("[unknown] [s3://id-looking-tag] "), std::string::npos) << e.line;
  // Quoted strings and bare Display values are both redacted, and the comma ends the second URL,
  // so ",tail" survives.
  EXPECT_TRUE(e.line.ends_with(
      "upload failed url=\"see [REDACTED_S3_URL] now\" key=[REDACTED_S3_URL],tail\n"))
      << e.line;
  // The event itself is not redacted; only what is written is.
  EXPECT_EQ(e.field("url"), "see https://bkt.s3.eu-west-1.amazonaws.com/a/b?x=1 now");
}

TEST_F(Logging, Filter) {
  struct Case {
    std::optional<const char*> directives;  // nullopt: the variable is unset
    Level level;
    const char* target;
    bool enabled;
  };
  // The most specific matching target decides, whatever the order of the directives: with
  // "parse::manifest=warn,parse=trace", info for "parse::manifest::rows" is off but debug for
  // "parse::contacts" is on. Targets match by whole "::" parts, so "parse" does not cover
  // "parser". Case and spaces around names are ignored, and text that does not parse falls back to
  // info for all targets.
  const Case cases[] = {
      {std::nullopt, Level::info, "quillmere", true},
      {std::nullopt, Level::debug, "quillmere", false},
      {"", Level::debug, "net", false},
      {"debug", Level::debug, "parse::manifest", true},
      {"debug", Level::trace, "parse::manifest", false},
      {"WARN", Level::info, "net", false},
      {"net=error", Level::warn, "net", false},
      {"net=error", Level::error, "net", true},
      {"net=error", Level::info, "parse", true},  // targets without a directive stay at info
      {"parse=trace", Level::trace, "parse::manifest", true},
      {"parse=trace", Level::trace, "parser", false},
      {"parse=trace", Level::trace, "parse", true},
      {"parse=trace,parse::manifest=warn", Level::info, "parse::manifest", false},
      {"parse::manifest=warn,parse=trace", Level::info, "parse::manifest::rows", false},
      {"parse::manifest=warn,parse=trace", Level::debug, "parse::contacts", true},
      {"error, net = debug ,", Level::debug, "net", true},
      {"error, net = debug ,", Level::warn, "lifecycle", false},
      {"off", Level::error, "panic", false},
      {"debug,net=off", Level::error, "net", false},
      {"net=chatty", Level::debug, "net", false},  // does not parse: info
      {"net=chatty", Level::info, "net", true},
      {"=debug", Level::debug, "net", false},
      {"verbose", Level::info, "net", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives.value_or("<unset>")) + " / " + c.target);
    // Set before from_env() reads the variable. An empty optional stands for an unset variable,
    // which the table keeps apart from an empty string.
    const test::ScopedEnvVar directives("QUILLMERE_LOG", c.directives ? std::optional<std::string>(*c.directives)
                                                                       : std::nullopt);
    EXPECT_EQ(Filter::from_env().enabled(c.level, c.target), c.enabled);
  }
}

TEST_F(Logging, CaptureFilterScopes) {
  // The same check is repeated at the end, to show that the outer capture's filter went away with
  // it.
  EXPECT_FALSE(enabled(Level::debug, "db"));
  {
    LogCapture cap;
    cap.set_filter("db=debug");
    debug("db", "shown");
    debug("net", "hidden");
    {
      LogCapture inner;
      // The inner filter replaces the outer one and is not merged with it: "db=debug" no longer
      // holds, so the debug line for db is dropped, and "net=error" drops the warning.
      inner.set_filter("net=error");
      debug("db", "now hidden");
      warn("net", "hidden too");
      EXPECT_EQ(inner.size(), 0u);
    }
    debug("db", "shown again");
    // count compares the whole message; otherwise "shown again" would be counted here as well and
    // give 2.
    EXPECT_EQ(cap.count("shown"), 1u);
    EXPECT_EQ(cap.count("shown again"), 1u);
    EXPECT_EQ(cap.size(), 2u);
    EXPECT_NE(cap.find("shown", "db"), nullptr);
    // The message exists, but under another target, so the lookup gives null.
    EXPECT_EQ(cap.find("shown", "net"), nullptr);
  }
  EXPECT_FALSE(enabled(Level::debug, "db"));
  EXPECT_TRUE(enabled(Level::info, "db"));
}

}  // namespace
}  // namespace qm::log
