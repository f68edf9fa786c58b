#pragma once
// The stand-in's record of data requests: one JSON object per request, numbered from 1,
//   {"seq":1,"method":"POST","path":"/api/v2/users/login","headers":{"content-type":"..."},"body":{...}}
// with header names in lower case, "target" the raw request-target as received (path and query
// undecoded; "path" is decoded), "query" the raw query text after "?" ("" when none), the body as
// JSON when it parses (strictly), else as text, and "body_text" the body exactly as received (its
// first 64 Ki characters, invalid UTF-8 replaced).
// An endpoint that reads its body itself (a streamed upload) adds members of its own in place of
// "body" (see `record` with `extra`). When earlier requests were still waiting for their answer as
// this one arrived, their numbers are listed in "unanswered" (left out when there are none).
// `handling_times` gives each answered request's milliseconds from its record to its answer, the
// stand-in's own share of the request (for benchmarks).
// Each entry is appended to the log file as one line, flushed at once, and kept in memory for the
// `/_fake/requests` control endpoint. Bodies are kept as sent (passwords included): the file is test
// data and lives in the test's own folder.
//
// Thread-safety: every method may be called from any thread.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::fake {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Creates (truncates) the log file; without a path entries are only kept in memory.
  std::expected<void, std::string> open(const std::optional<std::filesystem::path>& path);

  // Records `req` and returns its sequence number.
  std::uint64_t record(const httplib::Request& req);
  // The same with the members of `extra` (an object) in place of "body"; an empty `extra` keeps it.
  std::uint64_t record(const httplib::Request& req, const nlohmann::ordered_json& extra);
  // The request `seq` got its answer.
  void answered(std::uint64_t seq);

  nlohmann::ordered_json entries() const;  // a JSON array, oldest first
  nlohmann::ordered_json handling_times() const;  // [{"seq", "handled_ms"}, ...] in answer order
  // Forgets every entry, empties the file and starts numbering at 1 again.
  void clear();

 private:
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::vector<nlohmann::ordered_json> entries_;
  std::set<std::uint64_t> open_;  // recorded, not yet answered
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> recorded_at_;  // of the open ones
  nlohmann::ordered_json handled_ = nlohmann::ordered_json::array();
  std::uint64_t next_seq_ = 1;
};

}  // namespace qm::fake
