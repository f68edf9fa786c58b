#pragma once
// A thin RAII layer over SQLite, shared by the cache database and the backup readers.
//
//   auto conn = db::Connection::open(path, db::kReadOnly);
//   if (!conn) return fail(conn.error().app("Manifest open"));
//   auto st = conn->prepare("SELECT fileID FROM Files WHERE relativePath = ?1");
//   if (!st) return fail(st.error().app("Manifest prepare"));
//   if (auto b = st->bind(1, relative_path); !b) ...  // numbered parameters, 1-based
//   for (;;) {
//     auto more = st->step();                         // true: a row; false: done
//     if (!more) return fail(more.error().app("Manifest query"));
//     if (!*more) break;
//     auto id = st->row().get<std::string>(0);        // strict: TEXT only, valid UTF-8
//   }
//
// Failures are `SqlError` values: the extended result code and SQLite's own text (or, for a mapping
// error, a short text naming the column). `SqlError::app(context)` turns one into the core's
// `AppError` (Database, db.unspecified, message "<context>: <text>"); `read_stopped` is the one for a
// step that ends a backup reader's rows early.
//
// Strict getters never coerce. `Row::get<T>` reads one column of the current row:
//   std::int64_t and narrower integers   INTEGER only, and the value must fit T
//   double                               REAL, or INTEGER widened
//   std::string                          TEXT only, and it must be valid UTF-8
//   std::string_view                     as std::string, without a copy: valid until the next step
//   std::vector<std::uint8_t>            BLOB only
//   std::optional<T>                     NULL -> nullopt, otherwise as T
// Anything else is a mapping error: another storage type, a NULL where a value is required, an integer
// outside T, text that is not UTF-8, a column index out of range, or no current row. Mapping error
// texts read:   column 2 (`name`): expected TEXT, found INTEGER
//               column 0 (`n`): integer 300 out of range for a signed 8-bit integer
//               column 4: index out of range (3 columns)
//
// Every connection is opened with extended result codes and a 5000 ms busy timeout. Pass
// SQLITE_OPEN_NOMUTEX (all the preset flags do): a connection, its statements and transactions are used
// by one thread at a time and never shared. Statements must be destroyed before their connection.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace qm::db {

// Open flag sets; combine raw SQLITE_OPEN_* flags for anything else.
inline constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
inline constexpr int kReadOnlyUri = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

inline constexpr int kBusyTimeoutMs = 5000;

struct SqlError {
  int code = SQLITE_ERROR;  // extended result code; SQLITE_MISMATCH or SQLITE_RANGE for mapping errors
  std::string text;         // SQLite's text, or the mapping error's text
  bool mapping = false;     // a row did not map (the statement itself is fine)

  // Database error, db.unspecified, operation "unknown", message context + ": " + text.
  error::AppError app(std::string_view context) const;
  // The same error for a failed step that ended a backup reader's rows early: the file is at fault,
  // which a shorter list would hide. "<store> is damaged or unreadable: reading <rows> stopped early
  // (<text>)", e.g. store "The message database", rows "messages".
  error::AppError read_stopped(std::string_view store, std::string_view rows) const;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// Blob parameter (distinct from text).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Statement;

// The current row of a statement, valid until the next step, reset or the statement's destruction.
class Row {
 public:
  int column_count() const;
  // The column's declared result name, "" for an index out of range.
  std::string column_name(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL; 0 out of range.
  int column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  // The statement behind the row, null when there is no current row (for readers of their own).
  sqlite3_stmt* handle() const { return stmt_; }

  template <class T>
  SqlResult<T> get(int index) const;

  // Columns 0..N-1 read as Ts..., stopping at the first mapping error.
  template <class... Ts>
  SqlResult<std::tuple<Ts...>> columns() const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // `type` is column_type(index): each column's type is asked once per read.
  template <class T>
  SqlResult<T> read(int index, int type) const;
  SqlResult<std::int64_t> read_int(int index, int type, int bits, bool is_signed) const;
  SqlResult<double> read_real(int index, int type) const;
  SqlResult<std::string_view> read_text(int index, int type) const;
  SqlResult<std::vector<std::uint8_t>> read_blob(int index, int type) const;
  // The mapping error of a column that is not of `wanted_name`'s type (or not there at all).
  SqlError mismatch(int index, const char* wanted_name) const;

  template <class... Ts, std::size_t... Is>
  SqlResult<std::tuple<Ts...>> columns_impl(std::index_sequence<Is...>) const;

  sqlite3_stmt* stmt_ = nullptr;  // null when there is no current row
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Numbered parameters, 1-based. Text and blobs are copied.
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Text read in place, not copied: it must stay alive and unchanged until the parameter is bound
  // again, the bindings are cleared or the statement goes.
  SqlResult<void> bind_in_place(int index, std::string_view text);
  SqlResult<void> bind(int index, Blob blob);
  SqlResult<void> bind(int index, std::nullptr_t);
  // Other integer types; an unsigned value above INT64_MAX is refused (SQLITE_RANGE).
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>)
  SqlResult<void> bind(int index, I value);
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Runs the statement one step: true when a row is ready (see `row()`), false when it is done.
  SqlResult<bool> step();
  // Steps to the end, for statements that return no rows the caller wants.
  SqlResult<void> run();
  // Back to the start (bindings stay); `clear_bindings` sets every parameter to NULL.
  void reset();
  void clear_bindings();

  // The current row; a row without data (every get fails) when the last step returned no row.
  Row row() const { return Row(has_row_ ? stmt_ : nullptr); }

  int parameter_count() const;
  int column_count() const;
  std::string sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqlResult<void> bind_result(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool has_row_ = false;
};

class Connection {
 public:
  // Opens `path` (a file name, or a "file:" URI when `flags` holds SQLITE_OPEN_URI) with `flags`,
  // then switches on extended result codes and sets the busy timeout. On failure nothing stays open.
  // A path holding a NUL character is refused (SQLITE_MISUSE).
  static SqlResult<Connection> open(std::string_view path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more `;`-separated statements without parameters, discarding rows.
  SqlResult<void> exec(std::string_view sql);
  // Prepares the first statement of `sql`; the rest of the text is ignored.
  SqlResult<Statement> prepare(std::string_view sql);

  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Rolls back in the destructor unless committed or rolled back. Begin/commit/rollback errors are
// returned; a failed commit leaves the transaction open (the destructor rolls it back); the
// destructor's rollback ignores errors. Holds the connection's handle, so moving the `Connection`
// object is fine; destroying it first is not.
class Transaction {
 public:
  enum class Mode { deferred, immediate, exclusive };

  static SqlResult<Transaction> begin(Connection& conn, Mode mode = Mode::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once finished
};

// Points the temporary files of every connection of the process (sorts and temporary tables that
// outgrow memory) at the folder `dir`. SQLite keeps this in one process-wide variable that it reads
// without a lock, so call it once at start, before the first connection and before other threads use
// SQLite. SQLITE_MISUSE for a path holding a NUL character, SQLITE_NOMEM when it cannot be copied.
SqlResult<void> set_temp_directory(std::string_view dir);

// SQLite's process-wide settings, applied once, before its first initialisation (the first
// `Connection::open` and the descriptor VFS's registration call it): no memory statistics, which
// nothing here reads and which take a global mutex on every allocation. Any thread.
void configure_sqlite();

// ---- templates

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
SqlResult<T> Row::get(int index) const {
  const int type = column_type(index);
  if constexpr (detail::is_optional<T>::value) {
    if (type == SQLITE_NULL) return T{};
    auto v = read<typename T::value_type>(index, type);
    if (!v) return std::unexpected(std::move(v.error()));
    return T{std::move(*v)};
  } else {
    return read<T>(index, type);
  }
}

template <class T>
SqlResult<T> Row::read(int index, int type) const {
  if constexpr (std::same_as<T, std::string_view>) {
    return read_text(index, type);
  } else if constexpr (std::same_as<T, std::string>) {
    auto v = read_text(index, type);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    return read_blob(index, type);
  } else if constexpr (std::same_as<T, double>) {
    return read_real(index, type);
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    auto v = read_int(index, type, 64, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint64_t>(*v);
  } else if constexpr (std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= sizeof(std::int64_t)) {
    auto v = read_int(index, type, std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0),
                      std::is_signed_v<T>);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    static_assert(sizeof(T) == 0, "Row::get: unsupported column type");
  }
}

template <class... Ts>
SqlResult<std::tuple<Ts...>> Row::columns() const {
  return columns_impl<Ts...>(std::index_sequence_for<Ts...>{});
}

template <class... Ts, std::size_t... Is>
SqlResult<std::tuple<Ts...>> Row::columns_impl(std::index_sequence<Is...>) const {
  std::optional<SqlError> first;
  std::tuple<std::optional<Ts>...> parts;
  auto read_one = [&](auto& slot, int index) {
    using V = typename std::remove_reference_t<decltype(slot)>::value_type;
    if (first) return;
    auto v = get<V>(index);
    if (!v) {
      first = std::move(v.error());
    } else {
      slot = std::move(*v);
    }
  };
  (read_one(std::get<Is>(parts), static_cast<int>(Is)), ...);
  if (first) return std::unexpected(std::move(*first));
  return std::tuple<Ts...>{std::move(*std::get<Is>(parts))...};
}

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>)
SqlResult<void> Statement::bind(int index, I value) {
  if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
    if (value > static_cast<I>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(SqlError{SQLITE_RANGE, "integer parameter out of range for SQLite", false});
    }
  }
  return bind(index, static_cast<std::int64_t>(value));
}

}  // namespace qm::db
