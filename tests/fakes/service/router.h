#pragma once
// Routes of the stand-in service. Data endpoints live under the base path ("/api/"); each request to
// one is recorded in the request log, then meets the endpoint's scripted faults, then its handler.
// Control endpoints live under "/_fake/" and are neither logged nor faulted. An endpoint family adds
// its routes through one `register_*` function (see auth_endpoints.h).
//
// Patterns are regular expressions as httplib takes them, relative to the base path
// ("v2/users/login", "chats/([^/]+)/messages"); the pattern is also the endpoint's name in fault
// scripts.
//
// Thread-safety: register every route before the server listens; handlers run on the server's
// threads concurrently.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fakes/service/fault_queue.h"
#include "fakes/service/request_log.h"

namespace qm::fake {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Wakes delayed answers when the service stops.
class StopSignal {
 public:
  // Waits `d`; false when the stop came first.
  bool wait_for(std::chrono::milliseconds d);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class Router {
 public:
  Router(httplib::Server& server, std::string base_path, RequestLog& log, FaultQueues& faults, StopSignal& stop);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void patch(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);
  // A POST whose log entry holds only the body's length ("body_bytes") while `brief()` says so, for
  // benchmark bodies too large to parse and keep for the log.
  void post(const std::string& pattern, Handler handler, std::function<bool()> brief);

  // A POST whose body the endpoint reads itself, as it arrives: `read` consumes the body and returns
  // the members the log entry gets in place of "body"; the request is logged once it has run, then
  // meets its faults, then `respond` gets what `read` returned.
  using BodyReader = std::function<nlohmann::ordered_json(const httplib::Request&, const httplib::ContentReader&)>;
  using StreamedHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const nlohmann::ordered_json& read)>;
  void post_streamed(const std::string& pattern, BodyReader read, StreamedHandler respond);

  // Control endpoints: `name` below "/_fake/" ("accounts").
  void control(std::string_view method, const std::string& name, Handler handler);

  // The answer for data paths that no endpoint serves (logged, 404); call after every route.
  void finish();

  // Whether fault scripts may name `key`: an endpoint's pattern, optionally after "METHOD ".
  bool knows_endpoint(std::string_view key) const;

  const std::string& base_path() const { return base_path_; }

 private:
  void add(std::string_view method, const std::string& pattern, Handler handler, std::function<bool()> brief = nullptr);
  // Applies the next fault; true when it answered (or dropped) the request. `request_body` is what an
  // echo fault repeats (a streamed body is not in `req`).
  bool apply_fault(std::string_view method, const std::string& endpoint, const httplib::Request& req,
                   httplib::Response& res, std::string_view request_body);

  httplib::Server& server_;
  std::string base_path_;
  std::string base_regex_;
  RequestLog& log_;
  FaultQueues& faults_;
  StopSignal& stop_;
  std::set<std::string, std::less<>> endpoints_;  // "pattern" and "METHOD pattern"
};

// Replies with a JSON body (compact).
void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);
// Replies {"detail": detail}, the service's error form.
void reply_detail(httplib::Response& res, int status, std::string_view detail);

// Drops the connection that carries `req` with a TCP reset, so the client gets no answer.
void reset_connection(const httplib::Request& req);

}  // namespace qm::fake
