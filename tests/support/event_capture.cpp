/*
 * Records emitted events under one mutex and wakes waiting tests through a condition variable.
 * Readers get copies, so they can go through them while other threads keep emitting. The free
 * functions at the end work on such a copy to compare the order of events.
 */
#include "support/event_capture.h"

namespace qm::test {

error::Result<void> EventCapture::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    // Returns before the event is recorded and before waiters are notified.
    if (failure_) return error::fail(error::AppError::internal(*failure_));
    events_.push_back(Event{std::string(name), payload});
  }
  cv_.notify_all();
  return {};
}

std::vector<EventCapture::Event> EventCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<EventCapture::Event> EventCapture::named(std::string_view name) const {
  std::lock_guard lock(mu_);
  return named_locked(name);
}

std::optional<std::vector<EventCapture::Event>> EventCapture::wait_for(std::string_view name, std::size_t count,
                                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::vector<Event> found;
  const bool enough = cv_.wait_for(lock, timeout, [&] {
    // Refilled at each wake-up with the lock held, so the result is the very list that met the
    // count. A count of 0 succeeds at once.
    found = name.empty() ? events_ : named_locked(name);
    return found.size() >= count;
  });
  if (!enough) return std::nullopt;
  return found;
}

void EventCapture::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// A failure set by `fail_with` stays in force.
void EventCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// The caller must hold `mu_`; locking it again here would deadlock.
std::vector<EventCapture::Event> EventCapture::named_locked(std::string_view name) const {
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<ProgressBesideStored> progress_beside_stored(const EventCapture& events, std::string_view progress,
                                                         std::string_view phase, std::string_view messages) {
  std::vector<ProgressBesideStored> out;
  std::uint64_t stored = 0;
  for (const auto& e : events.events()) {
    // Sums as it goes: after message events with totals 3 and 2, the next matching progress event
    // gets `stored` 5. An absent total adds 0.
    if (e.name == messages) stored += e.payload.value("totalMessages", std::uint64_t{0});
    if (e.name != progress || e.payload.value("phase", std::string()) != phase) continue;
    out.push_back({e.payload.value("phaseText", std::string()), e.payload.value("done", std::uint64_t{0}), stored});
  }
  return out;
}

std::vector<std::string> names_in_order(const EventCapture& events, std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const auto& e : events.events()) {
    for (std::string_view n : names) {
      // A name listed twice in `names` would be added twice per event.
      if (e.name == n) out.push_back(e.name);
    }
  }
  return out;
}

}  // namespace qm::test
