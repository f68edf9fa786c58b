/*
 * Registers itself with the logger as a sink and keeps an owned copy of each event it receives, so
 * a test can query them afterwards. Logging threads enter through `consume`, which appends under
 * `mu_`; the queries take the same mutex and scan the events in arrival order. The filter is
 * separate, process-wide state: the first successful `set_filter` remembers the one it replaces,
 * and the destructor puts it back.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include "log/format.h"

namespace qm::test {

// The pointer refers into `fields`, so it lasts as long as this event and its vector stay
// unchanged.
const CapturedField* CapturedEvent::find_field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  if (const auto* f = find_field(name)) return f->value;
  return std::nullopt;
}

LogCapture::LogCapture() { qm::log::add_sink(*this); }

LogCapture::~LogCapture() {
  // Unregistering comes first, while the members that `consume` writes to still exist.
  qm::log::remove_sink(*this);
  if (saved_filter_) qm::log::set_filter(*saved_filter_);
}

void LogCapture::set_filter(std::string_view directives) {
  auto f = qm::log::Filter::parse(directives);
  if (!f) {
    ADD_FAILURE() << "log filter directives do not parse: " << directives;
    return;
  }
  // Only the first call saves: after "debug" and then "trace", the destructor restores the filter
  // from before "debug".
  if (!saved_filter_) saved_filter_ = qm::log::current_filter();
  qm::log::set_filter(*f);
}

void LogCapture::consume(const qm::log::Event& event, std::string_view line) {
  // The target, message and line are copied into strings, so the record does not depend on the
  // caller's buffers after `consume` returns.
  CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}, std::string(line)};
  e.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) {
    CapturedField cf{std::string(f.name), {}, std::holds_alternative<std::string>(f.value)};
    if (cf.is_string) {
      cf.value = std::get<std::string>(f.value);
    } else {
      // Values other than plain strings are turned into text by the logger's own formatter.
      qm::log::append_value_text(cf.value, f.value);
    }
    e.fields.push_back(std::move(cf));
  }
  // The copy is built before locking, so the mutex is held just for the append.
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

std::size_t LogCapture::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

const CapturedEvent* LogCapture::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    if (e.message == message) return &e;
  }
  return nullptr;
}

const CapturedEvent* LogCapture::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    if (e.message == message && e.target == target) return &e;
  }
  return nullptr;
}

std::vector<CapturedEvent> LogCapture::find_all(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.message == message ? 1 : 0;
  return n;
}

std::vector<CapturedEvent> LogCapture::for_target(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

std::vector<CapturedEvent> LogCapture::with_prefix(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (std::string_view(e.message).starts_with(prefix)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.line);
  return out;
}

bool LogCapture::any_line_contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    if (e.line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qm::test
