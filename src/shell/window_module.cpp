/*
 * Takes a module path through four steps: resolve it, check that it names a regular file, load it,
 * and call its entry point for a backend. A step that fails ends the walk with a fault and a
 * reason, so the caller can tell a module that is absent from one that would not load.
 */
#include "shell/window_module.h"

#include <dlfcn.h>

#include <system_error>

#include "platform/resource_dir.h"

namespace qm::shell {

std::expected<std::unique_ptr<ShellBackend>, WindowModuleError> load_window_backend(
    const std::filesystem::path& module) {
  std::filesystem::path path = module;
  if (path.empty()) {
    const auto dir = platform::resource_dir();
    if (!dir) return std::unexpected(WindowModuleError{WindowModuleFault::absent, "the program's folder is unknown"});
    path = *dir / kWindowModuleFile;
  }
  std::error_code ec;
  // With `ec` passed in, a path that cannot be examined gives false instead of an exception, and
  // so counts as absent.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(WindowModuleError{WindowModuleFault::absent, path.string()});
  }
  // Bound at once: a symbol missing from the program is a start-up error, not a crash later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(WindowModuleError{WindowModuleFault::unloadable, why ? why : path.string()});
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntry));
  if (entry == nullptr) {
    return std::unexpected(
        WindowModuleError{WindowModuleFault::unloadable, path.string() + " has no " + kWindowModuleEntry});
  }
  return std::unique_ptr<ShellBackend>(entry());
}

}  // namespace qm::shell
