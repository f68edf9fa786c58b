#include "account_fixture.h"

#include <thread>
#include <utility>

#include "auth/token_store.h"
#include "commands/auth_commands.h"
#include "log/identity.h"

namespace qm::auth::account_tests {

using nlohmann::ordered_json;

error::Result<void> TestShell::emit(std::string_view name, const ordered_json& payload) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock and called outside it, so it may block or call set_on_emit
    // without a deadlock.
    hook = on_emit_;
  }
  // A hook that throws leaves here, before the event is recorded.
  if (hook) hook();
  return events.emit(name, payload);
}

void TestShell::set_on_emit(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_emit_ = std::move(hook);
}

std::vector<ordered_json> TestShell::expired_payloads() const {
  std::vector<ordered_json> out;
  for (const auto& e : events.named(kSessionExpiredEvent)) out.push_back(e.payload);
  return out;
}

CountingStore::CountingStore() : memory(std::make_shared<MemoryCredentialBackend>()) {}

// Returns an owning pointer, so a backend stays alive through a running call even if replace_with
// swaps it meanwhile, and mu_ is not held during that call.
std::shared_ptr<CredentialBackend> CountingStore::target() const {
  std::lock_guard lock(mu_);
  if (replacement_) return replacement_;
  return memory;
}

void CountingStore::replace_with(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(mu_);
  replacement_ = std::move(backend);
}

std::expected<SecretBytes, CredentialFailure> CountingStore::read(const CredentialEntry& entry) {
  return target()->read(entry);
}

std::expected<void, CredentialFailure> CountingStore::write(const CredentialEntry& entry,
                                                            std::span<const std::uint8_t> blob) {
  ++writes;
  return target()->write(entry, blob);
}

std::expected<void, CredentialFailure> CountingStore::remove(const CredentialEntry& entry) {
  ++removes;
  return target()->remove(entry);
}

// Reads the memory store directly, past any replacement. A failed load and an empty store both
// give nothing.
std::optional<TokenSession> CountingStore::stored() const {
  auto loaded = TokenStore(memory).load();
  return loaded ? *loaded : std::nullopt;
}

void AccountTest::SetUpTestSuite() {
  service_ = std::make_unique<test::FakeService>(ordered_json{{"accounts", ordered_json::array({account()})}});
}

void AccountTest::TearDownTestSuite() { service_.reset(); }

ordered_json AccountTest::account(const ordered_json& extra) {
  ordered_json a = {{"email", kEmail}, {"password", kPassword}, {"id", kUserId}, {"first_name", "Ada"},
                    {"last_name", ""}};
  // Members of extra win over the defaults: {"first_name": "Bob"} replaces "Ada", and an unknown
  // key is added.
  for (const auto& [key, value] : extra.items()) a[key] = value;
  return a;
}

void AccountTest::SetUp() {
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on state_
  // being set.
  ASSERT_TRUE(service_->running()) << service_->start_error();
  ASSERT_TRUE(service_->reset());
  logs_.set_filter("trace");
  logs_.clear();
  store_ = std::make_shared<CountingStore>();
  log::clear_log_identity();
  shell_ = std::make_shared<TestShell>();
  auto created = state::AppState::create(shell_, service_->base_url(), temp_.local() / "settings.json",
                                         std::make_shared<TokenStore>(store_));
  ASSERT_TRUE(created) << created.error().message;
  state_ = std::move(*created);
  // No startup task runs here, so the flag is raised by hand; otherwise code waiting for the
  // session would wait up to its cap.
  state::mark_session_ready(*state_);
}

void AccountTest::TearDown() { log::clear_log_identity(); }

void AccountTest::sign_in(std::string_view email, std::string_view password) {
  auto answer = commands::login(*state_, std::string(email), std::string(password));
  ASSERT_TRUE(answer) << answer.error().display();
}

TokenSession AccountTest::session() {
  auto s = state_->session->get();
  EXPECT_TRUE(s.has_value());
  // The empty session only lets the function return after the recorded failure.
  return s.value_or(TokenSession{});
}

void AccountTest::expire_in(std::chrono::seconds left) {
  // Counted from the manual clock, so a negative value such as -1 s makes the session already
  // expired.
  const auto at = clock().now_utc() + left;
  state_->session->write([&](std::optional<TokenSession>& s) {
    // Inside the lambda this leaves only the lambda, which still prevents the write through an
    // empty optional.
    ASSERT_TRUE(s.has_value());
    s->expires_utc = at;
  });
}

void AccountTest::set_token_lifetime(std::int64_t seconds) {
  ASSERT_TRUE(service_->set_config({{"token_lifetime_s", seconds}}));
}

void AccountTest::fault(std::string_view endpoint, const ordered_json& fault_or_list) {
  if (fault_or_list.is_array()) {
    ASSERT_TRUE(service_->push_faults(endpoint, fault_or_list));
  } else {
    ASSERT_TRUE(service_->push_fault(endpoint, fault_or_list));
  }
}

std::vector<ordered_json> AccountTest::requests(std::string_view method, std::string_view relative) {
  // "v2/users/refresh" becomes "/api/v2/users/refresh", and the comparison below is exact.
  const std::string path = "/api/" + std::string(relative);
  std::vector<ordered_json> out;
  for (auto& r : service_->requests()) {
    if (r["method"] == method && r["path"] == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> AccountTest::bearers(std::string_view method, std::string_view relative) {
  std::vector<std::string> out;
  for (const auto& r : requests(method, relative)) {
    const auto& headers = r["headers"];
    // A request without the header adds an empty string, so positions still match those of
    // requests().
    out.push_back(headers.contains("authorization") ? headers["authorization"].get<std::string>() : "");
  }
  return out;
}

bool AccountTest::wait_for_requests(std::string_view method, std::string_view relative, std::size_t count) {
  // Uses real time, because the requests arrive from other threads while the manual clock stands
  // still.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests(method, relative).size() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qm::auth::account_tests
