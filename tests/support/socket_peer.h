#pragma once
// A TCP peer on 127.0.0.1 that misbehaves on purpose, for a client's time-out, refusal and reset facts.
//
//   qm::test::SocketPeer peer(qm::test::SocketPeer::Mode::silent);
//   client.send({.url = peer.url("/x"), .timeout = 200ms});   // times out
//
// Modes:
//   - silent: accepts every connection, reads what arrives and never answers;
//   - reset_after_request: reads until the end of the request head, then resets the connection (RST);
//   - refuse: holds a bound port without listening, so every connection attempt is refused.
// The port is chosen by the system; nothing else can take it while the peer lives. Connections are
// served on one background thread, stopped and closed by the destructor.
//
// Thread-safety: `port`, `url` and `requests_seen` may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace qm::test {

class SocketPeer {
 public:
  enum class Mode { silent, reset_after_request, refuse };

  explicit SocketPeer(Mode mode);  // aborts the test program when no socket can be made
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const;
  // Request heads read to their end so far (reset mode counts each before resetting).
  std::size_t requests_seen() const { return requests_seen_.load(); }

 private:
  void serve();

  Mode mode_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd the destructor signals
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_seen_{0};
  std::thread thread_;
};

}  // namespace qm::test
