/*
 * Checks text against the HTTP grammar for tokens, header values and media types. The small
 * scanners share one cursor, `pos`: each moves it past what it accepts, and the next starts from
 * there. `is_mime_type` chains them from left to right and accepts only when the cursor reaches
 * the end of the text.
 */
#include "net/mime_type.h"

#include <cstddef>
#include <string_view>

namespace qm::net {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view{"!#$%&'*+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos;
}

// Moves `pos` past a token; false when none starts there.
bool take_token(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && is_tchar(static_cast<unsigned char>(s[pos]))) ++pos;
  // On false `pos` has not moved, so `is_mime_type` can try `take_quoted` at the same place.
  return pos > start;
}

void skip_blanks(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// Moves `pos` past a quoted string (only ASCII inside, quoted pairs allowed).
bool take_quoted(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      // A quoted pair needs a byte after its backslash; a backslash in last place leaves the
      // string unclosed.
      if (pos + 1 >= s.size()) return false;
      const auto next = static_cast<unsigned char>(s[pos + 1]);
      if (next != '\t' && (next < 0x20 || next > 0x7e)) return false;
      pos += 2;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    ++pos;
  }
  return false;
}

}  // namespace

bool is_http_token(std::string_view text) {
  std::size_t pos = 0;
  // The whole text must be used up: "a b" stops at 1 and is refused.
  return take_token(text, pos) && pos == text.size();
}

bool is_header_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool is_mime_type(std::string_view s) {
  std::size_t pos = 0;
  if (!take_token(s, pos)) return false;
  if (pos >= s.size() || s[pos] != '/') return false;
  ++pos;
  if (!take_token(s, pos)) return false;
  while (true) {
    skip_blanks(s, pos);
    if (pos == s.size()) return true;
    if (s[pos] != ';') return false;
    ++pos;
    skip_blanks(s, pos);
    // For "a/b;" the loop's next pass sees the end and accepts; for "a/b;;c=d" it takes the second
    // ";".
    if (pos == s.size() || s[pos] == ';') continue;  // an empty parameter is allowed
    if (!take_token(s, pos)) return false;
    if (pos >= s.size() || s[pos] != '=') return false;
    ++pos;
    if (!take_token(s, pos) && !take_quoted(s, pos)) return false;
  }
}

}  // namespace qm::net
