#pragma once
// UTF-8 checks for texts that come from the operating system (host names, strerror in a non-UTF-8
// locale). Kept here so the platform layer depends on nothing above it.

#include <string>
#include <string_view>

namespace qm::sys::detail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qm::sys::detail
