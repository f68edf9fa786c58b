#pragma once
// Percent-encoding for the pieces of a URL the client builds itself. Hex digits are upper case.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

// One path segment: letters, digits and -._~!$&'()*+,;=:@ stay; every other byte becomes %XX.
std::string encode_path_segment(std::string_view segment);

// `url` + "?" + name=value pairs joined by "&", each name and value with every byte other than
// letters, digits and -._~ written %XX (so "+" travels as %2B). No pairs: `url` unchanged.
std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qm::net
