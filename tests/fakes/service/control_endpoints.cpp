/*
 * Lets a test inspect and change accounts, faults, config and the request log over HTTP while the
 * service runs. A POST that carries data goes through json_body, then a change that reports
 * success or a reason, then answer, which replies with the new state or a 400. Fault posts pass
 * through push_faults, which checks the endpoint with the router and converts the entries with
 * parse_fault before anything reaches the queues.
 */
#include "fakes/service/control_endpoints.h"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

std::optional<Json> json_body(const httplib::Request& req, httplib::Response& res) {
  auto parsed = json::parse_strict(req.body);
  if (!parsed) {
    reply_detail(res, 400, fmt::format("body is not JSON: {}", parsed.error()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The answer reads the state after the change: `current` runs only on success.
template <class Current>
void answer(httplib::Response& res, const std::expected<void, std::string>& outcome, Current current) {
  if (outcome) {
    reply_json(res, 200, current());
  } else {
    reply_detail(res, 400, outcome.error());
  }
}

std::expected<void, std::string> push_faults(Router& router, FaultQueues& faults, const Json& body) {
  // The body is const, where operator[] on a missing key is not allowed, so contains has to come
  // first.
  if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string()) {
    return std::unexpected("expected {\"endpoint\": \"...\", \"faults\": [...]}");
  }
  const std::string endpoint = body["endpoint"].get<std::string>();
  if (!router.knows_endpoint(endpoint)) return std::unexpected(fmt::format("unknown endpoint `{}`", endpoint));
  if (!body.contains("faults") || !body["faults"].is_array()) return std::unexpected("`faults` must be an array");
  // Collected first and pushed together: if the third of three faults is bad, the first two are
  // not queued either.
  std::vector<Fault> parsed;
  for (const auto& f : body["faults"]) {
    auto fault = parse_fault(f);
    if (!fault) return std::unexpected(fault.error());
    parsed.push_back(std::move(*fault));
  }
  faults.push(endpoint, std::move(parsed));
  return {};
}

}  // namespace

void register_control_endpoints(Router& router, ControlTargets t) {
  // These names bind to the objects that t's members refer to, so handlers may capture them by
  // reference although t ends with this function. The two callbacks are held by t itself and are
  // therefore copied or moved into their handlers.
  auto& state = t.state;
  auto& faults = t.faults;
  auto& log = t.log;

  router.control("GET", "accounts", [&state](const auto&, auto& res) { reply_json(res, 200, state.accounts_json()); });
  router.control("POST", "accounts", [&state](const auto& req, auto& res) {
    // Tests whether parsing succeeded, not what was sent: a body of null or [] gets through and is
    // left to upsert_accounts to judge.
    if (auto body = json_body(req, res))
      answer(res, state.upsert_accounts(*body), [&] { return state.accounts_json(); });
  });
  router.control("DELETE", "accounts", [&state](const auto&, auto& res) {
    state.clear_accounts();
    reply_json(res, 200, Json::array());
  });

  router.control("GET", "faults", [&faults](const auto&, auto& res) { reply_json(res, 200, faults.to_json()); });
  router.control("POST", "faults", [&router, &faults](const auto& req, auto& res) {
    if (auto body = json_body(req, res))
      answer(res, push_faults(router, faults, *body), [&] { return faults.to_json(); });
  });
  router.control("DELETE", "faults", [&faults](const auto&, auto& res) {
    faults.clear();
    reply_json(res, 200, Json::object());
  });

  router.control("GET", "config", [&state](const auto&, auto& res) { reply_json(res, 200, state.config_json()); });
  router.control("POST", "config", [&state](const auto& req, auto& res) {
    if (auto body = json_body(req, res)) answer(res, state.update_config(*body), [&] { return state.config_json(); });
  });

  router.control("GET", "requests", [&log](const auto&, auto& res) { reply_json(res, 200, log.entries()); });
  router.control("GET", "request-times", [&log](const auto&, auto& res) { reply_json(res, 200, log.handling_times()); });
  router.control("DELETE", "requests", [&log](const auto&, auto& res) {
    log.clear();
    reply_json(res, 200, Json::array());
  });

  router.control("POST", "reset", [&state, &faults, &log, on_reset = t.on_reset](const auto&, auto& res) {
    faults.clear();
    state.reset();
    log.clear();
    // Optional: on_reset is empty by default, and calling an empty std::function throws.
    if (on_reset) on_reset();
    reply_json(res, 200, Json{{"ok", true}});
  });
  router.control("POST", "shutdown", [shutdown = std::move(t.shutdown)](const auto&, auto& res) {
    // The reply is filled in before the callback runs, so the test gets its answer ahead of the
    // stop. The callback is called untested and must be set.
    reply_json(res, 200, Json{{"ok", true}});
    shutdown();
  });
}

}  // namespace qm::fake
