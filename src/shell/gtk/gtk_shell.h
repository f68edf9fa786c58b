#pragma once
// The core's view of the GTK window: window "main", the event sink into the page, and the path by
// which answers reach the page.
//
// The GTK objects are attached on the loop's thread once they exist and detached when the window is
// destroyed. Window operations and page scripts run on the loop's thread: called there they act at
// once; called from another thread they are queued and report success, or an error when the window
// is already gone. Scripts reach the page only while the view shows the app's own page.
//
// Thread-safety: everything may be called from any thread except `attach`, `detach` and `applied`,
// which belong to the loop's thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace qm::shell::gtk {

// What the window operations have applied so far.
struct AppliedWindowState {
  std::optional<std::pair<int, int>> min_size;  // the minimum-size hint, width and height
  bool maximize_requested = false;
};

class GtkShell final : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void attach(GtkWindow* window, WebKitWebView* view);
  void detach();
  AppliedWindowState applied() const;

  Window* window(std::string_view label) override;
  error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Settles the page's call `id` with `answer`.
  void send_reply(const nlohmann::ordered_json& id, const Answer& answer);

  struct State;

 private:
  class MainWindow;

  std::shared_ptr<State> state_;
  std::unique_ptr<MainWindow> main_window_;
};

}  // namespace qm::shell::gtk
