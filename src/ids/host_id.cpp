/*
 * Reduces the host name, or a fixed word in its place, to a short hash tag.
 */
#include "ids/host_id.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "ids/siphash.h"
#include "platform/env.h"
#include "text/utf8.h"

namespace qm::ids {

std::string host_id_for(const std::optional<std::string>& host_name) {
  const std::string& name = host_name && text::is_valid_utf8(*host_name) ? *host_name : std::string("unknown");
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  // The byte 0xFF never occurs in valid UTF-8, so it marks the end of the name unambiguously.
  bytes.push_back(0xFF);
  return fmt::format("h_{:x}", siphash(0, 0, 1, 3, bytes));
}

std::string host_id() { return host_id_for(platform::env().host_name()); }

}  // namespace qm::ids
