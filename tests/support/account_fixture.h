#pragma once
// The shared set-up of the account tests: one stand-in service per test program run (put back to
// its seed before every test), a private temp folder with a manual clock, a memory credential store
// that counts its writes, and an `AppState` over them whose shell records the events it is sent.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_coordinator.h"
#include "auth/credential_backend.h"
#include "auth/credential_backend_memory.h"
#include "auth/token_session.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "support/event_capture.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::auth::account_tests {

inline constexpr std::string_view kRefresh = "v2/users/refresh";

inline constexpr std::string_view kEmail = "ada@example.org";
inline constexpr std::string_view kPassword = "pw-1";
inline constexpr std::string_view kUserId = "u-42";

// A window shell without windows: events go to `events`; `on_emit` (when set) runs first, so a test
// can hold an emit back or make it throw.
class TestShell final : public shell::Shell {
 public:
  shell::Window* window(std::string_view) override { return nullptr; }
  error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  void set_on_emit(std::function<void()> hook);
  // The payloads of "auth://session-expired", in order.
  std::vector<nlohmann::ordered_json> expired_payloads() const;

  test::EventCapture events;

 private:
  mutable std::mutex mu_;
  std::function<void()> on_emit_;
};

// The memory credential store, counting the writes and removals asked of it (failed ones included).
// `replace_with` sends every later operation to another backend (a misnamed store, say); nullptr
// goes back to the memory store.
class CountingStore final : public CredentialBackend {
 public:
  CountingStore();

  void replace_with(std::shared_ptr<CredentialBackend> backend);

  std::expected<SecretBytes, CredentialFailure> read(const CredentialEntry& entry) override;
  std::expected<void, CredentialFailure> write(const CredentialEntry& entry,
                                               std::span<const std::uint8_t> blob) override;
  std::expected<void, CredentialFailure> remove(const CredentialEntry& entry) override;

  // The session stored now, or nothing.
  std::optional<TokenSession> stored() const;

  std::shared_ptr<MemoryCredentialBackend> memory;
  std::atomic<int> writes{0};
  std::atomic<int> removes{0};

 private:
  std::shared_ptr<CredentialBackend> target() const;

  mutable std::mutex mu_;
  std::shared_ptr<CredentialBackend> replacement_;  // under mu_
};

class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The seed's one account, Ada (id u-42), plus `extra` members.
  static nlohmann::ordered_json account(const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  test::FakeService& service() { return *service_; }
  state::AppState& state() { return *state_; }
  time::ManualClock& clock() { return temp_.clock(); }

  // Signs Ada in through the `login` command; fails the test otherwise.
  void sign_in(std::string_view email = kEmail, std::string_view password = kPassword);
  // The session in the slot (the test fails without one).
  TokenSession session();
  // Moves the session's expiry to `left` from the manual clock's now.
  void expire_in(std::chrono::seconds left);
  void set_token_lifetime(std::int64_t seconds);
  void fault(std::string_view endpoint, const nlohmann::ordered_json& fault_or_list);

  // Data requests to `relative` (below the base path) by `method`, oldest first.
  std::vector<nlohmann::ordered_json> requests(std::string_view method, std::string_view relative);
  // Their Authorization header values.
  std::vector<std::string> bearers(std::string_view method, std::string_view relative);
  // Waits (polling the stand-in's log, at most 10 s) until `count` such requests have arrived, for
  // tests that act while a delayed answer is still on its way.
  bool wait_for_requests(std::string_view method, std::string_view relative, std::size_t count = 1);

  test::TempFolder temp_{std::make_shared<time::ManualClock>()};
  test::LogCapture logs_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<TestShell> shell_;
  std::shared_ptr<state::AppState> state_;

 private:
  static inline std::unique_ptr<test::FakeService> service_;
};

}  // namespace qm::auth::account_tests
