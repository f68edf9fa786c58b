#pragma once
// The messages of a store body counted by a scan for the message key, no tree built: exact for the
// program's compact JSON and sqlite3's (inside a string the key's quotes are escaped). The stand-in's
// sink mode and the benchmarks' loopback sink answer with it, so both sides of a comparison pay the
// same for their answers.
//
// Pure function, thread-safe.

#include <cstdint>
#include <string_view>

namespace qm::fake {

inline std::uint64_t count_store_messages(std::string_view body) {
  constexpr std::string_view kKey = R"("message_id":)";
  std::uint64_t messages = 0;
  for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + kKey.size())) ++messages;
  return messages;
}

}  // namespace qm::fake
