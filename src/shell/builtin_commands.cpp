/*
 * Answers the commands the shell itself provides to the page: window, events, version, dialogs,
 * opener, process and updater. run_builtin compares the invocation's name with each group in turn,
 * and the group that takes it replies once, either at once or through a callback handed to a
 * dialog. Arguments arrive as JSON text and are parsed only when a command asks for them. A
 * service that is not set makes its commands fall through or be refused. Access is decided
 * separately in gate_refusal, which run_builtin does not call.
 */
#include "shell/builtin_commands.h"

#include <fmt/format.h>

#include <array>

#include "json/reader.h"
#include "platform/opener.h"
#include "shell/acl/permissions.h"

namespace qm::shell {

namespace {

using nlohmann::ordered_json;

// Keys the updater facility answers once it is registered.
constexpr std::array<std::string_view, 5> kBuiltinUpdaterKeys = {
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install", "plugin:resources|close"};

Refusal not_available(std::string_view key) { return Refusal{fmt::format("Command {} is not available in this build", key)}; }

// The outer level is an error, the inner one an absent value. A key that is missing and one sent
// as null both give an empty optional, because invocation_arg returns null for a missing key.
std::expected<std::optional<std::string>, std::string> optional_string_arg(const Invocation& invocation,
                                                                           std::string_view name) {
  auto value = invocation_arg(invocation, name);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", name, invocation.name));
  return std::optional<std::string>(value->get<std::string>());
}

// The page has always had a window's failure as a plain-text refusal.
Answer window_answer(const error::Result<void>& done) {
  if (!done) return Refusal{done.error().message};
  // A default-built value is JSON null, which is what the page receives for a success without a
  // result.
  return ordered_json();
}

// Wraps the page's reply for a dialog that finishes later, so it owns its copy of the callback. A
// failure becomes a refusal, a chosen path a string, and no choice null, which lets the page tell
// "nothing chosen" from an error.
DialogReply answer_dialog(std::function<void(Answer)> reply) {
  return [reply = std::move(reply)](std::expected<std::optional<std::string>, std::string> chosen) {
    if (!chosen) {
      reply(Refusal{chosen.error()});
    } else if (*chosen) {
      reply(ordered_json(**chosen));
    } else {
      reply(ordered_json());
    }
  };
}

// nullopt means the action is unknown here and nothing was done, so run_builtin goes on looking. A
// known action that fails still gives an answer, a refusal.
std::optional<Answer> run_window_command(std::string_view command, Window& window) {
  if (command == "show") return window_answer(window.show());
  if (command == "set_focus") return window_answer(window.set_focus());
  if (command == "minimize") return window_answer(window.minimize());
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    return window_answer(window.toggle_maximize());
  }
  if (command == "close") return window_answer(window.close());
  if (command == "start_dragging") return window_answer(window.start_dragging());
  if (command == "is_maximized") {
    const auto maximized = window.is_maximized();
    if (!maximized) return Refusal{maximized.error().message};
    return ordered_json(*maximized);
  }
  return std::nullopt;
}

// Answers the dialog keys; false when `key` is not one.
bool run_dialog_command(std::string_view key, Invocation& invocation, const BuiltinServices& services) {
  const bool open = key == "plugin:dialog|open";
  if (!open && key != "plugin:dialog|save") return false;
  // Checked before the arguments, so without a dialog service the page hears that a window is
  // needed even if its arguments are malformed too.
  if (!(open ? static_cast<bool>(services.open_dialog) : static_cast<bool>(services.save_dialog))) {
    invocation.reply(Refusal{fmt::format("Command {} needs a window", key)});
    return true;
  }
  auto title = optional_string_arg(invocation, "title");
  auto default_path = optional_string_arg(invocation, "defaultPath");
  if (!title || !default_path) {
    invocation.reply(Refusal{!title ? title.error() : default_path.error()});
    return true;
  }
  if (open) {
    auto directory = invocation_arg(invocation, "directory");
    if (!directory || !(directory->is_null() || directory->is_boolean())) {
      invocation.reply(Refusal{fmt::format("invalid args `directory` for command `{}`", key)});
      return true;
    }
    // A missing or null `directory` counts as false. The call passes on a wrapped reply, and the
    // answer comes when the dialog service calls it.
    services.open_dialog(OpenDialogRequest{.directory = directory->is_boolean() && directory->get<bool>(),
                                           .title = *title,
                                           .default_path = *default_path},
                         answer_dialog(invocation.reply));
    return true;
  }
  SaveDialogRequest request{.title = *title, .default_path = *default_path, .filters = {}};
  const auto filters = invocation_arg(invocation, "filters");
  if (!filters || !(filters->is_null() || filters->is_array())) {
    invocation.reply(Refusal{fmt::format("invalid args `filters` for command `{}`", key)});
    return true;
  }
  if (filters->is_array()) {
    for (const auto& f : *filters) {
      FileFilter filter;
      // One malformed filter refuses the whole request before a dialog opens. Inside a well-formed
      // filter, extensions that are not strings are merely skipped, so ["jpg", 5] leaves "jpg".
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        invocation.reply(Refusal{fmt::format("invalid args `filters` for command `{}`", key)});
        return true;
      }
      filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  services.save_dialog(request, answer_dialog(invocation.reply));
  return true;
}

}  // namespace

// Parses one argument on demand. A missing name gives null, not an error, so callers decide
// whether it is required. The first entry with that name is the one used.
std::expected<ordered_json, std::string> invocation_arg(const Invocation& invocation, std::string_view name) {
  for (const auto& [key, text] : invocation.args) {
    if (key != name) continue;
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(fmt::format("invalid args `{}` for command `{}`", name, invocation.name));
    return *value;
  }
  return ordered_json();
}

std::optional<Refusal> gate_refusal(std::string_view name, const CallSource& source) {
  // Names without the built-in prefix pass here unchecked: this gate has no say over them.
  if (!name.starts_with(kBuiltinPrefix)) return std::nullopt;
  // An empty result means that no permission grants this command to the window and origin it came
  // from.
  if (acl::resolve_access(name, source.window_label, source.local).empty()) {
    return Refusal{fmt::format("Command {} not allowed by ACL", name)};
  }
  return std::nullopt;
}

void run_builtin(Invocation& invocation, const BuiltinServices& services) {
  // A view into the invocation's own name, so that name must stay unchanged as long as the key is
  // used, including after the updater has been handed the invocation.
  const std::string_view key = invocation.name;
  constexpr std::string_view kWindowPrefix = "plugin:window|";
  if (key.starts_with(kWindowPrefix) && services.window != nullptr) {
    // An unknown window action, or any window command when there is no window, reaches the last
    // line and is refused as not available.
    if (auto answer = run_window_command(key.substr(kWindowPrefix.size()), *services.window)) {
      invocation.reply(std::move(*answer));
      return;
    }
  }
  // The shell hands every event to the page, whose listener registry picks.
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    invocation.reply(ordered_json());
    return;
  }
  if (key == "plugin:app|version") {
    invocation.reply(ordered_json(services.app_version));
    return;
  }
  if (key == "plugin:app|shell_version") {
    invocation.reply(ordered_json(services.shell_version));
    return;
  }
  if (run_dialog_command(key, invocation, services)) return;
  if ((key == "plugin:opener|open_url" || key == "plugin:opener|reveal_item_in_dir") && services.opener != nullptr) {
    const bool url = key == "plugin:opener|open_url";
    auto target = optional_string_arg(invocation, url ? "url" : "path");
    // Here the key is required: the first test catches a value of the wrong type, the second a
    // missing or null one, and each has its own text.
    if (!target || !*target) {
      invocation.reply(Refusal{!target ? target.error()
                                       : fmt::format("missing required key {} for command `{}`", url ? "url" : "path", key)});
      return;
    }
    // URLs must match the opener's scope before the system is asked to open them.
    if (url && !acl::opener_scope_allows(**target)) {
      invocation.reply(Refusal{"Not allowed to open url " + **target});
      return;
    }
    auto opened = url ? services.opener->open_url(**target) : services.opener->reveal_item_in_dir(**target);
    if (!opened) {
      invocation.reply(std::move(opened.error()));
    } else {
      invocation.reply(ordered_json());
    }
    return;
  }
  if (key == "plugin:process|exit" && services.exit) {
    auto code = invocation_arg(invocation, "code");
    // The code must be a JSON integer or absent: 1.5 and "1" are refused before anything is shut
    // down, and null exits with 0.
    if (!code || !(code->is_null() || code->is_number_integer())) {
      invocation.reply(Refusal{fmt::format("invalid args `code` for command `{}`", key)});
      return;
    }
    // The reply goes out before the exit, since no answer could be sent once the process is gone.
    // Restart below keeps the same order.
    invocation.reply(ordered_json());
    services.exit(code->is_null() ? 0 : code->get<int>());
    return;
  }
  if (key == "plugin:process|restart" && services.restart) {
    invocation.reply(ordered_json());
    services.restart();
    return;
  }
  for (const auto updater : kBuiltinUpdaterKeys) {
    if (key == updater) {
      // A true result means the updater has taken over the reply. Without an updater, or when it
      // declines, these keys are refused as not found, unlike the general refusal below.
      if (services.updater && services.updater->handle(invocation, services.events)) return;
      invocation.reply(Refusal{fmt::format("Command {} not found", key)});
      return;
    }
  }
  // The last resort keeps the page from waiting forever: a key that no branch took is still
  // answered.
  invocation.reply(not_available(key));
}

}  // namespace qm::shell
