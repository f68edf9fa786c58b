#pragma once
// The gate every bridge transport (the WebKit message handler, the headless lines) applies to every
// invocation, and the shell's built-in ("plugin:…") commands behind it.
//
// A "plugin:" key must be granted by the permission table to the calling window and a call from the
// local page, else it is refused before anything runs ("Command {key} not allowed by ACL"), with
// nothing logged. Any other name is the core's and goes to the command table unchecked. No transport
// logs argument or result values.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_sink.h"
#include "shell/shell.h"

namespace qm::platform {
class Opener;
}

namespace qm::shell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

struct CallSource {
  std::string_view window_label;  // the window the call came from
  bool local = false;             // from the program's own page
};

// The refusal for a built-in key the table does not grant to `source`; nullopt when it may run
// (and for every core command).
std::optional<Refusal> gate_refusal(std::string_view name, const CallSource& source);

struct OpenDialogRequest {
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogRequest {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a file name, or a path
  std::vector<FileFilter> filters;
};

// The chosen path, or nullopt when the user cancelled.
using DialogReply = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

// A facility registered at start-up that answers some built-in keys (the updater).
class BuiltinFacility {
 public:
  virtual ~BuiltinFacility() = default;
  // Takes `invocation` and answers it exactly once (possibly later, from another thread); false,
  // leaving it untouched, when its key is not one of the facility's. `events` reach the page.
  virtual bool handle(Invocation& invocation, const std::shared_ptr<runtime::EventSink>& events) = 0;
};

// What a transport lends the built-ins; a facility left empty is one the transport does not have.
struct BuiltinServices {
  Window* window = nullptr;  // the calling window
  std::string app_version;    // "1.1.7"
  std::string shell_version;  // "webkitgtk 2.50.6", "headless"
  platform::Opener* opener = nullptr;
  std::function<void(const OpenDialogRequest&, DialogReply)> open_dialog;
  std::function<void(const SaveDialogRequest&, DialogReply)> save_dialog;
  std::function<void(int code)> exit;  // runs the exit handling, then ends with `code`
  std::function<void()> restart;       // runs the exit handling, then executes the program again
  // Registered by start-up; without it the updater's keys answer "Command {key} not found".
  std::shared_ptr<BuiltinFacility> updater{};
  std::shared_ptr<runtime::EventSink> events{};  // where a facility's events go
};

// Runs the granted built-in `invocation` names and answers it exactly once (possibly later, from
// another thread, for dialogs).
void run_builtin(Invocation& invocation, const BuiltinServices& services);

}  // namespace qm::shell
