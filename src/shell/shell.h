#pragma once
// What the core needs of a window shell (the GTK window, the headless bridge, test doubles): the
// window "main", an event sink for the front end, the one managed state, and the invoke path.
//
// Thread-safety: `emit` and the window operations may be called from any thread; implementations
// marshal onto their own loop where they must.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "json/writer.h"
#include "runtime/event_sink.h"

namespace qm::state {
struct AppState;
}

namespace qm::shell {

// Operations on one window. An error is the shell's own text.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::expected<void, std::string> set_min_size(int width, int height) = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> toggle_maximize() = 0;
  virtual std::expected<void, std::string> close() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  // Starts a window move under the pointer, as a press on the title bar does.
  virtual std::expected<void, std::string> start_dragging() = 0;
};

// The one answer to an invocation: the body's JSON result, its `AppError`, a plain-text refusal
// (unknown command, rejected arguments, refused by the permission check), or the body's result
// already printed (large lists), which the bridges write out as it stands.
struct Refusal {
  std::string text;
};
using Answer = std::variant<nlohmann::ordered_json, AppError, Refusal, json::PrintedJson>;

// One front-end call as the bridge hands it over.
struct Invocation {
  std::string name;
  // The members of the `args` object as (key, raw JSON text), in text order, repeated keys kept.
  std::vector<std::pair<std::string, std::string>> args;
  // Called exactly once, from any thread.
  std::function<void(Answer)> reply;
};

// The argument `name` of a built-in command as JSON; null when it is absent. Error: its text is not one
// JSON value ("invalid args `{name}` for command `{command}`").
std::expected<nlohmann::ordered_json, std::string> invocation_arg(const Invocation& invocation, std::string_view name);

class Shell : public runtime::EventSink {
 public:
  // The window with this label, or null where the shell has none.
  virtual Window* window(std::string_view label) = 0;

  // The managed state: set once by setup, read by commands and the exit handling.
  void manage(std::shared_ptr<state::AppState> state) {
    std::lock_guard lock(state_mu_);
    state_ = std::move(state);
  }
  std::shared_ptr<state::AppState> managed_state() const {
    std::lock_guard lock(state_mu_);
    return state_;
  }

 private:
  mutable std::mutex state_mu_;
  std::shared_ptr<state::AppState> state_;
};

// The shell's application handle, as the core holds it.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace qm::shell
