#pragma once
// Sign-in, token refresh and the account profile:
//   POST v2/users/login    {email, password, device_id, ...} -> tokens, or 401 "User not found" (unknown
//                          or deleted account) / "Incorrect email or password"
//   POST v2/users/refresh  {device_id, refresh_token, session_id} -> new tokens (the refresh token
//                          rotates, earlier access tokens of the session stop working); 410 for a
//                          deleted account, 401 "Invalid refresh token" for an unknown session or token
//   GET  users/profile     bearer -> the account's profile; 401 "Token expired" for an unknown or
//                          expired token, 401 "User not found" for a deleted account
// Bodies that are not a JSON object with the needed strings get 422.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

struct Rejection {
  int status;
  std::string detail;
};

// The account that the request's bearer token belongs to, for every endpoint that needs a signed-in
// user. The caller holds the state's lock (inside `ServiceState::with`).
std::expected<nlohmann::ordered_json*, Rejection> authorize(ServiceData& data, const httplib::Request& req);

// The signed-in account's e-mail, or nothing once the rejection has been answered on `res`. Takes
// the state's lock itself.
std::optional<std::string> authorized_email(ServiceState& state, const httplib::Request& req, httplib::Response& res);

void register_auth_endpoints(Router& router, ServiceState& state);

}  // namespace qm::fake
