#pragma once
// Unicode default lower-casing (root locale, ICU), for keys that must meet regardless of case in any
// script: "ÉLODIE" and "élodie" give one key. Not case folding: "Straße" and "STRASSE" stay apart.
// Pure, thread-safe; invalid UTF-8 comes out with U+FFFD.

#include <string>
#include <string_view>

namespace qm::text {

std::string unicode_lower(std::string_view text);

}  // namespace qm::text
