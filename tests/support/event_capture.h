#pragma once
// An EventSink for tests: records every emitted (name, payload) in order and lets a test wait for
// events that other threads emit. `fail_with` makes later emits fail with a given text (recording
// nothing), to exercise callers' error paths.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/event_sink.h"

namespace qm::test {

class EventCapture final : public runtime::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  EventCapture() = default;
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Everything recorded so far, in emit order.
  std::vector<Event> events() const;
  // The recorded events called `name`, in order.
  std::vector<Event> named(std::string_view name) const;
  // Waits until at least `count` events called `name` (any name when empty) are recorded; returns
  // them (all of them, in order), or nothing when `timeout` passes first.
  std::optional<std::vector<Event>> wait_for(std::string_view name, std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds{30}) const;

  void fail_with(std::optional<std::string> error);
  void clear();

 private:
  std::vector<Event> named_locked(std::string_view name) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;
};

}  // namespace qm::test
