#include "db/store_shape.h"

#include <map>
#include <mutex>
#include <set>

#include "log/log.h"
#include "text/ascii.h"

namespace qm::db {

namespace {

// SQLite's names compare without regard to ASCII case.
std::string shape_key(std::string_view name) { return text::ascii_lower(name); }

}  // namespace

// For example, the name a"b becomes "a""b", so a quote inside the name cannot end the identifier
// early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

SqlResult<StoreShape> read_store_shape(Connection& conn, std::span<const ExpectedTable> expected) {
  auto st = conn.prepare(
      "SELECT m.name, p.name FROM main.sqlite_master m JOIN pragma_table_info(m.name, 'main') p "
      "WHERE m.type IN ('table', 'view')");
  if (!st) return std::unexpected(std::move(st.error()));
  std::map<std::string, std::set<std::string>> tables;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto names = st->row().columns<std::optional<std::string>, std::optional<std::string>>();
    // A name that is not UTF-8 is no name a reader asks for.
    if (!names || !std::get<0>(*names) || !std::get<1>(*names)) continue;
    tables[shape_key(*std::get<0>(*names))].insert(shape_key(*std::get<1>(*names)));
  }

  StoreShape shape;
  for (const ExpectedTable& t : expected) {
    const auto found = tables.find(shape_key(t.name));
    if (found == tables.end()) {
      if (t.optional) {
        // Stored as the reader spells it, not lower-cased, because `fit_store_shape` looks parts
        // up by that spelling.
        shape.absent.emplace_back(t.name);
      } else if (!shape.missing_key) {
        // Only the first gap is recorded, so the missing fields describe one and the same part.
        // `missing_column` stays empty here, which `missing_key_reason` takes to mean that the
        // whole table is missing.
        shape.missing_key.emplace(t.name);
        shape.missing_table = t.name;
      }
      continue;
    }
    bool keyless = false;
    for (std::string_view c : t.key_columns) {
      if (found->second.contains(shape_key(c))) continue;
      if (t.optional) {
        // A decoration without its own keys is as good as absent.
        shape.absent.emplace_back(t.name);
        keyless = true;
        break;
      }
      if (!shape.missing_key) {
        shape.missing_key = std::string(t.name) + "." + std::string(c);
        shape.missing_table = t.name;
        shape.missing_column = c;
      }
    }
    if (keyless) continue;
    for (const OptionalColumn& c : t.optional_columns) {
      if (!found->second.contains(shape_key(c.name))) {
        shape.absent.push_back(std::string(t.name) + "." + std::string(c.name));
      }
    }
  }
  return shape;
}

SqlResult<StoreShape> fit_store_shape(Connection& conn, std::span<const ExpectedTable> expected) {
  auto shape = read_store_shape(conn, expected);
  // After an error, with a missing key part or with nothing absent, no view is made and the result
  // goes back as it is.
  if (!shape || shape->missing_key || shape->absent.empty()) return shape;
  const std::set<std::string> absent(shape->absent.begin(), shape->absent.end());
  for (const ExpectedTable& t : expected) {
    const std::string name(t.name);
    std::string columns;
    if (absent.contains(name)) {
      // Every column the reader may name, none of them with a row.
      for (std::string_view c : t.key_columns) {
        columns += (columns.empty() ? "NULL AS " : ", NULL AS ") + quote_identifier(c);
      }
      for (const OptionalColumn& c : t.optional_columns) {
        columns += (columns.empty() ? "NULL AS " : ", NULL AS ") + quote_identifier(c.name);
      }
      // A table declared without columns gives nothing to put in the SELECT list, so it gets no
      // view.
      if (columns.empty()) continue;
      auto made = conn.exec("CREATE TEMP VIEW " + quote_identifier(name) + " AS SELECT " + columns + " WHERE 0");
      if (!made) return std::unexpected(std::move(made.error()));
      continue;
    }
    for (const OptionalColumn& c : t.optional_columns) {
      if (absent.contains(name + "." + std::string(c.name))) {
        columns += ", " + std::string(c.stand_in) + " AS " + quote_identifier(c.name);
      }
    }
    if (columns.empty()) continue;
    auto made = conn.exec("CREATE TEMP VIEW " + quote_identifier(name) + " AS SELECT *" + columns + " FROM main." +
                          quote_identifier(name));
    if (!made) return std::unexpected(std::move(made.error()));
  }
  return shape;
}

std::optional<std::string> absent_to_report(std::string_view store, const StoreShape& shape) {
  if (shape.absent.empty()) return std::nullopt;
  std::string text;
  for (const auto& part : shape.absent) text += (text.empty() ? "" : ", ") + part;
  static std::mutex mu;
  static std::set<std::string> seen;
  // The lock covers the lookup and the insert as one step, so two threads that meet the same shape
  // cannot both get the text.
  std::lock_guard lock(mu);
  if (!seen.insert(std::string(store) + '\n' + text).second) return std::nullopt;
  return text;
}

bool is_damaged_file(const SqlError& error) {
  // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779,
  // and 779 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = error.code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string missing_key_reason(const StoreShape& shape, std::string_view maker) {
  const std::string what = shape.missing_column.empty()
                               ? "it has no " + shape.missing_table + " table"
                               : "its " + shape.missing_table + " table has no " + shape.missing_column + " column";
  return what + ": it may come from " + std::string(maker) + " version this program does not read";
}

std::string unreadable_file_reason(const SqlError& error) {
  if (is_damaged_file(error)) return "the file is damaged: make a new backup of the phone";
  // The text comes from the code alone, so the statement and the detailed error text stay out of
  // the sentence.
  return std::string("the file could not be read: ") + sqlite3_errstr(error.code);
}

std::string unreadable_sentence(const StoreWords& words, std::string_view reason) {
  return std::string(words.sentence) + " (" + std::string(reason) + ").";
}

std::string unreadable_sentence(const StoreWords& words, const error::AppError& error) {
  if (error.message.starts_with(words.sentence)) return error.message;
  // The match is on wording, so this phrase must stay in step with the messages that readers
  // produce; an error worded otherwise gets the general sentence.
  if (error.message.find("is damaged or unreadable") != std::string::npos) {
    return unreadable_sentence(words, "the file is damaged: make a new backup of the phone");
  }
  return unreadable_sentence(words, "reading it failed; the log file has the details");
}

error::Result<StoreShape> fit_or_refuse(Connection& conn, std::span<const ExpectedTable> expected,
                                        std::string_view store, const StoreWords& words) {
  auto shape = fit_store_shape(conn, expected);
  if (!shape) {
    log::warn(words.log_target, std::string(words.log_name) + ": schema cannot be read",
              {{"error", shape.error().text}});
    return error::fail(error::AppError::parse(unreadable_sentence(words, unreadable_file_reason(shape.error()))));
  }
  if (shape->missing_key) {
    log::warn(words.log_target, std::string(words.log_name) + ": a table or key column the readers need is missing",
              {{"missing", *shape->missing_key}});
    return error::fail(error::AppError::parse(unreadable_sentence(words, missing_key_reason(*shape, words.maker))));
  }
  // Asked only after both refusals, so a store that is turned away is not remembered as already
  // reported.
  if (const auto absent = absent_to_report(store, *shape)) {
    log::info(words.log_target, std::string(words.log_name) + ": read without the optional tables and columns it lacks",
              {{"absent", *absent}});
  }
  return std::move(*shape);
}

}  // namespace qm::db
