#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the client's tests: it records
// every request as received and answers what the test's handler says, including long bodies written
// piece by piece, with or without a declared length.
//
// One thread accepts; each connection gets its own thread and may carry several requests. The
// destructor stops everything. `requests`, `connections` and `body_bytes_written` may be read from
// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::net::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When > 0, the body is this many bytes of 'x' written in pieces, chunked unless `declare_length`.
  std::uint64_t generated_bytes = 0;
  bool declare_length = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view path) const;
  std::vector<ReceivedRequest> requests() const;
  std::size_t connections() const { return connections_.load(); }
  std::uint64_t body_bytes_written() const { return generated_written_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> generated_written_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// One part of a multipart/form-data body as a server sees it.
struct ReceivedPart {
  std::string name;
  std::string file_name;  // "" when the part has none
  std::string content_type;
  std::string data;
};

// The parts of a multipart/form-data request; empty when it is not one.
std::vector<ReceivedPart> parse_multipart(const ReceivedRequest& request);

}  // namespace qm::net::test
