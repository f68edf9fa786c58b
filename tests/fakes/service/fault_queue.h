#pragma once
// Scripted faults of the stand-in service: per endpoint a queue of answers that replace (or delay)
// the normal one. A fault answers `times` requests, then the next fault in the queue takes over;
// when the queue is empty the endpoint serves normally again.
//
// Fault JSON: {"status":503, "body":{...}|"raw text", "content_type":"...", "headers":{...},
//              "delay_ms":200, "reset":true, "echo":true, "times":2}; every key optional, but a fault must do
// something (status, delay or reset). A string body is sent byte for byte, any other body as
// compact JSON. With only a delay, the request is then served normally; with `reset` the connection
// is dropped (after the delay) without an answer. With `"echo":true` the body is replaced by
// {"authorization": <the request's Authorization header>, "body": <the request's body>}, the way a
// careless service repeats a request in its error reply.
//
// Thread-safety: FaultQueues may be used from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::fake {

struct Fault {
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool reset = false;
  bool echo = false;
  std::int64_t times = 1;

  nlohmann::ordered_json to_json() const;
};

// Reads one fault; the error text names what is wrong.
std::expected<Fault, std::string> parse_fault(const nlohmann::ordered_json& j);

class FaultQueues {
 public:
  FaultQueues() = default;
  FaultQueues(const FaultQueues&) = delete;
  FaultQueues& operator=(const FaultQueues&) = delete;

  // Appends to the queue of `key` ("v2/users/login", or "POST v2/users/login" for one method).
  void push(const std::string& key, std::vector<Fault> faults);

  // The fault for one request to `endpoint` by `method`: the method's own queue first, then the
  // endpoint's. Uses up one of its `times`.
  std::optional<Fault> take(std::string_view method, std::string_view endpoint);

  void clear();
  // {"<key>": [fault, ...], ...} of what is still queued.
  nlohmann::ordered_json to_json() const;

 private:
  std::optional<Fault> take_locked(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Fault>, std::less<>> queues_;
};

}  // namespace qm::fake
