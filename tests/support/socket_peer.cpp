/*
 * Plays a TCP server on the loopback address that stays silent, resets connections or refuses
 * them. The constructor binds the socket and, except in refuse mode, starts one thread whose poll
 * loop owns all accepted connections. The destructor wakes and joins that thread before it closes
 * the descriptors the loop uses. Port and mode are fixed before the thread starts, and the request
 * counter is atomic.
 */
#include "support/socket_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace qm::test {
namespace {

// Call it right after the failing system call, while errno still belongs to it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "SocketPeer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void reset_and_close(int fd) {
  // A zero linger time makes close send RST instead of FIN.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

}  // namespace

SocketPeer::SocketPeer(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads back which.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port_ = ntohs(addr.sin_port);
  if (mode_ == Mode::refuse) return;  // bound, not listening: the kernel refuses connections

  if (::listen(listen_fd_, 16) != 0) die("listen");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) die("eventfd");
  // Started last, because serve uses both descriptors without further checks.
  thread_ = std::thread([this] { serve(); });
}

SocketPeer::~SocketPeer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd takes exactly eight bytes. The loop never reads them, so the descriptor stays
    // readable and the wake-up cannot be missed.
    if (::write(wake_fd_, &one, sizeof one) < 0) std::perror("SocketPeer: wake");
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string SocketPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SocketPeer::serve() {
  // Each open connection with what it has sent so far (for finding the end of the head).
  std::map<int, std::string> conns;
  while (true) {
    // Rebuilt on every pass: slot 0 is the wake-up, slot 1 the listener, connections start at 2.
    // One accepted in this pass is polled in the next.
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& [fd, seen] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.emplace(fd, std::string{});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buf[4096];
      // Hang-ups and errors also lead here and show up as a result of 0 or -1.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {  // the client went away
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      std::string& seen = conns[fd];
      // Searching all the text so far finds an end mark split over two reads. Once the head is
      // complete, later bytes are dropped, so a connection counts once.
      const bool head_was_complete = seen.find("\r\n\r\n") != std::string::npos;
      if (!head_was_complete) seen.append(buf, static_cast<std::size_t>(n));
      if (head_was_complete || seen.find("\r\n\r\n") == std::string::npos) continue;
      ++requests_seen_;
      if (mode_ == Mode::reset_after_request) {
        reset_and_close(fd);
        conns.erase(fd);
      }
    }
  }
  for (const auto& [fd, seen] : conns) ::close(fd);
}

}  // namespace qm::test
