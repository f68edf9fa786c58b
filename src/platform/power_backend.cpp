/*
 * Turns a thread's keep-awake flags into a logind inhibitor, or into a record for tests.
 * `select_power_backend` settles the choice in order: a trace file if named, then logind through
 * `make_logind_backend`, then a backend that does nothing. The logind backend talks over its own
 * bus connection and keeps one descriptor per requesting thread in a map behind a mutex; closing a
 * descriptor is what ends its inhibitor. D-Bus failures are logged at debug level or dropped, so
 * callers carry on without an inhibitor.
 */
#include "platform/power_backend.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "log/log.h"

namespace qm::platform {

namespace {

constexpr std::string_view kPowerBackendLog = "platform::power_backend";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kInhibitWhat = "sleep:idle";
constexpr const char* kInhibitWho = "Quillmere";
constexpr const char* kInhibitWhy = "Device backup or sync in progress";
constexpr const char* kInhibitMode = "block";
// The guard's acquire waits for this call, so a stuck logind must not hold it for D-Bus's 25 s.
constexpr int kCallTimeoutMs = 5000;

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// Owns the bus reference passed in and every descriptor in `held_`. A copy would close and release
// the same things twice, so copying is off.
class LogindPowerBackend final : public PowerBackend {
 public:
  explicit LogindPowerBackend(GDBusConnection* bus) : bus_(bus) {}
  LogindPowerBackend(const LogindPowerBackend&) = delete;
  LogindPowerBackend& operator=(const LogindPowerBackend&) = delete;

  // Closing the descriptors ends the inhibitors of threads that never withdrew. No lock is taken,
  // so no call may still be running.
  ~LogindPowerBackend() override {
    for (auto& [thread, fd] : held_) ::close(fd);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Only the system bit counts: `kExecutionRequest`, 0x80000003, has it and takes an inhibitor,
  // while `kExecutionWithdraw`, 0x80000000, leaves `fresh` at -1 and just drops the old one. If
  // logind refuses a new one, the old one still goes.
  void set_execution_state(std::uint32_t flags) override {
    // Take the new inhibitor before letting go of the old one so there is no gap.
    const int fresh = (flags & kEsSystemRequired) != 0 ? inhibit() : -1;
    int old = -1;
    {
      // Covers the map only; the D-Bus call and the close stay outside, so a slow logind does not
      // hold up other threads.
      std::lock_guard lock(mu_);
      auto it = held_.find(std::this_thread::get_id());
      if (it != held_.end()) {
        old = it->second;
        held_.erase(it);
      }
      // `emplace` leaves an existing key alone, so the erase above has to come first.
      if (fresh >= 0) held_.emplace(std::this_thread::get_id(), fresh);
    }
    if (old >= 0) ::close(old);
  }

 private:
  // One "block" inhibitor; its fd keeps it in force until closed. -1 on any failure.
  int inhibit() {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (reply == nullptr) {
      log::debug(kPowerBackendLog, "logind inhibit failed", {{"error", error != nullptr ? error->message : ""}});
      g_clear_error(&error);
      return -1;
    }
    // The reply carries a position in the descriptor list, not a descriptor; index 0 means the
    // first entry of `fds`.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
      fd = g_unix_fd_list_get(fds, index, &error);  // a CLOEXEC duplicate; the list closes its own
      g_object_unref(fds);
    }
    if (fd < 0) {
      log::debug(kPowerBackendLog, "logind inhibit returned no fd", {{"error", error != nullptr ? error->message : ""}});
      g_clear_error(&error);
    }
    return fd;
  }

  GDBusConnection* bus_;
  std::mutex mu_;
  // Keyed by the calling thread, so a withdrawal must come from the thread that made the request.
  std::map<std::thread::id, int> held_;
};

bool bus_has_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, nullptr);
  if (reply == nullptr) return false;
  // GLib writes a whole gboolean, which is an int, so a C++ bool would be too small.
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has != FALSE;
}

}  // namespace

void RecordingPowerBackend::set_execution_state(std::uint32_t flags) {
  Call call{std::this_thread::get_id(), current_thread_name(), flags};
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<RecordingPowerBackend::Call> RecordingPowerBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void TraceFilePowerBackend::set_execution_state(std::uint32_t flags) {
  const std::string line = fmt::format("{} 0x{:08x}\n", static_cast<long>(::gettid()), flags);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of concurrent guards whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::shared_ptr<PowerBackend> make_logind_backend(std::optional<std::string> bus_address) {
  GError* error = nullptr;
  // Copied so that the `g_free` below fits both sources.
  gchar* address = bus_address ? g_strdup(bus_address->c_str())
                               : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // A private connection: the shared system-bus singleton would exit the process when the bus goes away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // Checked up front so that a bus without logind gives nullptr here and the no-op backend in
  // `select_power_backend`, not a failure on each request.
  if (!bus_has_name(bus, kLogindName)) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_shared<LogindPowerBackend>(bus);
}

std::shared_ptr<PowerBackend> select_power_backend(const std::optional<std::string>& trace_file) {
  if (trace_file && !trace_file->empty()) return std::make_shared<TraceFilePowerBackend>(*trace_file);
  if (auto logind = make_logind_backend()) return logind;
  return std::make_shared<NoopPowerBackend>();
}

}  // namespace qm::platform
