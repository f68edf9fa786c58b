/*
 * Turns each request into a JSON entry, keeps it in memory and appends it as a line to an optional
 * file. record hands out the sequence number and marks the request open; answered closes it by
 * that number and notes the time taken. One mutex covers numbering, bookkeeping and the file
 * write, so lines appear in sequence order.
 */
#include "fakes/service/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/reader.h"
#include "json/writer.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace qm::fake {
namespace {

// Code points of "body_text" kept per entry.
constexpr std::size_t kBodyTextCap = 64 * 1024;

// httplib adds the peer's and its own address to the headers; the client never sent them.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

nlohmann::ordered_json headers_json(const httplib::Headers& headers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) {
    if (is_pseudo_header(name)) continue;
    const std::string key = text::ascii_lower(name);
    const std::string v = text::to_valid_utf8(value);
    // Header names are lowered before the lookup, so repeated headers merge: "X-A: 1" and "x-a: 2"
    // become "x-a" with "1, 2".
    if (out.contains(key)) {
      out[key] = out[key].get<std::string>() + ", " + v;
    } else {
      out[key] = v;
    }
  }
  return out;
}

nlohmann::ordered_json body_json(const std::string& body) {
  // An empty body skips the parser and is logged as an empty string.
  if (!body.empty()) {
    if (auto parsed = json::parse_strict(body)) return std::move(*parsed);
  }
  return text::to_valid_utf8(body);
}

}  // namespace

RequestLog::~RequestLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::expected<void, std::string> RequestLog::open(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(mu_);
  if (!path) return {};
  // "w" truncates an existing file; "e" sets close-on-exec so that programs started later do not
  // inherit the descriptor.
  file_ = std::fopen(path->c_str(), "we");
  if (file_ == nullptr) return std::unexpected(fmt::format("{}: {}", path->string(), std::strerror(errno)));
  return {};
}

std::uint64_t RequestLog::record(const httplib::Request& req) { return record(req, nlohmann::ordered_json::object()); }

std::uint64_t RequestLog::record(const httplib::Request& req, const nlohmann::ordered_json& extra) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = next_seq_++;
  nlohmann::ordered_json entry = {{"seq", seq},
                                  {"method", req.method},
                                  {"path", text::to_valid_utf8(req.path)},
                                  {"target", text::to_valid_utf8(req.target)},
                                  {"headers", headers_json(req.headers)}};
  const auto q = req.target.find('?');
  entry["query"] = q == std::string::npos ? std::string() : text::to_valid_utf8(req.target.substr(q + 1));
  // A non-empty extra leaves out both "body" and "body_text". The one-argument overload passes an
  // empty object to get them.
  if (extra.empty()) {
    entry["body"] = body_json(req.body);
    entry["body_text"] = text::to_valid_utf8(text::utf8_prefix(req.body, kBodyTextCap));
  }
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  // Must come before this request's own number is inserted, or it would list itself. With 1 and 2
  // still open, request 3 gets [1,2].
  if (!open_.empty()) entry["unanswered"] = open_;
  open_.insert(seq);
  // Taken before the file write, so the handling time includes writing the log line.
  recorded_at_[seq] = std::chrono::steady_clock::now();
  if (file_ != nullptr) {
    const std::string line = json::dump_compact(entry) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  entries_.push_back(std::move(entry));
  return seq;
}

void RequestLog::answered(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  open_.erase(seq);
  const auto at = recorded_at_.find(seq);
  // A number without a recorded start, such as one already answered, adds no handling time.
  if (at == recorded_at_.end()) return;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - at->second;
  recorded_at_.erase(at);
  handled_.push_back({{"seq", seq}, {"handled_ms", took.count()}});
}

nlohmann::ordered_json RequestLog::handling_times() const {
  std::lock_guard lock(mu_);
  return handled_;
}

nlohmann::ordered_json RequestLog::entries() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries_) out.push_back(e);
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  open_.clear();
  recorded_at_.clear();
  handled_ = nlohmann::ordered_json::array();
  next_seq_ = 1;
  if (file_ != nullptr) {
    std::fflush(file_);
    // ftruncate does not move the file position. Without the rewind the next line would land at
    // the old offset, behind a run of zero bytes.
    if (::ftruncate(::fileno(file_), 0) == 0) std::rewind(file_);
  }
}

}  // namespace qm::fake
