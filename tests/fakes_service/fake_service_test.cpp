// The stand-in service as tests drive it: a real process on a real loopback port.

#include "support/fake_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "json/reader.h"

namespace {

using Service = qm::test::FakeService;
using qm::test::http_request;
using qm::test::HttpReply;
using Json = nlohmann::ordered_json;

// Two accounts that the tests below lean on: ann, who can sign in, and gone, whose deleted flag
// makes her sign-in fail. Json is an ordered_json, so the keys stay in the order written here, and
// the profile test compares the reply text against that order. The stray "unknown_key" is there
// because a profile has to return it too.
Json seed() {
  return {{"accounts",
           {{{"email", "ann@example.org"},
             {"password", "pw-ann"},
             {"id", "u-ann"},
             {"first_name", "Ann"},
             {"last_name", "Lee"},
             {"is_active", true},
             {"external_sources", {{{"source_name", "imessages"}, {"extra_data", {{"last_imsg_id", 17}}}}}},
             {"unknown_key", "kept"}},
            {{"email", "gone@example.org"}, {"password", "pw-gone"}, {"deleted", true}}}}};
}

// The device id is fixed at "dev-1", and other tests compare against it in the token reply and in
// the logged request body, so a change here has to be made there as well.
HttpReply login(const Service& s, const std::string& email, const std::string& password) {
  return http_request("POST", s.url("v2/users/login"),
                      Json{{"email", email}, {"password", password}, {"device_id", "dev-1"}}.dump());
}

// Sends the tokens of an earlier login or refresh reply. value() puts an empty string where a key
// is absent, but it throws if tokens is not a JSON object, so a reply that may have failed should
// have its status checked first.
HttpReply refresh(const Service& s, const Json& tokens) {
  return http_request("POST", s.url("v2/users/refresh"),
                      Json{{"device_id", "dev-1"},
                           {"refresh_token", tokens.value("refresh_token", "")},
                           {"session_id", tokens.value("session_id", "")}}
                          .dump(),
                      {"Authorization: Bearer " + tokens.value("access_token", "")});
}

HttpReply profile(const Service& s, const std::string& access_token) {
  return http_request("GET", s.url("users/profile"), "", {"Authorization: Bearer " + access_token});
}

// The shape of the error replies, {"detail": "..."}, built so that a whole body can be compared in
// one step.
Json detail(const std::string& text) { return {{"detail", text}}; }

// Inside this namespace FakeService means the fixture, and the class being driven is reached
// through the alias Service. GoogleTest builds a new fixture for each test, so accounts, queued
// faults, settings and the request log never carry over from one test to the next.
class FakeService : public ::testing::Test {
 protected:
  // The service is started by its constructor, which runs before SetUp. A fatal failure here keeps
  // the test body from running, so one clear start error is reported in place of a string of
  // failed requests.
  void SetUp() override { ASSERT_TRUE(service_.running()) << service_.start_error(); }
  Service service_{seed()};
};

TEST_F(FakeService, StartsOnPortZeroAndWritesThePortFile) {
  EXPECT_GT(service_.port(), 0);
  std::ifstream in(service_.port_file());
  int written = 0;
  ASSERT_TRUE(in >> written);
  EXPECT_EQ(written, service_.port());
  // The base ends in a slash, and the paths handed to url() in these tests begin without one:
  // "v2/users/login" is logged as "/api/v2/users/login".
  EXPECT_EQ(service_.base_url(), fmt::format("http://127.0.0.1:{}/api/", service_.port()));
}

TEST_F(FakeService, ServesTheSeededAccount) {
  const HttpReply signed_in = login(service_, "ann@example.org", "pw-ann");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const Json tokens = signed_in.json();
  // Collecting the keys into a vector checks their order as well as their presence, since items()
  // walks an ordered_json in the order the reply had them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tokens.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type", "expires_in", "session_id",
                                            "device_id"}));
  EXPECT_EQ(tokens["token_type"], "Bearer");
  // 3600 is the lifetime in force until set_config changes it; the reset test expects to see it
  // come back.
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["device_id"], "dev-1");

  // The profile is the account without its password and deleted flag, keys in seeded order.
  const HttpReply me = profile(service_, tokens["access_token"]);
  ASSERT_EQ(me.status, 200) << me.body;
  // The seeded ann has no deleted flag, so the password is the one key to take out.
  Json expected = seed()["accounts"][0];
  expected.erase("password");
  // The comparison is on text, so key order, spacing and number format count. Passing the expected
  // value through the strict reader gives it the same dump form that the reader's own values have.
  EXPECT_EQ(me.body, qm::json::parse_strict(expected.dump())->dump());

  // Refresh rotates the refresh token; the earlier tokens stop working.
  const HttpReply renewed = refresh(service_, tokens);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const Json next = renewed.json();
  EXPECT_NE(next["refresh_token"], tokens["refresh_token"]);
  EXPECT_NE(next["access_token"], tokens["access_token"]);
  // The session outlives the refresh: the id stays the same while both tokens are replaced.
  EXPECT_EQ(next["session_id"], tokens["session_id"]);
  EXPECT_EQ(profile(service_, next["access_token"]).status, 200);
  EXPECT_EQ(profile(service_, tokens["access_token"]).json(), detail("Token expired"));
  // Sends the first token set again. Its refresh token was used up by the refresh above, so the
  // second use is refused although the session still exists.
  const HttpReply stale = refresh(service_, tokens);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.json(), detail("Invalid refresh token"));
}

// The replies are fetched while the case list is being built and are checked in one loop at the
// end. The order of the steps therefore matters: ann signs in first, then the token lifetime drops
// to 0, then her account is marked deleted, and each case sees the state at that moment.
TEST_F(FakeService, RefusesAsTheServiceDoes) {
  struct Case {
    const char* name;
    HttpReply reply;
    long status;
    // A null body means that the text of the reply is not compared, as in the 422 case, where the
    // status alone is checked.
    Json body;
  };
  // Has to come before the lifetime is set to 0. The last case expects "User not found" for this
  // token, not "Token expired", so the token must still be within the 3600 seconds it was issued
  // with.
  const Json ann = login(service_, "ann@example.org", "pw-ann").json();
  // A copy with one change, so the refresh token is genuine and the session id is the sole reason
  // for the refusal. ann itself stays intact for the later cases.
  Json unknown_session = ann;
  unknown_session["session_id"] = "sess_nope";

  std::vector<Case> cases = {
      {"wrong password", login(service_, "ann@example.org", "nope"), 401, detail("Incorrect email or password")},
      {"unknown e-mail", login(service_, "who@example.org", "pw"), 401, detail("User not found")},
      {"deleted account", login(service_, "gone@example.org", "pw-gone"), 401, detail("User not found")},
      {"unknown session", refresh(service_, unknown_session), 401, detail("Invalid refresh token")},
      {"unknown bearer", profile(service_, "at_nope"), 401, detail("Token expired")},
      {"no body", http_request("POST", service_.url("v2/users/login"), "not json"), 422, nullptr},
  };
  // With a lifetime of 0 a token has expired by the time it is first used, which tests expiry
  // without waiting.
  ASSERT_TRUE(service_.set_config({{"token_lifetime_s", 0}}));
  const Json expiring = login(service_, "ann@example.org", "pw-ann").json();
  EXPECT_EQ(expiring["expires_in"], 0);
  cases.push_back({"expired bearer", profile(service_, expiring["access_token"]), 401, detail("Token expired")});

  // Adding an e-mail that already exists acts on the existing account. The two cases that follow
  // get the same text with different statuses: 410 from refresh and 401 from the profile.
  ASSERT_TRUE(service_.add_account({{"email", "ann@example.org"}, {"deleted", true}}));
  cases.push_back({"deleted, refresh", refresh(service_, ann), 410, detail("User not found")});
  cases.push_back({"deleted, profile", profile(service_, ann["access_token"]), 401, detail("User not found")});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    if (!c.body.is_null()) {
      EXPECT_EQ(c.reply.json(), c.body);
    }
  }
}

// The five queued entries cover six logins, because one has times 2: a 503, two raw 200s, a
// delayed 502, a dropped connection, and a delay followed by the normal answer. The seventh login
// finds the queue empty. That is where the 7 logged requests at the end come from.
TEST_F(FakeService, QueuedFaultsAnswerInOrderThenServiceResumes) {
  ASSERT_TRUE(service_.push_faults("v2/users/login", Json::array({
                                                         {{"status", 503}, {"body", {{"detail", "busy"}}}},
                                                         {{"status", 200}, {"body", R"({"a":1,"a":2})"}, {"times", 2}},
                                                         {{"status", 502}, {"delay_ms", 300}},
                                                         {{"reset", true}},
                                                         {{"delay_ms", 50}},
                                                     })));
  const HttpReply first = login(service_, "ann@example.org", "pw-ann");
  EXPECT_EQ(first.status, 503);
  // A fault body given as an object is sent as its JSON text. One given as a string goes out
  // unchanged, which is how the next two replies can carry a repeated key that a Json object could
  // not hold.
  EXPECT_EQ(first.body, R"({"detail":"busy"})");
  for (int i = 0; i < 2; ++i) {
    const HttpReply raw = login(service_, "ann@example.org", "pw-ann");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, R"({"a":1,"a":2})");  // sent byte for byte
  }
  // The steady clock is not moved by changes to the system time. Just the lower bound is checked,
  // since a loaded machine may add any amount to the 300 ms.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(login(service_, "ann@example.org", "pw-ann").status, 502);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));

  // The connection is reset before any HTTP status arrives, so the status stays 0 and the cause
  // has to be read from the curl code and the errno.
  const HttpReply dropped = login(service_, "ann@example.org", "pw-ann");
  EXPECT_EQ(dropped.curl_code, CURLE_RECV_ERROR);
  EXPECT_EQ(dropped.os_errno, ECONNRESET);
  EXPECT_EQ(dropped.status, 0);

  // A delay alone, then the normal answer, and normal service afterwards.
  for (int i = 0; i < 2; ++i) {
    const HttpReply ok = login(service_, "ann@example.org", "pw-ann");
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.json().contains("access_token"));
  }
  // A queue that has been used up leaves no entry behind: the listing is an empty object, not an
  // endpoint with an empty list.
  EXPECT_EQ(service_.control("GET", "faults").json(), Json::object());
  EXPECT_EQ(service_.requests().size(), 7u);  // faulted requests are logged too
}

// A fault key may start with a method. The token "at_x" was never issued, so the 500 shows that a
// fault is answered ahead of the token check, and the 401 that follows shows that it served one
// request.
TEST_F(FakeService, FaultsCanTargetOneMethodAndRefuseUnknownEndpoints) {
  ASSERT_TRUE(service_.push_fault("GET users/profile", {{"status", 500}}));
  EXPECT_EQ(profile(service_, "at_x").status, 500);
  EXPECT_EQ(profile(service_, "at_x").status, 401);

  const HttpReply unknown =
      service_.control("POST", "faults", {{"endpoint", "v2/users/logout"}, {"faults", {{{"status", 500}}}}});
  EXPECT_EQ(unknown.status, 400);
  // An entry that asks for no status, delay, reset or body is refused even though the endpoint is
  // known.
  const HttpReply idle =
      service_.control("POST", "faults", {{"endpoint", "users/profile"}, {"faults", {Json::object()}}});
  EXPECT_EQ(idle.status, 400);
}

// Three of the calls below are data requests and get seq 1 to 3: bob's login, the login with a
// repeated key, and the unknown endpoint. Adding an account, changing the settings and listing the
// accounts go through the control side and leave no entry.
TEST_F(FakeService, RequestLogHoldsDataRequestsOnly) {
  ASSERT_TRUE(service_.add_account({{"email", "bob@example.org"}, {"password", "pw-bob"}}));
  ASSERT_TRUE(service_.set_config({{"token_lifetime_s", 60}}));
  login(service_, "bob@example.org", "pw-bob");
  http_request("POST", service_.url("v2/users/login"), R"({"email":"x","email":"y"})", {"X-Mixed-Case: Yes"});
  http_request("GET", service_.url("no/such/endpoint"));
  service_.control("GET", "accounts");

  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["seq"], 1);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/v2/users/login");
  // login() passes no headers of its own, so this content type is supplied by http_request.
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["body"], (Json{{"email", "bob@example.org"}, {"password", "pw-bob"}, {"device_id", "dev-1"}}));
  // Header names are logged in lower case, so they have to be looked up that way; the values keep
  // their case.
  EXPECT_EQ(log[1]["headers"]["x-mixed-case"], "Yes");
  EXPECT_EQ(log[1]["body"], R"({"email":"x","email":"y"})");  // a body that does not parse strictly stays text
  EXPECT_EQ(log[2]["seq"], 3);
  EXPECT_EQ(log[2]["path"], "/api/no/such/endpoint");
  for (const auto& entry : log) EXPECT_FALSE(entry["headers"].contains("remote_addr"));

  // The log file holds one JSON object per line, equal to what requests() returns. It is read
  // before the reset below, which empties the log.
  std::ifstream file(service_.request_log_file());
  std::vector<Json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(*qm::json::parse_strict(line));
  EXPECT_EQ(lines, log);

  // Reset: back to the seed, with an empty log numbered from 1 again.
  ASSERT_TRUE(service_.reset());
  EXPECT_TRUE(service_.requests().empty());
  // bob was added after the start, so the reset removes him. His refused login is the first
  // request after the reset and is therefore the entry with seq 1 checked below.
  EXPECT_EQ(login(service_, "bob@example.org", "pw-bob").status, 401);
  EXPECT_EQ(login(service_, "ann@example.org", "pw-ann").json()["expires_in"], 3600);
  EXPECT_EQ(service_.requests().at(0)["seq"], 1);
}

TEST_F(FakeService, RunHistoryAndSummariesPerAccount) {
  const std::string token = login(service_, "ann@example.org", "pw-ann").json()["access_token"];
  const std::string auth = "Authorization: Bearer " + token;
  // The doubled braces are how fmt writes literal ones. Building each record as fixed text makes
  // it possible to compare the listing byte for byte.
  const auto run = [](const char* id, const char* finished) {
    return fmt::format(R"({{"runId":"{}","startedAt":"s","finishedAt":"{}","mode":"forward","sources":[]}})", id, finished);
  };
  EXPECT_EQ(http_request("POST", service_.url("sync-runs"), run("r1", "2024-05-01T10:00:00Z"), {auth}).status, 201);
  // 12:30 at +02:00 is 10:30 UTC, half an hour after the first r1. The next post repeats r1 with a
  // finish time two days later, which replaces the first version and moves r1 ahead of r2.
  EXPECT_EQ(http_request("POST", service_.url("sync-runs"), run("r2", "2024-05-01T12:30:00+02:00"), {auth}).status, 201);
  EXPECT_EQ(http_request("POST", service_.url("sync-runs"), run("r1", "2024-05-03T10:00:00Z"), {auth}).status, 201);
  // This record has no runId and gets 422. The post after it has no Authorization header and gets
  // 401. Neither is kept, so ann still has two runs further down.
  EXPECT_EQ(http_request("POST", service_.url("sync-runs"), R"({"startedAt":"s"})", {auth}).status, 422);
  EXPECT_EQ(http_request("POST", service_.url("sync-runs"), run("r3", "x")).status, 401);
  // A run dated 2030 would head any list it appeared in, so its absence from ann's listing shows
  // that the histories are kept apart by account.
  ASSERT_TRUE(service_.add_sync_runs("gone@example.org", Json::array({Json::parse(run("v1", "2030-01-01T00:00:00Z"))})));

  // Newest first by instant, a replaced record in its new version, as the bytes received.
  const HttpReply listed = http_request("GET", service_.url("sync-runs?limit=5"), "", {auth});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"runs":[)" + run("r1", "2024-05-03T10:00:00Z") + "," + run("r2", "2024-05-01T12:30:00+02:00") +
                             R"(],"nextCursor":null})");
  EXPECT_EQ(http_request("GET", service_.url("sync-runs?limit=1"), "", {auth}).json()["runs"].size(), 1u);
  EXPECT_EQ(service_.sync_runs()["ann@example.org"].size(), 2u);

  // No summary has been set yet, so the answer is the default: no ranges, and zero totals for both
  // sources although the query names one.
  EXPECT_EQ(http_request("GET", service_.url("sync-summary?source=imessage&chatRef=c"), "", {auth}).body,
            R"({"ranges":[],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{"messages":0,"media":0}}})");
  ASSERT_TRUE(service_.set_sync_summary("ann@example.org", "whatsapp", "+44 1", Json{{"ranges", Json::array()}, {"v", 1}}));
  // In a query, %2B stands for a plus sign and a bare + for a space, so "%2B44+1" decodes to the
  // chat "+44 1" set just above. The log checked below keeps the query undecoded.
  EXPECT_EQ(http_request("GET", service_.url("sync-summary?source=whatsapp&chatRef=%2B44+1"), "", {auth}).body,
            R"({"ranges":[],"v":1})");

  const auto log = service_.requests();
  // Entry 0 is the login, so entry 1 is the first posted run. body_text holds its body exactly as
  // it was sent.
  EXPECT_EQ(log[1]["query"], "");
  EXPECT_EQ(log[1]["body_text"], run("r1", "2024-05-01T10:00:00Z"));
  EXPECT_EQ(log.back()["query"], "source=whatsapp&chatRef=%2B44+1");

  ASSERT_TRUE(service_.reset());
  EXPECT_EQ(service_.sync_runs(), Json::object());
}

// True when a TCP connection to the address succeeds; it is closed again at once. Any family other
// than AF_INET is treated as IPv6. A socket that cannot be created counts as no connection, so the
// "::1" check also holds on a host without IPv6.
bool connects(int family, const char* address, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ::close(fd);
  return rc == 0;
}

TEST_F(FakeService, ListensOn127001Only) {
  // This check gives the two below their meaning: with nothing listening at all, they would pass
  // as well.
  EXPECT_TRUE(connects(AF_INET, "127.0.0.1", service_.port()));
  // Another loopback address reaches a socket bound to any address, but not one bound to 127.0.0.1.
  EXPECT_FALSE(connects(AF_INET, "127.0.0.2", service_.port()));
  EXPECT_FALSE(connects(AF_INET6, "::1", service_.port()));
}

TEST_F(FakeService, ShutdownEndsTheProcessAndABadSeedStopsTheStart) {
  EXPECT_EQ(service_.shutdown(), 0);
  EXPECT_FALSE(service_.running());

  // The constructor reports a failed start as a test failure of its own. The macro demands exactly
  // one nonfatal failure containing this text, so the inner check has to pass, as a second failure
  // would break the expectation. The seed sits inside the parentheses of the constructor call,
  // which keeps the preprocessor from splitting the macro's arguments at its comma.
  EXPECT_NONFATAL_FAILURE(
      {
        Service bad(Json{{"accounts", "not a list"}});
        EXPECT_FALSE(bad.running());
      },
      "did not start");
}

}  // namespace

namespace {

TEST_F(FakeService, DerivesTheImessageSyncStateFromItsStores) {
  const Json tokens = login(service_, "ann@example.org", "pw-ann").json();
  const std::string auth = "Authorization: Bearer " + tokens["access_token"].get<std::string>();
  const auto store = [&](const std::string& query, const Json& body) {
    return http_request("POST", service_.url("imessages/store/windows?" + query), body.dump(), {auth});
  };
  const auto message = [](std::int64_t id, const char* at) {
    return Json{{"message_id", id}, {"sender", "Me"}, {"timestamp", at}, {"content", "hi"}, {"is_from_me", true}};
  };
  // The colons and plus signs are percent-encoded. A bare + in a query would be read as a space
  // and spoil the offset.
  const std::string window = "target_from=2023-01-01T00%3A00%3A00%2B00%3A00&target_to=2024-01-01T00%3A00%3A00%2B00%3A00";
  // The higher id has the earlier time, so the expected checkpoint takes its two values from
  // different messages: lastId 12 from the February one and syncedThrough from the March one, id
  // 7.
  const Json family{{"chat_id", "family"},
                    {"messages", {message(7, "2023-03-01T10:00:00+00:00"), message(12, "2023-02-01T10:00:00+00:00")}}};
  ASSERT_EQ(store(window, Json::array({family})).status, 200);
  // family is sent a second time unchanged, which raises the received count of message 7 to 2. The
  // message in work is an hour older than target_from: it moves the checkpoint of that chat but
  // covers nothing of the range, hence the null bounds expected below.
  ASSERT_EQ(store(window, Json::array({family, {{"chat_id", "work"}, {"messages", {message(3, "2022-12-31T23:00:00+00:00")}}}}))
                .status,
            200);
  // An empty message list with range_complete=true closes the range of family without adding to
  // it; work is not named and stays in progress.
  ASSERT_EQ(store(window + "&range_complete=true",
                  Json::array({{{"chat_id", "family"}, {"messages", Json::array()}}}))
                .status,
            200);
  EXPECT_EQ(store(window, Json::array({{{"chat_id", "x"}, {"messages", {{{"message_id", "7"}}}}}})).status, 422);

  const HttpReply state = http_request("GET", service_.url("imessages/sync-state"), "", {auth});
  ASSERT_EQ(state.status, 200) << state.body;
  // Comparing the dumps also pins the order of keys and chats. The target bounds come back as they
  // were sent, with +00:00, while the derived times end in Z.
  EXPECT_EQ(state.json().dump(),
            Json({{"checkpoints",
                   {{{"chatId", "family"}, {"lastId", 12}, {"syncedThrough", "2023-03-01T10:00:00Z"}},
                    {{"chatId", "work"}, {"lastId", 3}, {"syncedThrough", "2022-12-31T23:00:00Z"}}}},
                  {"ranges",
                   {{{"chatRef", "family"},
                     {"targetFrom", "2023-01-01T00:00:00+00:00"},
                     {"targetTo", "2024-01-01T00:00:00+00:00"},
                     {"coveredFrom", "2023-02-01T10:00:00Z"},
                     {"coveredThrough", "2023-03-01T10:00:00Z"},
                     {"status", "complete"}},
                    {{"chatRef", "work"},
                     {"targetFrom", "2023-01-01T00:00:00+00:00"},
                     {"targetTo", "2024-01-01T00:00:00+00:00"},
                     {"coveredFrom", nullptr},
                     {"coveredThrough", nullptr},
                     {"status", "in_progress"}}}}})
                .dump());
  EXPECT_EQ(service_.imessage_store()["ann@example.org"]["family"]["7"]["received"], 2);

  // A state set for the account replaces the derived one until reset.
  ASSERT_TRUE(service_.set_sync_state("ann@example.org", "imessage", {{"checkpoints", Json::array()}, {"ranges", Json::array()}}));
  EXPECT_EQ(http_request("GET", service_.url("imessages/sync-state"), "", {auth}).json()["checkpoints"].size(), 0u);
}

}  // namespace

namespace {

// Builds a multipart/form-data body: the file part first, then three text fields, with CRLF line
// ends and a closing delimiter that has two extra dashes. The boundary must be the one named in
// the caller's Content-Type header and must not occur in the bytes.
std::string wa_media_form(const std::string& boundary, const std::string& message_id, const std::string& jid,
                          const std::string& bytes) {
  const auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.jpg\"\r\n" +
         "Content-Type: image/jpeg\r\n\r\n" + bytes + "\r\n" + field("message_ids", message_id) +
         field("chat_jids", jid) + field("filenames", "a.jpg") + "--" + boundary + "--\r\n";
}

TEST_F(FakeService, KeepsWhatsappMessagesOncePerChatAndListsEveryRecord) {
  const Json tokens = login(service_, "ann@example.org", "pw-ann").json();
  const std::string auth = "Authorization: Bearer " + tokens["access_token"].get<std::string>();
  const auto message = [](const char* id, const char* at) {
    return Json{{"message_id", id}, {"sender", nullptr}, {"timestamp", at}, {"content", "hi"}, {"is_from_me", true}};
  };
  // Unlike the iMessage store, which takes its range from the query, this one carries it in the
  // body as sync_range.
  const auto store = [&](const Json& conversations, bool complete) {
    const Json body{{"source", "windows"},
                    {"conversations", conversations},
                    {"sync_range",
                     {{"target_from", "1980-01-01T00:00:00+00:00"},
                      {"target_to", "2024-01-01T00:00:00+00:00"},
                      {"range_complete", complete}}}};
    return http_request("POST", service_.url("whatsapp/store"), body.dump(), {auth});
  };
  const Json j1{{"chat_id", "j1@s.whatsapp.net"},
                {"messages", {message("b2", "2023-03-01T10:00:00+00:00"), message("a", "2023-02-01T10:00:00+00:00")}}};
  ASSERT_EQ(store(Json::array({j1}), false).status, 200);
  // The repeat of "b2" (with other text) is dropped; the first copy stays.
  Json again = message("b2", "2023-03-01T10:00:00+00:00");
  again["content"] = "changed";
  ASSERT_EQ(store(Json::array({{{"chat_id", "j1@s.whatsapp.net"}, {"messages", {again}}},
                               {{"chat_id", "g@g.us"}, {"messages", {message("b10", "2022-12-31T23:00:00+00:00")}}}}),
                  false)
                .status,
            200);
  ASSERT_EQ(store(Json::array({{{"chat_id", "j1@s.whatsapp.net"}, {"messages", Json::array()}}}), true).status, 200);
  // Each body has one thing wrong: a numeric message_id with a valid time, then a text id with a
  // time that cannot be parsed. Chat "x" must leave no trace in the state or the records checked
  // later.
  for (const Json& bad : {Json::array({{{"chat_id", "x"}, {"messages", {{{"message_id", 7}, {"timestamp", "2023-01-01T00:00:00Z"}}}}}}),
                          Json::array({{{"chat_id", "x"}, {"messages", {{{"message_id", "m"}, {"timestamp", "noon"}}}}}})}) {
    EXPECT_EQ(store(bad, false).status, 422) << bad.dump();
  }

  const HttpReply state = http_request("GET", service_.url("whatsapp/sync-state"), "", {auth});
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json().dump(),
            Json({{"checkpoints",
                   {{{"chatJid", "j1@s.whatsapp.net"}, {"syncedThrough", "2023-03-01T10:00:00Z"}, {"syncComplete", false}},
                    {{"chatJid", "g@g.us"}, {"syncedThrough", "2022-12-31T23:00:00Z"}, {"syncComplete", false}}}},
                  {"ranges",
                   {{{"chatRef", "j1@s.whatsapp.net"},
                     {"targetFrom", "1980-01-01T00:00:00+00:00"},
                     {"targetTo", "2024-01-01T00:00:00+00:00"},
                     {"coveredFrom", "2023-02-01T10:00:00Z"},
                     {"coveredThrough", "2023-03-01T10:00:00Z"},
                     {"status", "complete"}},
                    {{"chatRef", "g@g.us"},
                     {"targetFrom", "1980-01-01T00:00:00+00:00"},
                     {"targetTo", "2024-01-01T00:00:00+00:00"},
                     {"coveredFrom", "2022-12-31T23:00:00Z"},
                     {"coveredThrough", "2022-12-31T23:00:00Z"},
                     {"status", "in_progress"}}}}})
                .dump());

  const std::string boundary = "qmtestboundary";
  const HttpReply media = http_request("POST", service_.url("whatsapp/media_upload"),
                                       wa_media_form(boundary, "a", "j1@s.whatsapp.net", "abc"),
                                       {auth, "Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_EQ(media.status, 200) << media.body;
  ASSERT_EQ(http_request("POST", service_.url("whatsapp/sync_complete"),
                         Json{{"source", "whatsapp"}, {"is_complete", true}}.dump(), {auth})
                .status,
            200);
  // Sink mode confirms without keeping anything.
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"sink", true}}));
  // Answered with 200 like the upload of "a", but the media list below must hold "a" alone.
  ASSERT_EQ(http_request("POST", service_.url("whatsapp/media_upload"), wa_media_form(boundary, "b2", "j1@s.whatsapp.net", "xyz"),
                         {auth, "Content-Type: multipart/form-data; boundary=" + boundary})
                .status,
            200);

  const Json records = service_.records();
  const Json& ann = records["accounts"]["ann@example.org"];
  Json expected_messages = Json::array();
  for (const auto& [chat, id, at] : {std::tuple{"g@g.us", "b10", "2022-12-31T23:00:00+00:00"},
                                     std::tuple{"j1@s.whatsapp.net", "a", "2023-02-01T10:00:00+00:00"},
                                     std::tuple{"j1@s.whatsapp.net", "b2", "2023-03-01T10:00:00+00:00"}}) {
    Json m{{"chat_id", chat}};
    const Json sent = message(id, at);
    // Copying the keys one at a time after chat_id gives the order that the dump comparison
    // expects.
    for (const auto& [k, v] : sent.items()) m[k] = v;
    expected_messages.push_back(m);
  }
  EXPECT_EQ(ann["whatsapp"]["messages"].dump(), expected_messages.dump());
  // The file's bytes are represented by their SHA-256 and length; this is the digest of the three
  // bytes "abc".
  EXPECT_EQ(ann["whatsapp"]["media"].dump(),
            Json::array({{{"message_id", "a"},
                          {"chat_jid", "j1@s.whatsapp.net"},
                          {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                          {"size", 3}}})
                .dump());
  // One window per chat, although j1 was stored three times, and sorted by chat_ref like the
  // messages.
  ASSERT_EQ(ann["windows"].size(), 2u);
  EXPECT_EQ(ann["windows"][0].dump(), Json({{"source", "whatsapp"},
                                            {"chat_ref", "g@g.us"},
                                            {"target_from", "1980-01-01T00:00:00+00:00"},
                                            {"target_to", "2024-01-01T00:00:00+00:00"},
                                            {"status", "in_progress"}})
                                          .dump());
  EXPECT_EQ(ann["windows"][1]["status"], "complete");
  EXPECT_EQ(ann["sync_complete"].dump(), Json({{"imessages", nullptr}, {"whatsapp", true}}).dump());
  EXPECT_EQ(ann["imessage"].dump(), Json({{"messages", Json::array()}, {"attachments", Json::array()}}).dump());
  EXPECT_EQ(records["accounts"]["gone@example.org"]["gallery"]["photos"].size(), 0u);

  // Every answered data request has its handling time.
  const Json times = service_.control("GET", "request-times").json();
  // Reading the times is a control request and adds no entry itself, so the two counts agree.
  EXPECT_EQ(times.size(), service_.requests().size());
  EXPECT_GT(service_.handling_ms(), 0.0);

  ASSERT_TRUE(service_.reset());
  EXPECT_EQ(service_.records()["accounts"]["ann@example.org"]["whatsapp"]["messages"].size(), 0u);
}

// Sink mode answers the stores as the keeping service does, but keeps nothing and logs no body.
TEST_F(FakeService, StoreSinkCountsMessagesAndKeepsNothing) {
  const Json tokens = login(service_, "ann@example.org", "pw-ann").json();
  const std::string auth = "Authorization: Bearer " + tokens["access_token"].get<std::string>();
  // The id is a Json so that the same helper can make the numeric ids of iMessage and the text ids
  // of WhatsApp.
  const auto message = [](Json id, const char* content) {
    return Json{{"message_id", std::move(id)}, {"timestamp", "2023-01-01T00:00:00+00:00"}, {"content", content}};
  };
  // Three messages in three chats. The second has "message_id" quoted inside its content, so a
  // count that took escaped text for a key would give 4 instead of the expected 3.
  const Json chats =
      Json::array({{{"chat_id", "c1"}, {"messages", {message(1, "hi"), message(2, R"(quoted "message_id": 9)")}}},
                   {{"chat_id", "c2"}, {"messages", {message(3, "")}}},
                   {{"chat_id", "c3"}, {"messages", Json::array()}}});
  const Json wa_chats =
      Json::array({{{"chat_id", "j@s.whatsapp.net"}, {"messages", {message("a", "x"), message("b", "y")}}}});
  const Json wa_export{{"source", "windows"},
                       {"conversations", wa_chats},
                       {"sync_range", {{"target_from", nullptr}, {"target_to", "2024-01-01T00:00:00+00:00"}}}};
  struct Case {
    const char* path;
    std::string body;
    int status;
    Json answer;
  };
  // The sink still tells the two body shapes apart: an array for the iMessage store, with leading
  // blanks allowed, and an export object for WhatsApp. Each is refused at the other's endpoint.
  const std::vector<Case> cases = {
      {"imessages/store/windows?target_to=2024-01-01", chats.dump(), 200, {{"stored", 3}}},
      {"imessages/store/windows", "  []", 200, {{"stored", 0}}},
      {"imessages/store/windows", wa_export.dump(), 422, detail("body must be a JSON array of conversations")},
      {"imessages/store/windows", "", 422, detail("body must be a JSON array of conversations")},
      {"whatsapp/store", wa_export.dump(), 200, {{"stored", 2}}},
      {"whatsapp/store", wa_chats.dump(), 422,
       detail("body must be an export object with conversations and sync_range")},
  };
  ASSERT_TRUE(service_.set_store_sink(true));
  // Drops the login from the log so that entry i belongs to case i.
  ASSERT_TRUE(service_.clear_requests());
  for (const auto& c : cases) {
    const HttpReply reply = http_request("POST", service_.url(c.path), c.body, {auth});
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply.json(), c.answer) << c.path << " " << c.body;
  }
  // The sink does not lift the need for a token. This refused request is the extra entry in the
  // count below.
  EXPECT_EQ(http_request("POST", service_.url("whatsapp/store"), wa_export.dump()).status, 401);

  const auto log = service_.requests();
  ASSERT_EQ(log.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(log[i]["body_bytes"], cases[i].body.size());
    EXPECT_FALSE(log[i].contains("body")) << i;
    EXPECT_FALSE(log[i].contains("body_text")) << i;
  }
  Json ann = service_.records()["accounts"]["ann@example.org"];
  EXPECT_EQ(ann["imessage"]["messages"].size(), 0u);
  EXPECT_EQ(ann["whatsapp"]["messages"].size(), 0u);
  // value() supplies an empty array if the account has no windows key, so an absent key and an
  // empty list both pass.
  EXPECT_EQ(ann.value("windows", Json::array()).size(), 0u);

  EXPECT_EQ(service_.control("POST", "store-sink", {{"sink", "yes"}}).status, 400);
  // Reset leaves sink mode: the stores keep and log bodies again.
  ASSERT_TRUE(service_.reset());
  const Json again = login(service_, "ann@example.org", "pw-ann").json();
  // The answer is the same as in sink mode, so it takes the records and the logged body below to
  // show that the messages are kept again.
  ASSERT_EQ(http_request("POST", service_.url("imessages/store/windows"), chats.dump(),
                         {"Authorization: Bearer " + again["access_token"].get<std::string>()})
                .json(),
            (Json{{"stored", 3}}));
  EXPECT_EQ(service_.records()["accounts"]["ann@example.org"]["imessage"]["messages"].size(), 3u);
  EXPECT_EQ(service_.requests().back()["body"], chats);
}

}  // namespace
