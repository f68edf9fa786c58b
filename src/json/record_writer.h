#pragma once
// The hand-written writer of the service's upload records (iMessage and WhatsApp). Sizing and writing
// go through the same templates with a counting or a string sink, so a counted size can never differ
// from the written text by a byte.
//
// Strings escape `"`, `\`, \b \f \n \r \t and other control characters (\u00XX, lower-case hex) and
// nothing else; invalid UTF-8 is written with U+FFFD per invalid unit. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "text/utf8.h"

namespace qm::json {

struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void append(std::string_view s) { n += s.size(); }
};

struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void append(std::string_view s) { out.append(s); }
};

// The text and the length of what `write(sink)` writes, through one writer for both.
template <class Write>
std::string written_text(Write&& write) {
  std::string out;
  StringSink sink{out};
  write(sink);
  return out;
}

template <class Write>
std::size_t written_size(Write&& write) {
  CountSink sink;
  write(sink);
  return sink.n;
}

// Whether any of the eight bytes of `w` needs more than a copy: a control character, `"`, `\` or a
// byte of a multi-byte sequence (each test is exact for "any byte").
constexpr bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return ((w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) != 0;
}

template <class Sink>
void write_string(Sink& sink, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  sink.put('"');
  std::size_t run = 0;
  std::size_t i = 0;
  std::size_t bytewise_until = 0;  // past a word that needs care, bytes are looked at one by one
  while (i < v.size()) {
    if (i >= bytewise_until && v.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, sizeof w);
      if (!word_needs_care(w)) {
        i += sizeof w;
        continue;
      }
      bytewise_until = i + sizeof w;
    }
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    sink.append(v.substr(run, i - run));
    if (c < 0x80) {
      switch (c) {
        case '"': sink.append("\\\""); break;
        case '\\': sink.append("\\\\"); break;
        case '\b': sink.append("\\b"); break;
        case '\f': sink.append("\\f"); break;
        case '\n': sink.append("\\n"); break;
        case '\r': sink.append("\\r"); break;
        case '\t': sink.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          sink.append(std::string_view(esc, sizeof esc));
        }
      }
      ++i;
    } else {
      std::size_t next = i;
      if (text::decode_next(v, next)) {
        sink.append(v.substr(i, next - i));
      } else {
        sink.append(kReplacement);
      }
      i = next;
    }
    run = i;
  }
  sink.append(v.substr(run));
  sink.put('"');
}

template <class Sink>
void write_optional_string(Sink& sink, const std::optional<std::string>& v) {
  if (v) {
    write_string(sink, *v);
  } else {
    sink.append("null");
  }
}

template <class Sink>
void write_int(Sink& sink, std::int64_t v) {
  const fmt::format_int f(v);
  sink.append(std::string_view(f.data(), f.size()));
}

template <class Sink>
void write_uint(Sink& sink, std::uint64_t v) {
  const fmt::format_int f(v);
  sink.append(std::string_view(f.data(), f.size()));
}

template <class Sink>
void write_bool(Sink& sink, bool v) {
  sink.append(v ? "true" : "false");
}

}  // namespace qm::json
