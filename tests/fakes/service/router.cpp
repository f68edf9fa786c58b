#include "fakes/service/router.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "json/writer.h"

namespace qm::fake {
namespace {

const char* kControlPrefix = "/_fake/";

// Makes text match literally inside a route pattern: "/v2.0" becomes "/v2\.0", where a bare dot
// would match any character.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The accepted socket whose peer is the request's client. httplib keeps its sockets to itself; the
// peer's port is unique among the open connections, and only this thread closes this one.
int connection_fd(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
    // itself uses.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for plain files and for the listening socket, which has no peer, so only connected
    // sockets go on to the port check.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = -1;
    if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    if (port == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// True when the whole time passed, false when stop came first. The predicate is checked before
// sleeping, so a wait begun after stop returns false at once.
bool StopSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void StopSignal::stop() {
  {
    // Setting the flag under the lock keeps a waiter from testing it, missing the notify and then
    // sleeping out its full time.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Router::Router(httplib::Server& server, std::string base_path, RequestLog& log, FaultQueues& faults, StopSignal& stop)
    : server_(server),
      base_path_(std::move(base_path)),
      base_regex_(regex_escape(base_path_)),
      log_(log),
      faults_(faults),
      stop_(stop) {}

void Router::get(const std::string& pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
void Router::post(const std::string& pattern, Handler handler) { add("POST", pattern, std::move(handler)); }
void Router::put(const std::string& pattern, Handler handler) { add("PUT", pattern, std::move(handler)); }
void Router::patch(const std::string& pattern, Handler handler) { add("PATCH", pattern, std::move(handler)); }
void Router::del(const std::string& pattern, Handler handler) { add("DELETE", pattern, std::move(handler)); }
void Router::post(const std::string& pattern, Handler handler, std::function<bool()> brief) {
  add("POST", pattern, std::move(handler), std::move(brief));
}

void Router::add(std::string_view method, const std::string& pattern, Handler handler, std::function<bool()> brief) {
  // Both the bare pattern and the "POST /x" form are stored, so knows_endpoint accepts a key with
  // or without the method.
  endpoints_.insert(pattern);
  endpoints_.insert(fmt::format("{} {}", method, pattern));
  // The route captures this, so the router must outlive the server's use of its handlers.
  auto wrapped = [this, method = std::string(method), pattern, handler = std::move(handler),
                  brief = std::move(brief)](const httplib::Request& req, httplib::Response& res) {
    const std::uint64_t seq =
        brief && brief() ? log_.record(req, nlohmann::ordered_json{{"body_bytes", req.body.size()}}) : log_.record(req);
    if (!apply_fault(method, pattern, req, res, req.body)) handler(req, res);
    // Runs once the response has been filled in but before httplib sends it, so the handling time
    // leaves out the sending.
    log_.answered(seq);
  };
  const std::string full = base_regex_ + pattern;
  if (method == "GET") server_.Get(full, std::move(wrapped));
  if (method == "POST") server_.Post(full, std::move(wrapped));
  if (method == "PUT") server_.Put(full, std::move(wrapped));
  if (method == "PATCH") server_.Patch(full, std::move(wrapped));
  if (method == "DELETE") server_.Delete(full, std::move(wrapped));
}

bool Router::apply_fault(std::string_view method, const std::string& endpoint, const httplib::Request& req,
                         httplib::Response& res, std::string_view request_body) {
  auto fault = faults_.take(method, endpoint);
  if (!fault) return false;
  // A stop during the delay drops the connection instead of answering, so a long delay does not
  // hold up shutdown.
  if (fault->delay.count() > 0 && !stop_.wait_for(fault->delay)) {
    reset_connection(req);
    return true;
  }
  if (fault->reset) {
    reset_connection(req);
    return true;
  }
  // A fault with neither reset nor status only delays: with 200 ms set, the request waits that
  // long and false then lets the normal handler answer.
  if (!fault->status) return false;
  res.status = *fault->status;
  for (const auto& [name, value] : fault->headers) res.set_header(name, value);
  if (fault->echo) {
    const nlohmann::ordered_json echoed{{"authorization", req.get_header_value("Authorization")},
                                        {"body", std::string(request_body)}};
    res.set_content(json::dump_compact(echoed), "application/json");
  } else {
    res.set_content(fault->body, fault->content_type);
  }
  return true;
}

void Router::post_streamed(const std::string& pattern, BodyReader read, StreamedHandler respond) {
  endpoints_.insert(pattern);
  endpoints_.insert(fmt::format("POST {}", pattern));
  server_.Post(base_regex_ + pattern,
               [this, pattern, read = std::move(read), respond = std::move(respond)](
                   const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
                 // The reader consumes the body before anything is logged. The sequence number and
                 // the handling time therefore start after the upload has been read, and a fault
                 // cannot cut in earlier.
                 const nlohmann::ordered_json body = read(req, content);
                 const std::uint64_t seq = log_.record(req, body);
                 // An echoing fault returns the JSON that the reader made of the upload, since the
                 // raw bytes are not at hand here.
                 if (!apply_fault("POST", pattern, req, res, json::dump_compact(body))) respond(req, res, body);
                 log_.answered(seq);
               });
}

void Router::control(std::string_view method, const std::string& name, Handler handler) {
  // The whole path is escaped, so control names match literally, unlike endpoint patterns, and
  // they do not sit under the base path.
  const std::string full = regex_escape(kControlPrefix + name);
  if (method == "GET") server_.Get(full, std::move(handler));
  if (method == "POST") server_.Post(full, std::move(handler));
  if (method == "PUT") server_.Put(full, std::move(handler));
  if (method == "DELETE") server_.Delete(full, std::move(handler));
}

void Router::finish() {
  auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    // Unknown control paths get the same 404 but stay out of the log, which holds data requests
    // only.
    if (req.path.starts_with(kControlPrefix)) return reply_detail(res, 404, "Not Found");
    const std::uint64_t seq = log_.record(req);
    reply_detail(res, 404, "Not Found");
    log_.answered(seq);
  };
  server_.Get(".*", not_found);
  server_.Post(".*", not_found);
  server_.Put(".*", not_found);
  server_.Patch(".*", not_found);
  server_.Delete(".*", not_found);
}

bool Router::knows_endpoint(std::string_view key) const { return endpoints_.contains(key); }

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(json::dump_compact(body), "application/json");
}

void reply_detail(httplib::Response& res, int status, std::string_view detail) {
  reply_json(res, status, nlohmann::ordered_json{{"detail", detail}});
}

void reset_connection(const httplib::Request& req) {
  const int fd = connection_fd(req);
  // When no socket matches, nothing is reset and the response goes out as it stands.
  if (fd < 0) return;
  // Linger 0 makes the close send RST. Swapping /dev/null in over the descriptor closes the socket
  // now while httplib keeps a valid descriptor number: its reply then fails to send and it closes
  // the stand-in itself.
  const linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a descriptor to swap in, shutdown ends the connection in both directions and leaves
  // the descriptor open for httplib to close.
  if (devnull < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::dup2(devnull, fd);
  ::close(devnull);
}

}  // namespace qm::fake
