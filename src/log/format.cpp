#include "log/format.h"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "log/identity.h"
#include "log/redact.h"
#include "time/format.h"

namespace qm::log {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Control characters that would let a value fake or hide log text (tab and the line ends aside):
// C0 but tab, LF and CR; DEL. Bare text writes them escaped; quoted text escapes every C0 byte.
constexpr auto kBareControl = [] {
  std::array<bool, 128> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t[0x7F] = true;
  return t;
}();

// U+0080..U+009F (C1, NEL among them) and U+2028/U+2029, given a valid sequence of `n` bytes at s[i].
bool is_wide_control(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 2) return b0 == 0xC2 && b1 < 0xA0;
  return n == 3 && b0 == 0xE2 && b1 == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// The code point of a control character at s[i] (one byte, or a wide control of `n` bytes).
unsigned control_code(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 2) return ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  return ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
}

void append_control_escape(std::string& out, unsigned code) { fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code); }

// Bare text: copied as it is, invalid UTF-8 replaced, control characters escaped.
void append_bare(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of bytes to copy
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kBareControl[c]) {
        ++i;
        continue;
      }
      out.append(s.substr(run, i - run));
      append_control_escape(out, c);
      run = ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n != 0) {
      if (is_wide_control(s, i, n)) {
        out.append(s.substr(run, i - run));
        append_control_escape(out, control_code(s, i, n));
        run = i + n;
      }
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += kReplacement;
    run = ++i;
  }
  out.append(s.substr(run));
}

// Printable ASCII other than the quote and the backslash: copied as it is inside quotes.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A plain string: in double quotes, with the escapes of a debug form (\" \\ \n \r \t \0, other control
// characters as \u{hex}).
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    std::size_t n = c < 0x80 ? 1 : utf8_sequence(s, i);
    // C1 control characters (U+0080..U+009F) and the line and paragraph separators are escaped like
    // C0 ones.
    const bool wide = n > 1 && is_wide_control(s, i, n);
    if (n > 1 && !wide) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else if (wide) {
      append_control_escape(out, control_code(s, i, n));
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
      }
    }
    i += n;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

// Floats in their shortest round-trip form, with ".0" on whole numbers so they read as floats.
void append_double(std::string& out, double v) {
  if (v != v) {
    out += "NaN";
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out += "inf";
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out += "-inf";
    return;
  }
  char buf[40];  // the shortest round-trip form of a double fits in 24
  const std::string_view text(buf, static_cast<std::size_t>(fmt::format_to(buf, FMT_COMPILE("{}"), v) - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The local time of `at` as "%Y-%m-%d %H:%M:%S%.3f %:z". The text of the whole second is kept per
// thread and only the milliseconds change within it; a change of the zone (tzset) is seen through the
// C library's zone globals.
void append_local_time(std::string& out, time::SystemTime at) {
  struct Stamp {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    const char* zone_std = nullptr;
    const char* zone_dst = nullptr;
    long zone_offset = 0;
    std::string text;
    std::size_t millis_at = std::string::npos;
  };
  thread_local Stamp stamp;
  const auto whole = std::chrono::floor<std::chrono::seconds>(at);
  const std::int64_t second = whole.time_since_epoch().count();
  if (second != stamp.second || tzname[0] != stamp.zone_std || tzname[1] != stamp.zone_dst ||
      timezone != stamp.zone_offset) {
    stamp.zone_std = tzname[0];
    stamp.zone_dst = tzname[1];
    stamp.zone_offset = timezone;
    stamp.text = time::format_local(whole);
    stamp.second = second;
    const auto dot = stamp.text.find('.');
    stamp.millis_at = dot == std::string::npos || dot + 4 > stamp.text.size() ? std::string::npos : dot + 1;
  }
  const auto start = out.size();
  out += stamp.text;
  if (stamp.millis_at == std::string::npos) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - whole).count();
  out[start + stamp.millis_at] = static_cast<char>('0' + ms / 100);
  out[start + stamp.millis_at + 1] = static_cast<char>('0' + ms / 10 % 10);
  out[start + stamp.millis_at + 2] = static_cast<char>('0' + ms % 10);
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRC";
    case Level::debug: return "DBG";
    case Level::info: return "INF";
    case Level::warn: return "WRN";
    case Level::error: return "ERR";
  }
  return "???";
}

void append_value(std::string& out, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    append_quoted(out, *s);
  } else {
    append_value_text(out, value);
  }
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  append_value(out, Value{*value});
  out += ")";
  return out;
}

void append_value_text(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { append_bare(out, s); }
    void operator()(const Display& d) const { append_bare(out, d.text); }
    void operator()(std::int64_t v) const { {
      const fmt::format_int f(v);
      out.append(f.data(), f.size());
    } }
    void operator()(std::uint64_t v) const { {
      const fmt::format_int f(v);
      out.append(f.data(), f.size());
    } }
    void operator()(double v) const { append_double(out, v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
  };
  std::visit(Visitor{out}, value);
}

void render_fields(std::string& out, std::string_view message, std::span<const Field> fields) {
  append_bare(out, message);
  for (const auto& f : fields) {
    if (f.name.starts_with("log.")) continue;
    out += ' ';
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
}

void format_log_line_into(std::string& out, const Event& event, time::SystemTime at) {
  out.clear();
  append_local_time(out, at);
  out += " [";
  out += level_label(event.level);
  out += "] ";
  append_identity_brackets(out);
  const std::size_t fields_start = out.size();
  render_fields(out, event.message, event.fields);
  redact_s3_urls_in_place(out, fields_start);
  out += '\n';
}

std::string format_log_line(const Event& event, time::SystemTime at) {
  std::string line;
  line.reserve(256);
  format_log_line_into(line, event, at);
  return line;
}

std::string format_log_line(const Event& event) { return format_log_line(event, std::chrono::system_clock::now()); }

}  // namespace qm::log
