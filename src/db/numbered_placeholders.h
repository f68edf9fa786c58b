#pragma once
// Placeholder texts for an SQL IN list whose first parameter (?1) holds another value: element i of
// `count` becomes "?" followed by i + offset + 2. Callers join them as their statement needs. Pure.

#include <cstddef>
#include <string>
#include <vector>

namespace qm::db {

std::vector<std::string> numbered_placeholders(std::size_t count, long long offset = 0);

}  // namespace qm::db
