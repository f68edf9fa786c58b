/*
 * Sends a request with a bearer token and, after a 401, once more with a refreshed one. Callers
 * pass a builder instead of a request because the token is part of the headers. An answer of any
 * status counts as a success here; errors come from the token steps and the transport, so callers
 * must check the status themselves.
 */
#include "history/service_call.h"

#include <fmt/format.h>

#include "error/network_error.h"
#include "history/run_history_service.h"
#include "log/log.h"
#include "transfer/service_client.h"

namespace qm::history {

namespace {

error::Result<net::Response> send_once(const net::HttpClient& client, const ServiceCall& call,
                                       const net::Request& req) {
  auto reply = client.send(req);
  if (!reply) {
    const error::TransportFailure& f = reply.error().failure;
    // Separates an answer that could not be read from a request that failed before that.
    return error::fail(error::AppError::network(f.is_decode ? call.read_context : call.send_context, f));
  }
  return std::move(*reply);
}

}  // namespace

error::Result<net::Response> send_with_401_recovery(
    const net::HttpClient& client, auth::AuthService& auth, auth::SessionSlot& session, const ServiceCall& call,
    const std::function<net::Request(const std::string& token)>& build) {
  auto token = auth.ensure_valid_token(session);
  if (!token) return error::fail(transfer::token_step_error(token.error()));
  auto reply = send_once(client, call, build(*token));
  // Transport failures leave here too, without a second attempt.
  if (!reply || reply->status != 401) return reply;

  log::info(call.target, call.got_401, {{"status", 401}, {"endpoint", call.endpoint}});
  auto refreshed = auth.refresh_locked(session, *token, true);
  if (!refreshed) return error::fail(transfer::refresh_step_error(refreshed.error()));
  const std::string fresh = refreshed->access_token;
  reply = send_once(client, call, build(fresh));
  if (reply && reply->status == 401) {
    // The auth service decides whether the session must end; the 401 stays the answer.
    (void)auth.force_refresh_token(session, fresh);
  }
  return reply;
}

// Gives texts such as "sync-runs GET HTTP 503: " followed by the masked start of the body.
error::AppError status_error(std::string_view what, std::string_view endpoint, const net::Response& reply) {
  return error::AppError::network(error::classify_status(reply.status),
                                  fmt::format("{} HTTP {}: {}", what, reply.status, body_excerpt(reply)), reply.status,
                                  std::string(endpoint));
}

}  // namespace qm::history
