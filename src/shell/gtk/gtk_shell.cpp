/*
 * Turns calls on the shell into GTK and WebKit calls made on the loop's thread. Window operations
 * go through `MainWindow::run`, which acts at once on that thread and queues the work from any
 * other; scripts for events and replies are queued in both cases, through `post_to_page`. Both
 * paths share one `State`, which each queued job keeps alive. `attach` fills it and `detach`
 * empties it; before the one and after the other, operations and events fail with the window-gone
 * error, and replies are dropped.
 */
#include "shell/gtk/gtk_shell.h"

#include <atomic>
#include <functional>
#include <utility>

#include "shell/gtk/bridge_message.h"
#include "shell/gtk/main_loop.h"
#include "shell/link_policy.h"

namespace qm::shell::gtk {

// Shared with the jobs queued onto the loop, which may run after the shell object is gone.
struct GtkShell::State {
  // Loop thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  AppliedWindowState applied;
  // Read from any thread to refuse work for a window that no longer exists.
  std::atomic<bool> attached{false};
};

namespace {

constexpr std::string_view kMainWindowLabel = "main";
constexpr std::string_view kWindowGone = "window \"main\" is closed";

error::AppError gtk_window_gone() { return error::AppError::internal(std::string(kWindowGone)); }

// Runs `script` in the page when the view shows the app's page. Loop thread.
void run_in_page(GtkShell::State& state, const std::string& script) {
  // A job queued before `detach` can run after it, so the view is tested again here.
  if (state.view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(state.view);
  // WebKit gives a null URI while nothing has been loaded. The test is made when the job runs, not
  // when it is queued, because the view may have moved to another page in between.
  if (uri == nullptr || !is_app_url(uri)) return;
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Queues `script` for the page; false when the window is gone.
bool post_to_page(const std::shared_ptr<GtkShell::State>& state, std::string script) {
  // Only an early refusal: the window can still close before the job runs, so true means queued,
  // not delivered.
  if (!state->attached.load()) return false;
  post_to_main([state, script = std::move(script)] { run_in_page(*state, script); });
  return true;
}

}  // namespace

class GtkShell::MainWindow final : public Window {
 public:
  explicit MainWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

  error::Result<void> set_min_size(int width, int height) override {
    return run([width, height](State& s) {
      GdkGeometry geometry{};
      geometry.min_width = width;
      geometry.min_height = height;
      gtk_window_set_geometry_hints(s.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
      // Recorded in the same job as the hint, so an operation skipped because the window is gone
      // leaves `applied` as it was.
      s.applied.min_size = std::pair{width, height};
    });
  }
  error::Result<void> maximize() override {
    return run([](State& s) {
      gtk_window_maximize(s.window);
      s.applied.maximize_requested = true;
    });
  }
  error::Result<void> unminimize() override {
    return run([](State& s) { gtk_window_deiconify(s.window); });
  }
  error::Result<void> show() override {
    return run([](State& s) { gtk_widget_show(GTK_WIDGET(s.window)); });
  }
  error::Result<void> set_focus() override {
    return run([](State& s) { gtk_window_present(s.window); });
  }
  error::Result<void> minimize() override {
    return run([](State& s) { gtk_window_iconify(s.window); });
  }
  error::Result<void> toggle_maximize() override {
    return run([](State& s) {
      if (gtk_window_is_maximized(s.window)) {
        gtk_window_unmaximize(s.window);
      } else {
        gtk_window_maximize(s.window);
      }
    });
  }
  error::Result<void> close() override {
    // Acts like a click on the window's close button, so a delete-event handler can still keep the
    // window open.
    return run([](State& s) { gtk_window_close(s.window); });
  }
  error::Result<bool> is_maximized() override {
    // GTK answers only on its own thread; the page's calls arrive there.
    if (!on_main_thread()) {
      return error::fail(error::AppError::internal("is_maximized is answered on the window's thread only"));
    }
    if (state_->window == nullptr) return error::fail(gtk_window_gone());
    return gtk_window_is_maximized(state_->window) != FALSE;
  }
  error::Result<void> start_dragging() override {
    return run([](State& s) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The move needs root-window coordinates, which is what the device position gives. Button 1
      // is the primary button, taken to be the one held down.
      gtk_window_begin_move_drag(s.window, 1, x, y, GDK_CURRENT_TIME);
    });
  }

 private:
  error::Result<void> run(std::function<void(State&)> op) {
    if (on_main_thread()) {
      if (state_->window == nullptr) return error::fail(gtk_window_gone());
      op(*state_);
      return {};
    }
    // `window` may be read only on the loop's thread, so other threads go by the atomic flag.
    if (!state_->attached.load()) return error::fail(gtk_window_gone());
    post_to_main([state = state_, op = std::move(op)] {
      // The window may have been destroyed since the job was queued. The operation is then
      // dropped, though its caller was already told of success.
      if (state->window != nullptr) op(*state);
    });
    return {};
  }

  std::shared_ptr<State> state_;
};

GtkShell::GtkShell() : state_(std::make_shared<State>()), main_window_(std::make_unique<MainWindow>(state_)) {}

GtkShell::~GtkShell() = default;

void GtkShell::attach(GtkWindow* window, WebKitWebView* view) {
  state_->window = window;
  state_->view = view;
  // Raised only after both pointers are set, and lowered first in `detach`, so the flag is never
  // up while the pointers are empty.
  state_->attached.store(true);
}

void GtkShell::detach() {
  state_->attached.store(false);
  state_->window = nullptr;
  state_->view = nullptr;
}

AppliedWindowState GtkShell::applied() const { return state_->applied; }

// The shell keeps ownership. The object is returned even after the window has closed, and its
// operations then report the error.
Window* GtkShell::window(std::string_view label) { return label == kMainWindowLabel ? main_window_.get() : nullptr; }

error::Result<void> GtkShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  auto script = event_script(name, payload);
  if (!script) return error::fail(error::AppError::internal(std::move(script.error())));
  if (!post_to_page(state_, std::move(*script))) return error::fail(gtk_window_gone());
  return {};
}

void GtkShell::send_reply(const nlohmann::ordered_json& id, const Answer& answer) {
  // A reply for a window that is gone has no page to go to.
  (void)post_to_page(state_, reply_script(id, answer));
}

}  // namespace qm::shell::gtk
