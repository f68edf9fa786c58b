/*
 * Runs the shell without a window: requests come in as lines on one descriptor, and answers and
 * events go out as JSON lines on another. `run` reads on its own thread and hands each line to
 * `handle_line`, which refuses it, serves a built-in command or calls the program's invoke hook.
 * Replies may come later and from other threads, so they share the locked `LineWriter` and the
 * `InFlight` count. At end of input `run` waits for that count to reach zero; a stop signal skips
 * the wait. The exit hook comes last in both cases.
 */
#include "shell/headless/headless_backend.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/opener.h"
#include "runtime/panic.h"
#include "shell/bridge_answer.h"
#include "shell/bridge_request.h"
#include "shell/builtin_commands.h"
#include "shell/stop_signals.h"
#include "sys/write_all.h"

namespace qm::shell::headless {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kHeadlessBackendLog = "shell::headless";
// Far above the largest request a caller has reason to send; a longer line is skipped, not held.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
// What is kept of a line too long to hold, for its id.
constexpr std::size_t kLongLineHead = std::size_t{64} << 10;

// Writes whole lines to one descriptor; a reader that went away loses them and nothing else happens.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void write_line(std::string line) {
    line.push_back('\n');
    // Held for the whole line, so lines from different threads cannot mix.
    std::lock_guard lock(mu_);
    (void)sys::write_all(fd_, line);  // a reader that went away gets nothing more
  }

  // One line from its pieces, written as they are: a large printed answer is not copied again.
  void write_line_parts(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    for (const auto part : parts) {
      // Once a piece fails the rest is pointless, so the line is abandoned without its line feed.
      if (sys::write_all(fd_, part) != 0) return;
    }
    (void)sys::write_all(fd_, "\n");
  }

 private:
  std::mutex mu_;
  int fd_;
};

// `id` is JSON text already and goes in unquoted, so a string id must bring its own quotes. The
// doubled braces print as single ones: the id 7 gives a line that starts with `{"id":7,`.
std::string answer_line(std::string_view id, const Answer& answer) {
  return fmt::format(R"({{"id":{},{}}})", id, answer_members(answer));
}

void write_answer(LineWriter& out, std::string_view id, const Answer& answer) {
  if (const auto* printed = std::get_if<json::PrintedJson>(&answer)) {
    out.write_line_parts({R"({"id":)", id, R"(,"ok":)", printed->text, "}"});
  } else {
    out.write_line(answer_line(id, answer));
  }
}

class HeadlessWindow final : public Window {
 public:
  error::Result<void> set_min_size(int, int) override { return op("set_min_size"); }
  error::Result<void> maximize() override { return op("maximize"); }
  error::Result<void> unminimize() override { return op("unminimize"); }
  error::Result<void> show() override { return op("show"); }
  error::Result<void> set_focus() override { return op("set_focus"); }
  error::Result<void> minimize() override { return op("minimize"); }
  error::Result<void> toggle_maximize() override { return op("toggle_maximize"); }
  error::Result<void> close() override { return op("close"); }
  error::Result<bool> is_maximized() override {
    (void)op("is_maximized");
    // No window state is kept, so the answer is the same after `maximize`.
    return false;
  }
  error::Result<void> start_dragging() override { return op("start_dragging"); }

 private:
  static error::Result<void> op(std::string_view name) {
    log::info(kHeadlessBackendLog, "window op", {{"op", name}});
    return {};
  }
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(std::shared_ptr<LineWriter> out, bool has_main) : out_(std::move(out)), has_main_(has_main) {}

  // Null for "main" too when the configuration lists no window of that label.
  Window* window(std::string_view label) override { return has_main_ && label == "main" ? &main_ : nullptr; }

  error::Result<void> emit(std::string_view name, const ordered_json& payload) override {
    auto members = event_members(name, payload);
    if (!members) return error::fail(error::AppError::internal(std::move(members.error())));
    // An event line carries no `id` of its own making here, only the members built from its name
    // and payload.
    out_->write_line("{" + *members + "}");
    return {};
  }

 private:
  std::shared_ptr<LineWriter> out_;
  bool has_main_;
  HeadlessWindow main_;
};

// Commands started and not yet answered.
class InFlight {
 public:
  void started() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void answered() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so this returns at once when nothing was started.
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

class HeadlessBackend final : public ShellBackend {
 public:
  HeadlessBackend(int in_fd, int out_fd) : in_fd_(in_fd), out_(std::make_shared<LineWriter>(out_fd)) {}

  std::string version_text() const override { return "headless"; }

  int run(const ShellConfig& config, ShellHooks hooks) override {
    bool has_main = false;
    for (const auto& w : config.windows) has_main = has_main || w.label == "main";
    app_version_ = config.version;
    const auto shell = std::make_shared<HeadlessShell>(out_, has_main);
    const AppHandle app = shell;
    const StopSignals signals;

    if (hooks.setup) hooks.setup(app);
    const bool signalled = read_until_end(app, hooks, signals.fd());
    // End of input still lets the commands already started write their answers, and lets the
    // managed state become ready, before the exit hook runs. After a stop signal neither is waited
    // for.
    if (!signalled) {
      in_flight_->wait_idle();
      if (const auto state = app->managed_state()) state->wait_until_ready();
    }
    if (hooks.on_exit) hooks.on_exit(app);
    return 0;
  }

 private:
  // Serves lines until end of input (false) or a stop signal (true). Every byte read is looked at
  // once, and a line over the cap is dropped as it arrives.
  bool read_until_end(const AppHandle& app, const ShellHooks& hooks, int signal_fd) {
    // The part of the current line read so far, without its line feed. It survives from one read
    // to the next, because a line can span many reads.
    std::string pending;
    bool too_long = false;
    const auto finish_line = [&] {
      if (too_long) {
        refuse_long_line(pending);
      } else {
        handle_line(pending, app, hooks);
      }
      too_long = false;
      // `clear` keeps the capacity, so a buffer that grew for a long line is swapped away instead.
      // Either way `pending` ends up empty, even after `handle_line` has moved from it.
      if (pending.capacity() > kLongLineHead) {
        std::string().swap(pending);
      } else {
        pending.clear();
      }
    };
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{in_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      // A negative descriptor means there is no signal to watch, and only the input is polled.
      const nfds_t count = signal_fd >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before the input, so a stop wins when both are ready and the unread requests are
      // left alone.
      if (count == 2 && (fds[1].revents & POLLIN) != 0) return true;
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0 and ends the loop.
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const std::size_t feed = chunk.find('\n');
        // Without a line feed `feed` is npos and the part is the rest of the chunk. For "a\nb" the
        // first round finishes the line "a" and removes two bytes; the second leaves "b" in
        // `pending` for the next read.
        const std::string_view part = chunk.substr(0, feed);
        // The cap is 16777216 bytes without the line feed: a line of exactly that length is still
        // held, and one byte more makes it too long.
        if (!too_long && pending.size() + part.size() > kMaxLineBytes) {
          too_long = true;
          if (pending.size() < kLongLineHead) pending.append(part.substr(0, kLongLineHead - pending.size()));
          // Keeps the first 65536 bytes at most and gives the large buffer back. Later parts of
          // this line are passed over until its line feed arrives.
          pending.resize(std::min(pending.size(), kLongLineHead));
          pending.shrink_to_fit();
        } else if (!too_long) {
          // One allocation for a long line, not a doubling series that would hold twice the cap.
          if (pending.size() + part.size() > kLongLineHead) pending.reserve(kMaxLineBytes);
          pending.append(part);
        }
        if (feed == std::string_view::npos) break;
        finish_line();
        chunk.remove_prefix(feed + 1);
      }
    }
    // A last request without its line feed still counts.
    finish_line();
    return false;
  }

  void refuse_long_line(std::string_view head) {
    // The id is looked for in the kept head only; when none can be read there, the refusal carries
    // null.
    const std::string id = readable_request_id(head).value_or("null");
    log::warn(kHeadlessBackendLog, "bridge: request line over the cap skipped", {{"max_bytes", kMaxLineBytes}});
    out_->write_line(answer_line(id, Refusal{fmt::format("invalid request: line longer than {} bytes", kMaxLineBytes)}));
  }

  // Takes the line's buffer when a long argument can use it.
  void handle_line(std::string& line, const AppHandle& app, const ShellHooks& hooks) {
    // Accepts lines ended with a carriage return and line feed. Blank lines get no answer, which
    // also covers the empty `pending` left when the input ends in a line feed.
    if (line.ends_with('\r')) line.pop_back();
    if (is_blank(line)) return;
    // `line` has been moved from after this and must not be read again; the caller empties it.
    auto request = read_request_text(std::move(line));
    if (!request) {
      const RequestFault& fault = request.error();
      out_->write_line(answer_line(fault.id.value_or("null"), Refusal{"invalid request: " + fault.reason}));
      return;
    }
    // Standard input stands for the local page of window "main".
    if (auto refused = gate_refusal(request->cmd, CallSource{.window_label = "main", .local = true})) {
      out_->write_line(answer_line(request->id, *refused));
      return;
    }

    Invocation invocation{
        .name = request->cmd,
        .args = std::move(request->args),
        .reply =
            [out = out_, id = request->id, in_flight = in_flight_](Answer answer) {
              // Written before it is counted as answered, so `wait_idle` cannot return while the
              // line is still unwritten.
              write_answer(*out, id, answer);
              in_flight->answered();
            },
    };
    // Counted before the command runs, because it may reply from within the call. An answer
    // counted first would wrap the unsigned count below zero.
    in_flight_->started();
    if (invocation.name.starts_with(kBuiltinPrefix)) {
      run_builtin(invocation, builtin_services(app, hooks));
      return;
    }
    bool started = false;
    runtime::run_caught([&] { started = hooks.invoke && hooks.invoke(invocation, app); });
    if (!started) {
      // Takes back the count made above, as no reply is to come. The order of these two lines does
      // not matter to `wait_idle`, which runs later on this same thread.
      in_flight_->answered();
      out_->write_line(answer_line(request->id, Refusal{fmt::format("Command {} not found", request->cmd)}));
    }
  }

  BuiltinServices builtin_services(const AppHandle& app, const ShellHooks& hooks) {
    // `window` is null when no "main" is configured, and `opener` is lent: the backend keeps it
    // alive.
    return BuiltinServices{
        .window = app->window("main"),
        .app_version = app_version_,
        .shell_version = version_text(),
        .opener = opener_.get(),
        .open_dialog = {},
        .save_dialog = {},
        // Ends the bridge as a stop signal does.
        .exit = [](int) { StopSignals::request_stop(); },
        .restart = {},
        .updater = hooks.updater,
        .events = app,
    };
  }

  int in_fd_;
  std::string app_version_;
  std::shared_ptr<platform::Opener> opener_ = platform::make_opener();
  std::shared_ptr<LineWriter> out_;
  // Shared with the replies, which may come after a signalled exit.
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace

// Neither descriptor is closed here. Replies hold the writer and may come after `run` has
// returned, so `out_fd` should stay open until the last of them.
std::unique_ptr<ShellBackend> make_backend(int in_fd, int out_fd) {
  return std::make_unique<HeadlessBackend>(in_fd, out_fd);
}

}  // namespace qm::shell::headless
