/*
 * Lets the first process to lock a file serve as the running instance and makes later ones signal
 * it over a Unix socket. `acquire` decides by the lock: the winner binds the socket and returns a
 * guard whose thread runs `serve`, the loser calls `hand_over`. The exchange is "activate" and
 * "ok", each ended by a line feed. The lock must be held while the socket is replaced and until it
 * is removed, or one process could delete the socket another is listening on.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "log/log.h"
#include "sys/os_error.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSingleInstanceLog = "platform::single_instance";
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kAck = "ok\n";
constexpr int kPeerTimeoutMs = 2000;
// The primary may hold the lock a moment before its socket listens.
constexpr int kConnectAttempts = 50;
// 50 attempts with 40 ms pauses wait about 2 s for the socket.
constexpr int kConnectPauseMs = 40;

error::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its NUL must both fit: with Linux's 108-byte field, 107 bytes pass and 108 are
  // refused.
  if (path.native().size() >= sizeof addr.sun_path) {
    return error::fail(error::AppError::io("single instance socket", sys::OsError::posix(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Reads until a line feed, end of file, `limit` bytes or the time-out.
std::string read_line(int fd, std::size_t limit) {
  std::string text;
  char c = 0;
  while (text.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    // One byte at a time, so nothing after the line feed is taken. The time-out starts anew for
    // each byte.
    if (::poll(&p, 1, kPeerTimeoutMs) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    text.push_back(c);
    if (c == '\n') break;
  }
  return text;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE and by default end
    // the process; here it gives false.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

error::Result<void> hand_over(const fs::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return error::fail(addr.error());
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error::fail(error::AppError::io("single instance socket", sys::OsError::posix(errno)));
    // Only a failed connect is tried again. Once connected, a missing or different answer is
    // final.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      const bool ok = send_all(fd, kActivate) && read_line(fd, kAck.size()) == kAck;
      ::close(fd);
      if (ok) return {};
      return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                               "the running instance did not answer the activation"));
    }
    last_error = errno;
    ::close(fd);
    ::poll(nullptr, 0, kConnectPauseMs);
  }
  return error::fail(error::AppError::io("reaching the running instance", sys::OsError::posix(last_error)));
}

}  // namespace

error::Result<SingleInstanceGuard::Claim> SingleInstanceGuard::acquire(const fs::path& dir,
                                                                       std::function<void()> on_activate) {
  const fs::path lock_path = dir / "quillmere.lock";
  const fs::path socket_path = dir / "quillmere.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return error::fail(error::AppError::io("opening the instance lock", sys::OsError::posix(errno)));
  // Does not wait: EWOULDBLOCK means another open of the file holds the lock, and other errors are
  // failures. The kernel drops the lock when its holder dies, so a leftover lock file blocks
  // nobody.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) return error::fail(error::AppError::io("taking the instance lock", sys::OsError::posix(e)));
    if (auto handed = hand_over(socket_path); !handed) return error::fail(handed.error());
    return Claim{Role::handed_over, nullptr};
  }

  auto addr = socket_address(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return error::fail(addr.error());
  }
  // Holding the lock, any socket file left is a dead instance's.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd < 0 || wake_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    const int e = errno;
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(lock_fd);
    return error::fail(error::AppError::io("listening for other instances", sys::OsError::posix(e)));
  }
  ::chmod(socket_path.c_str(), 0600);
  // Made last, since the constructor starts the listener thread.
  std::unique_ptr<SingleInstanceGuard> guard(
      new SingleInstanceGuard(lock_fd, listen_fd, wake_fd, socket_path, std::move(on_activate)));
  return Claim{Role::primary, std::move(guard)};
}

// `thread_` is declared last and so initialised last; `serve` can run before the constructor body
// is reached and needs the other members set.
SingleInstanceGuard::SingleInstanceGuard(int lock_fd, int listen_fd, int wake_fd, fs::path socket_path,
                                         std::function<void()> on_activate)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      socket_path_(std::move(socket_path)),
      on_activate_(std::move(on_activate)),
      thread_([this] { serve(); }) {}

// The write makes `wake_fd_` readable and ends the poll in `serve`; the join comes before the
// closes because that thread uses the descriptors. Must not run from `on_activate`, where the
// thread would join itself.
SingleInstanceGuard::~SingleInstanceGuard() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);  // releases the lock last, once the socket is gone
}

void SingleInstanceGuard::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a waiting peer.
    if (fds[1].revents != 0) return;
    const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool same_user =
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    if (!same_user) {
      log::warn(kSingleInstanceLog, "activation from another user ignored", {{"uid", static_cast<std::int64_t>(cred.uid)}});
    } else if (read_line(peer, kActivate.size()) == kActivate) {
      // Answered before the callback, so the other launch, which waits 2 s for a byte, does not
      // depend on how long the callback takes.
      send_all(peer, kAck);
      if (on_activate_) on_activate_();
    }
    ::close(peer);
  }
}

}  // namespace qm::platform
