#pragma once
// UTF-8 checks and conversions shared by every reader of outside text.
//
// Invalid input is handled by the "maximal subpart" rule of Unicode (chapter 3, "U+FFFD Substitution
// of Maximal Subparts"): a lead byte followed by as many bytes as still fit a well-formed sequence forms
// one invalid unit; a byte that cannot start a sequence is a unit on its own. Surrogates (ED A0..BF) and
// overlong forms are invalid. All functions are pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point starting at `pos` and moves `pos` past it. On an invalid unit returns nothing
// and moves `pos` past that unit (at least one byte). At or beyond the end returns nothing and leaves
// `pos` alone, so loop on `pos < text.size()`.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (a scalar value: not a surrogate, at most U+10FFFF) to any
// container of `char`, such as a buffer that is zeroed before release.
template <class Chars>
void append_utf8(Chars& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text);

// `text` with each invalid unit replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Same, but keeps the string when it is already valid (no copy).
std::string ensure_valid_utf8(std::string text);

// The first `n_code_points` code points of `text` (all of it when shorter). An invalid unit counts as
// one code point and is kept as it is.
std::string utf8_prefix(std::string_view text, std::size_t n_code_points);

}  // namespace qm::text
