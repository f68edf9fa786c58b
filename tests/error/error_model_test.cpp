/*
 * Pins how failures from outside become the error values that the program serializes, shows and
 * logs. Transport failures, operating system errors and AuthError values go in; out come AppError
 * objects with a kind, a code and a message, plus the yes-or-no questions asked about them, such
 * as is_unauthorized() and is_session_gone(). Most tests run a table of named cases through one
 * conversion and compare codes and texts exactly, so a changed word or key order fails here. The
 * tests share no state; those on logging each install their own capture before making the call.
 */
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/app_error.h"
#include "error/auth_error.h"
#include "error/network_error.h"
#include "error/transport_failure.h"
#include "sys/os_error.h"
#include "support/log_capture.h"

namespace qm::error {
namespace {

using sys::OsError;

// The 22 spaces after the full stop are part of the message. The file system cases compare whole
// strings, so a change to this gap or to the dash must be made on both sides.
const std::string kDiskFullTail = std::string(22, ' ') + "Free up space, then sync again \u2014 nothing was lost.";

// Sets only the description and the causes. The flags and the status stay at their defaults, and
// the cases count on that: a failure built this way with neutral text classifies as
// net_unspecified. The order of the causes is kept, first one outermost.
TransportFailure failure_with(std::string description, std::vector<TransportCause> causes = {}) {
  TransportFailure f;
  f.description = std::move(description);
  f.causes = std::move(causes);
  return f;
}

// Carries no system error, so a case built with it can match by its wording alone.
TransportCause text_cause(std::string text) { return {std::move(text), std::nullopt}; }
// Carries both the number and its text, and either may mark a dropped connection. To prove that
// the number counts, a case needs wording that is no marker itself, such as "Software caused
// abort" or "x".
TransportCause os_cause(OsError e) { return {e.text, e}; }

// Comparing the dumped text, and not parsed objects, is what checks the key order. The table also
// shows which keys depend on the kind: status and endpoint appear on Network when set, operation
// on Database, and Cancelled has no code.
TEST(ErrorModel, SerializesKeysInOrderAndLeavesAbsentOnesOut) {
  struct Case {
    const char* name;
    AppError error;
    const char* json;
  };
  const Case cases[] = {
      {"network 429 without endpoint", AppError::network(codes::net_http_4xx, "m", 429),
       R"({"kind":"Network","code":"net.http_4xx","status":429,"message":"m"})"},
      {"network with status and endpoint", AppError::network(codes::net_http_5xx, "m", 503, "upload"),
       R"({"kind":"Network","code":"net.http_5xx","status":503,"endpoint":"upload","message":"m"})"},
      {"network without status or endpoint", AppError::network(codes::net_dns, "m"),
       R"({"kind":"Network","code":"net.dns","message":"m"})"},
      {"database", AppError::database("Failed store commit", "disk I/O error"),
       R"({"kind":"Database","code":"db.unspecified","operation":"unknown","message":"Failed store commit: disk I/O error"})"},
      {"cancelled", AppError::cancelled("superseded"), R"({"kind":"Cancelled","message":"superseded"})"},
      {"auth", AppError::auth(codes::auth_no_session, "No active session"),
       R"({"kind":"Auth","code":"auth.no_session","message":"No active session"})"},
      {"parse", AppError::parse("bad row"), R"({"kind":"Parse","code":"parse.unspecified","message":"bad row"})"},
      {"internal", AppError::internal("x"), R"({"kind":"Internal","code":"internal.unspecified","message":"x"})"},
      {"device", AppError::device("x"), R"({"kind":"Device","code":"device.unspecified","message":"x"})"},
      {"other", AppError::other("x"), R"({"kind":"Other","code":"other.unspecified","message":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.serialize().dump(), c.json);
  }
}

// The kind decides which keys are written, not whether a field is filled. Here all three extra
// fields are set on an Other error and none of them reaches the JSON.
TEST(ErrorModel, NetworkFieldsOnOtherKindsStayOutOfJson) {
  AppError e = AppError::other("x");
  e.status = 500;
  e.endpoint = "ep";
  e.operation = "op";
  EXPECT_EQ(e.serialize().dump(), R"({"kind":"Other","code":"other.unspecified","message":"x"})");
}

TEST(ErrorModel, DisplayPrefixesOnlyCancelled) {
  EXPECT_EQ(AppError::cancelled("user stopped").display(), "cancelled: user stopped");
  // Two keys, kind and message: the "cancelled: " prefix belongs to display() and the JSON carries
  // the plain text.
  EXPECT_EQ(AppError::cancelled("user stopped").serialize().size(), 2u);
  EXPECT_EQ(AppError::other("user stopped").display(), "user stopped");
  // make() drops the code it is given when the kind is Cancelled, so the rule that such an error
  // has no code holds for this way of building one too.
  EXPECT_EQ(AppError::make(ErrorKind::Cancelled, codes::other_unspecified, "m").code, "");
}

// By default nlohmann's dump() throws on a string that is not valid UTF-8. Driver, system and
// server texts can hold such bytes, so they have to be replaced before serialization, or reporting
// an error would itself fail.
TEST(ErrorModel, OutsideTextIsMadeValidUtf8SoJsonCannotFail) {
  const OsError os = OsError::posix(EIO, "ok");
  // Each entry breaks UTF-8 in its own way and through another field: bytes that never occur in
  // it, a lead byte with nothing after it, a three-byte sequence cut after two, a lone
  // continuation byte in the endpoint, and an overlong form. The system error's own text is valid,
  // so in the io case only the context is bad.
  const std::vector<AppError> errors = {
      AppError::database("step", "bad \xff\xfe text"),
      AppError::io("ctx \xc3", os),
      AppError::other("tail \xe2\x82"),
      AppError::network(codes::net_unspecified, "m", std::nullopt, std::string("ep\x80")),
      AppError::from_auth(AuthError::TokenStore("\xc0\xaf")),
  };
  for (const AppError& e : errors) {
    SCOPED_TRACE(e.message);
    std::string dumped;
    EXPECT_NO_THROW(dumped = e.serialize().dump());
    // dump() leaves non-ASCII text unescaped by default, so the replacement character can be
    // looked for as its three raw bytes.
    EXPECT_NE(dumped.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
  }
}

// The cases fix an order of precedence: a time-out or a failed connect wins over a status, and a
// status wins over wording. A 502 described as "dns proxy failed" is therefore net_http_5xx and
// not net_dns.
TEST(ErrorModel, ClassifiesTransportFailures) {
  struct Case {
    const char* name;
    TransportFailure failure;
    std::string_view code;
  };
  // Starts from a description that matches nothing, as the "no facts" case confirms, so the code
  // of each case comes from what its lambda sets.
  auto with = [](auto mutate) {
    TransportFailure f = failure_with("GET https://svc.example/api/x");
    mutate(f);
    return f;
  };
  // The status cases sit on the edges of the ranges: 400 and 499 are 4xx, 500 is 5xx, and 302 and
  // 304 fall outside both. Name lookup wording counts in the description, while wording for a
  // dropped connection counts only in the causes, at any depth shown and in any letter case.
  // System numbers count within their own domain: 10054 is a drop as a Windows error but not as a
  // POSIX one.
  const Case cases[] = {
      {"time-out", with([](TransportFailure& f) { f.is_timeout = true; }), codes::net_timeout},
      {"time-out wins over status", with([](TransportFailure& f) { f.is_timeout = true; f.status = 500; }),
       codes::net_timeout},
      {"connect", with([](TransportFailure& f) { f.is_connect = true; }), codes::net_connect},
      {"connect wins over status", with([](TransportFailure& f) { f.is_connect = true; f.status = 401; }),
       codes::net_connect},
      {"401", with([](TransportFailure& f) { f.status = 401; }), codes::net_http_401},
      {"403", with([](TransportFailure& f) { f.status = 403; }), codes::net_http_403},
      {"404", with([](TransportFailure& f) { f.status = 404; }), codes::net_http_404},
      {"418", with([](TransportFailure& f) { f.status = 418; }), codes::net_http_4xx},
      {"400", with([](TransportFailure& f) { f.status = 400; }), codes::net_http_4xx},
      {"499", with([](TransportFailure& f) { f.status = 499; }), codes::net_http_4xx},
      {"500", with([](TransportFailure& f) { f.status = 500; }), codes::net_http_5xx},
      {"503", with([](TransportFailure& f) { f.status = 503; }), codes::net_http_5xx},
      {"304", with([](TransportFailure& f) { f.status = 304; }), codes::net_unspecified},
      {"302", with([](TransportFailure& f) { f.status = 302; }), codes::net_unspecified},
      {"status wins over dns text",
       with([](TransportFailure& f) { f.status = 502; f.description = "dns proxy failed"; }),
       codes::net_http_5xx},
      {"name resolution text", failure_with("lookup failed: Name Resolution failure"), codes::net_dns},
      {"DNS in capitals", failure_with("DNS error for svc.example"), codes::net_dns},
      {"getaddrinfo", failure_with("getaddrinfo() thread failed to start"), codes::net_dns},
      {"first cause posix ECONNABORTED",
       failure_with("send", {os_cause(OsError::posix(ECONNABORTED, "Software caused abort"))}),
       codes::net_connection_dropped},
      {"only cause posix ECONNREFUSED",
       failure_with("connect", {os_cause(OsError::posix(ECONNREFUSED, "Connection refused"))}),
       codes::net_unspecified},
      {"posix EADDRINUSE", failure_with("bind", {os_cause(OsError::posix(EADDRINUSE, "Address in use"))}),
       codes::net_unspecified},
      {"third cause text broken pipe",
       failure_with("send", {text_cause("request failed"), text_cause("io error"),
                             text_cause("write: Broken pipe")}),
       codes::net_connection_dropped},
      {"windows 10053 as second cause",
       failure_with("send", {text_cause("io error"), os_cause(OsError::windows(10053, "aborted"))}),
       codes::net_connection_dropped},
      {"windows 10054 as second cause",
       failure_with("send", {text_cause("io error"), os_cause(OsError::windows(10054, "x"))}),
       codes::net_connection_dropped},
      {"windows number in posix domain does not count",
       failure_with("send", {os_cause(OsError::posix(10054, "Unknown error 10054"))}), codes::net_unspecified},
      {"marker in description only does not count", failure_with("connection reset by peer"),
       codes::net_unspecified},
      {"marker text with digits", failure_with("send", {text_cause("IO: OS Error 10054 (forcibly)")}),
       codes::net_connection_dropped},
      {"decode failure alone", with([](TransportFailure& f) { f.is_decode = true; }), codes::net_unspecified},
      {"no facts", failure_with("GET https://svc.example/api/x"), codes::net_unspecified},
  };
  for (const Case& c : cases) {
    // All cases share the expectation below, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_network_error(c.failure), c.code);
  }
}

TEST(ErrorModel, EachDroppedMarkerAndKindIsRecognised) {
  const char* markers[] = {
      "os error 10049", "os error 10050", "os error 10051", "os error 10053", "os error 10054",
      "os error 10065", "can't assign requested address", "requested address is not valid",
      "connection reset", "connection aborted", "connection was aborted", "software caused connection abort",
      "forcibly closed", "broken pipe", "network is down", "network is unreachable", "host is unreachable",
      "no route to host",
  };
  for (const char* m : markers) {
    SCOPED_TRACE(m);
    // Text on both sides of the marker makes sure it is found inside a longer message and not just
    // when it is the whole text.
    const std::vector<TransportCause> chain = {text_cause(std::string("x: ") + m + " (y)")};
    EXPECT_TRUE(is_connection_dropped(chain));
  }
  // The cause text is left empty here and in the Windows loop below, so a match can come from the
  // number alone.
  const int posix_dropped[] = {ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED,
                               ENOTCONN,   EADDRNOTAVAIL, ENETDOWN,   EPIPE};
  for (int code : posix_dropped) {
    SCOPED_TRACE(code);
    const std::vector<TransportCause> chain = {{"", OsError::posix(code, "")}};
    EXPECT_TRUE(is_connection_dropped(chain));
  }
  const int windows_dropped[] = {10054, 10065, 1232, 10051, 1231, 10053, 10057, 10049, 10050, 109, 232, 10058};
  for (int code : windows_dropped) {
    SCOPED_TRACE(code);
    const std::vector<TransportCause> chain = {{"", OsError::windows(code, "")}};
    EXPECT_TRUE(is_connection_dropped(chain));
  }
  // A failure without causes is not a dropped connection.
  EXPECT_FALSE(is_connection_dropped({}));
  // A refused connection never came into being, so neither its number nor its wording may count as
  // a drop.
  const std::vector<TransportCause> refused = {{"Connection refused", OsError::posix(ECONNREFUSED, "")}};
  EXPECT_FALSE(is_connection_dropped(refused));
}

// Time-out, connect, name lookup and drop each give a fixed sentence without the caller's context.
// Whatever is left, a status included, gives context, colon and description, as in "upload chunk:
// request failed".
TEST(ErrorModel, UserMessagesFollowTheFailure) {
  struct Case {
    const char* name;
    TransportFailure failure;
    const char* message;
  };
  TransportFailure timeout = failure_with("GET u");
  timeout.is_timeout = true;
  TransportFailure connect = failure_with("GET u");
  connect.is_connect = true;
  TransportFailure status = failure_with("HTTP status server error (500) for url (u)");
  status.status = 500;
  const Case cases[] = {
      {"time-out", timeout, "The connection timed out. Check your internet and try again."},
      {"connect", connect, "Couldn't reach the server. Check your internet connection."},
      {"dns", failure_with("error: No such host is known"),
       "Couldn't reach the server. Check your internet connection."},
      {"dropped", failure_with("send", {text_cause("Connection reset by peer")}),
       "The connection dropped. Check your internet connection."},
      {"status", status, "upload chunk: HTTP status server error (500) for url (u)"},
      {"anything else", failure_with("request failed"), "upload chunk: request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_user_message("upload chunk", c.failure), c.message);
  }
}

// The status is carried over as a number beside the code, so 429 stays visible although the code
// only says 4xx. The endpoint stays empty; the message is built like the one for users.
TEST(ErrorModel, NetworkFromFailureCopiesStatusAndNoEndpoint) {
  TransportFailure f = failure_with("HTTP status client error (429) for url (u)");
  f.status = 429;
  const AppError e = AppError::network("sync state", f);
  EXPECT_EQ(e.kind, ErrorKind::Network);
  EXPECT_EQ(e.code, codes::net_http_4xx);
  EXPECT_EQ(e.status, std::optional<std::uint16_t>(429));
  EXPECT_EQ(e.endpoint, std::nullopt);
  EXPECT_EQ(e.message, "sync state: HTTP status client error (429) for url (u)");
}

TEST(ErrorModel, UserMessageLogsOneWarnWithFieldsInOrder) {
  // The capture has to be in place before the call, since the event is logged while the message is
  // being made.
  test::LogCapture cap;
  TransportFailure f = failure_with("error sending request for url (https://svc.example/api/x)",
                                    {text_cause("client error (SendRequest)"), text_cause("connection error"),
                                     os_cause(OsError::posix(ECONNRESET, "Connection reset by peer"))});
  // This flag is logged but does not steer the result: the message still follows from the
  // ECONNRESET in the last cause.
  f.is_request = true;
  const std::string message = network_user_message("history", f);
  EXPECT_EQ(message, "The connection dropped. Check your internet connection.");

  const auto events = cap.find_all("network error");
  // Fatal, because the next line reads the first event and must not do so on an empty list.
  ASSERT_EQ(events.size(), 1u);
  const test::CapturedEvent& e = events[0];
  EXPECT_EQ(e.level, log::Level::warn);
  EXPECT_EQ(e.target, "net");
  std::vector<std::string> names;
  for (const auto& field : e.fields) names.push_back(field.name);
  // Compares the whole list, so a missing, extra or moved field fails.
  EXPECT_EQ(names, (std::vector<std::string>{"context", "error", "is_connect", "is_timeout", "is_request",
                                             "code", "source_chain"}));
  EXPECT_EQ(e.field("context"), "history");
  // The log keeps the full description, which the sentence shown to the user leaves out.
  EXPECT_EQ(e.field("error"), f.description);
  EXPECT_EQ(e.field("is_connect"), "false");
  EXPECT_EQ(e.field("is_timeout"), "false");
  EXPECT_EQ(e.field("is_request"), "true");
  EXPECT_EQ(e.field("code"), "net.connection_dropped");
  // The causes are joined from first to last with ": ", and the description is not repeated among
  // them.
  EXPECT_EQ(e.field("source_chain"), "client error (SendRequest): connection error: Connection reset by peer");
}

TEST(ErrorModel, UserMessageLogsNothingWhenNetWarnIsOff) {
  const TransportFailure f = failure_with("request failed", {text_cause("inner")});
  std::string with_log;
  {
    // The block ends this first capture before the second one, with its own filter, is created.
    test::LogCapture cap;
    with_log = network_user_message("ctx", f);
  }
  test::LogCapture cap;
  // Raises the "net" target to error, which shuts out the warning. The message must be the same
  // with and without the log.
  cap.set_filter("net=error");
  EXPECT_EQ(network_user_message("ctx", f), with_log);
  EXPECT_EQ(cap.count("network error"), 0u);
}

// For a Network error any one of these is enough: code 401, status 401, "unauthorized" in any
// letter case, or "HTTP 401" in capitals. Lower-case "http 401" with a 5xx code therefore does not
// count, and neither do other kinds, even when their text says "unauthorized".
TEST(ErrorModel, RecognisesUnauthorizedNetworkErrorsOnly) {
  struct Case {
    const char* name;
    AppError error;
    bool unauthorized;
  };
  const Case cases[] = {
      {"network, no status, Unauthorized access", AppError::network(codes::net_unspecified, "Unauthorized access"),
       true},
      {"network, UNAUTHORIZED in capitals", AppError::network(codes::net_unspecified, "UNAUTHORIZED"), true},
      {"network status 401", AppError::network(codes::net_unspecified, "x", 401), true},
      {"network code 401", AppError::network(codes::net_http_401, "x"), true},
      {"network HTTP 401 in text", AppError::network(codes::net_unspecified, "got HTTP 401 back"), true},
      {"network http 401 lower case, 5xx code", AppError::network(codes::net_http_5xx, "http 401"), false},
      {"network 403", AppError::network(codes::net_http_403, "Forbidden", 403), false},
      {"database unauthorized", AppError::database("unauthorized", "unauthorized"), false},
      {"auth unauthorized", AppError::auth(codes::auth_unspecified, "unauthorized"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unauthorized(c.error), c.unauthorized);
  }
}

// Takes each AuthError through both conversions. from_auth() picks the kind by the error, so an
// HTTP failure becomes a Network error, while token_step() gives an Auth error for all of them. A
// 401 is thus net_http_401 in the first and auth_session_expired in the second.
TEST(ErrorModel, AuthErrorConversions) {
  TransportFailure http404 = failure_with("HTTP status client error (404) for url (u)");
  http404.status = 404;
  TransportFailure http401 = failure_with("HTTP status client error (401) for url (u)");
  http401.status = 401;
  struct Case {
    const char* name;
    AuthError error;
    // What text() gives. For HTTP failures it differs from the converted message below: "HTTP
    // error: ..." here, "auth: ..." there.
    const char* text;
    ErrorKind kind;
    std::string_view code;
    const char* message;
    std::string_view step_code;  // of a token step that failed with it
  };
  // The last column is the easiest to get wrong: a missing user, a missing or expired session and
  // a 401 leave no session to go on with and keep a code that says so. The others, wrong
  // credentials among them, fall back to auth_unspecified.
  const Case cases[] = {
      {"http 404", AuthError::Http(http404), "HTTP error: HTTP status client error (404) for url (u)",
       ErrorKind::Network, codes::net_http_404, "auth: HTTP status client error (404) for url (u)",
       codes::auth_unspecified},
      {"http 401", AuthError::Http(http401), "HTTP error: HTTP status client error (401) for url (u)",
       ErrorKind::Network, codes::net_http_401, "auth: HTTP status client error (401) for url (u)",
       codes::auth_session_expired},
      {"json", AuthError::Json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1",
       ErrorKind::Other, codes::other_unspecified, "JSON error: expected value at line 1 column 1",
       codes::auth_unspecified},
      {"token store", AuthError::TokenStore("locked"), "Token store error: locked", ErrorKind::Other,
       codes::other_unspecified, "Token store error: locked", codes::auth_unspecified},
      {"no session", AuthError::NoSession(), "No active session", ErrorKind::Auth, codes::auth_no_session,
       "No active session", codes::auth_no_session},
      {"invalid credentials", AuthError::InvalidCredentials(), "Email or Password is incorrect", ErrorKind::Auth,
       codes::auth_invalid_credentials, "Email or Password is incorrect", codes::auth_unspecified},
      {"user not found", AuthError::UserNotFound(), "User does not exist", ErrorKind::Auth,
       codes::auth_user_not_found, "User does not exist", codes::auth_user_not_found},
      {"empty field", AuthError::EmptyField("access_token"), "Empty response field: access_token", ErrorKind::Other,
       codes::other_unspecified, "Empty response field: access_token", codes::auth_unspecified},
      {"session expired", AuthError::SessionExpired("refresh rejected"),
       "Your session has expired. Please sign in again. (refresh rejected)", ErrorKind::Auth,
       codes::auth_session_expired, "Your session has expired. Please sign in again. (refresh rejected)",
       codes::auth_session_expired},
      {"io", AuthError::Io(OsError::posix(EACCES, "Permission denied")), "IO error: Permission denied",
       ErrorKind::Other, codes::other_unspecified, "IO error: Permission denied", codes::auth_unspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    const AppError e = AppError::from_auth(c.error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // An auth reply's status is never copied, so the JSON has no status key.
    EXPECT_FALSE(e.serialize().contains("status"));
    // A token step keeps the text; its code says whether any session is left to try again with.
    const AppError step = AppError::token_step("ensure_valid_token", c.error);
    EXPECT_EQ(step.kind, ErrorKind::Auth);
    EXPECT_EQ(step.code, c.step_code);
    EXPECT_EQ(step.message, std::string("ensure_valid_token: ") + c.text);
    // Holds for each code in the table but auth_unspecified, so a new case needs its step code
    // chosen with this rule in mind.
    EXPECT_EQ(is_session_gone(step), c.step_code != codes::auth_unspecified);
  }
  // The answer rests on the kind and the code. A network 401 does not mean that the session is
  // gone, and a code name that merely stands in the message does not either.
  EXPECT_FALSE(is_session_gone(AppError::network(codes::net_http_401, "x", 401)));
  EXPECT_FALSE(is_session_gone(AppError::other("auth.no_session")));
}

// Whether the disk is full depends on the number together with its domain. ENOSPC is 28 on Linux,
// yet a Windows 28 is an ordinary failure; 39 means a full disk on Windows but not in the POSIX
// domain. The context goes in brackets for a full disk and in front of the system text otherwise.
TEST(ErrorModel, FileSystemConversions) {
  struct Case {
    const char* name;
    AppError error;
    std::string_view code;
    // An owning string, unlike in the other tables, because the disk-full texts are put together
    // at run time with kDiskFullTail.
    std::string message;
  };
  // from_io_error() gets no context from its caller: a full disk is reported with "writing a file"
  // in the brackets, and other errors give the bare system text without a prefix.
  const Case cases[] = {
      {"io, posix ENOSPC", AppError::io("exporting the bundle", OsError::posix(ENOSPC, "No space left on device")),
       codes::io_disk_full, "This computer ran out of free disk space (exporting the bundle)." + kDiskFullTail},
      {"io, posix 39 is not disk full", AppError::io("removing", OsError::posix(39, "Directory not empty")),
       codes::io_unspecified, "removing: Directory not empty"},
      {"io, windows 39", AppError::io("copying", OsError::windows(39, "The disk is full.")), codes::io_disk_full,
       "This computer ran out of free disk space (copying)." + kDiskFullTail},
      {"io, windows 28 is not disk full", AppError::io("copying", OsError::windows(28, "out of paper")),
       codes::io_unspecified, "copying: out of paper"},
      {"from_io_error, windows 112", AppError::from_io_error(OsError::windows(112, "There is not enough space")),
       codes::io_disk_full, "This computer ran out of free disk space (writing a file)." + kDiskFullTail},
      {"from_io_error, posix ENOSPC", AppError::from_io_error(OsError::posix(ENOSPC, "No space left on device")),
       codes::io_disk_full, "This computer ran out of free disk space (writing a file)." + kDiskFullTail},
      {"from_io_error, other", AppError::from_io_error(OsError::posix(EACCES, "Permission denied")),
       codes::io_unspecified, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, ErrorKind::Io);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
  }
}

// The step goes into the message in front of the detail. The operation field is not derived from
// it and stays "unknown".
TEST(ErrorModel, DatabaseConversion) {
  const AppError e = AppError::database("Gallery prune delete", "database is locked");
  EXPECT_EQ(e.kind, ErrorKind::Database);
  EXPECT_EQ(e.code, codes::db_unspecified);
  EXPECT_EQ(e.operation, "unknown");
  EXPECT_EQ(e.message, "Gallery prune delete: database is locked");
}

}  // namespace
}  // namespace qm::error
