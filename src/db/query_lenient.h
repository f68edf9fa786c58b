#pragma once
// Reads every row of a prepared, bound statement through a caller's mapping, dropping the rows that
// do not map instead of failing the whole read.
//
//   auto rows = db::query_lenient(st, [](const db::Row& r) { return r.columns<std::string, std::int64_t>(); },
//                                 "manifest::lookup_attachment_file_ids");
//
// The mapper takes `const Row&` and returns `std::expected<T, SqlError>` (or `std::expected<T,
// std::string>`). Each row that fails to map is counted and logged DEBUG, target `row_drop`, "row
// dropped" with `context` and `error`; a failing step counts and logs the same way, resets the
// statement and ends the read. When anything was dropped, one WARN `row_drop` "rows dropped due to
// row-level mapping errors" with `context`, `dropped`, `kept` follows. Never fails: the result holds the
// mapped rows in the order the statement returned them.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/connection.h"

namespace qm::db {

namespace detail {
void log_row_dropped(std::string_view context, std::string_view error);
void log_rows_dropped(std::string_view context, std::size_t dropped, std::size_t kept);

inline std::string_view error_text(const SqlError& e) { return e.text; }
inline std::string_view error_text(const std::string& e) { return e; }
}  // namespace detail

// The same read with each mapped row handed to `consume` as it comes (for a row mapped into views,
// valid until the next step) instead of kept; returns how many rows mapped.
template <class F, class C>
std::size_t for_each_lenient(Statement& statement, F&& mapper, C&& consume, std::string_view context) {
  std::size_t kept = 0;
  std::size_t dropped = 0;
  for (;;) {
    auto more = statement.step();
    if (!more) {
      ++dropped;
      detail::log_row_dropped(context, more.error().text);
      statement.reset();
      break;
    }
    if (!*more) break;
    const Row row = statement.row();
    auto mapped = mapper(row);
    if (mapped) {
      ++kept;
      consume(std::move(*mapped));
    } else {
      ++dropped;
      detail::log_row_dropped(context, detail::error_text(mapped.error()));
    }
  }
  if (dropped > 0) detail::log_rows_dropped(context, dropped, kept);
  return kept;
}

template <class F>
auto query_lenient(Statement& statement, F&& mapper, std::string_view context)
    -> std::vector<typename std::invoke_result_t<F&, const Row&>::value_type> {
  std::vector<typename std::invoke_result_t<F&, const Row&>::value_type> out;
  for_each_lenient(
      statement, mapper, [&out](auto&& row) { out.push_back(std::forward<decltype(row)>(row)); }, context);
  return out;
}

}  // namespace qm::db
