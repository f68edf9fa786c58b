#pragma once
// The GTK 3 + WebKitGTK window shell, built as the program's window module (see
// shell/window_module.h); the core and the program never link GTK.

#include <memory>

#include "shell/shell_backend.h"

namespace qm::shell::gtk {

std::unique_ptr<ShellBackend> make_backend();

}  // namespace qm::shell::gtk

// The module's entry point (`kWindowModuleEntry`): `make_backend()`, owned by the caller.
extern "C" qm::shell::ShellBackend* quillmere_window_backend();
