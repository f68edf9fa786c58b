/*
 * Converts UTF-16, as code units or little-endian bytes, to UTF-8, and code units to bytes. Both
 * decoders hand one walker a function that yields the unit at an index, so surrogate pairing is
 * judged in one place, and a failure discards the partly built output.
 */
#include "text/utf16.h"

#include "text/utf8.h"

namespace qm::text {

namespace {

constexpr bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks code units from `unit(i)`, i < n, and appends their UTF-8 form; false on an unpaired surrogate.
template <class UnitAt>
bool append_from_units(std::string& out, std::size_t n, UnitAt unit) {
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    if (is_high(u)) {
      if (i + 1 >= n || !is_low(unit(i + 1))) return false;
      const char16_t l = unit(++i);
      // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000
      // gives U+1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
    } else if (is_low(u)) {
      return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!append_from_units(out, text.size(), [&](std::size_t i) { return text[i]; })) return std::nullopt;
  return out;
}

std::string utf16le_encode(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::optional<std::string> utf16le_decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](std::size_t i) {
    // The low byte comes first: 3D D8 becomes 0xD83D.
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  if (!append_from_units(out, bytes.size() / 2, unit)) return std::nullopt;
  return out;
}

}  // namespace qm::text
