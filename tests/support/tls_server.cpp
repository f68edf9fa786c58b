/*
 * Runs an HTTPS server on a free loopback port in its own thread, and lets handlers wait in a way
 * that shutdown can interrupt.
 */
#include "support/tls_server.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qm::test {

TlsServer::TlsServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str())) {
  if (!server_->is_valid()) {
    std::fprintf(stderr, "TlsServer: the test certificate was refused\n");
    std::abort();
  }
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes handlers held in wait_stopping before the join, which would otherwise last until their
  // limits expire.
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

httplib::Server& TlsServer::server() { return *server_; }

void TlsServer::start() {
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "TlsServer: no loopback port\n");
    std::abort();
  }
  port_ = static_cast<std::uint16_t>(port);
  // The port is already bound, so `port_` is known before the thread listens.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TlsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

// True once shutdown has begun, false when `limit` passes first.
bool TlsServer::wait_stopping(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return stopping_; });
}

}  // namespace qm::test
