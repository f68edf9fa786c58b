/*
 * Checks application start-up and exit: building the shell configuration, setting up window, cache
 * and state, restoring the session, and ending a running backup. startup_task loads the stored
 * session, sets the log identity, marks the session ready and flushes run history through a
 * LaunchFlush, which recording_flush replaces with recorders. Called directly, it has finished
 * when it returns; setup_app starts it on its own, so those tests wait for the session-ready flag
 * before they check the restore or drop the state. Starts that end the process run in death tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "auth/credential_backend.h"
#include "auth/credential_backend_memory.h"
#include "auth/token_store.h"
#include "json/reader.h"
#include "log/filter.h"
#include "log/identity.h"
#include "logfile/logger.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "runtime/panic.h"
#include "settings/first_run.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/temp_folder.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state is not registered with the shell; a test that needs it managed does so itself. If
// creation fails the test is marked failed and the result is null.
std::shared_ptr<state::AppState> make_state(const test::TempFolder& temp, shell::AppHandle app,
                                            std::shared_ptr<auth::TokenStore> tokens) {
  auto created = state::AppState::create(std::move(app), "http://127.0.0.1:1/api", temp.local() / "settings.json",
                                         std::move(tokens));
  EXPECT_TRUE(created.has_value());
  return created ? *created : nullptr;
}

// What the start-up task asked of the run-history seam.
struct FlushRecord {
  std::vector<std::string> opened;   // store paths
  std::vector<std::string> flushed;  // user ids
  // Stays empty unless a flush was made.
  std::string base_url;
};

// The returned functions keep a reference to `record`, which therefore has to outlive the start-up
// task. The path and the error are copied into them.
LaunchFlush recording_flush(FlushRecord& record,
                            error::Result<std::string> db_path = std::string("/cache/quillmere.db"),
                            std::optional<error::AppError> open_error = std::nullopt) {
  return LaunchFlush{
      .cache_db_path = [db_path] { return db_path; },
      .open_store = [&record, open_error](const std::string& path) -> error::Result<history::RunHistoryStore> {
        // Noted before the error is returned, so `opened` also shows attempts that failed.
        record.opened.push_back(path);
        // Without an error to return, the real store is opened at the path, and a flush follows
        // only if that works.
        if (open_error) return error::fail(*open_error);
        return history::RunHistoryStore::open(path);
      },
      .flush =
          [&record](const history::RunHistoryService& service, const std::string& user_id) {
            record.flushed.push_back(user_id);
            record.base_url = service.base_url;
          },
      .send_owed = {},
  };
}

// The tokens have fixed, distinctive texts, so a test can search the whole log for them.
auth::TokenSession session(std::optional<std::string> user_id, std::optional<std::string> user_name,
                           time::SystemTime expires) {
  auth::TokenSession s;
  s.access_token = "access-3f9e";
  s.refresh_token = "refresh-77a1";
  s.expires_utc = expires;
  s.device_id = "dev-1";
  s.user_id = std::move(user_id);
  s.user_name = std::move(user_name);
  return s;
}

class Startup : public test::TempFolderTest {
 protected:
  void TearDown() override {
    // The managed state holds the shell's handle; letting go of it frees both.
    app_->manage(nullptr);
    // The log identity is not part of the state and would otherwise mark the lines of later tests
    // with this test's user.
    log::clear_log_identity();
  }

  // Comes before the token store, which is built from it; members are initialised in the order
  // they are declared.
  std::shared_ptr<auth::MemoryCredentialBackend> memory_ = std::make_shared<auth::MemoryCredentialBackend>();
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>(memory_);
  std::shared_ptr<test::RecordingShell> app_ = std::make_shared<test::RecordingShell>();
};

TEST_F(Startup, RestoredSessionSetsTheIdentityBeforeItsLineAndIsReadyAfterwards) {
  const auto now = platform::env().clock().now_utc();
  struct Case {
    const char* name;
    std::optional<auth::TokenSession> stored;
    const char* user_id_field;
    const char* user_field;
    bool expired;
    const char* brackets;
  };
  // A session that expires at this very moment counts as expired already. A missing id shows as
  // `-` everywhere, while a missing name is `None` in the field but `unknown` in the brackets.
  const Case cases[] = {
      {"no user, expiring now", session(std::nullopt, std::nullopt, now), "-", "None", true, "[unknown] [-] "},
      {"named user, valid", session("u-42", "Ada Park", now + 1h), "u-42", "Some(\"Ada Park\")", false,
       "[Ada Park] [u-42] "},
      {"id only, expired", session("u-7", std::nullopt, now - 1s), "u-7", "None", true, "[unknown] [u-7] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tokens_->save(*c.stored));
    test::LogCapture cap;
    FlushRecord record;
    const auto state = make_state(temp_, app_, tokens_);

    startup_task(state, recording_flush(record));

    const auto* line = cap.find("Session restored from keyring", "lifecycle");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, log::Level::info);
    EXPECT_EQ(line->field("user_id"), c.user_id_field);
    EXPECT_EQ(line->field("user"), c.user_field);
    EXPECT_EQ(line->field("access_token_expired"), c.expired ? "true" : "false");
    // The brackets show the identity at the time of logging, so this fails if the line is written
    // before the identity is set.
    EXPECT_NE(line->line.find(c.brackets), std::string::npos) << line->line;
    EXPECT_FALSE(cap.any_line_contains("access-3f9e"));
    EXPECT_FALSE(cap.any_line_contains("refresh-77a1"));
    // An expired access token does not cost the user the session: all of it is restored, refresh
    // token included.
    EXPECT_EQ(state->session->get(), c.stored);
    EXPECT_TRUE(state->session_ready->load());
    // Without this the next case would start with the present identity, and a restore that set
    // none could go unnoticed.
    log::clear_log_identity();
  }
}

// The flag means that the restore is over, not that it worked. If a failure left it unset, whoever
// waits for it would be held up to no purpose.
TEST_F(Startup, NoSessionOrAFailedLoadStillMarksTheSessionReady) {
  const fs::path bad_seed = temp_.root() / "seed.json";
  std::ofstream(bad_seed) << "not json";
  struct Case {
    const char* name;
    std::shared_ptr<auth::CredentialBackend> backend;
    std::vector<std::string> lines;  // target, then message, in order
  };
  // A credential store that fails is reported like an empty one, with the request to sign in. Only
  // stored content that is not a session gives the load error.
  const Case cases[] = {
      {"nothing stored",
       std::make_shared<auth::MemoryCredentialBackend>(),
       {"quillmere", "no persisted session in keyring — user must sign in"}},
      {"not a session",
       auth::make_credential_backend("memory:seed=" + bad_seed.string()),
       {"quillmere", "TokenStore::load failed at startup"}},
      {"store fails",
       auth::make_credential_backend("memory:fail=5"),
       {"quillmere", "no persisted session in keyring — user must sign in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture cap;
    FlushRecord record;
    const auto state = make_state(temp_, app_, std::make_shared<auth::TokenStore>(c.backend));

    startup_task(state, recording_flush(record));

    EXPECT_NE(cap.find(c.lines[1], c.lines[0]), nullptr);
    EXPECT_EQ(cap.find("Session restored from keyring"), nullptr);
    EXPECT_FALSE(state->session->has_session());
    EXPECT_TRUE(state->session_ready->load());
    EXPECT_TRUE(record.opened.empty());
    EXPECT_TRUE(record.flushed.empty());
  }
}

TEST_F(Startup, RunHistoryFlush) {
  const auto now = platform::env().clock().now_utc();
  {
    // A user id: the store at the cache path is opened and flushed once for that user.
    ASSERT_TRUE(tokens_->save(session("u-42", "Ada Park", now + 1h)));
    FlushRecord record;
    const auto state = make_state(temp_, app_, tokens_);
    // This path has to be one where a store can really be created, because the flush is reached
    // only after a successful open.
    const std::string db = (temp_.roaming() / "quillmere.db").string();
    startup_task(state, recording_flush(record, db));
    EXPECT_EQ(record.opened, std::vector<std::string>{db});
    EXPECT_EQ(record.flushed, std::vector<std::string>{"u-42"});
    // The address was given without its final slash; the state adds it, and the flush sees the
    // completed form.
    EXPECT_EQ(record.base_url, "http://127.0.0.1:1/api/");
  }
  {
    // No user id: nothing is opened or sent.
    ASSERT_TRUE(tokens_->save(session(std::nullopt, "Ada Park", now + 1h)));
    FlushRecord record;
    startup_task(make_state(temp_, app_, tokens_), recording_flush(record));
    EXPECT_TRUE(record.opened.empty());
    EXPECT_TRUE(record.flushed.empty());
  }
  ASSERT_TRUE(tokens_->save(session("u-42", std::nullopt, now + 1h)));
  // One failure happens while opening the store, the other before there is a path to open, so the
  // second needs no open error. Both end in the same warning, told apart by its `error` field.
  const struct {
    const char* name;
    error::Result<std::string> path;
    std::optional<error::AppError> open_error;
    const char* error;
  } failures[] = {
      {"store open fails", std::string("/cache/quillmere.db"),
       error::AppError::database("Run-history store open", "unable to open"), "Run-history store open: unable to open"},
      {"no cache path",
       error::fail(
           error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, "no data dir on this platform")),
       std::nullopt, "no data dir on this platform"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    test::LogCapture cap;
    FlushRecord record;
    startup_task(make_state(temp_, app_, tokens_), recording_flush(record, f.path, f.open_error));
    const auto* line = cap.find("run-history: launch flush skipped — store open failed", "quillmere");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, log::Level::warn);
    EXPECT_EQ(line->field("error"), f.error);
    EXPECT_TRUE(record.flushed.empty());
  }
}

TEST_F(Startup, ConfigBuilderRunsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // Linux thread names take at most 16 bytes with the terminating NUL. `qm-shell-config` has 15
  // characters and fills that exactly, so a longer name could not be set.
  char name[16] = {};
  pthread_t builder{};
  // The lambda writes to locals of this test, which can be read afterwards because the call
  // returns only once the builder thread has delivered its result.
  const auto config = build_config_on_thread([&]() -> error::Result<shell::ShellConfig> {
    builder = ::pthread_self();
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return shell::build_shell_config();
  });
  ASSERT_TRUE(config.has_value());
  // 8 times 1024 times 1024 bytes.
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_STREQ(name, "qm-shell-config");
  EXPECT_FALSE(::pthread_equal(builder, ::pthread_self()));

  test::LogCapture cap;
  // A panic on the builder thread has to come back as a failed result and a log entry, not end the
  // process.
  const auto thrown =
      build_config_on_thread([]() -> error::Result<shell::ShellConfig> { QM_PANIC("constant that does not parse"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(cap.find("panic caught", "panic"), nullptr);
}

// Never reached: start-up ends before the shell is built.
class UnreachedBackend final : public shell::ShellBackend {
 public:
  std::string version_text() const override { return "test"; }
  // 55 differs from the 101 expected below, so a start that got as far as the backend would show
  // in the exit code.
  int run(const shell::ShellConfig&, shell::ShellHooks) override { return 55; }
};

TEST_F(Startup, ConfigFailure) {
  // A fresh process for the dying start, so it sees only its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A start on these folders that is not the first, so the check writes nothing to stderr then.
  {
    // The matcher below compares the whole of stderr, so one extra line from a first start would
    // break it. The first check is made here with descriptor 2 pointing at /dev/null, and the
    // saved copy is then put back. In the threadsafe style the child runs this test from its
    // beginning, so the block takes effect there as well.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    (void)settings::first_run::check();
    ::dup2(saved, 2);
    ::close(null);
    ::close(saved);
  }
  UnreachedBackend backend;
  const RunOptions options{.build_config = []() -> error::Result<shell::ShellConfig> {
    return error::fail(error::AppError::internal("window pattern did not compile"));
  }};
  // run() hands back its code and std::exit turns it into the status of the child process.
  EXPECT_EXIT(std::exit(run(backend, options)), ::testing::ExitedWithCode(101),
              ::testing::Eq(std::string("error while creating the compiled-in shell configuration: "
                                        "window pattern did not compile\n")));
}

TEST_F(Startup, UncaughtExceptionIsLoggedWithoutItsTextThenAborts) {
  const fs::path dir = temp_.root() / "panic-logs";
  // Logger and hook are installed inside the statement, so they affect only the child. If that
  // set-up fails the child leaves with code 3, which EXPECT_DEATH accepts as well; the checks on
  // the log text are what tell the two apart.
  EXPECT_DEATH(
      {
        logfile::create_log_dir(dir);
        auto writer = logfile::open_log_writer(dir);
        if (!writer || !logfile::install_logger(*log::Filter::parse("info"), std::move(*writer))) std::_Exit(3);
        install_panic_hook();
        std::thread([] { throw std::runtime_error("uncaught-7c1d"); }).join();
      },
      "");
  // The parent reads what the dead child left, so the report must reach the disk before the abort.
  // All files in the folder are joined, so the log file's name does not matter.
  std::string text;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("[ERR]"), std::string::npos) << text;
  EXPECT_NE(text.find("panic caught"), std::string::npos) << text;
  // A thrown exception is reported as `other`, and its text is left out of the log.
  EXPECT_NE(text.find("payload_type=\"other\""), std::string::npos) << text;
  EXPECT_EQ(text.find("uncaught-7c1d"), std::string::npos) << text;
}

TEST_F(Startup, SetupPreparesWindowCacheStateAndDiskLineThenRestores) {
  // The first figure is one byte short of 1 GiB and must still print as 1.0 GiB in `total`; the
  // second is exactly 5 GiB and belongs in `free`. With the free figure the larger of the two,
  // swapped fields would be noticed.
  temp_.env().volume_list = {platform::Volume{"/", 1'073'741'823ULL, 5'368'709'120ULL}};
  test::LogCapture cap;
  setup_app(app_, SetupOptions{.base_url = "http://127.0.0.1:1/api",
                               .product_name = "Quillmere",
                               .launch_flush = LaunchFlush::standard(),
                               .tokens = tokens_});

  // The calls are compared in order: the minimum size is set before the window is maximized.
  EXPECT_EQ(app_->window_ops(), (std::vector<std::string>{"set_min_size 900x700", "maximize"}));
  // The test registers no state itself, so finding one shows that setup_app has done so.
  const auto state = app_->managed_state<state::AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->auth->base_url, "http://127.0.0.1:1/api/");
  EXPECT_TRUE(fs::exists(temp_.roaming() / "com.vellomar.quillmere" / "quillmere.db"));
  EXPECT_NE(cap.find("cache DB user_version bumped"), nullptr);

  const auto* disk = cap.find("host disk space at startup", "lifecycle");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->field("backup_dir"), (temp_.home() / "Quillmere").string());
  EXPECT_EQ(disk->field("free"), "5.0 GiB");
  EXPECT_EQ(disk->field("total"), "1.0 GiB");
  EXPECT_TRUE(disk->find_field("free")->is_string);

  // The start-up task runs on its own; the flag tells when its restore is done.
  state::wait_session_ready(*state, std::chrono::seconds(30));
  EXPECT_TRUE(state->session_ready->load());
  EXPECT_NE(cap.find("no persisted session in keyring — user must sign in"), nullptr);
}

// A missing data folder, home folder or window costs a log line or a skipped step, but set-up
// still goes on to a managed state and a finished restore.
TEST_F(Startup, SetupPassesOverWhatItCannotHave) {
  temp_.env().roaming_data = std::nullopt;
  temp_.env().home = std::nullopt;
  const auto windowless = std::make_shared<test::RecordingShell>(false);
  test::LogCapture cap;
  setup_app(windowless, SetupOptions{.base_url = "http://127.0.0.1:1/api/", .product_name = "Quillmere", .tokens = tokens_});

  const auto* cache =
      cap.find("drop_legacy_upload_dedup_tables: cache_db_path() failed; skipping migration", "im_diag");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->field("error"), "no data dir on this platform");
  EXPECT_NE(cap.find("host disk space at startup: backup dir unavailable", "lifecycle"), nullptr);
  EXPECT_TRUE(windowless->window_ops().empty());
  ASSERT_NE(windowless->managed_state(), nullptr);
  // The start-up task may still be working with the state, so it is awaited before the state is
  // let go.
  state::wait_session_ready(*windowless->managed_state<state::AppState>(), std::chrono::seconds(30));
  // TearDown releases only the fixture's own shell, so this one has to be released by hand.
  windowless->manage(nullptr);

  // The home folder is back, so the backup folder can be named again, but with no volumes listed
  // its space cannot be found. That gives a different line from the one for a missing folder.
  temp_.env().home = temp_.home();
  temp_.env().volume_list = {};
  test::LogCapture probe;
  setup_app(app_, SetupOptions{.base_url = "http://127.0.0.1:1/api/", .product_name = "Quillmere", .tokens = tokens_});
  const auto* failed = probe.find("host disk space probe failed at startup", "lifecycle");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("backup_dir"), (temp_.home() / "Quillmere").string());
  state::wait_session_ready(*app_->managed_state<state::AppState>(), std::chrono::seconds(30));
}

// The window is restored and shown before it gets the focus. A shell without a window, and no
// shell at all, are passed over quietly.
TEST_F(Startup, SecondInstanceBringsTheMainWindowBack) {
  on_second_instance(app_);
  EXPECT_EQ(app_->window_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  const auto windowless = std::make_shared<test::RecordingShell>(false);
  on_second_instance(windowless);
  on_second_instance(nullptr);
  EXPECT_TRUE(windowless->window_ops().empty());
}

class AppExitEvent : public test::TempFolderTest {};

TEST_F(AppExitEvent, KillsTheManagedStatesBackupAndDoesNothingWithoutState) {
  const auto app = std::make_shared<test::RecordingShell>();
  {
    test::LogCapture cap;
    handle_exit(app);  // no managed state yet
    handle_exit(nullptr);
    EXPECT_EQ(cap.size(), 0u);
  }
  app->manage(
      make_state(temp_, app, std::make_shared<auth::TokenStore>(std::make_shared<auth::MemoryCredentialBackend>())));
  // A real process that would outlast the test by minutes, so its absence afterwards can only come
  // from the exit handler.
  auto child = platform::ChildProcess::spawn({.argv = {"sleep", "600"}});
  ASSERT_TRUE(child.has_value());
  // Read now, because the child object is moved into the state on the next line.
  const pid_t pid = child->pid();
  app->managed_state<state::AppState>()->device->set_backup_process(std::make_shared<platform::ChildProcess>(std::move(*child)));

  test::LogCapture cap;
  handle_exit(app);
  // Signal 0 sends nothing and only asks whether the process exists. A child that was killed but
  // not yet waited for would still be found, so ESRCH shows that the handler also collected it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_NE(cap.find("app exit: killed in-flight backup sidecar", "lifecycle"), nullptr);
  // This fixture has no TearDown of its own to break the tie between shell and state.
  app->manage(nullptr);
}

}  // namespace
}  // namespace qm::app
