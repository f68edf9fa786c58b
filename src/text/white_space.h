#pragma once
// Unicode White_Space (the 25 code points of PropList.txt) and the trimming and splitting built on it.
// Bytes that are not valid UTF-8 are never white space. Pure functions, thread-safe; the returned views
// point into the argument.

#include <string_view>
#include <vector>

namespace qm::text {

bool is_white_space(char32_t cp);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

// The non-empty runs of `text` between white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace qm::text
