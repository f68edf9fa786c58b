/*
 * Prints answers and events as bare JSON members, without the surrounding braces, for the caller
 * to place in its own object. Values go through print_bridge_json, which turns the printer's
 * exception into an error, so a bad value becomes an answer instead of unwinding.
 */
#include "shell/bridge_answer.h"

#include <fmt/format.h>

namespace qm::shell {

std::expected<std::string, std::string> print_bridge_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string bridge_json_string(std::string_view text) {
  auto printed = print_bridge_json(nlohmann::ordered_json(std::string(text)));
  // Text that is not valid UTF-8 cannot be printed; the fixed literal keeps the surrounding JSON
  // well formed.
  return printed ? *printed : R"("unprintable text")";
}

std::string answer_members(const Answer& answer) {
  const auto err = [](std::string_view body) { return fmt::format(R"("err":{})", body); };
  if (const auto* result = std::get_if<nlohmann::ordered_json>(&answer)) {
    // A result that cannot be printed turns a success into an `err` answer.
    if (auto printed = print_bridge_json(*result)) return fmt::format(R"("ok":{})", *printed);
    else return err(bridge_json_string(printed.error()));
  }
  if (const auto* printed = std::get_if<json::PrintedJson>(&answer)) {
    std::string out;
    // The 5 is the length of `"ok":`, so the text is built in one allocation.
    out.reserve(printed->text.size() + 5);
    out.append(R"("ok":)").append(printed->text);
    return out;
  }
  if (const auto* error = std::get_if<error::AppError>(&answer)) {
    if (auto printed = print_bridge_json(error->serialize())) return err(*printed);
    else return err(bridge_json_string(printed.error()));
  }
  return err(bridge_json_string(std::get<Refusal>(answer).text));
}

std::expected<std::string, std::string> event_members(std::string_view name, const nlohmann::ordered_json& payload) {
  auto printed = print_bridge_json(payload);
  if (!printed) return std::unexpected(printed.error());
  return fmt::format(R"("event":{},"payload":{})", bridge_json_string(name), *printed);
}

}  // namespace qm::shell
