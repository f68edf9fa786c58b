#include "auth/auth_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "json/writer.h"
#include "log/sink.h"
#include "logfile/writer.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/socket_peer.h"
#include "support/temp_folder.h"

namespace qm::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Kind = error::AuthError::Kind;

constexpr std::string_view kEmail = "ann@example.com";
// The address and password have to agree with the seeded account, because sign_in uses them by
// default.
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kRefreshWarn = "auth refresh: server returned non-success status";
constexpr std::string_view kEmptyRefreshWarn = "auth refresh: empty refresh_token in reply; keeping the previous one";

// array() is spelled out so that the list does not depend on how braces around a single element
// are read.
ordered_json seed() {
  return {{"accounts", ordered_json::array({{{"email", kEmail}, {"password", kPassword}, {"id", "u-1"},
                                             {"first_name", "Ann"}}})}};
}

// ordered_json keeps keys in the order they came, so comparing this list checks the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Writes every log line that passes the filter into a daily file of its own folder, as the real
// logger would, so a test can search the folder afterwards.
class LogFolder final : public log::Sink {
 public:
  explicit LogFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    auto opened = logfile::DailyFileWriter::open(dir_, "quillmere", time::SystemClock{}.now_utc());
    if (opened) writer_ = std::move(*opened);
    // Registered last, once the writer has been set, because a line may arrive as soon as the sink
    // is known.
    log::add_sink(*this);
  }
  // Runs before the members are destroyed, so the logger cannot call into a writer that is gone.
  ~LogFolder() override { log::remove_sink(*this); }
  // The logger is given this very object. A copy would not be registered, yet its destructor would
  // still try to unregister it.
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  // consume and contains use the writer without checking it, so a test has to assert this before
  // anything is logged.
  bool ok() const { return writer_ != nullptr; }

  void consume(const log::Event&, std::string_view line) override {
    // Shared with contains, so a search does not run while a line is being written.
    std::lock_guard lock(mu_);
    writer_->write(time::SystemClock{}.now_utc(), line);
    writer_->flush();
  }

  // Whether any file below the folder holds `needle` (what `grep -r -F` would find).
  bool contains(std::string_view needle) {
    std::lock_guard lock(mu_);
    writer_->flush();
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_regular_file()) continue;
      // Binary mode keeps the bytes as written, with no line-end translation before the search.
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::unique_ptr<logfile::DailyFileWriter> writer_;
};

// One stand-in per suite, put back to its seed before every test.
class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<test::FakeService>(seed()); }
  static void TearDownTestSuite() { service_.reset(); }

  // The client is created anew for each test, while the service is shared. The reset therefore has
  // to succeed before a test can rely on request counts such as 1 or 0.
  void SetUp() override {
    ASSERT_TRUE(service_->running()) << service_->start_error();
    ASSERT_TRUE(service_->reset());
    auto client = net::HttpClient::create();
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
    // Lets the lowest level through, so that the searches for leaked secrets cover the most
    // detailed lines too.
    logs_.set_filter("trace");
  }

  std::expected<TokenSession, error::AuthError> sign_in(std::string_view email = kEmail,
                                                        std::string_view password = kPassword) {
    // The manual clock stands still unless a test advances it, so the expiry equals now plus the
    // lifetime to the second.
    return sign_in_exchange(*client_, service_->base_url(), settings_, email, password, temp_.clock());
  }
  std::expected<TokenSession, error::AuthError> refresh(const TokenSession& session) {
    return refresh_exchange(*client_, service_->base_url(), session, temp_.clock());
  }
  // A scripted answer serves one request, so the table tests push a new one for each case.
  void script(std::string_view endpoint, const ordered_json& fault) {
    ASSERT_TRUE(service_->push_fault(endpoint, fault));
  }

  // Declared first, so the test environment and clock exist before the members below and outlast
  // them.
  test::TempFolder temp_{std::make_shared<time::ManualClock>()};
  settings::SettingsStore settings_;
  static inline std::unique_ptr<test::FakeService> service_;
  std::shared_ptr<net::HttpClient> client_;
  test::LogCapture logs_;
};

// ---- helpers shared by the exchanges

TEST(AuthExchange, RedactSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string_view> secrets;
    std::string expected;
  };
  // Secrets are replaced one after the other in the order given, from left to right and without
  // overlap: aaa with secret aa leaves one a, while aaaa becomes two masks. Empty secrets are
  // skipped. Where one secret begins with another, the order matters: abc before abcdef turns
  // abcdef into a mask followed by def, so the longer one belongs first.
  const std::vector<Case> cases = {
      {"rt=abc at=xyz rt=abc", {"abc", "xyz"}, "rt=[REDACTED] at=[REDACTED] rt=[REDACTED]"},
      {"aaa aaaa", {"aa"}, "[REDACTED]a [REDACTED][REDACTED]"},
      {"keep me", {"", "nothing"}, "keep me"},
      {"abcdef", {"abcdef", "abc"}, "[REDACTED]"},
      {"abcdef", {"abc", "abcdef"}, "[REDACTED]def"},
      // Each secret works on the previous result, masks included.
      {"x RED", {"x", "RED"}, "[[REDACTED]ACTED] [REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
  EXPECT_EQ(redact_secrets("a-b", {"-"}), "a[REDACTED]b");
}

TEST(AuthExchange, IsUserNotFoundDetail) {
  // The body must be a JSON object whose detail is a string holding one of the two phrases
  // anywhere inside it. Letter case is ignored, but a doubled space or an accented letter breaks
  // the match. The j delimiter is needed because that body contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const std::pair<const char*, bool> cases[] = {
      {R"({"detail":"User Not Found"})", true},
      {R"j({"detail":"Sorry: USER DOES NOT EXIST (code 7)"})j", true},
      {R"({"detail":"user not found","other":1})", true},
      {R"({"detail":"Incorrect email or password"})", false},
      {R"({"detail":"user  not found"})", false},
      {R"({"detail":"Üser not found"})", false},
      {R"({"detail":["User not found"]})", false},
      {R"({"detail":{"msg":"User not found"}})", false},
      {R"({"detail":""})", false},
      {R"({"message":"User not found"})", false},
      {R"(["User not found"])", false},
      {"User not found", false},
      {"", false},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(is_user_not_found_detail(body), expected) << body;
}

TEST(AuthExchange, ExpiryFromExpiresIn) {
  const time::SystemTime now{std::chrono::seconds{1'767'225'600}};
  using std::chrono::seconds;
  // A missing lifetime counts as one hour. Zero and negative values are accepted and give a
  // session that is due at once or already past.
  EXPECT_EQ(expires_utc_after(std::nullopt, now), now + seconds{3600});
  EXPECT_EQ(expires_utc_after(0, now), now);
  EXPECT_EQ(expires_utc_after(-60, now), now - seconds{60});
  // Larger than 32 bits can hold, so a narrowing conversion on the way would show.
  EXPECT_EQ(expires_utc_after(3'000'000'000, now), now + seconds{3'000'000'000});
  // Beyond the magnitude limit, and within it but past what the time type holds (about 2262).
  for (std::int64_t s : {kMaxExpiresInSeconds + 1, -kMaxExpiresInSeconds - 1, kMaxExpiresInSeconds,
                         std::int64_t{8'000'000'000}, std::int64_t{-11'000'000'000}}) {
    // With 8,000,000,000 the sum is 9,767,225,600 seconds, past the roughly 9,223,372,036 that a
    // signed 64-bit count of nanoseconds can reach. With -11,000,000,000 it is -9,232,774,400,
    // just below the lower end. The addition has to be checked as well as the input.
    EXPECT_FALSE(expires_utc_after(s, now)) << s;
  }
}

TEST(AuthExchange, RefreshColumnKeepsWhatTheReplyLeavesOut) {
  TokenSession previous;
  previous.access_token = "at_old";
  previous.refresh_token = "rt_old";
  // Differs from the Bearer that a sign-in falls back to, so a kept value can be told from a
  // default.
  previous.token_type = "MAC";
  previous.session_id = "sess_old";
  previous.device_id = "dev";
  previous.user_name = "Ann Lee";
  previous.user_id = "u-1";
  const time::SystemTime now{std::chrono::seconds{1'767'225'600}};

  RefreshResponse bare;
  bare.access_token = "at_new";
  auto kept = token_session_from_response(bare, previous, now);
  ASSERT_TRUE(kept);
  // Starts from a full copy and changes two fields, so the comparison also catches any other field
  // that gets lost. The expiry is not carried over: without a lifetime in the reply it is now plus
  // 3600 seconds.
  TokenSession expected = previous;
  expected.access_token = "at_new";
  expected.expires_utc = now + std::chrono::seconds{3600};
  EXPECT_EQ(*kept, expected);

  RefreshResponse full{.access_token = "at_new", .refresh_token = "rt_new", .token_type = "Bearer",
                       .expires_in = 60, .session_id = "sess_new"};
  auto replaced = token_session_from_response(full, previous, now);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->refresh_token, "rt_new");
  EXPECT_EQ(replaced->token_type, "Bearer");
  EXPECT_EQ(replaced->session_id, "sess_new");
  EXPECT_EQ(replaced->expires_utc, now + std::chrono::seconds{60});
  // The reply sets no user name, so even a full one leaves the previous name in place.
  EXPECT_EQ(replaced->user_name, "Ann Lee");

  RefreshResponse empty_refresh = bare;
  // Present but empty is treated like absent; storing it would leave the session without a usable
  // refresh token.
  empty_refresh.refresh_token = "";
  EXPECT_EQ(token_session_from_response(empty_refresh, previous, now)->refresh_token, "rt_old");
}

TEST(AuthExchange, LocalDeviceNameFallsBackToUnknown) {
  test::TempFolder temp;
  EXPECT_EQ(local_device_name(), "test-host");
  // The test environment supplies test-host; without any host name the function returns a fixed
  // word instead of failing.
  temp.env().host = std::nullopt;
  EXPECT_EQ(local_device_name(), "unknown");
}

// ---- sign-in against the stand-in

class SignInExchange : public ExchangeTest {};

TEST_F(SignInExchange, SendsTheLoginRequestAndBuildsTheSession) {
  auto session = sign_in();
  ASSERT_TRUE(session) << session.error().text();

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A non-const copy, because operator[] on a const JSON object must not be used with a key that
  // is absent.
  ordered_json req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/v2/users/login");
  // No token exists before sign-in, so the request must go out without this header.
  EXPECT_FALSE(req["headers"].contains("authorization"));
  ordered_json body = req["body"];
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"email", "password", "device_id", "device_name",
                                                      "device_type", "has_installed_quillmere"}));
  EXPECT_EQ(body["email"], kEmail);
  EXPECT_EQ(body["password"], kPassword);
  EXPECT_EQ(body["device_name"], "test-host");
  EXPECT_EQ(body["device_type"], "Windows");
  EXPECT_EQ(body["has_installed_quillmere"], true);
  // Read through a fresh store, which shows that the id was saved to disk and not just kept in
  // settings_.
  const auto stored_id = settings::SettingsStore().load().device_id;
  ASSERT_TRUE(stored_id.has_value());
  EXPECT_EQ(body["device_id"], *stored_id);

  EXPECT_FALSE(session->access_token.empty());
  EXPECT_FALSE(session->refresh_token.empty());
  EXPECT_TRUE(session->session_id.has_value());
  EXPECT_EQ(session->device_id, *stored_id);
  EXPECT_EQ(session->expires_utc, temp_.clock().now_utc() + std::chrono::seconds{3600});
  EXPECT_NE(logs_.find("login successful", "auth::auth_service"), nullptr);

  // The same device id goes with every later sign-in.
  ASSERT_TRUE(sign_in());
  // Requests accumulate, so index 1 is the second sign-in.
  EXPECT_EQ(service_->requests().at(1).at("body").at("device_id"), *stored_id);
  EXPECT_FALSE(logs_.any_line_contains(kPassword));
}

// The two tokens are enough for a session. Type and lifetime fall back to Bearer and 3600 seconds,
// the other optional fields stay unset, and an unknown key is ignored. The device id stays the one
// that was sent, even though the reply names another.
TEST_F(SignInExchange, AReplyWithoutTypeAndLifetimeGetsTheDefaults) {
  script("v2/users/login", {{"status", 200},
                            {"body", {{"access_token", "at_scripted"}, {"refresh_token", "rt_scripted"},
                                      {"device_id", "someone-else"}, {"surprise", 1}}}});
  auto session = sign_in();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->access_token, "at_scripted");
  EXPECT_EQ(session->token_type, "Bearer");
  EXPECT_EQ(session->expires_utc, temp_.clock().now_utc() + std::chrono::seconds{3600});
  EXPECT_EQ(session->session_id, std::nullopt);
  EXPECT_EQ(session->user_name, std::nullopt);
  EXPECT_EQ(session->user_id, std::nullopt);
  EXPECT_EQ(session->device_id, service_->requests().at(0).at("body").at("device_id"));
  EXPECT_NE(session->device_id, "someone-else");
}

TEST_F(SignInExchange, AnswersBecomeTheirErrors) {
  struct Case {
    const char* name;
    ordered_json fault;  // null: the real answer to the credentials below
    std::string email;
    std::string password;
    Kind kind;
    std::string code;  // of AppError::from_auth
    std::string message;  // of AppError::from_auth; empty: not checked
  };
  const std::string email(kEmail);
  const std::string password(kPassword);
  // The detail text is considered for 400 and 401 only: the same words under 403 give a plain HTTP
  // error. 403 has a code of its own, while 418 and 500 fall into net.http_4xx and net.http_5xx.
  // In a 200 reply, a missing token counts as an empty one and the access token is checked first.
  // A repeated key, a wrong type, a fractional lifetime or one out of range rejects the whole
  // reply instead of being repaired.
  const std::vector<Case> cases = {
      {"unknown e-mail", nullptr, "nobody@example.com", password, Kind::UserNotFound, "auth.user_not_found",
       "User does not exist"},
      {"wrong password", nullptr, email, "wrong", Kind::InvalidCredentials, "auth.invalid_credentials",
       "Email or Password is incorrect"},
      {"detail in capitals", {{"status", 401}, {"body", {{"detail", "USER DOES NOT EXIST"}}}}, email, password,
       Kind::UserNotFound, "auth.user_not_found", "User does not exist"},
      {"400 naming the user", {{"status", 400}, {"body", {{"detail", "Hmm, User Not Found."}}}}, email, password,
       Kind::UserNotFound, "auth.user_not_found", ""},
      {"detail a list", {{"status", 400}, {"body", {{"detail", {"x"}}}}}, email, password,
       Kind::InvalidCredentials, "auth.invalid_credentials", ""},
      {"401 not JSON", {{"status", 401}, {"body", "<html>user not found</html>"}}, email, password,
       Kind::InvalidCredentials, "auth.invalid_credentials", ""},
      {"403", {{"status", 403}, {"body", {{"detail", "User not found"}}}}, email, password, Kind::Http,
       "net.http_403", ""},
      {"418", {{"status", 418}}, email, password, Kind::Http, "net.http_4xx", ""},
      {"500", {{"status", 500}}, email, password, Kind::Http, "net.http_5xx", ""},
      {"empty access token", {{"status", 200}, {"body", {{"access_token", ""}, {"refresh_token", "rt"}}}}, email,
       password, Kind::EmptyField, "other.unspecified", "Empty response field: access_token"},
      {"no tokens", {{"status", 200}, {"body", {{"token_type", "Bearer"}}}}, email, password, Kind::EmptyField,
       "other.unspecified", "Empty response field: access_token"},
      {"empty refresh token", {{"status", 200}, {"body", {{"access_token", "at"}, {"refresh_token", ""}}}}, email,
       password, Kind::EmptyField, "other.unspecified", "Empty response field: refresh_token"},
      {"repeated key", {{"status", 200}, {"body", R"({"access_token":"a","access_token":"b","refresh_token":"r"})"}},
       email, password, Kind::Http, "net.unspecified", ""},
      {"token of the wrong type", {{"status", 200}, {"body", {{"access_token", 5}, {"refresh_token", "r"}}}}, email,
       password, Kind::Http, "net.unspecified", ""},
      {"fractional lifetime",
       {{"status", 200}, {"body", {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600.5}}}}, email,
       password, Kind::Http, "net.unspecified", ""},
      {"lifetime past the date range",
       {{"status", 200},
        {"body", {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", kMaxExpiresInSeconds + 1}}}},
       email, password, Kind::Http, "net.unspecified", ""},
      {"not an object", {{"status", 200}, {"body", ordered_json::array({1})}}, email, password, Kind::Http,
       "net.unspecified", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) script("v2/users/login", c.fault);
    auto session = sign_in(c.email, c.password);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), c.kind) << session.error().text();
    const error::AppError app = error::AppError::from_auth(session.error());
    EXPECT_EQ(app.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(app.message, c.message);
    }
    // The status shows in the code at most; the serialised error must not have a field for it.
    EXPECT_FALSE(app.serialize().contains("status"));
    if (c.kind == Kind::Http) {
      EXPECT_EQ(app.kind, error::ErrorKind::Network);
    }
  }
  // Several cases above answer 200, so this also shows that success is logged only once the reply
  // has been accepted.
  EXPECT_EQ(logs_.count("login successful"), 0u);
  EXPECT_FALSE(logs_.any_line_contains(kPassword));
}

TEST_F(SignInExchange, AnUndecodableReplyIsNotQuotedInErrorsOrLogs) {
  // A raw line break inside a string makes the JSON parser's text quote what it had read.
  script("v2/users/login", {{"status", 200}, {"body", "{\"access_token\":\"at_leaked\nrest\"}"}});
  auto session = sign_in();
  ASSERT_FALSE(session);
  // Fatal, because the transport details are dereferenced next and belong to this kind of error.
  ASSERT_EQ(session.error().kind(), Kind::Http);
  const error::TransportFailure& failure = *session.error().transport();
  EXPECT_TRUE(failure.is_decode);
  // A fixed sentence stands in for the parser's own message, which could carry part of the token.
  EXPECT_EQ(failure.source_chain(), "reply body is not valid JSON");
  EXPECT_EQ(error::AppError::from_auth(session.error()).kind, error::ErrorKind::Network);
  EXPECT_FALSE(logs_.any_line_contains("at_leaked"));
}

TEST_F(SignInExchange, AnUnreachableServiceIsAnHttpError) {
  test::SocketPeer closed(test::SocketPeer::Mode::refuse);
  auto session = sign_in_exchange(*client_, closed.url("/api/"), settings_, kEmail, kPassword, temp_.clock());
  ASSERT_FALSE(session);
  ASSERT_EQ(session.error().kind(), Kind::Http);
  // Kind::Http also covers a connection that was not made; the code is what tells it from a
  // received status.
  EXPECT_EQ(error::AppError::from_auth(session.error()).code, "net.connect");
}

TEST_F(SignInExchange, ASettingsFailureSendsNothing) {
  // An ordinary file takes the place of the folder, so settings.json cannot be created beneath it
  // and the device id cannot be stored. The exchange has to stop there, before any request goes
  // out.
  const fs::path blocker = temp_.root() / "not-a-folder";
  std::ofstream(blocker) << "x";
  settings::SettingsStore broken(blocker / "settings.json");
  auto session = sign_in_exchange(*client_, service_->base_url(), broken, kEmail, kPassword, temp_.clock());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), Kind::Io);
  EXPECT_TRUE(service_->requests().empty());
}

// ---- refresh against the stand-in

class RefreshExchange : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function only. Without this check the
    // code below would go on to use a client that may be null.
    if (HasFatalFailure()) return;
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    // Set by hand, so that the tests can see a refresh carry both user fields over.
    session_.user_name = "Ann Lee";
    session_.user_id = "u-1";
    // Drops the traces of the sign-in above, so that request and log counts start from zero at the
    // refresh.
    ASSERT_TRUE(service_->clear_requests());
    logs_.clear();
  }

  TokenSession session_;
};

TEST_F(RefreshExchange, SendsTheRefreshRequestAndKeepsTheUserFields) {
  // Moves the clock 300 seconds on, so the new expiry must lie 3900 seconds after sign-in; one
  // counted from the old time would fail.
  temp_.clock().advance(std::chrono::minutes{5});
  auto next = refresh(session_);
  ASSERT_TRUE(next) << next.error().text();

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  ordered_json req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/v2/users/refresh");
  // The refresh is authorised with the access token it is about to replace.
  EXPECT_EQ(req["headers"]["authorization"], "Bearer " + session_.access_token);
  EXPECT_EQ(keys_of(req["body"]), (std::vector<std::string>{"device_id", "refresh_token", "session_id"}));
  EXPECT_EQ(req["body"]["device_id"], session_.device_id);
  EXPECT_EQ(req["body"]["refresh_token"], session_.refresh_token);
  EXPECT_EQ(req["body"]["session_id"], *session_.session_id);

  EXPECT_NE(next->access_token, session_.access_token);
  EXPECT_NE(next->refresh_token, session_.refresh_token);  // the stand-in rotates it
  EXPECT_EQ(next->session_id, session_.session_id);
  EXPECT_EQ(next->device_id, session_.device_id);
  EXPECT_EQ(next->user_name, "Ann Lee");
  EXPECT_EQ(next->user_id, "u-1");
  EXPECT_EQ(next->expires_utc, temp_.clock().now_utc() + std::chrono::seconds{3600});

  // The rotated refresh token works; the old one is now refused.
  EXPECT_TRUE(refresh(*next));
  // Reuses the session from before both refreshes. A caller therefore has to store each new
  // session, since the old refresh token is no longer accepted.
  auto stale = refresh(session_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Kind::SessionExpired);
  EXPECT_EQ(stale.error().detail(), R"(Refresh rejected (401 Unauthorized): {"detail":"Invalid refresh token"})");
}

TEST_F(RefreshExchange, ARejectionIsMaskedInTheErrorAndInTheLog) {
  LogFolder folder(temp_.root() / "logs");
  ASSERT_TRUE(folder.ok());
  // Holds all three secrets, blanks at both ends, and 700 characters of padding that push it past
  // the preview's limit.
  const std::string body = "  {\"detail\":\"refresh " + session_.refresh_token + " of " + session_.access_token +
                           " on " + session_.device_id + " refused\",\"pad\":\"" + std::string(700, 'p') +
                           "\"}\n";
  script("v2/users/refresh", {{"status", 404}, {"body", body}});

  auto next = refresh(session_);
  ASSERT_FALSE(next);
  ASSERT_EQ(next.error().kind(), Kind::SessionExpired);
  const std::string masked = "{\"detail\":\"refresh [REDACTED] of [REDACTED] on [REDACTED] refused\",\"pad\":\"" +
                             std::string(700, 'p') + "\"}";
  // The error text has the body trimmed and masked but not shortened, so the padding is there in
  // full.
  EXPECT_EQ(next.error().text(),
            "Your session has expired. Please sign in again. (Refresh rejected (404 Not Found): " + masked + ")");

  const auto* warn = logs_.find(kRefreshWarn, "auth::auth_service");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(warn->field("method"), "POST");
  EXPECT_EQ(warn->field("endpoint"), "v2/users/refresh");
  EXPECT_EQ(warn->field("status"), "404");
  const std::string preview = warn->field("body_preview").value_or("");
  EXPECT_EQ(preview.size(), 512u);
  // The preview keeps the two leading blanks and is cut to 512 bytes. Masking has to come before
  // the cut: a secret sliced by it would no longer match and its first part would be logged.
  EXPECT_EQ(preview, ("  " + masked).substr(0, 512));

  // Shows first that the warning reached the file; on an empty folder the two checks below would
  // pass without proving anything.
  EXPECT_TRUE(folder.contains("auth refresh: server returned non-success status"));
  EXPECT_FALSE(folder.contains(session_.refresh_token));
  EXPECT_FALSE(folder.contains(session_.access_token));
}

TEST_F(RefreshExchange, StatusesBecomeTheirErrors) {
  struct Case {
    const char* name;
    ordered_json fault;
    Kind kind;
    std::string text;  // the error's display text; empty: not checked
  };
  const std::string rt = session_.refresh_token;
  // The status picks the error: 500 and 599 become TokenStore, 401 becomes SessionExpired and 410
  // becomes UserNotFound. A 2xx reply can still fail, by lacking an access token or by not
  // decoding.
  const std::vector<Case> cases = {
      {"599 with the token twice", {{"status", 599}, {"body", "bad " + rt + " and " + rt + " "}}, Kind::TokenStore,
       "Token store error: Refresh failed (599 <unknown status code>): bad [REDACTED] and [REDACTED]"},
      {"500", {{"status", 500}, {"body", ""}}, Kind::TokenStore,
       "Token store error: Refresh failed (500 Internal Server Error): "},
      {"401", {{"status", 401}, {"body", "nope"}}, Kind::SessionExpired,
       "Your session has expired. Please sign in again. (Refresh rejected (401 Unauthorized): nope)"},
      {"410", {{"status", 410}, {"body", "gone"}}, Kind::UserNotFound, "User does not exist"},
      {"2xx without access token", {{"status", 200}, {"body", {{"refresh_token", "rt_x"}}}}, Kind::EmptyField,
       "Empty response field: access_token"},
      {"2xx repeated key", {{"status", 200}, {"body", R"({"access_token":"a","access_token":"b"})"}}, Kind::Http,
       ""},
      {"2xx lifetime out of range",
       {{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", -kMaxExpiresInSeconds - 1}}}}, Kind::Http,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("v2/users/refresh", c.fault);
    auto next = refresh(session_);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), c.kind) << next.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(next.error().text(), c.text);
    }
  }
  const auto warnings = logs_.find_all(kRefreshWarn);
  // One warning for each of 599, 500, 401 and 410. The three 2xx cases fail later, while the reply
  // is read, and do not log this line.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].field("status"), "599");
  // The trailing blank survives here, whereas the error text for the same reply ends at the mask.
  EXPECT_EQ(warnings[0].field("body_preview"), "bad [REDACTED] and [REDACTED] ");
  EXPECT_FALSE(logs_.any_line_contains(rt));
}

TEST_F(RefreshExchange, ADeletedAccountIsUserNotFound) {
  ASSERT_TRUE(service_->add_account({{"email", kEmail}, {"deleted", true}}));
  auto next = refresh(session_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), Kind::UserNotFound);
}

// The request needs a session id, so a stored session without one ends in a new sign-in before
// anything is sent or logged.
TEST_F(RefreshExchange, ASessionWithoutIdSendsNothing) {
  session_.session_id.reset();
  auto next = refresh(session_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), Kind::SessionExpired);
  EXPECT_EQ(next.error().text(),
            "Your session has expired. Please sign in again. (No session_id on persisted session — please sign in "
            "again.)");
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(logs_.size(), 0u);
}

TEST_F(RefreshExchange, AnEmptyRefreshTokenInTheReplyKeepsThePreviousOne) {
  script("v2/users/refresh", {{"status", 200}, {"body", {{"access_token", "at_new"}, {"refresh_token", ""}}}});
  auto next = refresh(session_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->access_token, "at_new");
  EXPECT_EQ(next->refresh_token, session_.refresh_token);
  // An empty token is replaced quietly in the session but not in the log: the warning records that
  // the reply held one.
  const auto* warn = logs_.find(kEmptyRefreshWarn, "auth::auth_service");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
}

TEST_F(RefreshExchange, AReplyWithOnlyAnAccessTokenKeepsTheRest) {
  // A sign-in default would give Bearer here, so keeping MAC shows that the old value was used.
  session_.token_type = "MAC";
  script("v2/users/refresh", {{"status", 200}, {"body", {{"access_token", "at_new"}, {"expires_in", 60}}}});
  auto next = refresh(session_);
  ASSERT_TRUE(next) << next.error().text();
  TokenSession expected = session_;
  expected.access_token = "at_new";
  expected.expires_utc = temp_.clock().now_utc() + std::chrono::seconds{60};
  EXPECT_EQ(*next, expected);
  // A refresh token that is simply left out is normal and logs nothing; the warning is for one
  // that is present but empty.
  EXPECT_EQ(logs_.count(kEmptyRefreshWarn), 0u);
}

}  // namespace
}  // namespace qm::auth
