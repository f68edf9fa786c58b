/*
 * Decodes, checks and repairs UTF-8 with one decoder as the judge of what is valid. Before the end
 * of the text the decoder moves the position forward on success and on failure alike, which is
 * what lets the loops built on it finish.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::text {

namespace {

constexpr bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = at(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // Range allowed for the second byte; later bytes are always 80..BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < len; ++k, ++i) {
    if (i >= text.size()) {
      // The byte that did not fit is not consumed, as it may start a sequence of its own: in E2 41
      // the E2 is one invalid unit and the next call returns "A".
      pos = i;
      return std::nullopt;
    }
    const std::uint8_t b = at(i);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!fits) {
      pos = i;
      return std::nullopt;
    }
    // Each later byte adds six bits. For E2 82 AC: 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs dominate: eight bytes at a time, the general decoder only from a non-ASCII byte.
    std::uint64_t word = 0;
    while (pos + sizeof word <= text.size()) {
      // The copy makes the eight-byte read valid at any alignment.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      pos += sizeof word;
    }
    if (pos >= text.size()) break;
    // Steps over ASCII bytes that stand before a non-ASCII one in the same word, or in a tail
    // shorter than eight bytes.
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_next(text, pos)) return false;
  }
  return true;
}

std::string ensure_valid_utf8(std::string text) {
  return is_valid_utf8(text) ? std::move(text) : to_valid_utf8(text);
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the output can outgrow the
  // input; the string grows further if needed.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_next(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t n_code_points) {
  std::size_t pos = 0;
  // The result is ignored on purpose: an invalid unit moves `pos` too, so the cut falls between
  // units.
  for (std::size_t n = 0; n < n_code_points && pos < text.size(); ++n) decode_next(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace qm::text
