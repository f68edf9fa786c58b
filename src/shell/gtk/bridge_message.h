#pragma once
// The text the page and the shell exchange over the script message handler.
//
// From the page: one JSON text `{"id":…,"cmd":"…","args":{…}}` per call, read as
// shell/bridge_request.h reads it (`args` may be left out and then means `{}`); each argument keeps
// its raw text and a repeated argument key reaches the command table as it was sent.
//
// To the page: JavaScript calls `window.__qm_reply(id, ok, value)` and `window.__qm_event(name,
// payload)`, each argument a JSON text written with every non-ASCII character escaped, so no string
// can end the literal early or smuggle a line terminator.
//
// Pure functions; thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace qm::shell::gtk {

struct BridgeRequest {
  nlohmann::ordered_json id;
  std::string cmd;
  std::vector<std::pair<std::string, std::string>> args;
};

// Why a message is not a request; `id` is known when the message got that far, so the page's
// promise can still be rejected.
struct BridgeFault {
  std::optional<nlohmann::ordered_json> id;
  std::string reason;
};

std::expected<BridgeRequest, BridgeFault> read_bridge_message(std::string_view text);

// The script that settles the page's call `id` with `answer`: a result resolves it; an `AppError`
// (its serialized object) or a refusal (its text as a JSON string) rejects it. A result or error that
// cannot be written as JSON rejects it with the writer's error text instead.
std::string reply_script(const nlohmann::ordered_json& id, const Answer& answer);

// The script that hands event `name` to the page's listeners. Error: the writer's text when
// `payload` cannot be written as JSON.
std::expected<std::string, std::string> event_script(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace qm::shell::gtk
