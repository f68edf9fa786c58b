#pragma once
// The log line:
//   "<local time %Y-%m-%d %H:%M:%S%.3f %:z> [<LVL>] [<user name tag>] [<user id tag>] <fields>\n"
// where <fields> is the message bare, then " name=value" per field in call order (names starting
// "log." left out; plain strings quoted with backslash escapes, `Display` text, numbers and booleans
// bare), passed through `redact_s3_urls`. Text that is not valid UTF-8 is written with U+FFFD.
//
// Thread-safety: pure functions apart from reading the log identity and the local time zone.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "time/clock.h"

namespace qm::log {

// "TRC", "DBG", "INF", "WRN", "ERR".
std::string_view level_label(Level level);

// Appends one value as a line shows it (strings quoted).
void append_value(std::string& out, const Value& value);
// Debug form of an optional text, as lines show optionals: None, or Some("...") quoted and escaped.
std::string debug_optional(const std::optional<std::string>& value);
// Appends a value's text without quotes or escapes (strings as given).
void append_value_text(std::string& out, const Value& value);
// Appends the message and the fields as a line shows them, before redaction.
void render_fields(std::string& out, std::string_view message, std::span<const Field> fields);

// The whole line of `event` logged at `at`, final line feed included.
std::string format_log_line(const Event& event, time::SystemTime at);
// The same, at the machine's wall time now (as every logged line).
std::string format_log_line(const Event& event);
// The same into `out` (its contents replaced), reusing its buffer.
void format_log_line_into(std::string& out, const Event& event, time::SystemTime at);

}  // namespace qm::log
