/*
 * Drives the iMessage and WhatsApp sync-state fetches against the fixture's test service and
 * checks the result, the requests sent, the waits between attempts and the log lines left behind.
 * A test queues a reply with push_fault for a method and path and then fetches through
 * api_client(), so the fault has to be queued before the request it should meet. The request log,
 * sleeps_ms_ and session_ come from the fixture, and a test that counts requests in more than one
 * round clears the log in between. One test builds its client on a closed port, another from the
 * application state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imessage/upload_service.h"
#include "state/app_state.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"
#include "sync/api_client.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::imessage {
namespace {

using Json = nlohmann::ordered_json;

class SyncStateFetch : public test::ServiceTest {};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname then
  // reads that port back, and since listen is not called, a connection to it is refused once the
  // socket is closed.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, while the URL built from it needs the host's
  // number.
  return ntohs(sa.sin_port);
}

TEST_F(SyncStateFetch, WhatsAppRecoversFromOne401WithAForcedRefresh) {
  ASSERT_TRUE(service_.set_sync_state(
      kEmail, "whatsapp",
      {{"checkpoints", {{{"chatJid", "491@s.whatsapp.net"}, {"syncComplete", true}}}}, {"ranges", Json::array()}}));
  // This fault carries no "times", and the test relies on it meeting one request: the first GET
  // gets the 401 and the second gets the state stored above.
  ASSERT_TRUE(
      service_.push_fault("GET whatsapp/sync-state", {{"status", 401}, {"body", {{"detail", "Token expired"}}}}));
  test::LogCapture cap;
  const sync::ApiClient api = api_client();
  const auto state = api.whatsapp->fetch_wa_sync_state();
  ASSERT_TRUE(state.has_value()) << state.error().display();
  ASSERT_EQ(state->checkpoints.size(), 1u);
  EXPECT_EQ(state->checkpoints[0].chat_jid, "491@s.whatsapp.net");
  EXPECT_TRUE(state->checkpoints[0].sync_complete);

  const auto gets = requests_to("/whatsapp/sync-state", "GET");
  ASSERT_EQ(gets.size(), 2u);
  // The first GET carries the token the session started with. The retry must carry a different
  // one, equal to what the session holds now, which shows that the refreshed token was both stored
  // and used.
  EXPECT_EQ(bearer(gets[0]), first_token_);
  EXPECT_NE(bearer(gets[1]), first_token_);
  EXPECT_EQ(bearer(gets[1]), session_->get()->access_token);
  EXPECT_EQ(requests_to("/v2/users/refresh", "POST").size(), 1u);

  const auto* info = cap.find("WA sync-state got 401 — forcing token refresh for retry", "whatsapp::wa_upload_service");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->level, qm::log::Level::info);
  EXPECT_EQ(info->field("status"), "401");
  EXPECT_EQ(info->field("method"), "GET");
  EXPECT_EQ(info->field("endpoint"), "whatsapp/sync-state");
  EXPECT_EQ(info->field("error_code"), "net.http_401");
  // The 401 goes through the ordinary retry path too, so one backoff line and one sleep stand
  // between the two GETs.
  const auto retries = cap.find_all("WhatsApp upload: attempt failed; retrying after backoff");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].field("source"), "whatsapp");
  EXPECT_EQ(retries[0].field("error"), "WA sync-state HTTP 401: token expired, refreshing");
  EXPECT_EQ(sleeps_ms_.size(), 1u);
}

TEST_F(SyncStateFetch, IMessageStatusErrorCarriesTheFirst256Characters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "é";  // two bytes each: characters, not bytes, are counted
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state",
                                  {{"status", 404}, {"body", body}, {"content_type", "text/plain; charset=utf-8"}}));
  test::LogCapture cap;
  const auto state = api_client().upload->fetch_sync_state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(requests_to("/imessages/sync-state").size(), 1u);
  const error::AppError& e = state.error();
  EXPECT_EQ(e.kind, error::ErrorKind::Network);
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.endpoint, "imessages/sync-state");
  EXPECT_EQ(e.code, "net.http_404");
  // The 300 characters take 600 bytes, and the expected preview keeps 256 of them, or 512 bytes. A
  // cut at 256 bytes would keep 128 characters and fail here.
  std::string preview;
  for (int i = 0; i < 256; ++i) preview += "é";
  EXPECT_EQ(e.message, "iMsg sync-state HTTP 404: " + preview);
  EXPECT_EQ(cap.count("iMessage upload bailing without retry — endpoint missing: " + e.message), 1u);
  // A 404 is final: one request, no wait.
  EXPECT_TRUE(sleeps_ms_.empty());
}

TEST_F(SyncStateFetch, WhatsAppEndsOnAMissingEndpointAndOnA401AfterRefresh) {
  const std::string body(300, 'x');
  ASSERT_TRUE(service_.push_fault("GET whatsapp/sync-state",
                                  {{"status", 404}, {"body", body}, {"content_type", "text/plain"}}));
  test::LogCapture cap;
  auto state = api_client().whatsapp->fetch_wa_sync_state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(requests_to("/whatsapp/sync-state", "GET").size(), 1u);
  EXPECT_EQ(state.error().code, "net.http_404");
  EXPECT_EQ(state.error().endpoint, "whatsapp/sync-state");
  EXPECT_EQ(state.error().message, "WA sync-state HTTP 404: " + body.substr(0, 256));
  EXPECT_EQ(cap.count("WA upload bailing without retry — endpoint missing: " + state.error().message), 1u);

  // Clearing the log drops the GET of the 404 round, so the count of 2 below belongs to the 401
  // round alone.
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service_.push_fault("GET whatsapp/sync-state",
                                  {{"status", 401}, {"body", {{"detail", "Token expired"}}}, {"times", 2}}));
  // The client stays in a local because its token source is replaced before the fetch. The wrapper
  // goes around the original source, so refreshes still work while forced() counts them.
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  api.whatsapp->tokens = tokens;
  state = api.whatsapp->fetch_wa_sync_state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(requests_to("/whatsapp/sync-state", "GET").size(), 2u);
  // Two 401 replies go with two forced refreshes, so the second 401 asks for a refresh as well
  // before the fetch gives up.
  EXPECT_EQ(tokens->forced(), 2u);
  EXPECT_EQ(state.error().code, "net.http_401");
  EXPECT_EQ(cap.count("WA upload bailing — 401 again after token refresh: " + state.error().message), 1u);
}

TEST_F(SyncStateFetch, RetryableRepliesMakeFourAttempts) {
  struct Case {
    const char* name;
    Json fault;
    std::optional<std::uint16_t> status;
    std::string code;
    std::string message_start;
  };
  // Both faults last for four requests, exactly the number of attempts, so none is left over for
  // the next case or for the plain fetch at the end. The undecodable reply ends without a status
  // although HTTP said 200, because the failure lies in the decoding.
  const std::vector<Case> cases = {
      {"undecodable 200",
       {{"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}, {"times", 4}},
       std::nullopt,
       "net.unspecified",
       "iMsg sync-state decode: "},
      {"503",
       {{"status", 503}, {"body", {{"detail", "busy"}}}, {"times", 4}},
       503,
       "net.http_5xx",
       "iMsg sync-state HTTP 503: {\"detail\":\"busy\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and sleeps add up over the test. Without these resets the second case would count 8
    // requests and 6 sleeps instead of 4 and 3.
    ASSERT_TRUE(service_.clear_requests());
    sleeps_ms_.clear();
    ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", c.fault));
    const auto state = api_client().upload->fetch_sync_state();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(requests_to("/imessages/sync-state").size(), 4u);
    EXPECT_EQ(sleeps_ms_.size(), 3u);
    EXPECT_EQ(state.error().kind, error::ErrorKind::Network);
    EXPECT_EQ(state.error().status, c.status);
    EXPECT_EQ(state.error().code, c.code);
    EXPECT_TRUE(state.error().message.starts_with(c.message_start)) << state.error().message;
    if (!c.status) {
      EXPECT_FALSE(state.error().endpoint.has_value());
    }
  }
  // Served normally again: the account's state, the default one when none was set.
  const auto state = api_client().upload->fetch_sync_state();
  ASSERT_TRUE(state.has_value()) << state.error().display();
  EXPECT_TRUE(state->checkpoints.empty());
  EXPECT_TRUE(state->ranges.empty());
}

TEST_F(SyncStateFetch, UnreachableServiceIsATransportFailureAfterFourAttempts) {
  test::LogCapture cap;
  // The client is built by hand because api_client() would point at the running service. It
  // therefore needs its own sleep hook, which records the delay and returns at once.
  sync::ApiClient api(fmt::format("http://127.0.0.1:{}/api/", closed_port()), http_, auth_, coordinator_, session_);
  std::vector<std::uint64_t> sleeps;
  api.upload->retry_policy.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(static_cast<std::uint64_t>(d.count()));
  };
  const auto state = api.upload->fetch_sync_state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().code, "net.connect");
  EXPECT_TRUE(transfer::is_transport_failure(state.error()));
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(cap.count("network error"), 4u);  // one per attempt, from the shared mapping
  const auto retries = cap.find_all("iMessage upload: attempt failed; retrying after backoff");
  // Three retry lines for four attempts: the last failure has no wait after it, so the final line
  // reads attempt 3 of 4.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[2].field("attempt"), "3");
  EXPECT_EQ(retries[2].field("max_attempts"), "4");
}

TEST_F(SyncStateFetch, BothSidesRunAtOnceAndNeitherShortensTheOther) {
  ASSERT_TRUE(service_.set_sync_state(
      kEmail, "imessage", {{"checkpoints", {{{"chatId", "chat42"}, {"lastId", 9}}}}, {"ranges", Json::array()}}));
  // Both answers are held back, so whichever request comes second finds the first unanswered.
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"delay_ms", 700}}));
  ASSERT_TRUE(service_.push_fault("GET whatsapp/sync-state",
                                  {{"delay_ms", 700}, {"status", 422}, {"body", {{"detail", "bad range"}}}}));
  test::LogCapture cap;
  const sync::ApiClient api = api_client();
  // The iMessage result comes first in the pair. Its success next to a WhatsApp 422 shows that a
  // failure on one side doesn't cancel the other.
  auto [imessage, whatsapp] = api.fetch_all_sync_states();

  ASSERT_TRUE(imessage.has_value()) << imessage.error().display();
  ASSERT_EQ(imessage->checkpoints.size(), 1u);
  EXPECT_EQ(imessage->checkpoints[0].chat_id, "chat42");
  ASSERT_FALSE(whatsapp.has_value());
  EXPECT_EQ(whatsapp.error().code, "net.http_4xx");
  EXPECT_EQ(whatsapp.error().status, 422);
  const auto bail = cap.with_prefix("WA upload bailing without retry — sync-range rejected (client bug): ");
  ASSERT_EQ(bail.size(), 1u);
  EXPECT_EQ(bail[0].level, qm::log::Level::error);

  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 2u);
  // The second request records the sequence number of the first as still unanswered, which proves
  // the overlap without measuring time. Fetching one after the other would leave this list empty.
  EXPECT_EQ(log[1]["unanswered"], Json::array({log[0]["seq"]}));
  // Either side may arrive first, so the paths are compared as a set.
  std::set<std::string> paths{service_.relative_path(log[0]), service_.relative_path(log[1])};
  EXPECT_EQ(paths, (std::set<std::string>{"/imessages/sync-state", "/whatsapp/sync-state"}));
}

TEST_F(SyncStateFetch, ClientsComeFromTheApplicationState) {
  state::AppState app;
  app.auth = auth_;
  app.http = http_;
  app.auth_coordinator = coordinator_;
  app.session = session_;
  const sync::ApiClient api(app);
  EXPECT_EQ(auth_->base_url.back(), '/');
  EXPECT_EQ(api.upload->base_url + "/", auth_->base_url);
  EXPECT_EQ(api.whatsapp->base_url, api.upload->base_url);
  // The two upload services must not share a counters object, or the bytes of one would show up in
  // the progress of the other.
  EXPECT_NE(api.upload->counters, api.whatsapp->counters);
  EXPECT_EQ(api.upload->counters->bytes_sent.load(), 0u);
  EXPECT_EQ(api.upload->media_upload_url(), api.upload->base_url + "/imessages/media_upload/windows");
  EXPECT_EQ(sync::ApiClient("https://svc.example///", http_, auth_, coordinator_, session_).upload->base_url,
            "https://svc.example");

  // Token steps name their operation.
  session_->clear();
  // Both steps fail with the same code on an empty session, so the prefix in the message,
  // ensure_valid_token or refresh_locked, is what tells them apart.
  const auto token = api.upload->get_valid_token_step();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), error::AppError::auth("auth.no_session", "ensure_valid_token: No active session"));
  const auto refreshed = api.upload->forced_refresh_step("at_old");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), error::AppError::auth("auth.no_session", "refresh_locked: No active session"));
}

}  // namespace
}  // namespace qm::imessage
