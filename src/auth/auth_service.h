#pragma once
// The account service's token side: the base URL, the shared client, the settings (device id sent at
// sign-in), the refresh gate that lets one refresh run at a time, and the session teardown.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_coordinator.h"
#include "auth/settings_store.h"
#include "net/http_client.h"

namespace qm::auth {

// What the refresh gate guards: the outcome of the last refreshes.
struct RefreshBookkeeping {
  std::optional<std::string> last_refreshed_token;
  std::optional<std::chrono::system_clock::time_point> last_refresh_ok;
  std::optional<std::chrono::system_clock::time_point> last_refresh_failed;
};

struct RefreshGate {
  std::mutex mu;  // held across the refresh request
  RefreshBookkeeping book;
};

class AuthService {
 public:
  AuthService(std::string base_url, std::shared_ptr<net::HttpClient> client, std::shared_ptr<SettingsStore> settings,
              std::shared_ptr<AuthCoordinator> coordinator)
      : base_url(std::move(base_url)),
        client(std::move(client)),
        settings(std::move(settings)),
        refresh_gate(std::make_shared<RefreshGate>()),
        coordinator(std::move(coordinator)) {}
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  std::string base_url;  // ends in "/"
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<RefreshGate> refresh_gate;
  std::shared_ptr<AuthCoordinator> coordinator;
};

}  // namespace qm::auth
