#pragma once
// The level filter: which events of which targets are written.
//
// Directives are a bare level ("debug") or `target=level` pairs, separated by commas, read from the
// environment variable QUILLMERE_LOG. Levels: trace, debug, info, warn, error, off (any letter case).
// A directive for `parse` covers `parse` and every `parse::...` target, not `parser`; the longest
// matching target wins. Targets no directive covers use the bare level, or "info" when there is none.
// Text that does not parse as a whole (an unknown level, an empty target) gives the default "info".
//
// Thread-safety: a `Filter` is immutable after construction; the process-wide filter may be read and
// replaced from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qm::log {

inline constexpr std::string_view kFilterEnvVar = "QUILLMERE_LOG";

class Filter {
 public:
  // "info" for every target.
  Filter() = default;

  // The filter the directives describe, or nothing when they do not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of QUILLMERE_LOG; "info" when it is unset or does not parse.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

 private:
  // Thresholds are Level values as int; kOff disables everything.
  static constexpr int kOff = static_cast<int>(Level::error) + 1;
  struct Directive {
    std::string target;
    int threshold;
  };
  int default_threshold_ = static_cast<int>(Level::info);
  int lowest_threshold_ = static_cast<int>(Level::info);  // nothing below it can pass anywhere
  std::vector<Directive> directives_;                    // longest target first
};

// The process-wide filter ("info" until something installs another).
const Filter& current_filter();
// Replaces the process-wide filter. The previous one stays valid for readers still holding it.
void set_filter(const Filter& filter);

}  // namespace qm::log
