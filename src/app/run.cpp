/*
 * Takes the desktop process from launch to its exit code. `run` checks the environment, prepares
 * file modes, logging and limits, claims the single instance, builds the shell configuration and
 * then hands control to the backend with a set of hooks. The setup hook creates the application
 * state and queues a worker task that restores the stored session before it sends pending run
 * history. One token store serves the first-run check, the state and that task, while a locked
 * slot gives the single-instance callback the application handle. The order of the steps matters,
 * because later ones rely on the mask, the log and the session already being in place.
 */
#include "app/run.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/command_table.h"
#include "app/leftover_sweep.h"
#include "app/open_file_limit.h"
#include "app/private_modes.h"
#include "app/user_scoped_tables.h"
#include "auth/token_store.h"
#include "build_config.h"
#include "commands/export_logs.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "db/schema_upgrade.h"
#include "device/disk_space.h"
#include "ids/host_id.h"
#include "log/filter.h"
#include "log/format.h"
#include "log/identity.h"
#include "log/log.h"
#include "logfile/logger.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/linux_env.h"
#include "platform/single_instance.h"
#include "program/app_info.h"
#include "program/log_dir.h"
#include "runtime/panic.h"
#include "runtime/worker_pool.h"
#include "settings/first_run.h"
#include "settings/settings_store.h"
#include "shell/updater/release_manifest.h"
#include "shell/updater/updater.h"
#include "state/app_state.h"
#include "sync/owed_completions.h"
#include "time/clock.h"

namespace qm::app {

namespace {

constexpr std::string_view kRoot = "quillmere";
constexpr std::string_view kLifecycle = "lifecycle";
// Downloads get the page's own limit; this one holds for a download without one.
constexpr std::chrono::minutes kUpdaterClientTimeout{20};

constexpr std::string_view kHeicWarning =
    "image processor capabilities — HEIC support NOT compiled in. HEIC attachments will upload as image/heic, "
    "which the service stores as a broken .heic file; build with the HEIC decoder enabled to convert them.";
constexpr std::string_view kUpdaterWarning =
    "updater not registered: its public verification key is still the placeholder; automatic updates will not work "
    "for end users; generate a key and put it into the shell configuration's updater section before shipping";

// Needs no logger, so it also serves the refusals that come before logging is installed. The
// newline is joined on first so that the whole line goes out in one call.
void say(std::string_view line) {
  const std::string text = fmt::format("{}\n", line);
  std::fputs(text.c_str(), stderr);
}

// Stops the process at once: the line goes to the log (when there is one) and to standard error.
[[noreturn]] void fatal(std::string_view message) {
  // `_Exit` runs no destructors and no exit handlers, so the log has to be flushed by hand before
  // it.
  log::error(kRoot, message);
  logfile::flush_logger();
  say(message);
  std::_Exit(kExitFatal);
}

void install_logging() {
  const auto dir = program::log_dir();
  logfile::create_log_dir(dir);
  // The sweep runs before there is a logger to report to, so its result is kept and logged once
  // the logger is installed.
  const std::size_t pruned = logfile::sweep_log_dir(dir);
  auto writer = logfile::open_log_writer(dir);
  if (!writer) fatal(fmt::format("failed to install logging: {}", writer.error().display()));
  if (auto installed = logfile::install_logger(log::Filter::from_env(), std::move(*writer)); !installed) {
    fatal(fmt::format("failed to install logging: {}", installed.error().display()));
  }
  logfile::log_retention_result(pruned);
}

// Left alone, SQLite spills big sorts and temporary tables (message text among them) to TMPDIR or
// /var/tmp. Its folder is one process-wide variable read without a lock, hence set here, before the
// first connection and before any thread that opens one.
void keep_sqlite_temp_files_private() {
  auto temp = platform::env().temp_dir();
  if (!temp) {
    log::warn(kLifecycle, "SQLite temporary files stay in the system temp folder: no private temp folder",
              {{"error", temp.error().display()}});
    return;
  }
  if (auto set = db::set_temp_directory(temp->string()); !set) {
    log::warn(kLifecycle, "SQLite temporary files stay in the system temp folder", {{"error", set.error().text}});
  }
}

void log_start_lines(const std::string& shell_version) {
  // Stored before `app_info` is called, because the start line reports the shell version out of
  // that record.
  program::set_shell_version(shell_version);
  const program::AppInfo info = program::app_info();
  log::info(kLifecycle, "Quillmere started",
            {{"version", info.version},
             {"os", info.os_family},
             {"os_version", info.os_version},
             {"arch", info.arch},
             {"shell", info.shell_version},
             {"host_id", ids::host_id()}});
  log::warn(kLifecycle, kHeicWarning, {{"heic_feature", false}});
}

// The application handle once the shell exists, for the single-instance callback (which runs on the
// guard's own thread and may come before the shell is up).
class AppSlot {
 public:
  void set(shell::AppHandle app) {
    std::lock_guard lock(mu_);
    app_ = std::move(app);
  }
  // Returns a copy, so the lock is released before the caller does anything with the handle. The
  // copy is null before setup and after exit.
  shell::AppHandle get() const {
    std::lock_guard lock(mu_);
    return app_;
  }

 private:
  mutable std::mutex mu_;
  shell::AppHandle app_;
};

// Carries the builder in and the result out of the configuration thread. It lives on the stack of
// `build_config_on_thread`, which joins the thread before returning. `out` starts as an error
// because a result must hold something until the builder has run.
struct ConfigJob {
  const ConfigBuilder* build = nullptr;
  error::Result<shell::ShellConfig> out = error::fail(error::AppError::internal("not built"));
};

// Entry point of the configuration thread. A C++ exception must not leave a pthread entry
// function, so a throwing builder is caught here and turned into an ordinary error result.
void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  ::pthread_setname_np(::pthread_self(), "qm-shell-config");
  if (!runtime::run_caught([&] { job->out = (*job->build)(); })) {
    job->out = error::fail(error::AppError::internal("the configuration builder panicked"));
  }
  return nullptr;
}

// Sends what earlier runs left unsent, for the user of the current session. Having no session and
// having a session without a user id both end it quietly. If the cache path or the store cannot be
// had, that is logged and the owed completions are not sent either.
void push_pending_runs(const std::shared_ptr<state::AppState>& state, const LaunchFlush& launch) {
  // Copied under the read lock, which is released before any input or output.
  const auto user_id =
      state->session->read([](const std::optional<auth::TokenSession>& s) { return s ? s->user_id : std::nullopt; });
  if (!user_id) return;
  const auto skipped = [](const error::AppError& e) {
    log::warn(kRoot, "run-history: launch flush skipped — store open failed", {{"error", e.display()}});
  };
  auto path = launch.cache_db_path();
  if (!path) return skipped(path.error());
  auto store = launch.open_store(*path);
  if (!store) return skipped(store.error());
  const history::RunHistoryService service{
      .store = std::move(*store),
      .client = state->http,
      .base_url = state->auth->base_url,
      .auth = state->auth,
      .session = state->session,
  };
  launch.flush(service, *user_id);
  // `send_owed` may be left empty, and it runs only after the flush has returned.
  if (launch.send_owed) launch.send_owed(*state);
}

}  // namespace

std::string service_base_url() {
  // A variable that is set but empty counts as unset, so the built-in default applies. The value
  // is returned unchecked; `run` passes it to `check_service_url`.
  if (const char* v = std::getenv("QUILLMERE_SERVICE_URL"); v != nullptr && *v != '\0') return v;
  return QM_DEFAULT_SERVICE_URL;
}

// The functions used in a normal launch. `push_pending_runs` reaches the store and the senders
// only through these members, so a caller can put others in their place.
LaunchFlush LaunchFlush::standard() {
  return LaunchFlush{
      .cache_db_path = [] { return db::cache_db_path(); },
      .open_store = [](const std::string& path) { return history::RunHistoryStore::open(path); },
      .flush = [](const history::RunHistoryService& service,
                  const std::string& user_id) { service.flush_pending(user_id); },
      .send_owed = [](const auth::AccountServices& state) { sync::send_owed_at_launch(state); },
  };
}

// Searches the text for the placeholder anywhere inside it. `run` calls this before the
// configuration is built, which is why it works on a plain copy and not on the built record.
bool updater_key_configured(std::string_view plain_copy) {
  if (plain_copy.find(kUpdaterKeyPlaceholder) != std::string_view::npos) {
    log::warn(kRoot, kUpdaterWarning);
    return false;
  }
  return true;
}

// Fills in what the caller leaves out: a null `client` is replaced by one with the 20-minute
// limit, and an absent `install_command` by the standard one. A command that is given is used even
// if it is an empty list. The only error returned is a failure to create the client.
error::Result<std::shared_ptr<shell::BuiltinFacility>> make_updater(
    const shell::ShellConfig& config, std::shared_ptr<net::HttpClient> client,
    std::optional<std::vector<std::string>> install_command) {
  if (!client) {
    auto made = net::HttpClient::create({.timeout = kUpdaterClientTimeout});
    if (!made) return error::fail(std::move(made.error()));
    client = std::move(*made);
  }
  shell::updater::UpdaterOptions options{
      .endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front(),
      .pubkey = config.updater.pubkey,
      .product_name = config.product_name,
      .current_version = config.version,
      .platform_key = shell::updater::platform_key(),
      .install_command = install_command ? std::move(*install_command) : shell::updater::build_install_command(),
      .log_file = program::log_dir() / std::string(commands::support_bundle::kInstallerLogName),
      .temp_dir = [] { return platform::env().temp_dir(); },
      .client = std::move(client),
  };
  return std::make_shared<shell::updater::Updater>(std::move(options));
}

// Runs the builder on a thread with an explicitly chosen stack size and waits for it, so the
// caller sees a plain blocking call. Failing to start the thread ends the process, while a builder
// that fails or throws comes back as an error.
error::Result<shell::ShellConfig> build_config_on_thread(const ConfigBuilder& build) {
  ConfigJob job{.build = &build};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_t thread;
  // The `&&` chain stops at the first failure, so no thread is created if the stack size is
  // refused. The attributes are destroyed on both outcomes, before `started` is tested.
  const bool started = ::pthread_attr_setstacksize(&attr, kConfigThreadStackBytes) == 0 &&
                       ::pthread_create(&thread, &attr, config_thread_main, &job) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  ::pthread_join(thread, nullptr);
  return std::move(job.out);
}

// Covers exceptions that nothing caught as well as direct calls to `std::terminate`, in which case
// the exception pointer is null. The log is flushed before `abort`, which would not run the
// destructors of static objects.
void install_panic_hook() {
  std::set_terminate([] {
    runtime::report_panic(std::current_exception());
    logfile::flush_logger();
    std::abort();
  });
}

// Brings the main window to the front when the program is launched again. A null handle, as before
// setup or after exit, or the lack of a main window makes it do nothing.
void on_second_instance(const shell::AppHandle& app) {
  shell::Window* main = app ? app->window("main") : nullptr;
  if (main == nullptr) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

// Stops a running backup through the managed state. The state is null if the shell exits before
// `setup_app` has handed it over, and then there is nothing to stop.
void handle_exit(const shell::AppHandle& app) {
  const auto state = app ? app->managed_state<state::AppState>() : nullptr;
  if (!state) return;
  state->device->kill_backup_on_exit();
}

// Runs on the worker pool. Loading can fail, find nothing or yield a session, and in all three
// cases the session is marked ready, so whoever waits for that flag is released even when no one
// is signed in. Pending runs come last because they take the user id from the session slot filled
// here.
void startup_task(const std::shared_ptr<state::AppState>& state, const LaunchFlush& flush) {
  auto loaded = state->tokens->load_async();
  if (!loaded) {
    log::warn(kRoot, "TokenStore::load failed at startup", {{"error", loaded.error().text()}});
  } else if (!*loaded) {
    log::info(kRoot, "no persisted session in keyring — user must sign in");
  } else {
    auth::TokenSession session = std::move(**loaded);
    // Used only for the log line: an expired session is restored all the same. A token expiring at
    // this very instant counts as expired.
    const bool expired = platform::env().clock().now_utc() >= session.expires_utc;
    const std::string user_id = session.user_id.value_or("-");
    log::set_log_user_id(user_id);
    if (session.user_name) log::set_log_user_name(*session.user_name);
    const std::string user = log::debug_optional(session.user_name);
    // The session is moved away here, so the expiry, user id and name needed for the log line are
    // taken out above.
    state->session->set(std::move(session));
    log::info(kLifecycle, "Session restored from keyring",
              {{"user_id", user_id}, {"user", log::Display{user}}, {"access_token_expired", expired}});
  }
  // The slot's lock is released by now, so a waiter that sees the flag also sees the session.
  state::mark_session_ready(*state);
  push_pending_runs(state, flush);
}

// Called from the shell's setup hook. The old tables are dropped before the application state is
// created, and the startup task is queued only at the end, once the state is complete and managed
// by the handle. Without a state the program cannot go on, so that failure is fatal; a cache path
// or disk-space failure is only logged.
void setup_app(const shell::AppHandle& app, const SetupOptions& options) {
  if (shell::Window* main = app->window("main")) {
    (void)main->set_min_size(kMainMinWidth, kMainMinHeight);
    (void)main->maximize();
  }

  if (auto path = db::cache_db_path(); !path) {
    log::warn("im_diag", "drop_legacy_upload_dedup_tables: cache_db_path() failed; skipping migration",
              {{"error", path.error().display()}});
  } else {
    db::drop_legacy_upload_dedup_tables(*path);
  }

  // `std::thread` throws `std::system_error` when no thread can be started, and that is what the
  // handler below turns into a fatal message.
  try {
    if (auto temp = platform::env().temp_dir()) {
      // The thread is detached and may outlast this call, so it owns copies of the folder, the
      // time and the product name. Time and folder are read here, on the calling thread.
      std::thread([temp = std::move(*temp), now = platform::env().clock().now_utc(), product = options.product_name] {
        remove_leftover_updater_downloads(temp, now, product);
      }).detach();
    }
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to start the leftover download sweep: {}", e.what()));
  }

  auto created = state::AppState::create(app, options.base_url, std::nullopt, options.tokens);
  if (!created) fatal(created.error().message);
  const std::shared_ptr<state::AppState> state = std::move(*created);

  // For the log only: neither failure stops the launch.
  if (auto dir = state->settings->backup_dir(); !dir) {
    log::warn(kLifecycle, "host disk space at startup: backup dir unavailable", {{"error", dir.error().text()}});
  } else if (auto space = device::disk_space(*dir); !space) {
    log::warn(kLifecycle, "host disk space probe failed at startup",
              {{"backup_dir", *dir}, {"error", space.error().display()}});
  } else {
    log::info(kLifecycle, "host disk space at startup",
              {{"backup_dir", *dir},
               {"free", device::format_gib(space->free_bytes)},
               {"total", device::format_gib(space->total_bytes)}});
  }

  // Handed over before the task starts. From here on `handle_exit` can find the state through the
  // handle.
  app->manage(state);
  (void)runtime::worker_pool().spawn([state, flush = options.launch_flush] { startup_task(state, flush); });
}

// Returns `kExitServiceRefused` for a relative folder override or a refused service address,
// `kExitConfigFailure` when the configuration cannot be built, 0 when another instance has taken
// over, and otherwise the backend's own code. Fatal failures leave through `fatal` and do not
// return.
int run(shell::ShellBackend& backend, const RunOptions& options) {
  // A write to a child or a reader that has gone must give EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Before anything is read or wiped: a relative override would quietly mean the real user folders.
  if (auto refused = platform::relative_folder_override()) {
    say(*refused);
    return kExitServiceRefused;
  }

  const std::string base_url = service_base_url();
  if (auto allowed = state::check_service_url(base_url); !allowed) {
    say(allowed.error().message);
    return kExitServiceRefused;
  }

  // Before any sign-in can compare the account owner.
  register_user_scoped_tables();
  // Before the first file of ours is made.
  restrict_new_files();

  // 1. Before logging exists; its report waits for step 5.
  // The stored session's store, shared with the application state; its backend is made at first use.
  const auto tokens = std::make_shared<auth::TokenStore>();
  const settings::first_run::FirstRunReport report =
      settings::first_run::check([&tokens] { return auth::clear_session_for_first_run(*tokens); });
  // 2.–4.
  install_logging();
  keep_sqlite_temp_files_private();
  if (auto limit = raise_open_file_limit(); !limit) {
    // A refused raise is only a warning, and the program goes on with the limit it had.
    log::warn(kLifecycle, "open-file limit: raising the soft limit failed", {{"error", limit.error().text}});
  } else if (limit->soft != limit->soft_before) {
    log::info(kLifecycle, "open-file limit raised to the hard limit",
              {{"from", limit->soft_before}, {"to", limit->soft}});
  }
  {
    std::vector<std::filesystem::path> keep;
    // With no backup folder chosen, `keep` stays empty and nothing under the private roots is
    // exempt.
    if (auto chosen = settings::SettingsStore(settings::SettingsStore::default_path()).load().backup_dir)
      keep.emplace_back(*chosen);
    narrow_existing(private_roots(), keep);
  }
  // 5.–7.
  settings::first_run::log_first_run_outcome(report);
  log_start_lines(backend.version_text());
  // 8.
  install_panic_hook();

  // 9. The shell's facilities, starting with the single-instance guard.
  AppSlot app_slot;
  // Declared after `app_slot` because the guard's callback holds a reference to it. Locals are
  // destroyed in reverse order, so on an early return the guard goes first and the slot is still
  // alive.
  std::unique_ptr<platform::SingleInstanceGuard> guard;
  // Three ways on: without a temp folder or a claim the program starts unguarded, a launch handed
  // over to the running instance ends here with 0, and otherwise this process holds the guard
  // until the backend returns.
  if (auto temp = platform::env().temp_dir(); !temp) {
    log::warn(kLifecycle, "single-instance guard unavailable; starting without it",
              {{"error", temp.error().display()}});
  } else if (auto claim =
                 platform::SingleInstanceGuard::acquire(*temp, [&app_slot] { on_second_instance(app_slot.get()); });
             !claim) {
    log::warn(kLifecycle, "single-instance guard unavailable; starting without it",
              {{"error", claim.error().display()}});
  } else if (claim->role == platform::SingleInstanceGuard::Role::handed_over) {
    return 0;
  } else {
    guard = std::move(claim->guard);
  }

  // 10. (registered once the compiled record it reads is built)
  const bool register_updater = updater_key_configured(shell::shell_config_plain_copy());

  // 12.
  auto config = build_config_on_thread(options.build_config);
  if (!config) {
    say(fmt::format("error while creating the compiled-in shell configuration: {}", config.error().message));
    return kExitConfigFailure;
  }

  std::shared_ptr<shell::BuiltinFacility> updater;
  // The updater is optional. With the placeholder key or without an HTTP client the pointer stays
  // null and the launch continues.
  if (register_updater) {
    if (auto made = make_updater(*config); !made) {
      log::warn(kLifecycle, "updater not registered: no HTTP client", {{"error", made.error().message}});
    } else {
      updater = std::move(*made);
    }
  }

  // 11., 13., 14.
  SetupOptions setup{.base_url = base_url, .product_name = config->product_name, .tokens = tokens};
  // The setup and exit hooks capture `setup` and `app_slot` by reference. Both are locals of this
  // function, so the hooks may be called only until `run` returns.
  shell::ShellHooks hooks{
      .invoke = [](shell::Invocation& invocation,
                   const shell::AppHandle& app) { return invoke_handler(invocation, app); },
      .setup =
          [&](const shell::AppHandle& app) {
            // Filled before `setup_app` runs, so a second launch during setup can already raise
            // the main window.
            app_slot.set(app);
            setup_app(app, setup);
          },
      .on_exit =
          [&](const shell::AppHandle& app) {
            // Must come before the state is let go below, since it looks the state up through
            // `app`.
            handle_exit(app);
            app_slot.set(nullptr);
            // The state holds the shell's handle: let go of it so the two can be freed.
            app->manage(nullptr);
          },
      .updater = std::move(updater),
  };
  const int code = backend.run(*config, std::move(hooks));
  guard.reset();
  return code;
}

}  // namespace qm::app
