/*
 * Opens targets by running `xdg-open` as a child and shows files by calling the file manager over
 * D-Bus. Opening, through the free function or `SystemOpener`, goes to `run_xdg_open`, which vets
 * the target, starts the child and judges its early exit. Revealing a path tries `show_items`
 * first and falls back to `run_xdg_open` on the parent folder. `LogFileOpener` replaces both with
 * one appended JSON line and starts nothing.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/child_process.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenerLog = "platform::opener";
// Most handlers hand the target to the desktop and return at once; one that keeps running (a browser
// started in the foreground when no desktop is there) is left running and reaped in the background.
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr int kDbusTimeoutMs = 5000;

error::Result<void> check_target(std::string_view target) {
  if (target.empty()) return error::fail(error::AppError::other("open: empty target"));
  if (target.front() == '-') return error::fail(error::AppError::other("open: target must not start with '-'"));
  // Program arguments are C strings, so a target of "a\0b" would reach xdg-open as just "a".
  if (target.find('\0') != std::string_view::npos)
    return error::fail(error::AppError::other("open: target holds a NUL"));
  return {};
}

error::Result<void> run_xdg_open(std::string_view target) {
  if (auto ok = check_target(target); !ok) return ok;
  auto child = ChildProcess::spawn({.argv = {"xdg-open", std::string(target)},
                                    .stdin_mode = Stdio::null,
                                    .stdout_mode = Stdio::null,
                                    .stderr_mode = Stdio::null});
  if (!child) return error::fail(error::AppError::io("starting xdg-open", child.error()));
  auto outcome = child->wait(std::chrono::steady_clock::now() + kHandOverWait);
  if (!outcome) return error::fail(error::AppError::io("waiting for xdg-open", outcome.error()));
  // No exit within the wait still counts as handed over. The child moves into a detached thread
  // that waits for it without a deadline, so the caller returns now and the process does not stay
  // behind as a zombie. `child` must not be used after the move.
  if (outcome->end != WaitOutcome::End::exited) {
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
  if (outcome->status != 0) {
    return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                             fmt::format("xdg-open exited with status {}", outcome->status)));
  }
  return {};
}

// True when a file manager took the request.
bool show_items(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  // Shared by the three calls below. GLib wants it null on entry, which holds because each call
  // runs only if the one before succeeded.
  GError* error = nullptr;
  // A connection of our own: the shared session bus object keeps the address it first saw.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  bool shown = false;
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs,
        nullptr, &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (error != nullptr) {
    log::debug(kOpenerLog, "file manager did not show the item", {{"error", error->message}});
    g_error_free(error);
  }
  g_free(uri);
  return shown;
}

class SystemOpener final : public Opener {
 public:
  error::Result<void> open_url(std::string_view url) override { return run_xdg_open(url); }
  // The `platform::` prefix matters: a bare name would find this method and recurse without end.
  error::Result<void> reveal_item_in_dir(const fs::path& path) override { return platform::reveal_item_in_dir(path); }
};

class LogFileOpener final : public Opener {
 public:
  explicit LogFileOpener(fs::path file) : file_(std::move(file)) {}
  error::Result<void> open_url(std::string_view url) override { return append("open_url", std::string(url)); }
  error::Result<void> reveal_item_in_dir(const fs::path& path) override {
    return append("reveal_item_in_dir", path.string());
  }

 private:
  error::Result<void> append(std::string_view op, const std::string& target) {
    // A path may hold bytes that are not UTF-8, on which `dump` throws by default; `replace`
    // writes U+FFFD instead. Line feeds in the target come out escaped, so a record stays on one
    // line.
    const std::string line =
        nlohmann::ordered_json{{"op", op}, {"target", target}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace) +
        "\n";
    std::lock_guard lock(mu_);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return error::fail(error::AppError::io("writing the opener log", sys::OsError::posix(errno)));
    const ssize_t n = ::write(fd, line.data(), line.size());  // one write: lines never interleave
    // Saved before `close`, which may change errno.
    const int e = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(line.size())) {
      return error::fail(error::AppError::io("writing the opener log", sys::OsError::posix(n < 0 ? e : EIO)));
    }
    return {};
  }

  fs::path file_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Opener> make_opener() {
  if (const char* log_file = std::getenv("QUILLMERE_OPENER_LOG"); log_file != nullptr && *log_file != '\0') {
    return std::make_shared<LogFileOpener>(log_file);
  }
  return std::make_shared<SystemOpener>();
}

error::Result<void> open_url(std::string_view url) { return run_xdg_open(url); }

error::Result<void> reveal_item_in_dir(const fs::path& path) {
  std::error_code ec;
  // Made absolute for the URI, and so that a relative name such as "-x" cannot start the
  // fallback's target with a dash. Normalising works on the text alone and follows no symlink.
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec || path.empty()) return error::fail(error::AppError::other("reveal: empty or unusable path"));
  if (show_items(absolute)) return {};
  // For "/home/u/a.txt" this is "/home/u". A trailing slash survives normalising, so "/home/u/"
  // also gives "/home/u", the folder itself.
  fs::path parent = absolute.parent_path();
  if (parent.empty()) parent = "/";
  return run_xdg_open(parent.string());
}

}  // namespace qm::platform
