#pragma once
// The GTK 3 + WebKitGTK window shell. Part of the program only; the core never links GTK.

#include <memory>

#include "shell/shell_backend.h"

namespace qm::shell::gtk {

std::unique_ptr<ShellBackend> make_backend();

}  // namespace qm::shell::gtk
