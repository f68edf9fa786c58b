#pragma once
// An HTTPS server on 127.0.0.1 (httplib::SSLServer, port chosen by the system) with a certificate of
// a test authority (support/test_ca.h). Register routes on `server()` before `start()`; the
// destructor stops it. A handler that must hang (a stalled peer) waits in `wait_stopping`, which
// returns early once the server stops, so the destructor never waits on it for long.
//
// Include <httplib.h> where routes are registered; this header keeps it out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_ca.h"

namespace httplib {
class Server;
}

namespace qm::test {

class TlsServer {
 public:
  explicit TlsServer(const TestCa& ca);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::Server& server();
  // Binds, starts serving on its own thread and returns once the server accepts connections.
  void start();
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Sleeps up to `limit`; true when the server began stopping meanwhile.
  bool wait_stopping(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace qm::test
