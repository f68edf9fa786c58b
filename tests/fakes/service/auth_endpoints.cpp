/*
 * Answers sign-in, token refresh and profile requests from the accounts, sessions and access
 * tokens held in ServiceData. A login creates a session that records the account's e-mail and a
 * refresh token, then an access token that points to that session. Later requests are resolved the
 * other way in authorize: bearer token to session, session to e-mail, e-mail to account. Bodies
 * are parsed before ServiceState::with is entered, and shared data is touched inside it, so
 * account pointers are used while the lock is held.
 */
#include "fakes/service/auth_endpoints.h"

#include <chrono>
#include <optional>

#include "json/reader.h"
#include "text/ascii.h"

namespace qm::fake {
namespace {

constexpr std::string_view kUserNotFound = "User not found";
constexpr std::string_view kInvalidRefresh = "Invalid refresh token";
constexpr std::string_view kTokenExpired = "Token expired";

// The body as a JSON object, or a 422 already written.
std::optional<nlohmann::ordered_json> object_body(const httplib::Request& req, httplib::Response& res) {
  auto parsed = json::parse_strict(req.body);
  // Arrays and scalars are valid JSON but are refused here, so callers can look up members without
  // a type check of their own.
  if (!parsed || !parsed->is_object()) {
    reply_detail(res, 422, "request body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// A member of another type, null included, counts as absent, so callers have one case to test
// instead of two.
std::optional<std::string> string_member(const nlohmann::ordered_json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Just the boolean true marks an account as deleted; a missing key, null, 1 or the string "true"
// leaves it active.
bool is_deleted(const nlohmann::ordered_json& account) {
  const auto it = account.find("deleted");
  return it != account.end() && it->is_boolean() && it->get<bool>();
}

// A new access token for `session`, with the configured lifetime.
std::string issue_access_token(ServiceData& data, const std::string& session_id) {
  std::string token = new_token("at_");
  // The expiry is fixed at issue, so a later change of the configured lifetime does not move it.
  // With a lifetime of 60, a token issued at 12:00:00 is refused from 12:01:00 on.
  data.access_tokens[token] = {session_id, WallClock::now() + std::chrono::seconds(data.config.token_lifetime_s)};
  return token;
}

void login(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req, res);
  if (!body) return;
  const auto email = string_member(*body, "email");
  const auto password = string_member(*body, "password");
  if (!email || !password) return reply_detail(res, 422, "email and password are required");
  const std::string device_id = string_member(*body, "device_id").value_or("");

  state.with([&](ServiceData& data) {
    auto* account = data.find_account(*email);
    if (account == nullptr || is_deleted(*account)) return reply_detail(res, 401, kUserNotFound);
    // An account stored without a string password gives an empty optional, which differs from
    // whatever was sent, so the login is refused.
    if (string_member(*account, "password") != *password) {
      return reply_detail(res, 401, "Incorrect email or password");
    }
    Session session{new_token("sess_"), *email, new_token("rt_"), device_id};
    const std::string access = issue_access_token(data, session.id);
    // The reply reads the session's id and refresh token, so it has to be built before the session
    // is moved into the map.
    reply_json(res, 200,
               {{"access_token", access},
                {"refresh_token", session.refresh_token},
                {"token_type", "Bearer"},
                {"expires_in", data.config.token_lifetime_s},
                {"session_id", session.id},
                {"device_id", device_id}});
    data.sessions[session.id] = std::move(session);
  });
}

void refresh(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req, res);
  if (!body) return;
  const auto session_id = string_member(*body, "session_id");
  const auto refresh_token = string_member(*body, "refresh_token");

  state.with([&](ServiceData& data) {
    // A missing session_id ends in the same 401 as an unknown one.
    const auto it = session_id ? data.sessions.find(*session_id) : data.sessions.end();
    if (it == data.sessions.end()) return reply_detail(res, 401, kInvalidRefresh);
    Session& session = it->second;
    const auto* account = data.find_account(session.email);
    // Tested before the refresh token, so a deleted account gives 410 even when the token sent is
    // stale.
    if (account == nullptr || is_deleted(*account)) return reply_detail(res, 410, kUserNotFound);
    // A missing refresh_token is an empty optional, unequal to the stored string, and so is
    // refused like a wrong one.
    if (refresh_token != session.refresh_token) return reply_detail(res, 401, kInvalidRefresh);

    // Has to run before the new access token is issued: that one carries the same session id and
    // would be erased too.
    std::erase_if(data.access_tokens, [&](const auto& entry) { return entry.second.session_id == session.id; });
    session.refresh_token = new_token("rt_");
    const std::string access = issue_access_token(data, session.id);
    reply_json(res, 200,
               {{"access_token", access},
                {"refresh_token", session.refresh_token},
                {"token_type", "Bearer"},
                {"expires_in", data.config.token_lifetime_s},
                {"session_id", session.id}});
  });
}

void profile(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  state.with([&](ServiceData& data) {
    auto account = authorize(data, req);
    if (!account) return reply_detail(res, account.error().status, account.error().detail);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    for (const auto& [key, value] : (*account)->items()) {
      // Builds a filtered copy; the stored account keeps its password for later logins.
      if (key != "password" && key != "deleted") reply[key] = value;
    }
    reply_json(res, 200, reply);
  });
}

}  // namespace

std::expected<nlohmann::ordered_json*, Rejection> authorize(ServiceData& data, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is compared without regard to case, the token exactly. The size test also refuses a
  // bare "Bearer " of 7 characters with no token after it.
  if (header.size() <= kScheme.size() || text::ascii_lower(header.substr(0, kScheme.size())) != kScheme) {
    return std::unexpected(Rejection{401, std::string(kTokenExpired)});
  }
  const auto token = data.access_tokens.find(header.substr(kScheme.size()));
  if (token == data.access_tokens.end() || WallClock::now() >= token->second.expires) {
    return std::unexpected(Rejection{401, std::string(kTokenExpired)});
  }
  const auto session = data.sessions.find(token->second.session_id);
  // A vanished session and a vanished account both leave a null pointer here, so they share the
  // answer for a deleted account.
  auto* account = session == data.sessions.end() ? nullptr : data.find_account(session->second.email);
  if (account == nullptr || is_deleted(*account)) return std::unexpected(Rejection{401, std::string(kUserNotFound)});
  return account;
}

void register_auth_endpoints(Router& router, ServiceState& state) {
  router.post("v2/users/login", [&state](const auto& req, auto& res) { login(state, req, res); });
  router.post("v2/users/refresh", [&state](const auto& req, auto& res) { refresh(state, req, res); });
  router.get("users/profile", [&state](const auto& req, auto& res) { profile(state, req, res); });
}

std::optional<std::string> authorized_email(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::optional<Rejection> rejected;
  std::string email;
  state.with([&](ServiceData& data) {
    auto account = authorize(data, req);
    if (!account) {
      rejected = account.error();
    } else {
      // Copied out because the account pointer must not be used after the lock is released. An
      // account without an e-mail gives an empty string, which callers see as success, unlike
      // nullopt.
      email = (*account)->value("email", "");
    }
  });
  if (rejected) {
    reply_detail(res, rejected->status, rejected->detail);
    return std::nullopt;
  }
  return email;
}

}  // namespace qm::fake
