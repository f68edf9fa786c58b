#include "shell/serve/serve_backend.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include "json/reader.h"
#include "log/log.h"
#include "platform/opener.h"
#include "runtime/panic.h"
#include "shell/asset_scope/asset_protocol.h"
#include "shell/bridge_answer.h"
#include "shell/bridge_request.h"
#include "shell/builtin_commands.h"
#include "shell/serve/bridge_shim.h"
#include "shell/stop_signals.h"
#include "sys/write_all.h"

namespace qm::shell::serve {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kServeLog = "shell::serve";
constexpr std::size_t kServeTokenBytes = 32;
// Every open event stream holds a worker, and so does a long command: room for both.
constexpr std::size_t kServeWorkers = 64;
// An event stream whose reader stops reading is ended rather than left to grow without bound.
constexpr std::size_t kServeMaxQueuedEvents = 10'000;
constexpr auto kServeKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kServeMaxBodyBytes = std::size_t{16} << 20;
// Each connection holds a worker while its request is read: a client must send the whole request
// (head and body) within this, counted from when the worker starts waiting for it. The page's
// requests come over loopback in well under a millisecond; the same bound closes an idle kept-alive
// connection.
constexpr auto kServeReadDeadline = std::chrono::seconds(2);
constexpr std::size_t kServeReadBufferBytes = 4096;
// Waiting commands answer "Quillmere is closing" within a poll of the stop flag; a reader that takes
// longer than this to read its answer loses it.
constexpr auto kServeDrainBound = std::chrono::seconds(2);

std::optional<std::string> serve_make_token() {
  std::array<unsigned char, kServeTokenBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

bool serve_token_equal(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// ---- events

// Fans every event out to the open streams, each its own queue, so each reads them in emission order.
class ServeEventHub {
 public:
  struct Stream {
    std::deque<std::string> frames;
    bool overflowed = false;
  };

  std::shared_ptr<Stream> subscribe() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mu_);
    streams_.push_back(stream);
    return stream;
  }

  void unsubscribe(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mu_);
    std::erase(streams_, stream);
  }

  void publish(std::string frame) {
    std::lock_guard lock(mu_);
    for (const auto& stream : streams_) {
      if (stream->frames.size() >= kServeMaxQueuedEvents) {
        stream->overflowed = true;
        continue;
      }
      stream->frames.push_back(frame);
    }
    ready_.notify_all();
  }

  // The frames queued for `stream`, waiting up to `wait` for one; nullopt once the hub is closed or the
  // stream overflowed.
  std::optional<std::vector<std::string>> take(const std::shared_ptr<Stream>& stream, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return closed_ || !stream->frames.empty() || stream->overflowed; });
    if (closed_ || stream->overflowed) return std::nullopt;
    std::vector<std::string> out(std::make_move_iterator(stream->frames.begin()),
                                 std::make_move_iterator(stream->frames.end()));
    stream->frames.clear();
    return out;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

class ServeWindow final : public Window {
 public:
  error::Result<void> set_min_size(int, int) override { return {}; }
  error::Result<void> maximize() override { return {}; }
  error::Result<void> unminimize() override { return {}; }
  error::Result<void> show() override { return {}; }
  error::Result<void> set_focus() override { return {}; }
  error::Result<void> minimize() override { return {}; }
  error::Result<void> toggle_maximize() override { return {}; }
  error::Result<void> close() override { return {}; }
  error::Result<bool> is_maximized() override { return false; }
  error::Result<void> start_dragging() override { return {}; }
};

class ServeShell final : public Shell {
 public:
  explicit ServeShell(std::shared_ptr<ServeEventHub> hub, bool has_main) : hub_(std::move(hub)), has_main_(has_main) {}

  Window* window(std::string_view label) override { return has_main_ && label == "main" ? &main_ : nullptr; }

  error::Result<void> emit(std::string_view name, const ordered_json& payload) override {
    auto members = event_members(name, payload);
    if (!members) return error::fail(error::AppError::internal(std::move(members.error())));
    hub_->publish("data: {" + *members + "}\n\n");
    return {};
  }

 private:
  std::shared_ptr<ServeEventHub> hub_;
  bool has_main_;
  ServeWindow main_;
};

// ---- one reply, waited for by the request's worker

class ServePendingAnswer {
 public:
  void set(Answer answer) {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_ = std::move(answer);
    done_.notify_all();
  }
  // The answer, or nullopt when the server stops first.
  std::optional<Answer> wait(const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    while (!answer_ && !stopping.load()) done_.wait_for(lock, std::chrono::milliseconds(200));
    return answer_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<Answer> answer_;
};

class ServeDialogs {
 public:
  explicit ServeDialogs(DialogAnswers answers) : answers_(answers.begin(), answers.end()) {}
  std::optional<std::string> next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> answers_;
};

// httplib compresses a body given to set_content for every client that accepts br or gzip (at brotli's
// highest quality, and again when the body is already encoded), but sends a sized provider's bytes as
// they are: every answer goes out through one. `keep` holds what `bytes` point into and lives until
// the answer is written.
void serve_send(httplib::Response& res, std::string_view bytes, const std::string& type,
                std::shared_ptr<const void> keep) {
  if (bytes.empty()) {
    res.set_content(std::string(), type);  // an empty body is never compressed
    return;
  }
  res.set_content_provider(bytes.size(), type,
                           [bytes, keep = std::move(keep)](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                           });
}

void serve_send(httplib::Response& res, std::string body, const std::string& type, std::shared_ptr<const void> keep) {
  struct Owned {
    std::string body;
    std::shared_ptr<const void> keep;
  };
  auto owned = std::make_shared<const Owned>(Owned{std::move(body), std::move(keep)});
  const std::string_view bytes = owned->body;
  serve_send(res, bytes, type, std::move(owned));
}

// The answers being made or written. httplib drops a provider's body once the server stops listening,
// so the server stops only when these are out (the exit command's own answer among them).
class ServeAnswersInFlight {
 public:
  // Held from a request's start until its answer is written (give it to serve_send).
  std::shared_ptr<const void> hold() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    return {nullptr, [this](const void*) {
              std::lock_guard lock(mu_);
              if (--count_ == 0) idle_.notify_all();
            }};
  }

  void wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, bound, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Whether an Accept-Encoding value takes br: named with a weight above zero, or covered by `*`.
bool serve_accepts_brotli(std::string_view header) {
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  const auto lower_equal = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y; });
  };
  std::optional<bool> brotli;
  std::optional<bool> any;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    bool wanted = true;
    for (std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
         !params.empty();) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      if (param.size() < 2 || !lower_equal(param.substr(0, 2), "q=")) continue;
      const std::string_view q = trim(param.substr(2));
      wanted = !q.empty() && q.find_first_not_of("0.") != std::string_view::npos;
    }
    if (lower_equal(coding, "br")) {
      brotli = wanted;
    } else if (coding == "*") {
      any = wanted;
    }
  }
  return brotli.value_or(any.value_or(false));
}

// ---- the connections

// A connection's stream whose reads all end at one deadline, so a client that trickles its request a
// byte at a time cannot keep the worker past it. Writes wait for room as httplib's own stream does.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::microseconds write_timeout)
      : fd_(fd), deadline_(deadline), write_timeout_(write_timeout) {}

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, left()); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  // Whether a read gave up at the deadline.
  bool expired() const { return expired_; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, left())) {
        expired_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t taken = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, taken);
    begin_ += taken;
    return static_cast<ssize_t>(taken);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return fd_; }

 private:
  std::chrono::microseconds left() const {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline_ ? std::chrono::microseconds{0}
                            : std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now);
  }

  // Whether `events` came within `within` (ceiled to whole milliseconds).
  bool wait(short events, std::chrono::microseconds within) const {
    for (;;) {
      pollfd p{fd_, events, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(within).count();
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  template <class Call>
  void address(Call call, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (call(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) return;
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) return;
      port = ntohs(in6->sin6_port);
    } else {
      return;
    }
    ip = text.data();
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::microseconds write_timeout_;
  std::array<char, kServeReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool expired_ = false;
};

// Set by the pre-routing handler when it answers a request whose body was left unread: the
// connection is closed after that answer instead of reading the body as the next request.
thread_local bool t_close_after_answer = false;

// httplib's server with its connection loop replaced: every request read against the deadline, and a
// connection closed after a refusal that left its body unread.
class ServeHttpServer final : public httplib::Server {
 public:
  // httplib listens with a backlog of 5: a burst of connections (a page opening several at once, or
  // many slow clients) would have the kernel drop the next connection attempts, each retried only
  // after a second or more. Call after binding.
  void widen_backlog() { (void)::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(int sock) override {
    const std::chrono::microseconds write_timeout =
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    bool ok = true;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      DeadlineStream stream(sock, std::chrono::steady_clock::now() + kServeReadDeadline, write_timeout);
      if (!stream.is_readable()) break;  // nothing came in time, or the client hung up
      bool closed = false;
      t_close_after_answer = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed || t_close_after_answer || stream.expired()) break;
    }
    t_close_after_answer = false;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// The announced body length, when the request announces one: nullopt without the header, or when it
// is not one plain decimal number.
std::optional<std::uint64_t> announced_length(const httplib::Request& req, bool& malformed) {
  malformed = false;
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      req.get_header_value_count("Content-Length") != 1) {
    malformed = true;
    return std::nullopt;
  }
  return value;
}

void serve_forbidden(httplib::Response& res) {
  res.status = 403;
  res.body.clear();
  res.headers.clear();
}

class ServeBackend final : public ShellBackend {
 public:
  explicit ServeBackend(ServeOptions options)
      : options_(std::move(options)), dialogs_(std::make_shared<ServeDialogs>(options_.dialog_answers)) {}

  std::string version_text() const override { return "serve"; }

  int run(const ShellConfig& config, ShellHooks hooks) override;

 private:
  bool allowed(const httplib::Request& req) const;
  void answer_invoke(const httplib::Request& req, httplib::Response& res, const AppHandle& app,
                     const ShellHooks& hooks);
  void answer_events(httplib::Response& res);
  void answer_asset(const httplib::Request& req, httplib::Response& res, const AppHandle& app);
  void answer_page(const httplib::Request& req, httplib::Response& res);
  BuiltinServices builtin_services(const AppHandle& app, const ShellHooks& hooks);
  void write_line(std::string line) const;

  ServeOptions options_;
  std::shared_ptr<ServeDialogs> dialogs_;
  std::shared_ptr<ServeEventHub> hub_ = std::make_shared<ServeEventHub>();
  std::shared_ptr<platform::Opener> opener_ = platform::make_opener();
  std::string app_version_;
  std::string token_;
  std::string host_;    // "127.0.0.1:{port}"
  std::string origin_;  // "http://127.0.0.1:{port}"
  ServeAnswersInFlight answers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> exit_code_{0};
};

bool ServeBackend::allowed(const httplib::Request& req) const {
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host_) return false;
  if (req.has_header("Origin") &&
      (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin_)) {
    return false;
  }
  const std::string_view path = req.path;
  if (!path.starts_with("/__qm/") || path == kBridgeShimPath) return true;
  if (path == "/__qm/invoke") {
    constexpr std::string_view kBearer = "Bearer ";
    if (req.get_header_value_count("Authorization") != 1) return false;
    const std::string auth = req.get_header_value("Authorization");
    return std::string_view(auth).starts_with(kBearer) &&
           serve_token_equal(std::string_view(auth).substr(kBearer.size()), token_);
  }
  return req.get_param_value_count("token") == 1 && serve_token_equal(req.get_param_value("token"), token_);
}

void ServeBackend::answer_invoke(const httplib::Request& req, httplib::Response& res, const AppHandle& app,
                                 const ShellHooks& hooks) {
  const auto hold = answers_.hold();
  const auto send = [&](int status, const Answer& answer) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    std::string body = "{";  // not "{" + string: g++ 12 warns falsely (-Wrestrict) at -O3
    body += answer_members(answer);
    body += '}';
    serve_send(res, std::move(body), "application/json", hold);
  };
  auto request = read_request_text(req.body, false);
  if (!request) {
    send(400, Refusal{"invalid request: " + request.error().reason});
    return;
  }
  // A token-bearing, host- and origin-checked request stands for the local page of window "main".
  if (auto refused = gate_refusal(request->cmd, CallSource{.window_label = "main", .local = true})) {
    send(200, *refused);
    return;
  }
  auto pending = std::make_shared<ServePendingAnswer>();
  Invocation invocation{.name = request->cmd,
                        .args = std::move(request->args),
                        .reply = [pending](Answer answer) { pending->set(std::move(answer)); }};
  if (invocation.name.starts_with(kBuiltinPrefix)) {
    run_builtin(invocation, builtin_services(app, hooks));
  } else {
    bool started = false;
    runtime::run_caught([&] { started = hooks.invoke && hooks.invoke(invocation, app); });
    if (!started) pending->set(Refusal{fmt::format("Command {} not found", request->cmd)});
  }
  auto answer = pending->wait(stopping_);
  if (!answer) {
    send(503, Refusal{"Quillmere is closing"});
    return;
  }
  send(200, *answer);
}

void ServeBackend::answer_events(httplib::Response& res) {
  auto stream = hub_->subscribe();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [hub = hub_, stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
        if (first) {
          first = false;
          // A comment first, so the reader sees the stream open before any event.
          constexpr std::string_view kOpen = ": open\n\n";
          return sink.write(kOpen.data(), kOpen.size());
        }
        auto frames = hub->take(stream, kServeKeepAlive);
        if (!frames) {
          sink.done();
          return true;
        }
        if (frames->empty()) {
          constexpr std::string_view kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        }
        for (const std::string& frame : *frames) {
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        return true;
      },
      [hub = hub_, stream](bool) { hub->unsubscribe(stream); });
}

void ServeBackend::answer_asset(const httplib::Request& req, httplib::Response& res, const AppHandle& app) {
  const auto state = app->managed_state();
  const AssetScope* scope = state ? state->shell_asset_scope() : nullptr;
  if (scope == nullptr || req.get_param_value_count("path") != 1) {
    serve_forbidden(res);
    return;
  }
  auto file = open_decoded_asset_file(req.get_param_value("path"), *scope);
  if (!file) {
    log::debug(kServeLog, "asset request refused", {{"reason", file.error()}});
    serve_forbidden(res);
    return;
  }
  auto shared = std::make_shared<AssetFile>(std::move(*file));
  res.set_header("Cache-Control", "no-store");
  res.set_content_provider(
      static_cast<std::size_t>(shared->size), shared->mime,
      [shared, buf = std::vector<char>(kAssetChunkBytes)](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) mutable {
        const auto n = shared->read_at(offset, std::span(buf.data(), std::min(length, buf.size())));
        if (!n || *n == 0) return false;  // a read error, or the file shrank: the answer is cut short
        return sink.write(buf.data(), *n);
      });
}

void ServeBackend::answer_page(const httplib::Request& req, httplib::Response& res) {
  const auto hold = answers_.hold();
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<PageAsset> asset;
  if (options_.resolve_page) {
    runtime::run_caught([&] { asset = options_.resolve_page(path, origin_); });
  }
  const auto not_found = [&] {
    res.status = 404;
    serve_send(res, fmt::format("asset not found: {}", path), "text/plain; charset=utf-8", hold);
  };
  if (!asset) {
    not_found();
    return;
  }
  // The shim goes into every HTML answer, so a page is always sent plain; any other file as the build
  // stored it when the client takes brotli, else decompressed.
  const bool html = std::string_view(asset->mime).starts_with("text/html");
  if (!html) {
    res.set_header("Vary", "Accept-Encoding");
    if (serve_accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      serve_send(res, asset->brotli, asset->mime, hold);
      return;
    }
  }
  auto body = assets::unpack(*asset);
  if (!body) {
    not_found();
    return;
  }
  if (html && !asset->csp.empty()) res.set_header("Content-Security-Policy", asset->csp);
  serve_send(res, html ? insert_bridge_shim(*body) : std::move(*body), asset->mime, hold);
}

BuiltinServices ServeBackend::builtin_services(const AppHandle& app, const ShellHooks& hooks) {
  const auto dialog = [dialogs = dialogs_](DialogReply reply) { reply(dialogs->next()); };
  return BuiltinServices{
      .window = app->window("main"),
      .app_version = app_version_,
      .shell_version = version_text(),
      .opener = opener_.get(),
      .open_dialog = [dialog](const OpenDialogRequest&, DialogReply reply) { dialog(std::move(reply)); },
      .save_dialog = [dialog](const SaveDialogRequest&, DialogReply reply) { dialog(std::move(reply)); },
      .exit =
          [this](int code) {
            exit_code_.store(code);
            StopSignals::request_stop();
          },
      .restart = {},
      .updater = hooks.updater,
      .events = app,
  };
}

void ServeBackend::write_line(std::string line) const {
  line.push_back('\n');
  (void)sys::write_all(options_.out_fd, line);  // a reader that went away gets nothing more
}

int ServeBackend::run(const ShellConfig& config, ShellHooks hooks) {
  bool has_main = false;
  for (const auto& w : config.windows) has_main = has_main || w.label == "main";
  app_version_ = config.version;
  const auto shell = std::make_shared<ServeShell>(hub_, has_main);
  const AppHandle app = shell;
  const StopSignals signals;
  const auto fail = [](std::string_view reason) {
    log::error(kServeLog, "loopback bridge could not start", {{"reason", reason}});
    std::fprintf(stderr, "error while running the application: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
    return 1;
  };
  if (!signals.installed()) return fail("no stop-signal pipe");
  auto token = serve_make_token();
  if (!token) return fail("no random bytes for the token");
  token_ = std::move(*token);

  if (hooks.setup) runtime::run_caught([&] { hooks.setup(app); });

  ServeHttpServer server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServeWorkers); };
  server.set_payload_max_length(kServeMaxBodyBytes);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    if (hooks.on_exit) runtime::run_caught([&] { hooks.on_exit(app); });
    return fail("cannot bind 127.0.0.1");
  }
  server.widen_backlog();
  host_ = fmt::format("127.0.0.1:{}", port);
  origin_ = "http://" + host_;

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The body is still unread here: one announced over the cap is refused before a byte of it is.
    bool malformed = false;
    const auto length = announced_length(req, malformed);
    if (malformed || (length && *length > kServeMaxBodyBytes)) {
      t_close_after_answer = true;
      res.status = malformed ? 400 : 413;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    t_close_after_answer = true;
    serve_forbidden(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get(std::string(kBridgeShimPath), [this](const httplib::Request&, httplib::Response& res) {
    serve_send(res, bridge_shim_script(), "text/javascript; charset=utf-8", answers_.hold());
  });
  server.Post("/__qm/invoke", [this, &app, &hooks](const httplib::Request& req, httplib::Response& res) {
    answer_invoke(req, res, app, hooks);
  });
  server.Get("/__qm/events", [this](const httplib::Request&, httplib::Response& res) { answer_events(res); });
  server.Get("/__qm/asset",
             [this, &app](const httplib::Request& req, httplib::Response& res) { answer_asset(req, res, app); });
  server.Get("/__qm/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) { answer_page(req, res); });

  std::atomic<bool> listener_ended{false};
  std::thread listener([&server, &listener_ended] {
    server.listen_after_bind();
    listener_ended.store(true);
  });
  // The server's stop does nothing before its loop runs: a stop signal right after the address line
  // would leave the listener, and the program, running for good.
  while (!server.is_running() && !listener_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log::info(kServeLog, "loopback bridge listening", {{"port", port}});
  write_line(fmt::format(R"({{"serve":{{"url":"{}/#qm-token={}"}}}})", origin_, token_));

  signals.wait();
  log::info(kServeLog, "loopback bridge stopping");
  stopping_.store(true);
  hub_->close();
  answers_.wait_idle(kServeDrainBound);
  server.stop();
  listener.join();
  if (hooks.on_exit) runtime::run_caught([&] { hooks.on_exit(app); });
  return exit_code_.load();
}

}  // namespace

error::Result<DialogAnswers> load_dialog_answers(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                      fmt::format("cannot read the dialog answers file {}", file.string())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::parse_strict(text.str());
  const auto bad = [&] {
    return fail(error::AppError::parse(
        fmt::format("the dialog answers file {} must hold a JSON list of paths or nulls", file.string())));
  };
  if (!value || !value->is_array()) return bad();
  DialogAnswers answers;
  for (const auto& item : *value) {
    if (item.is_null()) {
      answers.emplace_back();
    } else if (item.is_string()) {
      answers.emplace_back(item.get<std::string>());
    } else {
      return bad();
    }
  }
  return answers;
}

std::unique_ptr<ShellBackend> make_backend(ServeOptions options) {
  return std::make_unique<ServeBackend>(std::move(options));
}

}  // namespace qm::shell::serve
