#pragma once
// The JSON text of the bridges' answers and events, shared by the headless lines and the loopback
// bridge: an answer's members after its id, `"ok":<result>` or `"err":<AppError object or text>`, and
// an event's `"event":<name>,"payload":<payload>`. A value that cannot be printed (text that is not
// UTF-8) gives the printer's error as the `err` text.
//
// Pure functions; thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace qm::shell {

// Compact JSON text; error: the printer's text.
std::expected<std::string, std::string> print_bridge_json(const nlohmann::ordered_json& value);

// `text` as a JSON string literal.
std::string bridge_json_string(std::string_view text);

std::string answer_members(const Answer& answer);

// Error: the payload cannot be printed.
std::expected<std::string, std::string> event_members(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace qm::shell
