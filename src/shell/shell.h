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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "json/writer.h"
#include "runtime/event_sink.h"

namespace qm::shell {

class AssetScope;

// What a shell needs of the application state it keeps for the commands: the backup folders the
// page may load files from, and the wait for the start-up restore. The commands read the whole
// state through `Shell::managed_state<T>()`.
class ManagedState {
 public:
  virtual ~ManagedState() = default;
  // Null when the state has none.
  virtual const AssetScope* shell_asset_scope() const = 0;
  // Returns once the start-up restore is done, or after its cap; a time-out is no error.
  virtual void wait_until_ready() const = 0;
};

// Operations on one window. An error is Internal, the shell's own text as its message.
class Window {
 public:
  virtual ~Window() = default;
  virtual error::Result<void> set_min_size(int width, int height) = 0;
  virtual error::Result<void> maximize() = 0;
  virtual error::Result<void> unminimize() = 0;
  virtual error::Result<void> show() = 0;
  virtual error::Result<void> set_focus() = 0;
  virtual error::Result<void> minimize() = 0;
  virtual error::Result<void> toggle_maximize() = 0;
  virtual error::Result<void> close() = 0;
  virtual error::Result<bool> is_maximized() = 0;
  // Starts a window move under the pointer, as a press on the title bar does.
  virtual error::Result<void> start_dragging() = 0;
};

// The one answer to an invocation: the body's JSON result, its `AppError`, a plain-text refusal
// (unknown command, rejected arguments, refused by the permission check), or the body's result
// already printed (large lists), which the bridges write out as it stands.
struct Refusal {
  std::string text;
};
using Answer = std::variant<nlohmann::ordered_json, error::AppError, Refusal, json::PrintedJson>;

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

  // The managed state: set once by setup, read by commands and the exit handling. `T` is the
  // state's own type for those who know it; null when none is set or it is of another type.
  void manage(std::shared_ptr<ManagedState> state) {
    std::lock_guard lock(state_mu_);
    state_ = std::move(state);
  }
  template <class T = ManagedState>
  std::shared_ptr<T> managed_state() const {
    std::lock_guard lock(state_mu_);
    if constexpr (std::is_same_v<T, ManagedState>) {
      return state_;
    } else {
      return std::dynamic_pointer_cast<T>(state_);
    }
  }

 private:
  mutable std::mutex state_mu_;
  std::shared_ptr<ManagedState> state_;
};

// The shell's application handle, as the core holds it.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace qm::shell
