#pragma once
// The window shell lives in its own module beside the program (`quillmere-gtk.so`), so a start
// without the window (--headless, --serve) never maps GTK, WebKit or JavaScriptCore. The module's
// undefined symbols are the program's own: it is loaded into this process only.
//
// Thread-safety: `load_window_backend` once, on the main thread, before any shell runs.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/shell_backend.h"

namespace qm::shell {

inline constexpr const char* kWindowModuleFile = "quillmere-gtk.so";
// The module's one entry point: a new backend the caller owns.
inline constexpr const char* kWindowModuleEntry = "quillmere_window_backend";
using WindowModuleEntry = ShellBackend* (*)();

enum class WindowModuleFault { absent, unloadable };

struct WindowModuleError {
  WindowModuleFault fault;
  std::string reason;  // the path, or the dynamic loader's text
};

// Loads `module` (by default `kWindowModuleFile` in the program's folder) and makes its backend. The
// module stays loaded for the life of the process: GTK cannot be unloaded.
std::expected<std::unique_ptr<ShellBackend>, WindowModuleError> load_window_backend(
    const std::filesystem::path& module = {});

}  // namespace qm::shell
