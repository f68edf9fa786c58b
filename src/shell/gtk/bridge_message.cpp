#include "shell/gtk/bridge_message.h"

#include <variant>

#include <fmt/format.h>

#include "json/reader.h"

namespace qm::shell::gtk {

namespace {

using nlohmann::ordered_json;

// ASCII only, and a failure instead of a silent replacement for text that is not UTF-8.
std::string to_js_literal(const ordered_json& value) {
  return value.dump(-1, ' ', true, ordered_json::error_handler_t::strict);
}

}  // namespace

std::expected<BridgeRequest, BridgeFault> read_bridge_message(std::string_view text) {
  auto members = json::top_level_members(text);
  if (!members) return std::unexpected(BridgeFault{std::nullopt, members.error()});

  std::optional<ordered_json> id;
  std::optional<std::string> cmd_text;
  std::optional<std::string> args_text;
  for (auto& [key, raw] : *members) {
    std::optional<std::string>* slot = nullptr;
    if (key == "id") {
      if (id) return std::unexpected(BridgeFault{std::nullopt, json::duplicate_field(key)});
      auto value = json::parse_strict(raw);
      if (!value) return std::unexpected(BridgeFault{std::nullopt, fmt::format("`id`: {}", value.error())});
      id = std::move(*value);
      continue;
    }
    if (key == "cmd") slot = &cmd_text;
    if (key == "args") slot = &args_text;
    if (slot == nullptr) continue;
    if (*slot) return std::unexpected(BridgeFault{std::nullopt, json::duplicate_field(key)});
    *slot = std::move(raw);
  }
  if (!id) return std::unexpected(BridgeFault{std::nullopt, json::missing_field("id")});

  BridgeRequest request{std::move(*id), {}, {}};
  auto fault = [&request](std::string reason) {
    return std::unexpected(BridgeFault{request.id, std::move(reason)});
  };
  if (!cmd_text) return fault(json::missing_field("cmd"));
  auto cmd = json::parse_strict(*cmd_text);
  if (!cmd || !cmd->is_string()) return fault("`cmd` must be a string");
  request.cmd = cmd->get<std::string>();
  if (args_text) {
    auto args = json::top_level_members(*args_text);
    if (!args) return fault(fmt::format("`args`: {}", args.error()));
    request.args = std::move(*args);
  }
  return request;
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
    } else if (const auto* error = std::get_if<AppError>(&answer)) {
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
