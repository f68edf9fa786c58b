#pragma once
// Structured logging: a level, a target, a message and named fields.
//
//   qm::log::info("backup::manifest", "[PERF] manifest attachment lookup",
//                 {{"paths", n}, {"found", found}, {"ms", ms}});
//   qm::log::warn("im_diag", "something odd", {{"reason", qm::log::Display{"Some(\"x\")"}}});
//
// A target is the emitting module's path below the root ("backup::manifest", "power::imp"; the root
// itself is "quillmere") or a diagnostic channel ("im_diag", "lifecycle", ...). Targets are used by the
// filter only and are never printed.
//
// Field values: plain strings are printed quoted with backslash escapes; `Display` values bare (debug
// forms such as `Some("x")`, enum names); integers, floats and booleans bare. Fields whose name starts
// with "log." are left out of the line.
//
// Thread-safety: every function may be called from any thread. Logging never blocks on the disk and
// never fails; before the logger is installed events go only to registered sinks (tests). A line
// carries the machine's wall time, never a test clock: it says when it was really written.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qm::log {

enum class Level { trace, debug, info, warn, error };

// A value written as it is, without quotes.
struct Display {
  std::string text;
};

using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Field(std::string_view n, I v) {
    name = n;
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::initializer_list<Field>;

// One event as sinks see it. The views are valid only during the sink call.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Whether an event of `level` for `target` passes the installed filter ("info" before installation).
bool enabled(Level level, std::string_view target);

// Formats (on the caller's thread) and queues one event; dropped when the filter refuses it.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The same with fields kept elsewhere (an event held back and written later).
void write_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace qm::log
