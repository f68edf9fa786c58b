#pragma once
// What the stand-in service remembers: accounts, sign-in sessions and their tokens, and settings
// that tests change at run time. Endpoint families read and change it under its lock through `with`.
//
// An account is a JSON object kept as given, in its key order: `email` and `password` (strings,
// required), `id` (made up when missing), `deleted` (boolean, default false) and any profile field
// (`first_name`, `last_name`, `is_active`, `external_sources`, ...). The profile reply is the
// account without `password` and `deleted`. Accounts are keyed by e-mail; an upsert of a known
// e-mail replaces only the keys it gives.
//
// The seed (--state file) is {"accounts":[...], "config":{...}}; `reset` goes back to it.
//
// Thread-safety: every method may be called from any thread; `with` holds the lock while `f` runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::fake {

using WallClock = std::chrono::system_clock;

struct Session {
  std::string id;
  std::string email;  // the account's key
  std::string refresh_token;
  std::string device_id;
};

struct AccessToken {
  std::string session_id;
  WallClock::time_point expires;
};

struct Config {
  std::int64_t token_lifetime_s = 3600;  // also the `expires_in` of sign-in and refresh replies
};

struct ServiceData {
  std::vector<nlohmann::ordered_json> accounts;
  std::map<std::string, Session, std::less<>> sessions;           // by session id
  std::map<std::string, AccessToken, std::less<>> access_tokens;  // by token

  Config config;

  // The account with this e-mail, or nullptr.
  nlohmann::ordered_json* find_account(std::string_view email);
};

class ServiceState {
 public:
  ServiceState() = default;
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // Replaces everything with `seed` and keeps it for `reset`.
  std::expected<void, std::string> load_seed(const nlohmann::ordered_json& seed);
  // Back to the seed: its accounts and config, no sessions.
  void reset();

  // One account object or an array of them.
  std::expected<void, std::string> upsert_accounts(const nlohmann::ordered_json& accounts);
  void clear_accounts();  // sessions and tokens go with them
  nlohmann::ordered_json accounts_json() const;

  // Changes the named settings ({"token_lifetime_s": 60}); an unknown key is an error.
  std::expected<void, std::string> update_config(const nlohmann::ordered_json& changes);
  nlohmann::ordered_json config_json() const;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(data_);
  }

 private:
  std::expected<void, std::string> upsert_locked(const nlohmann::ordered_json& account);
  std::expected<void, std::string> update_config_locked(const nlohmann::ordered_json& changes);

  mutable std::mutex mu_;
  ServiceData data_;
  nlohmann::ordered_json seed_ = nlohmann::ordered_json::object();
  std::uint64_t next_id_ = 1;
};

// A fresh random token with a readable prefix ("at_", "rt_", "sess_").
std::string new_token(std::string_view prefix);

}  // namespace qm::fake
