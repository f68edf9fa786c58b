/*
 * Keeps scripted faults in one first-in, first-out queue per key and hands them out one use at a
 * time. parse_fault turns a JSON object into a Fault or a reason for refusing it, push appends the
 * results, and take removes a use for a given request. The public queue methods lock the mutex
 * themselves, so the queues can be filled and drained from different threads.
 */
#include "fakes/service/fault_queue.h"

#include <fmt/format.h>

#include "json/writer.h"

namespace qm::fake {
namespace {

// Ten minutes: 600000 is accepted, 600001 refused.
constexpr std::int64_t kMaxDelayMs = 10 * 60 * 1000;

}  // namespace

nlohmann::ordered_json Fault::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (status) j["status"] = *status;
  j["body"] = body;
  j["content_type"] = content_type;
  if (!headers.empty()) {
    // h points into j, whose members may move when a key is added, so the headers are finished
    // before the next key is set.
    auto& h = j["headers"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : headers) h[name] = value;
  }
  j["delay_ms"] = delay.count();
  j["reset"] = reset;
  if (echo) j["echo"] = true;
  j["times"] = times;
  return j;
}

std::expected<Fault, std::string> parse_fault(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected("a fault is a JSON object");
  Fault f;
  for (const auto& [key, value] : j.items()) {
    if (key == "status") {
      // The range is checked at 64 bits before the value is narrowed to int, so a huge number
      // cannot wrap into range. A float such as 200.0 is refused.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 100 || value.get<std::int64_t>() > 599) {
        return std::unexpected("status must be an integer from 100 to 599");
      }
      f.status = value.get<int>();
    } else if (key == "body") {
      // A string is stored as it is, without JSON quotes; other values are stored as their JSON
      // text.
      f.body = value.is_string() ? value.get<std::string>() : json::dump_compact(value);
    } else if (key == "content_type") {
      if (!value.is_string()) return std::unexpected("content_type must be a string");
      f.content_type = value.get<std::string>();
    } else if (key == "headers") {
      if (!value.is_object()) return std::unexpected("headers must be an object of strings");
      for (const auto& [name, v] : value.items()) {
        if (!v.is_string()) return std::unexpected("headers must be an object of strings");
        f.headers.emplace_back(name, v.get<std::string>());
      }
    } else if (key == "delay_ms") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > kMaxDelayMs) {
        return std::unexpected(fmt::format("delay_ms must be an integer from 0 to {}", kMaxDelayMs));
      }
      f.delay = std::chrono::milliseconds(value.get<std::int64_t>());
    } else if (key == "reset") {
      if (!value.is_boolean()) return std::unexpected("reset must be a boolean");
      f.reset = value.get<bool>();
    } else if (key == "echo") {
      if (!value.is_boolean()) return std::unexpected("echo must be a boolean");
      f.echo = value.get<bool>();
    } else if (key == "times") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 1) {
        return std::unexpected("times must be a positive integer");
      }
      f.times = value.get<std::int64_t>();
    } else {
      // Refusing unknown keys makes a misspelt one show up at once instead of leaving a default in
      // force.
      return std::unexpected(fmt::format("unknown fault key `{}`", key));
    }
  }
  // Checked after the loop because keys may come in whatever order. {"delay_ms": 0} or {"reset":
  // false} alone would have no effect and is refused.
  if (!f.status && !f.reset && f.delay.count() == 0) {
    return std::unexpected("a fault needs a status, a delay_ms or reset");
  }
  if (f.echo && !f.status) return std::unexpected("echo needs a status");
  return f;
}

void FaultQueues::push(const std::string& key, std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  auto& q = queues_[key];
  for (auto& f : faults) q.push_back(std::move(f));
}

std::optional<Fault> FaultQueues::take(std::string_view method, std::string_view endpoint) {
  std::lock_guard lock(mu_);
  // The queue for a method goes first: "POST v2/users/login" is tried before "v2/users/login".
  // Both lookups share one lock.
  if (auto f = take_locked(fmt::format("{} {}", method, endpoint))) return f;
  return take_locked(std::string(endpoint));
}

// The caller must hold mu_.
std::optional<Fault> FaultQueues::take_locked(const std::string& key) {
  const auto it = queues_.find(key);
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Fault& front = it->second.front();
  // Copied before the count drops, because pop_front destroys the entry. With times at 3, two
  // calls leave 2 and then 1, and the third removes it.
  Fault out = front;
  if (--front.times <= 0) it->second.pop_front();
  // Drops the drained key, so to_json no longer lists it.
  if (it->second.empty()) queues_.erase(it);
  // The copy stands for a single use, whatever count remains queued.
  out.times = 1;
  return out;
}

void FaultQueues::clear() {
  std::lock_guard lock(mu_);
  queues_.clear();
}

nlohmann::ordered_json FaultQueues::to_json() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, q] : queues_) {
    auto& list = j[key] = nlohmann::ordered_json::array();
    for (const auto& f : q) list.push_back(f.to_json());
  }
  return j;
}

}  // namespace qm::fake
