/*
 * Keeps the service's accounts, sessions, tokens and settings in one `ServiceData` behind one
 * mutex. Public methods take the lock and the `_locked` helpers expect it held, so that
 * `load_seed` can run both helpers as a single step. Input is checked before it is applied, and
 * failures come back as text rather than exceptions. `reset` goes back through `load_seed`, so a
 * reset state is built in the same way as a first one.
 */
#include "fakes/service/service_state.h"

#include <fmt/format.h>

#include "ids/uuid.h"

namespace qm::fake {
namespace {

// A century either way keeps every expiry inside the clock's range.
constexpr std::int64_t kMaxLifetimeS = 100LL * 366 * 24 * 3600;

}  // namespace

// A linear search that returns the first match. The pointer leads into the `accounts` vector, so
// it holds only until an account is added or removed, and only under the lock. Reading `email` as
// a string relies on `upsert_locked` having refused accounts without one.
nlohmann::ordered_json* ServiceData::find_account(std::string_view email) {
  for (auto& a : accounts) {
    if (a["email"].get<std::string>() == email) return &a;
  }
  return nullptr;
}

std::expected<void, std::string> ServiceState::load_seed(const nlohmann::ordered_json& seed) {
  if (!seed.is_object()) return std::unexpected("the state is a JSON object");
  for (const auto& [key, value] : seed.items()) {
    if (key != "accounts" && key != "config") return std::unexpected(fmt::format("unknown state key `{}`", key));
  }
  if (seed.contains("accounts") && !seed["accounts"].is_array()) return std::unexpected("`accounts` must be an array");
  std::lock_guard lock(mu_);
  // Built aside, so a bad seed leaves the state as it was.
  ServiceData previous = std::move(data_);
  // The counter is saved with the data, because accounts taken from a seed that fails later may
  // already have used up ids.
  const std::uint64_t previous_id = next_id_;
  data_ = ServiceData{};
  // Restarting at 1 gives the same seed the same made-up ids after each load.
  next_id_ = 1;
  std::expected<void, std::string> r;
  if (seed.contains("accounts")) {
    for (const auto& a : seed["accounts"]) {
      if (r = upsert_locked(a); !r) break;
    }
  }
  if (r && seed.contains("config")) r = update_config_locked(seed["config"]);
  if (!r) {
    data_ = std::move(previous);
    next_id_ = previous_id;
    return r;
  }
  // Stored only after success, so `reset` returns to the last seed that loaded.
  seed_ = seed;
  return {};
}

void ServiceState::reset() {
  nlohmann::ordered_json seed;
  {
    // The lock covers only the copy: `load_seed` takes the same non-recursive mutex and would
    // deadlock if it were still held.
    std::lock_guard lock(mu_);
    seed = seed_;
  }
  // The seed loaded once already, so it loads again.
  (void)load_seed(seed);
}

std::expected<void, std::string> ServiceState::upsert_accounts(const nlohmann::ordered_json& accounts) {
  std::lock_guard lock(mu_);
  if (!accounts.is_array()) return upsert_locked(accounts);
  for (const auto& a : accounts) {
    // Stops at the first bad element; the ones before it stay applied, unlike in `load_seed`.
    if (auto r = upsert_locked(a); !r) return r;
  }
  return {};
}

std::expected<void, std::string> ServiceState::upsert_locked(const nlohmann::ordered_json& account) {
  if (!account.is_object()) return std::unexpected("an account is a JSON object");
  if (!account.contains("email") || !account["email"].is_string()) {
    return std::unexpected("an account needs an `email` string");
  }
  for (const char* key : {"password", "id"}) {
    if (account.contains(key) && !account[key].is_string()) {
      return std::unexpected(fmt::format("`{}` must be a string", key));
    }
  }
  if (account.contains("deleted") && !account["deleted"].is_boolean()) {
    return std::unexpected("`deleted` must be a boolean");
  }
  if (auto* existing = data_.find_account(account["email"].get<std::string>())) {
    // Each given key is replaced whole; nested objects are not merged.
    for (const auto& [key, value] : account.items()) (*existing)[key] = value;
    return {};
  }
  if (!account.contains("password")) return std::unexpected("a new account needs a `password` string");
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  // Written first so that `id` leads the key order. Two accounts without ids become user-1 and
  // user-2; an account with its own id uses up no number.
  if (!account.contains("id")) record["id"] = fmt::format("user-{}", next_id_++);
  for (const auto& [key, value] : account.items()) record[key] = value;
  data_.accounts.push_back(std::move(record));
  return {};
}

// `next_id_` keeps counting, so accounts added later do not reuse the ids of cleared ones.
void ServiceState::clear_accounts() {
  std::lock_guard lock(mu_);
  data_.accounts.clear();
  data_.sessions.clear();
  data_.access_tokens.clear();
}

nlohmann::ordered_json ServiceState::accounts_json() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : data_.accounts) out.push_back(a);
  return out;
}

std::expected<void, std::string> ServiceState::update_config(const nlohmann::ordered_json& changes) {
  std::lock_guard lock(mu_);
  return update_config_locked(changes);
}

std::expected<void, std::string> ServiceState::update_config_locked(const nlohmann::ordered_json& changes) {
  if (!changes.is_object()) return std::unexpected("config is a JSON object");
  // Changes go into a copy, so an error at a later key leaves the current config untouched.
  Config next = data_.config;
  for (const auto& [key, value] : changes.items()) {
    if (key == "token_lifetime_s") {
      // A value that is not an integer is mapped to one past the limit, so the range test below
      // refuses it too.
      const auto v = value.is_number_integer() ? value.get<std::int64_t>() : kMaxLifetimeS + 1;
      if (v < -kMaxLifetimeS || v > kMaxLifetimeS) {
        return std::unexpected(fmt::format("`token_lifetime_s` must be an integer within +-{}", kMaxLifetimeS));
      }
      next.token_lifetime_s = v;
    } else {
      return std::unexpected(fmt::format("unknown config key `{}`", key));
    }
  }
  data_.config = next;
  return {};
}

nlohmann::ordered_json ServiceState::config_json() const {
  std::lock_guard lock(mu_);
  return {{"token_lifetime_s", data_.config.token_lifetime_s}};
}

std::string new_token(std::string_view prefix) {
  std::string id = ids::uuid_v4();
  std::erase(id, '-');
  return fmt::format("{}{}", prefix, id);
}

}  // namespace qm::fake
