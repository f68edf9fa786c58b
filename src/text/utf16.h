#pragma once
// UTF-16 conversions, including the little-endian byte form used by stored credential blobs.
// Unpaired surrogates are refused, never replaced. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::text {

// UTF-8 form of `text`; absent when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// The code units of `text` as little-endian byte pairs.
std::string utf16le_encode(std::u16string_view text);

// UTF-8 text of little-endian UTF-16 `bytes`; absent on an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16le_decode(std::span<const std::uint8_t> bytes);

}  // namespace qm::text
