#include "shell/gtk/bridge_message.h"

#include <variant>

#include <fmt/format.h>

#include "json/reader.h"
#include "shell/bridge_request.h"

namespace qm::shell::gtk {

namespace {

using nlohmann::ordered_json;

// ASCII only, and a failure instead of a silent replacement for text that is not UTF-8.
std::string to_js_literal(const ordered_json& value) {
  return value.dump(-1, ' ', true, ordered_json::error_handler_t::strict);
}

}  // namespace

std::expected<BridgeRequest, BridgeFault> read_bridge_message(std::string_view text) {
  // The id texts the shared reader hands back are valid JSON.
  const auto to_id = [](const std::optional<std::string>& id_text) -> std::optional<ordered_json> {
    if (!id_text) return std::nullopt;
    auto id = json::parse_strict(*id_text);
    return id ? std::optional<ordered_json>(std::move(*id)) : std::nullopt;
  };
  auto request = read_request_text(text);
  if (!request) return std::unexpected(BridgeFault{to_id(request.error().id), std::move(request.error().reason)});
  return BridgeRequest{to_id(request->id).value_or(nullptr), std::move(request->cmd), std::move(request->args)};
}

std::string reply_script(const ordered_json& id, const Answer& answer) {
  bool ok = false;
  std::string id_text = "null";
  std::string value;
  try {
    // The id was read from the page by the strict reader, so it is valid JSON and writes back as it came.
    id_text = to_js_literal(id);
    if (const auto* result = std::get_if<ordered_json>(&answer)) {
      value = to_js_literal(*result);
      ok = true;
    } else if (const auto* printed = std::get_if<json::PrintedJson>(&answer)) {
      // Read back so the script gets the same ASCII-only literal as any other result.
      value = to_js_literal(ordered_json::parse(printed->text));
      ok = true;
    } else if (const auto* error = std::get_if<error::AppError>(&answer)) {
      value = to_js_literal(error->serialize());
    } else {
      value = to_js_literal(std::get<Refusal>(answer).text);
    }
  } catch (const ordered_json::exception& e) {
    ok = false;
    value = to_js_literal(ordered_json(e.what()));
  }
  return fmt::format("window.__qm_reply&&window.__qm_reply({},{},{});", id_text, ok ? "true" : "false", value);
}

std::expected<std::string, std::string> event_script(std::string_view name, const ordered_json& payload) {
  try {
    return fmt::format("window.__qm_event&&window.__qm_event({},{});", to_js_literal(ordered_json(name)),
                       to_js_literal(payload));
  } catch (const ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qm::shell::gtk
