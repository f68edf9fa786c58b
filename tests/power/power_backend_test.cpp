#include "platform/power_backend.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_env.h"
#include "power/wake_lock.h"
#include "support/scoped_env_var.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

namespace platform = qm::platform;
using platform::kExecutionRequest;
using platform::kExecutionWithdraw;

// Runs functions on one long-lived thread, so a test can act as several guard threads in turn.
class OnThread {
 public:
  OnThread() : thread_([this] { loop(); }) {}
  // The flag is set under the mutex so that the worker cannot miss the wake-up between testing its
  // condition and going to sleep.
  ~OnThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Blocks until the function has finished, so effects are visible to the caller on return, and
  // get() rethrows anything it threw. Calling it from the worker itself would wait forever.
  void run(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    auto finished = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    finished.get();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
      // Waking with an empty queue means that done_ is set. Testing the queue and not the flag
      // lets work queued before destruction still run.
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.erase(queue_.begin());
      // The lock is released while the task runs, so a long task does not block other callers from
      // queueing.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::packaged_task<void()>> queue_;
  bool done_ = false;
  // Declared last: the thread enters loop() as soon as it is constructed and uses every member
  // above.
  std::thread thread_;
};

// A private message bus (dbus-daemon with the session configuration on a socket in `dir`).
class PrivateBus {
 public:
  // Starts the daemon and learns its address from the line it prints on its standard output, which
  // is a pipe here. The address is printed once the daemon listens, so no retry is needed before
  // connecting.
  explicit PrivateBus(const std::filesystem::path& dir) {
    int out[2];
    // Close-on-exec keeps the daemon from inheriting the two original descriptors. The copy made
    // onto its standard output does not carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // its fd-limit notice
    const std::string listen = "--address=unix:path=" + (dir / "bus").string();
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     listen};
    // These pointers refer into the strings of args, which must therefore stay unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must be closed before reading. Otherwise a daemon that exits
    // without printing would never produce end of file, and the read would hang.
    close(out[1]);
    // Reading stops at the newline or at end of file, so a daemon that dies silently leaves the
    // address empty.
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~PrivateBus() {
    // The test matters because kill with -1 would signal every process this user may signal.
    // Waiting afterwards reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same process a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Returns null on failure, since the error details are discarded; otherwise the caller owns the
// reference. The message-bus flag makes GDBus perform the Hello exchange that gives the connection
// its name on the bus.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// org.freedesktop.login1 on a private bus: answers Inhibit with the write end of a fresh pipe and keeps
// the read end, which reports a hang-up once every copy of the write end is closed.
class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  // Returns after the object has been registered, so a backend made next can call it at once. If
  // the connection fails, no thread is started and the object stays inert.
  explicit FakeLogind(const std::string& address) : conn_(connect_to(address)) {
    if (conn_ == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> registered;
    auto ready = registered.get_future();
    thread_ = std::thread([this, &registered] {
      // GDBus delivers method calls in the context that is the thread's default at registration,
      // so this has to come before registering the object. Otherwise on_call would not run on this
      // loop.
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
      const guint id = g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", node->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
      registered.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_unregister_object(conn_, id);
      g_dbus_node_info_unref(node);
      // Runs whatever is still pending after the unregistration, without blocking, before the
      // context is given up.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    ready.wait();
  }

  // The order matters: the thread still uses the connection to unregister its object, so it is
  // joined before the connection is closed. The read ends go last, when on_call can no longer add
  // any.
  ~FakeLogind() {
    if (conn_ == nullptr) return;
    // Quitting is posted to the context and so happens inside the loop. A direct quit could arrive
    // before the thread has entered the loop and be lost.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& call : calls_) close(call.read_end);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Returns a copy taken under the lock, because on_call appends from the loop's thread. The
  // descriptors in it still belong to the fake: tests may poll them but must not close them, and
  // they end with the fake.
  std::vector<Inhibit> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Four strings go in and one value of type h comes out, which is D-Bus's type for a passed file
  // descriptor.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

  // Runs on the loop's thread for each Inhibit call. It makes one pipe per call, so each
  // inhibitor's release can be observed separately.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const gchar *what, *who, *why, *mode;
    // The & forms borrow the text from the message, so the strings are copied into the record
    // below before the handler returns.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    {
      // Recorded before the reply is sent: a caller that has its answer is certain to find its
      // call in calls().
      std::lock_guard lock(self->mu_);
      self->calls_.push_back({what, who, why, mode, fds[0]});
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // Appending duplicates the descriptor and returns its position, here 0. That position is what
    // the reply's h value carries, not the descriptor's number.
    const gint index = g_unix_fd_list_append(list, fds[1], nullptr);
    // The list holds its own duplicate, so this one must go; while it stayed open, the pipe could
    // not hang up after the client let go.
    close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  GDBusConnection* conn_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Inhibit> calls_;
};

// Whether every write end of the pipe behind `read_end` is closed; waits for it up to `wait_ms`.
bool hung_up(int read_end, int wait_ms) {
  // POLLHUP is reported whether requested or not. A wait of 0 is a snapshot, and a timeout returns
  // 0 and so counts as not hung up.
  pollfd p{read_end, POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLHUP) != 0;
}

constexpr int kEventWaitMs = 10'000;  // a bound for a hang-up that is on its way, not a timing check

class PowerBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(scratch_.path());
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  }

  qm::test::ScratchDir scratch_;
  // Declared after the scratch folder and so destroyed before it, which stops the daemon while the
  // folder of its socket is still there.
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(PowerBackend, LogindHoldsOneInhibitorPerThreadUntilItWithdraws) {
  FakeLogind logind(bus_->address());
  auto backend = platform::make_logind_backend(bus_->address());
  ASSERT_NE(backend, nullptr);

  // Two live threads are needed because the backend keeps requests apart by the calling thread.
  OnThread a, b;
  a.run([&] { backend->set_execution_state(kExecutionRequest); });
  b.run([&] { backend->set_execution_state(kExecutionRequest); });
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "sleep:idle");
  EXPECT_EQ(calls[0].who, "Quillmere");
  EXPECT_FALSE(calls[0].why.empty());
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_FALSE(hung_up(calls[0].read_end, 0));
  EXPECT_FALSE(hung_up(calls[1].read_end, 0));

  a.run([&] { backend->set_execution_state(kExecutionWithdraw); });
  EXPECT_TRUE(hung_up(calls[0].read_end, kEventWaitMs));
  EXPECT_FALSE(hung_up(calls[1].read_end, 0));  // b's request is b's own
  a.run([&] { backend->set_execution_state(kExecutionWithdraw); });  // nothing left to withdraw
  EXPECT_EQ(logind.calls().size(), 2u);

  b.run([&] { backend->set_execution_state(kExecutionWithdraw); });
  EXPECT_TRUE(hung_up(calls[1].read_end, kEventWaitMs));
}

TEST_F(PowerBackend, GuardThroughLogindInhibitsForItsLifetime) {
  FakeLogind logind(bus_->address());
  auto backend = platform::make_logind_backend(bus_->address());
  ASSERT_NE(backend, nullptr);
  qm::test::TempFolder temp;
  temp.env().power_backend = backend;
  // Declared outside the block so that the pipe can still be polled once the lock has been
  // dropped.
  std::vector<FakeLogind::Inhibit> calls;
  {
    qm::power::WakeLock lock = qm::power::acquire_wake_lock();
    calls = logind.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(hung_up(calls[0].read_end, 0));
  }
  EXPECT_TRUE(hung_up(calls[0].read_end, kEventWaitMs));
}

TEST_F(PowerBackend, DroppingTheBackendReleasesWhatIsStillHeld) {
  FakeLogind logind(bus_->address());
  auto backend = platform::make_logind_backend(bus_->address());
  ASSERT_NE(backend, nullptr);
  OnThread guard;
  guard.run([&] { backend->set_execution_state(kExecutionRequest); });
  const auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The requesting thread is still alive here, so the release can come from the backend's
  // destruction alone and not from the thread ending.
  backend.reset();
  EXPECT_TRUE(hung_up(calls[0].read_end, kEventWaitMs));
}

TEST_F(PowerBackend, NoLogindBackendWithoutLogindOnTheBus) {
  // Here the bus answers but nobody owns logind's name; on the next line there is no bus to
  // connect to.
  EXPECT_EQ(platform::make_logind_backend(bus_->address()), nullptr);
  EXPECT_EQ(platform::make_logind_backend("unix:path=" + (scratch_.path() / "no-bus").string()), nullptr);
}

TEST_F(PowerBackend, EnvironmentChoosesTraceVariableThenSystemBus) {
  // The injected lookup knows the trace variable alone. The bus address is set in the real process
  // environment instead, beyond the reach of this lookup.
  const auto chosen_by = [](std::optional<std::string> trace) {
    platform::LinuxEnv env([trace](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QUILLMERE_POWER_TRACE") return trace;
      return std::nullopt;
    });
    return env.power();
  };
  {
    qm::test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (scratch_.path() / "no-bus").string());
    EXPECT_NE(dynamic_cast<platform::NoopPowerBackend*>(chosen_by(std::nullopt).get()), nullptr);
    // An empty variable counts as unset, so it does not select a trace file without a name.
    EXPECT_NE(dynamic_cast<platform::NoopPowerBackend*>(chosen_by("").get()), nullptr);
    EXPECT_NE(dynamic_cast<platform::TraceFilePowerBackend*>(chosen_by("/x/power.trace").get()), nullptr);
  }
  {
    FakeLogind logind(bus_->address());
    qm::test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    auto chosen = chosen_by(std::nullopt);
    ASSERT_NE(chosen, nullptr);
    // The logind backend is recognised by exclusion: with a fake logind on the bus, the result is
    // neither the no-op nor the trace backend.
    EXPECT_EQ(dynamic_cast<platform::NoopPowerBackend*>(chosen.get()), nullptr);
    EXPECT_EQ(dynamic_cast<platform::TraceFilePowerBackend*>(chosen.get()), nullptr);
  }
}

// The choice may probe the system bus, so the environment makes it at the first keep-awake request,
// not when it is made at start-up, and keeps it: the variable is read then, and only then.
TEST_F(PowerBackend, EnvironmentChoosesAtFirstRequestAndKeepsItsChoice) {
  qm::test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (scratch_.path() / "no-bus").string());
  std::optional<std::string> trace;
  // Captured by reference so that the changes to trace below are seen by a later lookup.
  platform::LinuxEnv env([&trace](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "QUILLMERE_POWER_TRACE") return trace;
    return std::nullopt;
  });
  (void)env.temp_dir();
  (void)env.volumes();
  trace = (scratch_.path() / "power.trace").string();  // set after start-up: a choice made then misses it
  auto first = env.power();
  EXPECT_NE(dynamic_cast<platform::TraceFilePowerBackend*>(first.get()), nullptr);
  // With the variable gone and no bus, a fresh choice would be a different object, so the equal
  // pointer shows that the first was kept.
  trace.reset();
  EXPECT_EQ(env.power(), first);
}

TEST(PowerTrace, TraceFileRecordsEachGuardThreadsCalls) {
  qm::test::ScratchDir scratch;
  const auto file = scratch.path() / "power.trace";
  {
    // Destruction runs backwards: second, first, then the environment they use. The file is read
    // after this block, when both withdrawals have been made.
    qm::test::TempFolder temp;
    temp.env().power_backend = platform::select_power_backend(file.string());
    qm::power::WakeLock first = qm::power::acquire_wake_lock();
    qm::power::WakeLock second = qm::power::acquire_wake_lock();
  }

  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> lines;
  std::string line;
  // A line is a decimal thread id, a space and the flags as eight lowercase hex digits, such as
  // "1234 0x80000003".
  const std::regex shape(R"(^(\d+) (0x[0-9a-f]{8})$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    lines.emplace_back(m[1], m[2]);
  }
  ASSERT_EQ(lines.size(), 4u);
  // Requests in acquire order; the second guard is dropped first.
  EXPECT_EQ(lines[0].second, "0x80000003");
  EXPECT_EQ(lines[1].second, "0x80000003");
  EXPECT_EQ(lines[2], (std::pair{lines[1].first, std::string("0x80000000")}));
  EXPECT_EQ(lines[3], (std::pair{lines[0].first, std::string("0x80000000")}));
  EXPECT_NE(lines[0].first, lines[1].first);
  EXPECT_NE(lines[0].first, std::to_string(gettid()));
}

}  // namespace
