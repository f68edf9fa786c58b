/*
 * Runs the desktop window: a GTK top-level holding one WebKit view, driven by the GTK main loop.
 * `run` puts a `Session` on its stack, gives its address to the callbacks, blocks in the loop and
 * cleans up afterwards. The view's requests come back as callbacks that serve page assets and
 * local files, decide on links, or turn a bridge message into a command whose answer returns
 * through the `GtkShell`. A callback ends the run by storing an exit code or the restart flag and
 * quitting the loop; the exit hook and the restart follow once the loop has returned. The page is
 * loaded last, after the schemes, script and signals are in place and the setup hook has run.
 */
#include "shell/gtk/gtk_backend.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/reader.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/opener.h"
#include "program/app_info.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"
#include "shell/asset_scope/asset_protocol.h"
#include "shell/assets/asset_table.h"
#include "shell/builtin_commands.h"
#include "shell/gtk/bridge_message.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "shell/link_policy.h"

namespace qm::shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGtkBackendLog = "shell";
// The scheme also appears inside `kAppOrigin` and in the script's allow list in `run`, so the
// three have to change together.
constexpr const char* kScheme = "quillmere";
constexpr std::string_view kAppOrigin = "quillmere://app/";
constexpr const char* kMainLabel = "main";
// The smoke run starts only when this variable is exactly "1".
constexpr const char* kSmokeVariable = "QUILLMERE_SHELL_SMOKE";
// The path of a script file, looked at only in a smoke run.
constexpr const char* kProbeVariable = "QUILLMERE_SHELL_PROBE";
constexpr std::string_view kResizedEvent = "qm://window-resized";
// Long enough for a cold web process on a loaded machine; the test harness has its own limit.
constexpr guint kSmokeTimeoutSeconds = 90;

// The smoke call goes through the page's own bridge object, so the whole path is exercised.
constexpr const char* kSmokeCall = R"js(
try {
  const value = await window.__QUILLMERE__.invoke('no_such_command', {});
  return JSON.stringify({ ok: true, value });
} catch (e) {
  return JSON.stringify({ ok: false, value: e instanceof Error ? String(e) : e });
})js";

// Everything the callbacks of one `run` share. Lives on `run`'s stack; every callback runs on the loop
// inside `run`.
struct Session {
  // Borrowed from the caller of `run`, so it has to outlive that call.
  const ShellConfig* config = nullptr;
  ShellHooks hooks;
  std::shared_ptr<GtkShell> shell;
  // The same object as `shell`, in the form the hooks receive.
  AppHandle app;
  std::shared_ptr<platform::Opener> opener;
  // This and `view` become null in `on_destroy`; callbacks that can run later test them first.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page_uri;
  bool smoke = false;
  // Keeps the bridge call to one per run, since a page can finish loading more than once.
  bool smoke_started = false;
  std::optional<std::string> probe;  // the smoke run's extra page script
  // No window has the size -1 by -1, so the first configure event is always reported.
  std::pair<int, int> last_size{-1, -1};
  // The GLib source id; 0 means no timer is pending.
  guint smoke_timer = 0;
  int exit_code = 0;
  // Read after the loop has ended and the exit hook has run.
  bool restart = false;
};

// GTK complains when asked to quit with no loop running. That case occurs: `run` destroys a
// remaining window after `gtk_main` has returned, and `on_destroy` comes here with level 0.
void quit_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Clears the timer id along with the source, so that `run` does not remove it a second time. The
// timeout handler zeroes the id itself before calling this.
void finish_smoke(Session& s, int exit_code) {
  s.exit_code = exit_code;
  if (s.smoke_timer != 0) {
    g_source_remove(s.smoke_timer);
    s.smoke_timer = 0;
  }
  quit_loop();
}

// ---- the app's scheme

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  // The finish call does not take the error over, so it is freed here.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The embedded front end answers every path of the app's origin (a route of the page gets the index page).
void serve_app_request(WebKitURISchemeRequest* request) {
  // The handler is registered for the whole scheme, so a URI with another host arrives here too
  // and is turned away before the asset lookup.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !is_app_url(uri)) {
    finish_not_found(request, path);
    return;
  }
  auto asset = assets::get_asset(path != nullptr ? path : "");
  if (!asset) {
    finish_not_found(request, path);
    return;
  }
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // The `GBytes` owns the string and deletes it with its last reference, so the bytes are not
  // copied. Only `body` is moved out; `mime` and `csp` are still read below.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Only HTML gets a charset added; the other types pass through as the table gives them.
  const std::string type = asset->mime == "text/html" ? "text/html; charset=utf-8" : asset->mime;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps its own references to what it still needs, so these three only drop ours.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An exception must not unwind through WebKit's C frames. When the work did not complete, the
// request is still finished with an error, so the page is not left waiting.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  if (!runtime::run_caught([&] { serve_app_request(request); })) {
    finish_not_found(request, webkit_uri_scheme_request_get_path(request));
  }
}

// ---- local files (the asset protocol)

void finish_asset_refused(WebKitURISchemeRequest* request, const std::string& reason) {
  // The literal variant, because a percent sign in `reason` would otherwise be read as a format.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, reason.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The file is handed to WebKit as a stream over its descriptor: it reads it piece by piece.
void serve_asset_request(Session& s, WebKitURISchemeRequest* request) {
  // The scope comes from the managed state, which may not be there yet, so each step is tested for
  // null. `state` stays in a local for as long as `scope` is in use. A missing scope refuses the
  // request just as a malformed address does.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = asset_url_path(uri ? uri : "");
  const auto state = s.app ? s.app->managed_state() : nullptr;
  const AssetScope* scope = state ? state->shell_asset_scope() : nullptr;
  if (!path || scope == nullptr) {
    finish_asset_refused(request, "asset refused: not an asset address");
    return;
  }
  auto file = open_asset_file(*path, *scope);
  if (!file) {
    log::debug(kGtkBackendLog, "asset request refused", {{"reason", file.error()}});
    finish_asset_refused(request, file.error());
    return;
  }
  // `release` gives up the descriptor and TRUE makes the stream close it, so it has exactly one
  // owner.
  GInputStream* stream = g_unix_input_stream_new(file->fd.release(), TRUE);
  // The size is announced as the length of the response while the content is still unread.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Unlike the app's scheme, this handler needs the session, because the permitted paths are in the
// app's state.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Session*>(data);
  if (!runtime::run_caught([&] { serve_asset_request(*s, request); })) {
    finish_asset_refused(request, "asset refused: internal error");
  }
}

// ---- links and navigation

LinkRequest link_request(WebKitNavigationAction* action, bool new_window, std::string_view url) {
  // GDK reports Alt as MOD1. Meta and Super are folded into one flag, so either key counts as
  // `meta` for the link policy.
  const guint mods = webkit_navigation_action_get_modifiers(action);
  return LinkRequest{
      .url = url,
      .new_window = new_window,
      .button = static_cast<int>(webkit_navigation_action_get_mouse_button(action)),
      .modifiers = {.ctrl = (mods & GDK_CONTROL_MASK) != 0,
                    .shift = (mods & GDK_SHIFT_MASK) != 0,
                    .alt = (mods & GDK_MOD1_MASK) != 0,
                    .meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0},
  };
}

// A missing request or URI becomes an empty string, as building a `std::string` from null is
// undefined.
std::string action_url(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The opener may wait for a slow handler, so it runs off the loop.
void open_outside(const Session& s, std::string url) {
  // The task holds its own share of the opener and its own URL and never touches the session,
  // which may be gone by the time the task runs.
  runtime::blocking_pool().spawn([opener = s.opener, url = std::move(url)] {
    if (auto opened = opener->open_url(url); !opened) {
      log::warn(kGtkBackendLog, "could not open a link outside the window", {{"error", opened.error().message}});
    }
  });
}

// Applies the link policy; true when the view may load the request.
bool apply_link_policy(const Session& s, WebKitNavigationAction* action, bool new_window) {
  // Kept in a local because `link_request` takes only a view of it.
  const std::string url = action_url(action);
  switch (decide_link(link_request(action, new_window, url))) {
    case LinkAction::stay_inside:
      return true;
    case LinkAction::open_outside:
      open_outside(s, url);
      return false;
    case LinkAction::drop:
      log::debug(kGtkBackendLog, "navigation dropped", {{"new_window", new_window}});
      return false;
  }
  // Reached only by a value outside the enumerators; it does not load.
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves the decision to WebKit, TRUE at the end says it has been made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  auto* s = static_cast<Session*>(data);
  // Starts as false, so a failure inside the guarded block ends with the navigation ignored.
  bool load = false;
  runtime::run_caught([&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // A new window is never made: whatever the policy says, the request itself is not loaded.
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // The policy is evaluated first because it may also open the link outside. A new-window
    // request judged `stay_inside` gives true && !true, which is false, so it is not loaded.
    load = apply_link_policy(*s, action, new_window) && !new_window;
  });
  if (load) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// `window.open` and the like; no second view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // The policy is applied for its side effect of opening the link outside; its verdict does not
  // matter, as null tells WebKit that there is no new view.
  auto* s = static_cast<Session*>(data);
  runtime::run_caught([&] { (void)apply_link_policy(*s, action, true); });
  return nullptr;
}

// ---- the bridge

// A native file chooser; `reply` gets the chosen path, or nullopt when cancelled.
void run_file_chooser(Session& s, GtkFileChooserAction action, const std::optional<std::string>& title,
                      const std::optional<std::string>& default_path, const std::vector<FileFilter>& filters,
                      DialogReply reply) {
  // Returns as soon as the dialog is shown; the choice arrives later through the "response"
  // signal. Null for the title or the button labels selects GTK's defaults.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, s.window, action, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  // For saving, "/tmp/a.csv" gives the folder "/tmp" and the name "a.csv", while a bare "a.csv"
  // sets just the name. For opening, the whole path is taken as the starting folder.
  if (default_path) {
    const std::filesystem::path path(*default_path);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(files, path.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(files, path.c_str());
    }
  }
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "csv" becomes the pattern "*.csv".
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
  }
  // The reply must outlive this call, so it goes to the heap and travels as the signal's data
  // pointer.
  auto* pending = new DialogReply(std::move(reply));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     // Takes the reply back into an owner first, so it is freed however the
                     // handler ends.
                     std::unique_ptr<DialogReply> done(static_cast<DialogReply*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The name is a fresh allocation, freed after copying. A null name leaves
                       // `chosen` empty, which the caller sees as a cancelled dialog.
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = std::string(name);
                         g_free(name);
                       }
                     }
                     (*done)(chosen);
                     // Drops the reference obtained when the chooser was made; it has kept the
                     // dialog alive since then, so this comes last.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Made anew for each built-in call, so the window is looked up as it is at that moment. The
// functions capture the session by reference and are usable only while `run` is active.
BuiltinServices builtin_services(Session& s) {
  return BuiltinServices{
      .window = s.shell->window(kMainLabel),
      .app_version = s.config->version,
      .shell_version = program::app_info().shell_version,
      .opener = s.opener.get(),
      .open_dialog =
          [&s](const OpenDialogRequest& r, DialogReply reply) {
            run_file_chooser(s, r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                             r.title, r.default_path, {}, std::move(reply));
          },
      .save_dialog =
          [&s](const SaveDialogRequest& r, DialogReply reply) {
            run_file_chooser(s, GTK_FILE_CHOOSER_ACTION_SAVE, r.title, r.default_path, r.filters, std::move(reply));
          },
      .exit =
          [&s](int code) {
            // Only records the code and stops the loop; the exit hook runs later, in `run`, once
            // `gtk_main` has returned. `restart` works the same way with its flag.
            s.exit_code = code;
            quit_loop();
          },
      .restart =
          [&s] {
            s.restart = true;
            quit_loop();
          },
      .updater = s.hooks.updater,
      .events = s.app,
  };
}

// Sends one request down one of three paths: refused by the gate, answered by a built-in, or
// offered to the core's `invoke` hook. The gate comes first so that a refused key does not reach
// `run_builtin`.
void dispatch(Session& s, BridgeRequest request) {
  // Messages reach here only from the app's own page (is_app_url), in window "main".
  if (auto refused = gate_refusal(request.cmd, CallSource{.window_label = kMainLabel, .local = true})) {
    s.shell->send_reply(request.id, *refused);
    return;
  }
  // An answer may come from another thread after the window has gone. The callback therefore holds
  // the shell weakly, and an answer that finds it dead is dropped.
  std::weak_ptr<GtkShell> shell = s.shell;
  // Only the arguments are moved out of the request; `cmd` and `id` are needed again below.
  Invocation invocation{request.cmd, std::move(request.args), [shell, id = request.id](Answer answer) {
                          if (auto live = shell.lock()) live->send_reply(id, answer);
                        }};
  if (invocation.name.starts_with(kBuiltinPrefix)) {
    run_builtin(invocation, builtin_services(s));
    return;
  }
  // A hook that returns true has taken on the answer, so replying here as well would answer twice.
  // With no hook installed, or when it returns false, the page's promise is rejected here.
  const bool taken = s.hooks.invoke && s.hooks.invoke(invocation, s.app);
  if (!taken) s.shell->send_reply(request.id, Refusal{fmt::format("Command {} not found", request.cmd)});
}

void handle_message(Session& s, WebKitJavascriptResult* result) {
  // The view's address is checked for each message, before its content is read, because the view
  // may have navigated since the script was injected. A null view means that the window is
  // destroyed.
  const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  if (uri == nullptr || !is_app_url(uri)) {
    log::debug(kGtkBackendLog, "bridge: message ignored: not from the app's page");
    return;
  }
  // The value is borrowed from `result` and is not released here, while the string made from it is
  // ours to free.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) {
    log::debug(kGtkBackendLog, "bridge: message ignored: not a request text");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  auto request = read_bridge_message(text);
  if (!request) {
    const BridgeFault& fault = request.error();
    // With an id, the matching promise in the page can be rejected. Without one there is no call
    // to settle, so the fault only goes to the log.
    if (fault.id) {
      s.shell->send_reply(*fault.id, Refusal{fmt::format("invalid request: {}", fault.reason)});
    } else {
      log::warn(kGtkBackendLog, "bridge: invalid request", {{"reason", fault.reason}});
    }
    return;
  }
  dispatch(s, std::move(*request));
}

// Runs the handler under a guard for the same reason as the scheme callbacks: WebKit calls it from
// C.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<Session*>(data);
  runtime::run_caught([&] { handle_message(*s, result); });
}

// ---- the smoke run

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Session*>(data);
  runtime::run_caught([&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Null means the script threw or could not run, and `error` then holds the reason. A probe
    // script thus fails the run by throwing; whatever it returns, even false, ends with exit code
    // 0.
    if (value == nullptr) {
      log::error(kGtkBackendLog, "smoke: probe failed", {{"error", error ? error->message : "unknown"}});
      if (error) g_error_free(error);
      finish_smoke(*s, 1);
      return;
    }
    // `undefined` has no JSON form, so a script that returns nothing is logged as "null".
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    const std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    log::info(kGtkBackendLog, "smoke: probe", {{"result", text}});
    finish_smoke(*s, 0);
  });
}

// First half of the smoke verdict: checks that a call went through the bridge and back, then
// either starts the probe script or ends the run with code 0.
void on_smoke_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Session*>(data);
  runtime::run_caught([&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      log::error(kGtkBackendLog, "smoke: bridge call failed", {{"error", error ? error->message : "unknown"}});
      if (error) g_error_free(error);
      finish_smoke(*s, 1);
      return;
    }
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    g_object_unref(value);
    // Both outcomes of the call pass, as a rejection is the natural answer to an unknown command;
    // `ok` is not examined. Only a text without "value" fails, which also happens if the call
    // resolves with `undefined`, because JSON.stringify leaves such a member out.
    auto outcome = json::parse_strict(text);
    if (!outcome || !outcome->is_object() || !outcome->contains("value")) {
      log::error(kGtkBackendLog, "smoke: bridge answer unreadable", {{"answer", text}});
      finish_smoke(*s, 1);
      return;
    }
    const auto& answer = (*outcome)["value"];
    // A string is logged as it is; `dump` would put quotes around it.
    log::info(kGtkBackendLog, "smoke: bridge answered",
              {{"result", answer.is_string() ? answer.get<std::string>() : answer.dump()}});
    const AppliedWindowState applied = s->shell->applied();
    // A minimum of 800 by 600 is logged as "800x600", an unset one as "none".
    const std::string min_size =
        applied.min_size ? fmt::format("{}x{}", applied.min_size->first, applied.min_size->second) : "none";
    log::info(kGtkBackendLog, "smoke: window",
              {{"min_size", log::Display{min_size}}, {"maximize_requested", applied.maximize_requested}});
    // The run is not finished here but in `on_probe_answer`. The timer keeps going meanwhile, so
    // its limit covers the bridge call and the probe together. The length -1 marks the script as
    // NUL-terminated.
    if (s->probe && s->view != nullptr) {
      webkit_web_view_call_async_javascript_function(s->view, s->probe->c_str(), -1, nullptr, nullptr, nullptr,
                                                     nullptr, on_probe_answer, s);
      return;
    }
    finish_smoke(*s, 0);
  });
}

gboolean on_smoke_timeout(gpointer data) {
  auto* s = static_cast<Session*>(data);
  // Returning G_SOURCE_REMOVE already ends this source, so the id is cleared before `finish_smoke`
  // could remove it as well.
  s->smoke_timer = 0;
  log::error(kGtkBackendLog, "smoke: no answer in time", {{"seconds", kSmokeTimeoutSeconds}});
  finish_smoke(*s, 1);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Session*>(data);
  // Waits for the finished load, when the page's bridge object has had its chance to be defined.
  if (event != WEBKIT_LOAD_FINISHED || !s->smoke || s->smoke_started) return;
  s->smoke_started = true;
  webkit_web_view_call_async_javascript_function(view, kSmokeCall, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_smoke_answer, s);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* s = static_cast<Session*>(data);
  // A navigation the link policy stopped reports as a failed load; only the app's page matters here.
  if (uri != nullptr && is_app_url(uri) && !g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    // Logged in ordinary runs too, but only a smoke run ends because of it. Returning FALSE leaves
    // WebKit to show its own error page.
    log::error(kGtkBackendLog, "page failed to load", {{"error", error ? error->message : "unknown"}});
    if (s->smoke) finish_smoke(*s, 1);
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Session*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                          : "terminated by the API";
  log::error(kGtkBackendLog, "web process ended", {{"reason", why}});
  // Outside a smoke run the window and the loop carry on.
  if (s->smoke) finish_smoke(*s, 1);
}

// ---- the window

// The page hears of every change of the window's size, in device pixels.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* s = static_cast<Session*>(data);
  runtime::run_caught([&] {
    // GTK gives sizes in logical units: 1200 by 800 at scale 2 is reported to the page as 2400 by
    // 1600.
    const int scale = gtk_widget_get_scale_factor(widget);
    const std::pair<int, int> size{event->width * scale, event->height * scale};
    // Configure events also arrive when the window merely moves; those carry the same size and are
    // not passed on.
    if (size == s->last_size) return;
    s->last_size = size;
    (void)s->shell->emit(kResizedEvent, nlohmann::ordered_json{{"width", size.first}, {"height", size.second}});
  });
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

// Runs when the user closes the window and also when `run` destroys it. The shell is detached
// first, then the session's pointers are cleared, since both widgets are going away.
void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Session*>(data);
  s->shell->detach();
  s->window = nullptr;
  s->view = nullptr;
  quit_loop();
}

// GLib calls this from the main loop and not in signal context, so logging is allowed. The source
// stays installed because `run` removes it by id afterwards.
gboolean on_quit_signal(gpointer) {
  log::info(kGtkBackendLog, "quit signal received");
  quit_loop();
  return G_SOURCE_CONTINUE;
}

// Website data (local storage, caches) stays with the app's own local data, not the desktop default.
WebKitWebsiteDataManager* make_data_manager() {
  // Without a local data directory the manager is ephemeral: nothing is written to disk, and the
  // page's storage is lost at exit.
  if (auto local = platform::env().local_data_dir()) {
    const fs::path base = *local / "Quillmere" / "webview";
    // Named strings, because `c_str` has to stay valid until the constructor call has returned.
    const std::string data = (base / "data").string();
    const std::string cache = (base / "cache").string();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  return webkit_website_data_manager_new_ephemeral();
}

void set_default_icon(GtkWindow* window, const WindowIcon& icon) {
  // The pixels must be exactly four bytes each, so a 64 by 64 icon needs 16384; otherwise the
  // window gets no icon from here. The cast makes the product a `size_t`, which keeps a large icon
  // from overflowing int.
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
  // Copies the pixels, and the pixbuf then holds its own reference to the copy, so `icon` need not
  // outlive this call. The last argument below is the row stride.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// WebKit's own user agent with its platform token set to "X11; Linux {machine}", so the page reads
// the platform as Linux whatever defaults or site quirks WebKit applies.
void set_linux_user_agent(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const char* current = webkit_settings_get_user_agent(settings);
  std::string agent = current ? current : "";
  struct utsname host {};
  const std::string machine = ::uname(&host) == 0 ? host.machine : "x86_64";
  // Finds the first parenthesised group only. "Mozilla/5.0 (A; B) AppleWebKit/605.1.15 (KHTML,
  // like Gecko)" has "(A; B)" replaced, and the later group stays.
  const std::size_t open = agent.find('(');
  const std::size_t close = agent.find(')', open == std::string::npos ? 0 : open);
  const std::string token = fmt::format("(X11; Linux {})", machine);
  if (open == std::string::npos || close == std::string::npos) {
    agent = fmt::format("Mozilla/5.0 {} AppleWebKit/605.1.15 (KHTML, like Gecko)", token);
  } else {
    // The added one covers the closing parenthesis, which the token brings itself.
    agent.replace(open, close - open + 1, token);
  }
  webkit_settings_set_user_agent(settings, agent.c_str());
}

// The program executed again with the arguments it was started with; returns only when that fails.
void restart_program() {
  std::vector<std::string> args;
  // The kernel separates the arguments with NUL bytes, so reading up to each NUL also keeps empty
  // arguments and those with spaces or line breaks.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  // Built only after `args` is complete: growing that vector could move the strings and leave
  // these pointers dangling. `execv` needs the null entry at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (args.empty()) return;
  ::execv("/proc/self/exe", argv.data());
  log::error(kGtkBackendLog, "restart failed: the program could not be executed again", {{"errno", errno}});
}

// The first match wins. The pointer leads into `config` and is valid only as long as its window
// list is unchanged.
const WindowConfig* find_main_window(const ShellConfig& config) {
  for (const WindowConfig& w : config.windows) {
    if (w.label == kMainLabel) return &w;
  }
  return nullptr;
}

void setup_then_load(Session& s) {
  // The guard's result is not used, so the page is loaded even when setup did not complete.
  if (s.hooks.setup) runtime::run_caught([&] { s.hooks.setup(s.app); });
  // Only now can the page send anything: no command arrives before setup has returned.
  if (s.view != nullptr) webkit_web_view_load_uri(s.view, s.page_uri.c_str());
}

#ifdef QM_FRONTEND_DEV_SERVER
std::string dev_server_origin(const ServerUrl& url) {
  return fmt::format("{}://{}:{}", url.scheme, url.host, url.port);
}
#endif

// Reports to the log and to stderr, then returns the exit code for `run` to pass on. The precision
// in the format is needed because a view may not end in NUL.
int fail_start(std::string_view reason) {
  log::error(kGtkBackendLog, "window shell could not start", {{"reason", reason}});
  std::fprintf(stderr, "error while running the application: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return 1;
}

// Keeps no state of its own; what a run needs is in its `Session`.
class GtkBackend final : public ShellBackend {
 public:
  // Asks the loaded library for its version, which can differ from the headers used to build.
  std::string version_text() const override {
    return fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

  // Blocks until the window closes, a signal arrives or a callback quits the loop, and returns the
  // process exit code. It returns 1 early when the window cannot be set up.
  int run(const ShellConfig& config, ShellHooks hooks) override;
};

int GtkBackend::run(const ShellConfig& config, ShellHooks hooks) {
  // Stored first, as `builtin_services` later reads it back through `app_info`.
  program::set_shell_version(version_text());
  const WindowConfig* main_config = find_main_window(config);
  if (main_config == nullptr) return fail_start("the shell configuration has no window \"main\"");
  // The checking variant reports a missing display by returning false, where plain `gtk_init`
  // would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail_start("cannot open the display");
  bind_main_thread();

  Session s;
  s.config = &config;
  s.hooks = std::move(hooks);
  s.shell = std::make_shared<GtkShell>();
  s.app = s.shell;
  s.opener = platform::make_opener();
  s.page_uri = std::string(kAppOrigin) + main_config->page;
#ifdef QM_FRONTEND_DEV_SERVER
  // Development build: the page comes from the front end's development server, with developer tools.
  const std::string dev_origin = dev_server_origin(config.dev_url);
  accept_dev_page_origin(dev_origin);
  s.page_uri = dev_origin + config.dev_url.path;
#endif
  const char* smoke = std::getenv(kSmokeVariable);
  s.smoke = smoke != nullptr && std::string_view(smoke) == "1";
  // An unreadable probe script stops the start here, before any window or WebKit object exists.
  if (const char* probe = std::getenv(kProbeVariable); s.smoke && probe != nullptr && *probe != '\0') {
    std::ifstream in(probe, std::ios::binary);
    if (!in) return fail_start(fmt::format("cannot read the probe script {}", probe));
    s.probe = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  WebKitWebsiteDataManager* data_manager = make_data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference from here on.
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, kScheme, on_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as a secure origin, and the next call lets it take part in cross-origin
  // requests. Asset addresses get only the first, so a secure page can load them without their
  // counting as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  const std::string asset_scheme(kAssetScheme);
  // The session goes along as user data, so its address must not change until the loop is done.
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_request, &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(bridge_script());
#ifdef QM_FRONTEND_DEV_SERVER
  const std::string dev_pattern = dev_origin + "/*";
  const gchar* const allow[] = {"quillmere://app/*", dev_pattern.c_str(), nullptr};
#else
  const gchar* const allow[] = {"quillmere://app/*", nullptr};
#endif
  // Injected only in the top frame and only on matching addresses, so an embedded frame or a
  // foreign page does not get the bridge object. Starting with the document puts it ahead of the
  // page's own scripts.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The handler's name is the signal's detail, "script-message-received::qm". Connecting before
  // registering means that no message can arrive unheard.
  const std::string message_signal = fmt::format("script-message-received::{}", kMessageHandler);
  g_signal_connect(content, message_signal.c_str(), G_CALLBACK(on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  // Made through `g_object_new` because the context and the content manager can only be set at
  // construction.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view now keeps the content manager alive. The reference to the context is held until the
  // end of `run`.
  g_object_unref(content);
#ifdef QM_FRONTEND_DEV_SERVER
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
#endif
  set_linux_user_agent(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);

  // Native decorations: the desktop draws the title bar and frame.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), main_config->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), main_config->width, main_config->height);
  gtk_window_set_resizable(GTK_WINDOW(window), main_config->resizable ? TRUE : FALSE);
  set_default_icon(GTK_WINDOW(window), config.default_icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &s);
  s.window = GTK_WINDOW(window);
  s.view = view;
  // Needs both widgets, and comes before the loop starts, so the setup hook finds the shell
  // attached.
  s.shell->attach(s.window, view);
  // Requested before the window is shown, so it can appear maximized at once.
  if (main_config->maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show(GTK_WIDGET(view));
  // A window configured as not visible stays hidden here, though its view is already marked as
  // shown.
  if (main_config->visible) gtk_widget_show(window);

  const guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  if (s.smoke) s.smoke_timer = g_timeout_add_seconds(kSmokeTimeoutSeconds, on_smoke_timeout, &s);
  // Posted instead of called, so that setup runs inside the loop; `quit_loop` has no effect before
  // `gtk_main` has started.
  post_to_main([&s] { setup_then_load(s); });

  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  // Still set when a smoke run ended some other way, for example by a signal.
  if (s.smoke_timer != 0) g_source_remove(s.smoke_timer);
  // The window is left over when the loop was quit without closing it. Destroying it runs
  // `on_destroy`, which detaches the shell while the session still exists.
  if (s.window != nullptr) gtk_widget_destroy(GTK_WIDGET(s.window));
  g_object_unref(context);
  // Comes after the window is gone, so the hook works with a detached shell.
  if (s.hooks.on_exit) runtime::run_caught([&] { s.hooks.on_exit(s.app); });
  // Last, because a successful restart replaces the process and nothing below it runs, destructors
  // included. If it fails, the run ends normally with the stored code.
  if (s.restart) restart_program();
  return s.exit_code;
}

}  // namespace

std::unique_ptr<ShellBackend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace qm::shell::gtk

// C linkage gives the function an unmangled name. Ownership passes to the caller as a raw pointer,
// to be deleted through `ShellBackend`.
extern "C" qm::shell::ShellBackend* quillmere_window_backend() {
  return qm::shell::gtk::make_backend().release();
}
