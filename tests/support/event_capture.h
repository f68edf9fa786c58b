#pragma once
// An EventSink for tests: records every emitted (name, payload) in order and lets a test wait for
// events that other threads emit. `fail_with` makes later emits fail with a given text (recording
// nothing), to exercise callers' error paths.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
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

  error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) override;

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

// One progress event of a message phase beside the messages reported stored before it.
struct ProgressBesideStored {
  std::string text;         // its `phaseText`
  std::uint64_t done = 0;   // its `done`
  std::uint64_t stored = 0; // the `totalMessages` of the message events emitted before it
};

// The `progress` events whose `phase` is `phase`, in emit order, each with the sum of the
// `totalMessages` of the `messages` events before it.
std::vector<ProgressBesideStored> progress_beside_stored(const EventCapture& events, std::string_view progress,
                                                         std::string_view phase, std::string_view messages);

// The names of the recorded events that are among `names`, in emit order.
std::vector<std::string> names_in_order(const EventCapture& events, std::initializer_list<std::string_view> names);

}  // namespace qm::test
