#include "support/event_capture.h"

namespace qm::test {

std::expected<void, std::string> EventCapture::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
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

void EventCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<EventCapture::Event> EventCapture::named_locked(std::string_view name) const {
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace qm::test
