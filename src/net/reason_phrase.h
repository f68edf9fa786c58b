#pragma once
// The display form of an HTTP status: the number, a blank and the standard reason phrase
// ("503 Service Unavailable"), or the number and " <unknown status code>" for a status without one
// ("599 <unknown status code>"). Pure, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

std::string reason_phrase(std::uint16_t status);

// The phrase alone ("Service Unavailable"); absent for a status without a standard phrase.
std::optional<std::string_view> standard_reason(std::uint16_t status);

}  // namespace qm::net
