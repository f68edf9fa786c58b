#pragma once
// Plain text out of a message's `attributedBody` blob (an archived attributed string).
//
// First a direct read of the string that follows the string class name of a typedstream archive;
// failing that, a scan of the whole blob for length-prefixed text runs, of which the best-scoring one
// is cleaned up and checked. The archive format is not parsed beyond that.
//
// Pure functions: no I/O, no logging, no state; they never fail, are safe on any input and may be
// called from any thread. The scan's memory use is constant whatever the blob's length; beyond that
// only the returned text is allocated.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::imessage::attributed_body {

// The message text (non-empty, valid UTF-8), or nothing.
std::optional<std::string> decode(std::span<const std::uint8_t> blob);
std::optional<std::string> decode(std::string_view blob);

// How likely a scanned run is to be message text; -1 for a run holding archive vocabulary.
std::int32_t score_candidate(std::string_view candidate);

}  // namespace qm::imessage::attributed_body
