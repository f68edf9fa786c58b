#pragma once
// What the store benchmarks share: a loopback server on 127.0.0.1 that answers every POST with 200
// {"stored":N} (N the messages in its body) and counts them, a bare libcurl client posting JSON bodies over one handle (the
// reference the passes are measured against), and an event sink that drops everything. Both ends
// send with TCP_NODELAY, as the program's client and the stand-in service do.
//
// Thread-safety: the server serves any number of clients; one poster is used by one thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/event_sink.h"

namespace qm::test {

class LoopbackStoreServer {
 public:
  LoopbackStoreServer();  // listening when it returns; port() is 0 when it could not bind
  ~LoopbackStoreServer();
  LoopbackStoreServer(const LoopbackStoreServer&) = delete;
  LoopbackStoreServer& operator=(const LoopbackStoreServer&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:{port}/api"
  std::uint64_t posts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class CurlJsonPoster {
 public:
  // POSTs to `url` with "Authorization: Bearer {token}", the answers discarded.
  CurlJsonPoster(const std::string& url, const std::string& token);
  ~CurlJsonPoster();
  CurlJsonPoster(const CurlJsonPoster&) = delete;
  CurlJsonPoster& operator=(const CurlJsonPoster&) = delete;

  // True when the body went out and the answer was 200.
  bool post(std::string_view body);

 private:
  void* curl_;
  void* headers_;
};

class NullEvents final : public runtime::EventSink {
 public:
  error::Result<void> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

}  // namespace qm::test
