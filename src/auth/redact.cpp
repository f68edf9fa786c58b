/*
 * Masks each secret in turn by copying the text between matches into a fresh string; the span
 * overload does the work and the list overload forwards to it.
 */
#include "auth/redact.h"

namespace qm::auth {

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    // An empty secret would match without moving `from` forward, so the loop below would never
    // end.
    if (secret.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next.append(kRedacted);
      from = at + secret.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return redact_secrets(text, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

}  // namespace qm::auth
