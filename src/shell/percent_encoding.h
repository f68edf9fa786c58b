#pragma once
// Percent-encoding of the page's addresses (RFC 3986 section 2.1), as the asset addresses and the
// loopback bridge's query strings carry paths.
//
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// Every "%XX" (either case) becomes its byte; other bytes stay. Nullopt for a "%" not followed by two
// hex digits. A "+" stays a "+".
std::optional<std::string> percent_decode(std::string_view text);

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case), "/" included, as the
// page's encodeURIComponent writes it.
std::string percent_encode_component(std::string_view text);

}  // namespace qm::shell
