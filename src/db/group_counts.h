#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "db/connection.h"

namespace qm::db {

template <std::size_t N>
using GroupCounts = std::map<std::array<std::int64_t, N>, std::int64_t>;

// The rows of the prepared, bound `st` counted by their first N columns, ascending by key, NULL read
// as `null_as`: one scan, where SQLite's grouping sorts every row first. Nothing when a value is
// neither NULL nor an integer (SQLite groups those its own way) or a step fails.
template <std::size_t N>
std::optional<GroupCounts<N>> integer_group_counts(Statement& st, std::int64_t null_as) {
  GroupCounts<N> counts;
  auto last = counts.end();  // a run of rows with one key needs no lookup
  sqlite3_stmt* h = st.handle();
  for (;;) {
    auto more = st.step();
    if (!more) return std::nullopt;
    if (!*more) break;
    std::array<std::int64_t, N> key{};
    for (std::size_t i = 0; i < N; ++i) {
      const int col = static_cast<int>(i);
      const int type = sqlite3_column_type(h, col);
      if (type == SQLITE_NULL) {
        key[i] = null_as;
      } else if (type == SQLITE_INTEGER) {
        key[i] = sqlite3_column_int64(h, col);
      } else {
        return std::nullopt;
      }
    }
    if (last == counts.end() || last->first != key) last = counts.try_emplace(key, 0).first;
    ++last->second;
  }
  return counts;
}

}  // namespace qm::db
