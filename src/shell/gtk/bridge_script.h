#pragma once
// The script the window puts into the app's page before the page's own scripts run. It defines the
// bridge object `window.__QUILLMERE__` (the page's test for "am I in the desktop window"):
//   invoke(cmd, args) -> Promise   posts {"id","cmd","args"} to the "qm" message handler; resolves
//                                  with the result, rejects with the error object or refusal text
//   listen(name, callback) -> unlisten function, for the core's events
// and the two functions the shell calls back, `window.__qm_reply` and `window.__qm_event`, each
// fixed on the window object so the page cannot replace them by accident.

#include <string_view>

namespace qm::shell::gtk {

// The name of the script message handler the bridge posts to (the script spells it out as well).
inline constexpr const char* kMessageHandler = "qm";

std::string_view bridge_script();

}  // namespace qm::shell::gtk
