#include "net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "net/reason_phrase.h"
#include "text/ascii.h"

namespace qm::net::test {
namespace {

// Prints the current errno, so it must be called straight after the failed call, before anything
// else can overwrite it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "LoopbackServer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A trailing carriage return goes too, but a leading one stays. The result is a view into the
// argument and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads from one connection into a buffer until the server stops.
class Reader {
 public:
  // Borrows both descriptors; the server closes them after the serving thread has ended.
  Reader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Appends what arrives next; false at end of stream, on error or when stopping.
  bool more() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a time limit, so only data, a closed connection or the wake descriptor ends
    // it. A signal just restarts the wait.
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // Stopping takes precedence over data that is ready at the same moment.
    if (fds[1].revents != 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Everything up to (not including) `delim`, removed from the buffer together with `delim`.
  std::optional<std::string> until(std::string_view delim) {
    while (true) {
      // Searches the whole buffer again after each read, so a delimiter split between two reads is
      // still found. Bytes after it stay in the buffer for the next call.
      if (const auto pos = data.find(delim); pos != std::string::npos) {
        std::string out = data.substr(0, pos);
        data.erase(0, pos + delim.size());
        return out;
      }
      if (!more()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(std::size_t n) {
    // Data may already be buffered from an earlier read, so this receives only what is missing; n
    // = 0 returns an empty string without waiting.
    while (data.size() < n) {
      if (!more()) return std::nullopt;
    }
    std::string out = data.substr(0, n);
    data.erase(0, n);
    return out;
  }

  // Carries surplus bytes from one request to the next on the same connection, so one Reader must
  // serve the connection for its whole life.
  std::string data;

 private:
  int fd_;
  int wake_fd_;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns nothing when the stream ends early, the server is stopping or the request line lacks its
// two spaces; serve() then gives up the connection. A request cut off in its body is therefore
// never recorded.
std::optional<ReceivedRequest> read_request(Reader& in) {
  auto head = in.until("\r\n\r\n");
  if (!head) return std::nullopt;
  ReceivedRequest req;
  std::string_view rest = *head;
  const auto eol = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
  const auto sp1 = request_line.find(' ');
  // If there was no first space, npos + 1 wraps to 0 and the search starts over; the check below
  // still rejects the line. For \"GET /x HTTP/1.1\" the spaces are at 3 and 6, so the target is
  // the 6 - 3 - 1 = 2 characters from 4.
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which the lookups in ReceivedRequest rely on. Repeated
    // headers are kept as separate entries in order of arrival.
    req.headers.emplace_back(text::ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  if (text::ascii_lower(req.header("transfer-encoding")) == "chunked") {
    while (true) {
      auto size_line = in.until("\r\n");
      if (!size_line) return std::nullopt;
      // Chunk sizes are hexadecimal: \"1b58\" means 7000. Parsing stops at the first other
      // character, so an extension after a semicolon is ignored.
      const std::size_t size = std::strtoull(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        if (!in.until("\r\n")) return std::nullopt;
        break;
      }
      // Takes the line break after the chunk as well, so the next size line starts cleanly; only
      // the first size bytes go into the body.
      auto chunk = in.exactly(size + 2);
      if (!chunk) return std::nullopt;
      req.body.append(*chunk, 0, size);
    }
  } else if (req.has_header("content-length")) {
    auto body = in.exactly(std::strtoull(req.header("content-length").c_str(), nullptr, 10));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

bool ReceivedRequest::has_header(std::string_view name) const {
  const std::string n = text::ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == n; });
}

// Returns the first match, or an empty string if there is none; has_header tells a missing header
// from an empty one.
std::string ReceivedRequest::header(std::string_view name) const {
  const std::string n = text::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return {};
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  // The port stays 0, which lets the kernel pick a free one, so several servers can run side by
  // side. getsockname then reads back the port it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port_ = ntohs(addr.sin_port);
  if (::listen(listen_fd_, 64) != 0) die("listen");
  // Never read: once written it stays readable, so every waiting thread sees the stop.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) die("eventfd");
  // Started last, because the loop uses both descriptors. Clients can connect as soon as the
  // constructor returns, since the socket is already listening and queues them.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) std::perror("LoopbackServer: wake");
  // Once the accept thread has ended, no connection or thread can be added, so the lists can be
  // walked below without the lock.
  accept_thread_.join();
  {
    // Released before the joins: a serving thread may need this mutex to record a request, and
    // joining it while holding the lock would deadlock.
    std::lock_guard lock(mu_);
    // Unblocks a thread stuck in send to a client that stopped reading.
    for (const int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conn_threads_) t.join();
  // Closed only after the joins. A descriptor closed earlier could be reused by the process while
  // a serving thread still used its number.
  for (const int fd : conn_fds_) ::close(fd);
  ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  // Returns a copy made under the lock, since serving threads may be adding requests meanwhile.
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Head and body go out in separate writes; without this each reply waits for a delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  Reader in(fd, wake_fd_);
  while (!stopping_) {
    auto req = read_request(in);
    if (!req) break;
    {
      std::lock_guard lock(mu_);
      // Stored before the handler runs and the reply goes out, so a client that has its reply will
      // find its request in requests().
      requests_.push_back(*req);
    }
    // Called without the lock, so handlers for different connections can run at the same time and
    // must protect any state they share.
    const Reply reply = handler_(*req);
    const auto reason = standard_reason(static_cast<std::uint16_t>(reply.status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason ? *reason : "Whatever");
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    // Generated bodies without a declared length are chunked; everything else gets Content-Length.
    // Either way the client can tell where the body ends, so the connection can be reused.
    const bool chunked = reply.generated_bytes > 0 && !reply.declare_length;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n",
                          reply.generated_bytes > 0 ? reply.generated_bytes : reply.body.size());
    }
    head += "\r\n";
    if (!send_all(fd, head)) break;
    if (reply.generated_bytes == 0) {
      // A HEAD reply still announces the body's length but sends none of it.
      if (req->method != "HEAD" && !send_all(fd, reply.body)) break;
    } else {
      const std::string block(64 * 1024, 'x');
      std::uint64_t left = reply.generated_bytes;
      bool ok = true;
      while (ok && left > 0 && !stopping_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const std::string_view piece(block.data(), n);
        // The size line is hexadecimal, so a full block of 65536 bytes is announced as 10000.
        ok = chunked ? send_all(fd, fmt::format("{:x}\r\n", n)) && send_all(fd, piece) && send_all(fd, "\r\n")
                     : send_all(fd, piece);
        // Counts body bytes the socket has accepted, without chunk framing. Some may still sit in
        // socket buffers, so the figure can run ahead of what the client has read.
        if (ok) generated_written_ += n;
        left -= n;
      }
      if (!ok) break;
      if (chunked && !send_all(fd, "0\r\n\r\n")) break;
    }
    if (text::ascii_lower(req->header("connection")) == "close") break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

std::vector<ReceivedPart> parse_multipart(const ReceivedRequest& request) {
  std::vector<ReceivedPart> parts;
  const std::string type = request.header("content-type");
  const auto b = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || b == std::string::npos) return parts;
  std::string boundary = type.substr(b + 9);
  // Strips the quotes around a quoted boundary: a value of 5 characters including both quotes
  // leaves the 3 between them.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  const std::string& body = request.body;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                     // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter and not to the data, so data that
    // itself ends in a line break keeps it.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    ReceivedPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      const auto e = head.find("\r\n");
      const std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = text::ascii_lower(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-type") part.content_type = std::string(value);
      if (name != "content-disposition") continue;
      auto quoted = [&](std::string_view key) {
        const std::string needle = fmt::format("{}=\"", key);
        // Match the key only at the start of a parameter.
        for (std::size_t at = value.find(needle); at != std::string_view::npos; at = value.find(needle, at + 1)) {
          // In filename=\"a\"; name=\"b\" a search for name first hits the tail of filename, where
          // the character before is an e, and moves on to the real parameter.
          if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;
          const auto start = at + needle.size();
          return std::string(value.substr(start, value.find('"', start) - start));
        }
        return std::string{};
      };
      part.name = quoted("name");
      part.file_name = quoted("filename");
    }
    // The data starts 4 bytes past head_end, after the blank line. With head_end at 100 and next
    // at 110 it is the 6 bytes from 104; an empty part gives length 0.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the line break so that the position is on the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

}  // namespace qm::net::test
