#pragma once
// The process's one HTTP client, over libcurl.
//
//   auto client = net::HttpClient::create();          // 30 s per request, 10 s to connect
//   net::Request req{.method = net::Method::Post, .url = base + "v2/users/login",
//                    .body = net::JsonBody{body}};
//   auto reply = (*client)->send(req);
//   if (!reply) return reply.error().aborted ? cancelled() : AppError::network("auth", reply.error().failure);
//
// `send` blocks the calling thread until the exchange ends. Success is any complete reply, whatever
// its status (see Response::error_for_status). Failure is a `SendError`: either the request's abort
// token fired while the request was in flight (`aborted`), or a `TransportFailure` with the facts the
// error model classifies. A request that cannot be made (bad URL, header or file part content type)
// fails before anything is sent.
//
// Fixed behaviour: TLS peer and host verification always on; only http and https, and plain http
// only to a loopback host (credentials travel only over TLS); redirects are not followed (a 3xx is
// a reply); no User-Agent and no "Expect: 100-continue" header; reply bodies of at most
// `kMaxReplyBody` bytes, refused as soon as they pass it, unless the request hands them to a body sink.
//
// Thread-safety: `send` may be called from any number of threads at once. Name lookups and TLS
// sessions are shared between requests; a connection is kept for reuse with the handle that made
// it and serves one request at a time. The client must outlive every `send` in progress.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "error/app_error.h"
#include "error/transport_failure.h"
#include "net/request.h"
#include "net/response.h"

namespace qm::net {

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

struct ClientOptions {
  std::chrono::milliseconds timeout = kDefaultTimeout;                  // whole exchange
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // A PEM file of certificate authorities; when set, peers are verified against these alone instead
  // of the system's store (verification stays on). A file that cannot be read fails every TLS request.
  std::string ca_bundle{};
};

struct SendError {
  bool aborted = false;       // the abort token fired; callers report it as cancelled
  error::TransportFailure failure;   // what failed (for an abort, only a description)
};

class HttpClient {
 public:
  // Error: Internal, the reason libcurl could not be set up.
  static error::Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<Response, SendError> send(const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::net
