/*
 * Builds consecutive numbered SQL parameters: a count of 3 gives ?2, ?3, ?4 at offset 0 and ?12,
 * ?13, ?14 at offset 10.
 */
#include "db/numbered_placeholders.h"

#include <fmt/format.h>

namespace qm::db {

std::vector<std::string> numbered_placeholders(std::size_t count, long long offset) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("?{}", static_cast<long long>(i) + offset + 2));
  return out;
}

}  // namespace qm::db
