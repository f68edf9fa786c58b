/*
 * Lower-cases pure ASCII, the empty text included, byte by byte without ICU; any other text goes
 * through ICU's UTF-16 string and back to UTF-8.
 */
#include "text/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

#include "text/ascii.h"

namespace qm::text {

std::string unicode_lower(std::string_view s) {
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace qm::text
