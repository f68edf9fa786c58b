/*
 * Reads one column of the current row by switching on the storage type SQLite reports for the
 * value, not on the declared column type. NULL becomes an empty optional, values with a plain
 * meaning are converted, and the rest become a mismatch error that names the column. The integer
 * reader takes TEXT through the text reader, so both work on the same repaired bytes. The default
 * branches turn to the strict getter for its error.
 */
#include "db/lenient_read.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::db {

namespace {

SqlError not_coercible(const Row& row, int index, std::string_view wanted, std::string_view found) {
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("column {} (`{}`): expected {}, found {}", index, row.column_name(index), wanted, found),
                  true};
}

// The strict getter's own error for an index out of range or no current row.
SqlError missing(const Row& row, int index) {
  // The getter is called for its error alone. Should it return a value after all, there is no
  // error to move out, so a mismatch error is built in its place.
  auto v = row.get<std::int64_t>(index);
  return v ? not_coercible(row, index, "a value", "none") : std::move(v.error());
}

}  // namespace

SqlResult<std::optional<std::string>> text_lenient(const Row& row, int index) {
  switch (row.column_type(index)) {
    case SQLITE_NULL: return std::optional<std::string>{};
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // A blob's bytes read as text, as SQLite's own CAST does.
      sqlite3_stmt* h = row.handle();
      // The text call has to come before the byte count: it may convert the value, and the count
      // must describe the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, index));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, index));
      // A null pointer becomes an empty view, so the caller still gets a present text here, not
      // the empty optional that NULL gives.
      const std::string_view bytes = p == nullptr ? std::string_view() : std::string_view(p, n);
      return std::optional<std::string>{text::to_valid_utf8(bytes)};
    }
    case SQLITE_INTEGER: {
      auto v = row.get<std::int64_t>(index);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::optional<std::string>{fmt::format("{}", *v)};
    }
    case SQLITE_FLOAT: return std::unexpected(not_coercible(row, index, "TEXT", "REAL"));
    default: return std::unexpected(missing(row, index));
  }
}

std::optional<std::string> text_or_absent(const Row& row, int index) {
  auto v = text_lenient(row, index);
  // NULL and a failed read both end as nullopt; the error is dropped here without a log line.
  return v ? std::move(*v) : std::nullopt;
}

SqlResult<std::optional<std::int64_t>> integer_lenient(const Row& row, int index, Fraction fraction) {
  switch (row.column_type(index)) {
    case SQLITE_NULL: return std::optional<std::int64_t>{};
    // Read straight: the typed getter's checks cost more than the rest of a row's integers.
    case SQLITE_INTEGER: return std::optional<std::int64_t>{sqlite3_column_int64(row.handle(), index)};
    case SQLITE_FLOAT: {
      auto v = row.get<double>(index);
      if (!v) return std::unexpected(std::move(v.error()));
      // With Fraction::drop, 1.9 becomes 1 and -1.5 becomes -2; with Fraction::refuse both fail,
      // since the floor differs from the value. The finite and range tests must stay ahead of the
      // cast, which is undefined for a double that does not fit the integer.
      const double whole = std::floor(*v);
      // 2^63 is the first double past INT64_MAX.
      if (std::isfinite(*v) && (whole == *v || fraction == Fraction::drop) && whole >= -9223372036854775808.0 &&
          whole < 9223372036854775808.0) {
        return std::optional<std::int64_t>{static_cast<std::int64_t>(whole)};
      }
      return std::unexpected(not_coercible(row, index, "INTEGER", fmt::format("REAL {}", *v)));
    }
    case SQLITE_TEXT: {
      auto t = text_lenient(row, index);
      if (!t) return std::unexpected(std::move(t.error()));
      std::string_view digits = text::trim(**t);
      if (digits.empty()) return std::optional<std::int64_t>{};
      // from_chars accepts a minus sign but no plus, so one plus is removed, and only before a
      // digit: "+5" reads as 5, while "+-5" keeps its plus and fails.
      if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The number must use up the whole text: "12abc" stops at the "a" and fails, and a value
      // beyond 64 bits fails through `ec`.
      if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) {
        return std::optional<std::int64_t>{value};
      }
      return std::unexpected(not_coercible(row, index, "INTEGER", "TEXT that is not a whole number"));
    }
    case SQLITE_BLOB: return std::unexpected(not_coercible(row, index, "INTEGER", "BLOB"));
    default: return std::unexpected(missing(row, index));
  }
}

}  // namespace qm::db
