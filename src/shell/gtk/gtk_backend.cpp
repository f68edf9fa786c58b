#include "shell/gtk/gtk_backend.h"

namespace qm::shell::gtk {

std::unique_ptr<ShellBackend> make_backend() { return nullptr; }

}  // namespace qm::shell::gtk
