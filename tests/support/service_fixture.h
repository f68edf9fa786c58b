#pragma once
// The stand-in service with one signed-in account and the core's account pieces over it: the shared
// HTTP client, the coordinator (events captured), the auth service and the session slot holding the
// signed-in session. The session's store (`tokens_`) is over an in-memory credential store.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "auth/credential_backend_memory.h"
#include "auth/session_slot.h"
#include "auth/token_store.h"
#include "imessage/upload_service.h"
#include "net/http_client.h"
#include "settings/settings_store.h"
#include "support/event_capture.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"
#include "sync/api_client.h"

namespace qm::state {
struct AppState;
}

namespace qm::test {

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ann@example.org";
  static constexpr const char* kPassword = "pw-ann";

  void SetUp() override;
  void TearDown() override;

  // A new auth service (an empty refresh gate) and a new sign-in into the slot; `first_token_` is
  // its access token and the request log starts empty.
  void sign_in_afresh();

  // The request-log entries whose path below the base path is `path` (method too, when given).
  std::vector<nlohmann::ordered_json> requests_to(std::string_view path, std::string_view method = "");
  // The bearer token a logged request carried.
  static std::string bearer(const nlohmann::ordered_json& entry);
  // Points `state`'s session, its store, the auth service, coordinator and HTTP client at the fixture's.
  void wire_state(state::AppState& state) const;
  // A client for the fixture's service, its waits recorded instead of slept.
  qm::sync::ApiClient api_client();

  std::shared_ptr<auth::MemoryCredentialBackend> store_ = std::make_shared<auth::MemoryCredentialBackend>();
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>(store_);
  ScratchDir scratch_;
  FakeService service_{nlohmann::ordered_json{{"accounts", {{{"email", kEmail}, {"password", kPassword}}}}}};
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<EventCapture> events_ = std::make_shared<EventCapture>();
  std::shared_ptr<auth::AuthCoordinator> coordinator_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<auth::SessionSlot> session_ = std::make_shared<auth::SessionSlot>();
  std::string first_token_;
  std::mutex sleeps_mu_;
  std::vector<std::uint64_t> sleeps_ms_;  // under sleeps_mu_: the WhatsApp fetch may run on a pool thread
};

}  // namespace qm::test
