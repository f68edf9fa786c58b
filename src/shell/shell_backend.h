#pragma once
// A window shell as start-up drives it: its version text for the start line (known before the shell
// exists), then one `run` that builds the shell, runs `setup` once before any command is delivered,
// routes every front-end call to `invoke`, and ends with the final exit event.

#include <functional>
#include <memory>
#include <string>

#include "shell/builtin_commands.h"
#include "shell/shell.h"
#include "shell/shell_config.h"

namespace qm::shell {

struct ShellHooks {
  // The dispatcher; false means "not a command" and the shell refuses with "Command <name> not found".
  std::function<bool(Invocation&, const AppHandle&)> invoke;
  // Runs once on the shell's loop after the windows exist and before any command is delivered.
  std::function<void(const AppHandle&)> setup;
  // The final exit event: the loop has ended; runs before `run` returns.
  std::function<void(const AppHandle&)> on_exit;
  // The updater facility, when start-up registered one; it answers the updater's built-in keys.
  std::shared_ptr<BuiltinFacility> updater{};
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // "headless", or "webkitgtk <x.y.z>".
  virtual std::string version_text() const = 0;
  // Returns the process exit code once the loop has ended and `on_exit` has run.
  virtual int run(const ShellConfig& config, ShellHooks hooks) = 0;
};

}  // namespace qm::shell
