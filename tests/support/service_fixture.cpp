/*
 * Gives each test a signed-in account on the fake service. SetUp builds the HTTP client and
 * coordinator first because sign_in_afresh needs both. A test may sign in again later: that
 * replaces the auth service but keeps the client, coordinator, token store and session slot, so a
 * state wired earlier needs wire_state again.
 */
#include "support/service_fixture.h"

#include "state/app_state.h"
#include "sync/api_client.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::test {

void ServiceTest::SetUp() {
  ASSERT_TRUE(service_.running()) << service_.start_error();
  auto client = net::HttpClient::create();
  ASSERT_TRUE(client.has_value()) << client.error().message;
  http_ = *client;
  coordinator_ = std::make_shared<auth::AuthCoordinator>(events_, tokens_);
  sign_in_afresh();
}

void ServiceTest::sign_in_afresh() {
  auth_ =
      std::make_shared<auth::AuthService>(service_.base_url(), http_,
                                          std::make_shared<settings::SettingsStore>(scratch_.path() / "settings.json"),
                                          coordinator_, tokens_);
  auto signed_in = auth_->login(kEmail, kPassword);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().text();
  first_token_ = signed_in->access_token;
  session_->set(*signed_in);
  // Drops the login from the log, so tests see only the requests they cause.
  ASSERT_TRUE(service_.clear_requests());
}

void ServiceTest::TearDown() {}

std::vector<nlohmann::ordered_json> ServiceTest::requests_to(std::string_view path, std::string_view method) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& entry : service_.requests()) {
    if (service_.relative_path(entry) != path) continue;
    if (!method.empty() && entry["method"] != method) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ServiceTest::bearer(const nlohmann::ordered_json& entry) {
  // "Bearer " is 7 characters, so "Bearer abc" gives "abc". Another scheme comes back whole, and a
  // missing header as "".
  const std::string header = entry["headers"].value("authorization", "");
  return header.starts_with("Bearer ") ? header.substr(7) : header;
}

void ServiceTest::wire_state(state::AppState& state) const {
  state.session = session_;
  state.tokens = tokens_;
  state.auth = auth_;
  state.auth_coordinator = coordinator_;
  state.http = http_;
}

sync::ApiClient ServiceTest::api_client() {
  sync::ApiClient api(service_.base_url(), http_, auth_, coordinator_, session_);
  // Captures the fixture, so the client must not outlive it. Both retry policies append to the
  // same list.
  auto record = [this](std::chrono::milliseconds d) {
    std::lock_guard lock(sleeps_mu_);
    sleeps_ms_.push_back(static_cast<std::uint64_t>(d.count()));
  };
  api.upload->retry_policy.sleep = record;
  api.whatsapp->retry_policy.sleep = record;
  return api;
}

}  // namespace qm::test
