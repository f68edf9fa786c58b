#pragma once
// ASCII case folding for identifiers, extensions and header names: only A-Z change, every other byte
// (UTF-8 included) is copied. Pure functions, thread-safe.

#include <string>
#include <string_view>

namespace qm::text {

std::string ascii_lower(std::string_view text);

}  // namespace qm::text
