/*
 * Wraps SQLite's C interface in move-only owners that turn result codes into SqlError values
 * instead of throwing. A Connection opens and closes the database handle and prepares Statements;
 * a Statement binds parameters, steps, and after a row lets Row read the columns with strict type
 * checks. Statement and Transaction only borrow the connection's raw handle, so the Connection has
 * to outlive their use. The usual order is open, prepare, bind, step, then reset before binding
 * again. SQLite's process-wide settings are made once, before the first open starts the library.
 */
#include "db/connection.h"

#include <fmt/format.h>

#include <mutex>

#include "text/utf8.h"

namespace qm::db {

namespace {

// The connection's error text when it belongs to `rc` (some misuse returns leave it unset or stale).
SqlError error_of(sqlite3* db, int rc) {
  // Compare primary codes: with extended codes on, sqlite3_errcode is extended too.
  if (db == nullptr || (sqlite3_errcode(db) & 0xff) != (rc & 0xff)) return SqlError{rc, sqlite3_errstr(rc), false};
  // Reports the extended code, which can say more than `rc`: for rc 5 (SQLITE_BUSY) the connection
  // may hold 517 (SQLITE_BUSY_SNAPSHOT), and 517 & 0xff is 5, so the two match.
  return SqlError{sqlite3_extended_errcode(db), sqlite3_errmsg(db), false};
}

// The final `true` marks an error raised here while converting a column value, as opposed to one
// SQLite returned.
SqlError mapping_error(int code, std::string text) { return SqlError{code, std::move(text), true}; }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

// Runs every statement in the text and drops any rows. It stops at the first failure; outside a
// transaction the statements before it stay in effect.
SqlResult<void> exec_on(sqlite3* db, std::string_view sql) {
  // sqlite3_exec reads up to the first NUL, so the rest of such a text would be skipped without an
  // error.
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(SqlError{SQLITE_MISUSE, "SQL text contains a NUL character", false});
  }
  // A string_view need not end in NUL, which sqlite3_exec requires, hence the copy.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the error before it is freed; freeing a null message does nothing.
  SqlError err{sqlite3_extended_errcode(db), message != nullptr ? message : sqlite3_errstr(rc), false};
  sqlite3_free(message);
  return std::unexpected(std::move(err));
}

}  // namespace

error::AppError SqlError::app(std::string_view context) const { return error::AppError::database(context, text); }

// For a read loop whose step failed part way, so that the rows already read are not taken for the
// full set.
error::AppError SqlError::read_stopped(std::string_view store, std::string_view rows) const {
  return error::AppError::make(error::ErrorKind::Database, error::codes::db_unspecified,
                               fmt::format("{} is damaged or unreadable: reading {} stopped early ({})", store, rows,
                                           text));
}

// ---- Row

int Row::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  if (stmt_ == nullptr || index < 0 || index >= column_count()) return {};
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

// 0 is none of SQLite's type codes (they run from 1 to 5), so a reader given it ends in `mismatch`
// without touching the statement.
int Row::column_type(int index) const {
  if (stmt_ == nullptr || index < 0 || index >= column_count()) return 0;
  return sqlite3_column_type(stmt_, index);
}

// Checks from the outside in: no row, then a bad index, then the wrong type, because the last
// message needs a valid column for its name and type.
SqlError Row::mismatch(int index, const char* wanted_name) const {
  if (stmt_ == nullptr) return mapping_error(SQLITE_MISUSE, fmt::format("column {}: no current row", index));
  int count = column_count();
  if (index < 0 || index >= count) {
    return mapping_error(SQLITE_RANGE, fmt::format("column {}: index out of range ({} columns)", index, count));
  }
  return mapping_error(SQLITE_MISMATCH, fmt::format("column {} (`{}`): expected {}, found {}", index,
                                                    column_name(index), wanted_name,
                                                    type_name(sqlite3_column_type(stmt_, index))));
}

// Takes the column's type as read beforehand and accepts stored integers only: a REAL or a numeric
// text is a mismatch, not converted.
SqlResult<std::int64_t> Row::read_int(int index, int type, int bits, bool is_signed) const {
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(index, "INTEGER"));
  std::int64_t v = sqlite3_column_int64(stmt_, index);
  bool fits = true;
  if (is_signed && bits < 64) {
    // For 8 bits the limit is 1 << 7 = 128, so -128 to 127 fit.
    std::int64_t limit = std::int64_t{1} << (bits - 1);
    fits = v >= -limit && v < limit;
  } else if (!is_signed) {
    // For 8 bits 0 to 255 fit. From 63 bits on, any non-negative int64 fits, and the shift is
    // skipped because 1 << 63 would not fit in the signed type.
    fits = v >= 0 && (bits >= 63 || v < (std::int64_t{1} << bits));
  }
  if (!fits) {
    return std::unexpected(mapping_error(
        SQLITE_RANGE, fmt::format("column {} (`{}`): integer {} out of range for {} {}-bit integer", index,
                                  column_name(index), v, is_signed ? "a signed" : "an unsigned", bits)));
  }
  return v;
}

// Integers are accepted too, since a whole number may be stored as INTEGER; beyond 2^53 the
// conversion can round.
SqlResult<double> Row::read_real(int index, int type) const {
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (type != SQLITE_FLOAT) return std::unexpected(mismatch(index, "REAL"));
  return sqlite3_column_double(stmt_, index);
}

// The view points into SQLite's own buffer: copy it before the statement is stepped, reset or
// finalized.
SqlResult<std::string_view> Row::read_text(int index, int type) const {
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(index, "TEXT"));
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // Asked after sqlite3_column_text, so that the length is that of the UTF-8 form just returned.
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (p == nullptr) return std::string_view();
  std::string_view value(reinterpret_cast<const char*>(p), n);
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(mapping_error(
        SQLITE_MISMATCH, fmt::format("column {} (`{}`): text is not valid UTF-8", index, column_name(index))));
  }
  return value;
}

SqlResult<std::vector<std::uint8_t>> Row::read_blob(int index, int type) const {
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(index, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns a null pointer for a zero-length blob; that is an empty value, not an error.
  if (p == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      has_row_(std::exchange(other.has_row_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Frees the statement held so far, which would otherwise leak; finalizing null does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    has_row_ = std::exchange(other.has_row_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqlResult<void> Statement::bind_result(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db_, rc));
}

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go at
// once. Parameter indexes start at 1, column indexes at 0.
SqlResult<void> Statement::bind(int index, std::string_view text) {
  return bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Binds without a copy: the text must stay alive and unchanged until the parameter is bound anew
// or the statement is finalized.
SqlResult<void> Statement::bind_in_place(int index, std::string_view text) {
  // A null pointer would bind NULL, not an empty text.
  const char* p = text.data() == nullptr ? "" : text.data();
  return bind_result(sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

SqlResult<void> Statement::bind(int index, Blob blob) {
  // A null pointer would bind NULL, not an empty blob.
  static const std::uint8_t empty = 0;
  const void* p = blob.bytes.empty() ? &empty : blob.bytes.data();
  return bind_result(sqlite3_bind_blob64(stmt_, index, p, blob.bytes.size(), SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind(int index, std::nullptr_t) { return bind_result(sqlite3_bind_null(stmt_, index)); }

// True means a row is ready to read, false that the statement has finished; `has_row_` is set only
// in the first case, so an error clears it too.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  has_row_ = false;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// Steps to the end and discards rows. It does not reset, so call `reset` before binding new
// values.
SqlResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// Keeps the bound values. The result of sqlite3_reset is ignored because it only repeats the
// failure the last step already returned.
void Statement::reset() {
  has_row_ = false;
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string() : std::string(s);
}

// ---- Connection

void configure_sqlite() {
  static std::once_flag once;
  // SQLITE_MISUSE when SQLite already started (a library of the process used it first): its
  // statistics then stay on, which costs time only.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

SqlResult<Connection> Connection::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SqlError{SQLITE_MISUSE, "path contains a NUL character", false});
  }
  // Must come before the open, which starts SQLite; sqlite3_config is refused after that.
  configure_sqlite();
  std::string name(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle: its error text has to be read first, and then
    // the handle closed.
    SqlError err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // A statement that meets another connection's lock retries for up to this long before it fails
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// With sqlite3_close_v2 the handle lingers until its last statement is finalized, so destroying a
// Statement after its Connection is still valid.
Connection::~Connection() { sqlite3_close_v2(db_); }

SqlResult<void> Connection::exec(std::string_view sql) { return exec_on(db_, sql); }

// Compiles only the first statement; text after it is ignored. The length is passed along, so the
// view needs no closing NUL.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqlError{SQLITE_TOOBIG, "SQL text too long", false});
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Blank or comment-only text compiles with SQLITE_OK but gives no statement.
  if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "no SQL statement in the text", false});
  return Statement(stmt, db_);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction

SqlResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Immediate takes the write lock now. A plain BEGIN takes none until the first access, so a
  // later write can still fail as busy.
  const char* sql = mode == Mode::immediate ? "BEGIN IMMEDIATE" : mode == Mode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto r = exec_on(conn.handle(), sql); !r) return std::unexpected(std::move(r.error()));
  return Transaction(conn.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL).
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)exec_on(db_, "ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "transaction already finished", false});
  auto r = exec_on(db_, "COMMIT");
  // A failed COMMIT, for instance a busy one, keeps the handle: the caller may try again, and the
  // destructor still rolls back.
  if (r) db_ = nullptr;
  return r;
}

SqlResult<void> Transaction::rollback() {
  if (db_ == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "transaction already finished", false});
  // The handle is given up before the ROLLBACK runs, so even after a failure the destructor does
  // not repeat it.
  return exec_on(std::exchange(db_, nullptr), "ROLLBACK");
}

// Sets one SQLite global for the whole process, so call it while no other thread is using SQLite.
SqlResult<void> set_temp_directory(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) {
    return std::unexpected(SqlError{SQLITE_MISUSE, "temp folder path contains a NUL character", false});
  }
  configure_sqlite();  // sqlite3_mprintf starts SQLite
  // From SQLite's allocator: its own setter (PRAGMA temp_store_directory) frees the old value.
  char* copy = sqlite3_mprintf("%.*s", static_cast<int>(dir.size()), dir.data());
  if (copy == nullptr) return std::unexpected(SqlError{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM), false});
  // Installs the new path first, then frees the old one; a null old value is fine.
  sqlite3_free(std::exchange(sqlite3_temp_directory, copy));
  return {};
}

}  // namespace qm::db
