/*
 * Decides from a comma-separated list of directives whether an event of a given level and target
 * is logged. Parsing trims and checks the items, then sorts targets longest first and works out
 * the lowest threshold, so a check can refuse early or stop at the first covering directive. The
 * process-wide filter is an atomic pointer into a list that only grows: readers load it without a
 * lock, while writers append under a mutex and then publish.
 */
#include "log/filter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qm::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// `off` is 5, one above error (4), so no level reaches it.
std::optional<int> parse_threshold(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", 5}};
  for (const auto& [name, value] : kNames) {
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return value;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':';
  });
}

// `target` lies at or below `prefix` in the module path.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // With prefix `parse`, `parse::x` leaves `::x` and is covered; `parser` leaves `r` and is not.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view item = trim(text.substr(start, end - start));
    // After the last item this becomes size() + 1, which ends the loop.
    start = end + 1;
    // Empty items are skipped, so `debug,,` equals `debug`; text without a single item is refused
    // after the loop.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto t = parse_threshold(item);
      if (!t) return std::nullopt;
      f.default_threshold_ = *t;
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto t = parse_threshold(trim(item.substr(eq + 1)));
      if (!t || !valid_target(target)) return std::nullopt;
      auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != f.directives_.end()) {
        // A repeated target keeps one entry and the later threshold: `a=info,a=off` gives off.
        same->threshold = *t;
      } else {
        f.directives_.push_back({std::string(target), *t});
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.lowest_threshold_ = f.default_threshold_;
  // With `warn,a=debug` the minimum is 1, so trace events are refused without a look at the
  // directives.
  for (const auto& d : f.directives_) f.lowest_threshold_ = std::min(f.lowest_threshold_, d.threshold);
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv(std::string(kFilterEnvVar).c_str());
  if (v == nullptr) return Filter{};
  return parse(v).value_or(Filter{});
}

bool Filter::enabled(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  if (l < lowest_threshold_) return false;
  for (const auto& d : directives_) {
    // The first cover is the longest, and it decides alone, even where a shorter target or the
    // default would answer differently.
    if (covers(d.target, target)) return l >= d.threshold;
  }
  return l >= default_threshold_;
}

namespace {

// Filters are replaced rarely (start-up, test scopes); each one is kept for the life of the process so
// a reader on another thread never sees it freed. The check on every log call stays a single load.
struct FilterSlot {
  std::mutex mu;
  std::vector<std::unique_ptr<const Filter>> kept;
  std::atomic<const Filter*> current;
  FilterSlot() {
    // A default filter from the start means `current` is never null for `current_filter` to
    // dereference.
    kept.push_back(std::make_unique<const Filter>());
    current.store(kept.back().get());
  }
};

FilterSlot& slot() {
  static FilterSlot* s = new FilterSlot();  // never destroyed: logging may run during static teardown
  return *s;
}

}  // namespace

const Filter& current_filter() { return *slot().current.load(std::memory_order_acquire); }

void set_filter(const Filter& filter) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.kept.push_back(std::make_unique<const Filter>(filter));
  // Release pairs with the acquire in `current_filter`: a reader that sees the new pointer also
  // sees the finished Filter.
  s.current.store(s.kept.back().get(), std::memory_order_release);
}

}  // namespace qm::log
