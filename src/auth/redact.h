#pragma once
// Masking of known secrets in text that is about to be logged or put into an error, such as the body
// of an error answer that may echo the tokens it was sent.
//
// `redact_secrets` takes the secrets in order and skips empty ones; each replaces every occurrence of
// itself in the text so far, scanning left to right without overlaps, by "[REDACTED]", and the next
// secret works on that result. Pure, thread-safe.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qm::auth {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);
std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace qm::auth
