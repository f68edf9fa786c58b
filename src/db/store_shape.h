#pragma once
// Which tables and columns a backup database holds, read once per connection (`pragma_table_info`),
// against what a reader expects of it. Phones and app versions add and drop tables and columns; a
// reader names the ones it cannot do without (`key_columns` of a table that is not `optional`) and the
// ones it reads when they are there. `fit_store_shape` then lets the reader's statements run
// unchanged on a store that lacks the optional ones: each such table or column is stood in for by a
// temporary view of the same name (SQLite looks in `temp` before `main`) whose missing columns are
// NULL and whose missing table is empty. The store itself is never written; temporary views live in
// the connection alone, which a read-only or immutable open allows.
//
//   static constexpr std::string_view kMessageKeys[] = {"Z_PK", "ZCHATSESSION"};
//   static constexpr db::OptionalColumn kMessageExtras[] = {{"ZSTANZAID"}};
//   static constexpr db::ExpectedTable kTables[] = {{"ZWAMESSAGE", false, kMessageKeys, kMessageExtras}};
//   auto shape = db::fit_store_shape(conn, kTables);  // shape->missing_key: the store cannot be read
//
// Blocking; uses the caller's connection on the caller's thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace qm::db {

// A column a reader can do without: where the store lacks it, `stand_in` (an expression over the
// table's other columns) takes its place.
struct OptionalColumn {
  std::string_view name;
  std::string_view stand_in = "NULL";
};

struct ExpectedTable {
  std::string_view name;
  bool optional = false;                          // a store without it reads it as empty
  std::span<const std::string_view> key_columns;  // what its rows mean nothing without
  std::span<const OptionalColumn> optional_columns;
};

struct StoreShape {
  // The optional tables and columns the store lacks, as "TABLE" or "TABLE.COLUMN", in expected order.
  std::vector<std::string> absent;
  // The first table ("TABLE") or key column ("TABLE.COLUMN") of a required table that is missing.
  std::optional<std::string> missing_key;
  // The same, split: the table and, for a column, its name.
  std::string missing_table;
  std::string missing_column;
};

// An SQL identifier in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

// Reads the shape of `conn`'s main database. Fails only when SQLite cannot read the schema at all (a
// file that is not a database, a damaged one): the error keeps SQLite's code.
SqlResult<StoreShape> read_store_shape(Connection& conn, std::span<const ExpectedTable> expected);

// `read_store_shape`, then, when no key part is missing, the stand-ins for the absent parts.
SqlResult<StoreShape> fit_store_shape(Connection& conn, std::span<const ExpectedTable> expected);

// Why a store the backup's manifest lists cannot be read when its file is not there.
inline constexpr std::string_view kStoreFileMissing =
    "the backup is incomplete: its manifest lists the file but the backup folder does not hold it; make a new "
    "backup of the phone";

// The absent parts as one text ("ZWAPROFILEPUSHNAME, ZWAMEDIAITEM.ZTITLE") the first time the store
// named `store` shows this shape in this process, for its one log line; nothing otherwise, or when
// nothing is absent. Thread-safe.
std::optional<std::string> absent_to_report(std::string_view store, const StoreShape& shape);

// Whether SQLite's code says the file is damaged or is no database at all.
bool is_damaged_file(const SqlError& error);

// Why a store cannot be read, in words for the person who made the backup; `maker` names what wrote
// the store, with its article ("a WhatsApp", "an iOS"). A missing key part: "its ZWAMESSAGE table has
// no ZCHATSESSION column: it may come from a WhatsApp version this program does not read"; a failure
// of the file itself: "the file is damaged: make a new backup of the phone", or SQLite's short text
// for its code.
std::string missing_key_reason(const StoreShape& shape, std::string_view maker);
std::string unreadable_file_reason(const SqlError& error);

// How one reader names its store: in its log lines, and in the sentence a person is shown.
struct StoreWords {
  std::string_view log_target;  // "wa_diag"
  std::string_view log_name;    // "WA chat store"
  std::string_view sentence;    // "WhatsApp's chat store in this backup could not be read"
  std::string_view maker;       // "a WhatsApp"
};

// "<sentence> (<reason>)."
std::string unreadable_sentence(const StoreWords& words, std::string_view reason);
// The sentence for an error a reader of the store ended with: the error's own when it is that sentence
// already, the damaged file's for a read cut short, a general one otherwise; the error's own text (the
// statement, SQLite's text) is for the log.
std::string unreadable_sentence(const StoreWords& words, const error::AppError& error);

// `fit_store_shape` with its outcome said: a Parse error with the sentence when a key part is missing
// or the schema cannot be read (the detail logged as WARN), and one INFO line per store and shape
// naming what it lacks (field `absent`). `store` names the file.
error::Result<StoreShape> fit_or_refuse(Connection& conn, std::span<const ExpectedTable> expected,
                                        std::string_view store, const StoreWords& words);

}  // namespace qm::db
