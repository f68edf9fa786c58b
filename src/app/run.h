#pragma once
// The road from the process entry to a running shell and back out.
//
// `run` (steps in this order): service address check (exit 2 on refusal, before anything else is
// touched); first-run check; log folder sweep and logging (fatal without it); the soft open-file limit
// raised to the hard one (`raise_open_file_limit`; a failure is a WARN); retention and first-run
// lines; the start line "Quillmere started"; the HEIC WARN; the panic hook; the single-instance guard
// (a second launch hands over and returns 0 here); the updater decision (never registered while the
// configuration's plain copy holds the key placeholder); the shell configuration built on its own
// thread with an 8 MiB stack (exit 101 when building fails); then the shell runs with `setup_app`,
// the command dispatcher and the exit handling, and its exit code is returned.
//
// Thread-safety: `run` once per process, on the main thread. `setup_app`, `handle_exit` and
// `on_second_instance` are the shell's callbacks; `startup_task` runs on the worker pool.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "error/app_error.h"
#include "history/run_history.h"
#include "shell/shell.h"
#include "shell/shell_backend.h"
#include "shell/shell_config.h"

namespace qm::auth {
struct AccountServices;
class TokenStore;
}
namespace qm::state {
struct AppState;
}

namespace qm::net {
class HttpClient;
}

namespace qm::app {

inline constexpr int kExitFatal = 1;
inline constexpr int kExitServiceRefused = 2;
inline constexpr int kExitConfigFailure = 101;
inline constexpr std::size_t kConfigThreadStackBytes = 8'388'608;
inline constexpr int kMainMinWidth = 900;
inline constexpr int kMainMinHeight = 700;
inline constexpr std::string_view kUpdaterKeyPlaceholder = "TODO_PROVIDE_SIGNING_KEY";

// QUILLMERE_SERVICE_URL when set and not empty, else the address the build was configured with.
std::string service_base_url();

using ConfigBuilder = std::function<error::Result<shell::ShellConfig>()>;

struct RunOptions {
  ConfigBuilder build_config = shell::build_shell_config;
};

// The whole process; returns its exit code.
int run(shell::ShellBackend& backend, const RunOptions& options = {});

// Start-up's updater test on the configuration's plain copy: false, with the "updater not registered"
// WARN, when it still holds the key placeholder.
bool updater_key_configured(std::string_view plain_copy);

// The updater facility for the compiled record's endpoint and key, this build's installer command
// and the installer log `{log folder}/msi-update.log`, with a client of its own unless one is given
// (tests hand one that trusts their authority, and their own installer). Error: no client could be made.
error::Result<std::shared_ptr<shell::BuiltinFacility>> make_updater(
    const shell::ShellConfig& config, std::shared_ptr<net::HttpClient> client = nullptr,
    std::optional<std::vector<std::string>> install_command = std::nullopt);

// Runs `build` on a new thread named "qm-shell-config" with an 8 MiB stack and waits for it. A builder
// that throws is reported ("panic caught") and counts as failed. The thread not starting is fatal:
// "unable to create thread with 8MiB stack".
error::Result<shell::ShellConfig> build_config_on_thread(const ConfigBuilder& build);

// The run-history push at launch, replaceable for tests.
struct LaunchFlush {
  std::function<error::Result<std::string>()> cache_db_path;
  std::function<error::Result<history::RunHistoryStore>(const std::string& path)> open_store;
  std::function<void(const history::RunHistoryService& service, const std::string& user_id)> flush;
  // Then the completions earlier runs still owe; empty: none are sent.
  std::function<void(const auth::AccountServices& state)> send_owed;

  // The cache database's path, the run-history store and its `flush_pending`, then
  // `sync::send_owed_at_launch`.
  static LaunchFlush standard();
};

struct SetupOptions {
  std::string base_url;      // the service address (already checked)
  std::string product_name;  // prefix of leftover update downloads
  LaunchFlush launch_flush = LaunchFlush::standard();
  std::shared_ptr<auth::TokenStore> tokens;  // the stored session's store; null: a new one
};

// The shell's setup callback: window "main" limits, the cache upgrade, the leftover sweep thread, the
// application state, the disk-space line, the managed state and the start-up task. Never fails; a
// state that cannot be built is fatal.
void setup_app(const shell::AppHandle& app, const SetupOptions& options);

// Restores the stored session (WARN on failure, INFO without one, INFO "Session restored from
// keyring" with the log identity set), marks the session ready, then pushes that user's pending runs
// when the session has a `user_id`.
void startup_task(const std::shared_ptr<state::AppState>& state, const LaunchFlush& flush = LaunchFlush::standard());

// The final exit event: with a managed state, blocks until a running backup's sidecar is killed.
void handle_exit(const shell::AppHandle& app);

// A second launch was handed over: window "main" leaves the minimized state, shows and takes focus.
void on_second_instance(const shell::AppHandle& app);

// The last-resort handler for an exception nothing caught: "panic caught", the log flushed, abort.
void install_panic_hook();

}  // namespace qm::app
