#pragma once
// The one pattern of the run-history and summary reads and writes: a bearer token from the auth
// service (`transfer::token_step_error` "ensure_valid_token: …" when none), one request, and after an
// HTTP 401 one INFO line, a forced refresh of the rejected token (Auth "refresh_locked: …" when it
// fails) and one re-send; a second 401 goes to `force_refresh_token` and is the answer. No other
// retry. A request that gets no complete reply is Network, classified and worded by the shared
// mapping under the call's send context (its read context when the body broke off after the head).
//
// Any thread; blocks for the requests and the refresh.

#include <functional>
#include <string>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "error/app_error.h"
#include "net/http_client.h"

namespace qm::history {

struct ServiceCall {
  std::string_view target;        // of the 401 line
  std::string_view got_401;       // its message
  std::string_view endpoint;      // its `endpoint` field
  std::string_view send_context;  // no reply head
  std::string_view read_context;  // the body broke off after the head
};

// The final reply, whatever its status.
error::Result<net::Response> send_with_401_recovery(const net::HttpClient& client, auth::AuthService& auth,
                                                    auth::SessionSlot& session, const ServiceCall& call,
                                                    const std::function<net::Request(const std::string& token)>& build);

// Network with the status's code, `status`, `endpoint` and "{what} HTTP {status}: {excerpt}".
error::AppError status_error(std::string_view what, std::string_view endpoint, const net::Response& reply);

}  // namespace qm::history
