/*
 * Runs SQL on a test's database file, with a new connection for each call. Most errors are
 * recorded as test failures while the caller gets a fallback such as -1, an empty optional or an
 * empty list, so it can go on. The last helper works below SQLite: it looks up a table's leaf
 * pages, closes its connection and overwrites them in the file.
 */
#include "support/sql_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/connection.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

std::optional<db::Connection> sql_connect(const fs::path& db) {
  auto conn = db::Connection::open(db.string(), db::kReadWriteCreate);
  if (!conn) {
    ADD_FAILURE() << "open " << db << ": " << conn.error().text;
    return std::nullopt;
  }
  return std::move(*conn);
}

}  // namespace

void exec_sql(const fs::path& db, std::string_view sql) {
  auto conn = sql_connect(db);
  if (!conn) return;
  if (auto r = conn->exec(sql); !r) ADD_FAILURE() << "exec failed: " << r.error().text << "\n" << sql;
}

std::int64_t query_int(const fs::path& db, std::string_view sql) {
  auto conn = sql_connect(db);
  if (!conn) return -1;
  auto st = conn->prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().text << "\n" << sql;
    return -1;
  }
  auto more = st->step();
  // Covers a failed step as well as an empty result.
  if (!more || !*more) {
    ADD_FAILURE() << "no row: " << sql;
    return -1;
  }
  auto v = st->row().get<std::int64_t>(0);
  if (!v) {
    ADD_FAILURE() << v.error().text << "\n" << sql;
    return -1;
  }
  return *v;
}

std::optional<std::string> query_text(const fs::path& db, std::string_view sql) {
  auto conn = sql_connect(db);
  if (!conn) return std::nullopt;
  auto st = conn->prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().text << "\n" << sql;
    return std::nullopt;
  }
  auto more = st->step();
  // Unlike in query_int, a missing row is no test failure. The caller cannot tell it from a NULL
  // value, which also gives an empty optional.
  if (!more || !*more) return std::nullopt;
  auto v = st->row().get<std::optional<std::string>>(0);
  if (!v) {
    ADD_FAILURE() << v.error().text << "\n" << sql;
    return std::nullopt;
  }
  return *v;
}

std::vector<std::string> column_names(const fs::path& db, std::string_view table) {
  std::vector<std::string> out;
  auto conn = sql_connect(db);
  if (!conn) return out;
  auto st = conn->prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!st || !st->bind(1, table)) {
    ADD_FAILURE() << "pragma_table_info";
    return out;
  }
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto row = st->row().columns<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>();
    if (!row) break;
    const auto& [name, type, notnull, dflt, pk] = *row;
    // A column declared ROWID INTEGER PRIMARY KEY gives "ROWID INTEGER PK1"; the number is its
    // place in the key, counted from 1.
    std::string d = name + " " + type;
    if (notnull != 0) d += " NOT NULL";
    if (dflt) d += " DEFAULT " + *dflt;
    if (pk != 0) d += " PK" + std::to_string(pk);
    out.push_back(d);
  }
  return out;
}

// Keeps the first leaves in tree order and overwrites the rest: with five leaves and keep_leaves
// 2, three are damaged and 3 is returned.
std::size_t damage_table_pages(const fs::path& db, std::string_view table, std::size_t keep_leaves) {
  std::vector<std::int64_t> leaves;
  std::int64_t page_size = 0;
  {
    // The inner block closes this connection before the file is changed behind SQLite's back.
    auto conn = sql_connect(db);
    if (!conn) return 0;
    auto st = conn->prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
    if (!st || !st->bind(1, table)) {
      ADD_FAILURE() << "dbstat on " << db << (st ? "" : ": " + st.error().text);
      return 0;
    }
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      if (auto page = st->row().get<std::int64_t>(0)) leaves.push_back(*page);
    }
    page_size = query_int(db, "PRAGMA page_size");
  }
  if (leaves.size() <= keep_leaves || page_size <= 0) {
    ADD_FAILURE() << table << " spans " << leaves.size() << " leaf pages, fewer than the " << keep_leaves + 1
                  << " asked for";
    return 0;
  }
  // A fixed sequence, so a failure reproduces; its first byte is no page type SQLite knows.
  std::string garbage(static_cast<std::size_t>(page_size), '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (char& c : garbage) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  garbage[0] = static_cast<char>(0xa5);
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = keep_leaves; i < leaves.size(); ++i) {
    // SQLite counts pages from 1, so page 5 of 4096 bytes starts at offset 16384.
    file.seekp((leaves[i] - 1) * page_size);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Pushes out buffered bytes so that the check below sees write errors; a failed open shows there
  // too.
  file.flush();
  if (!file) ADD_FAILURE() << "overwriting pages of " << db;
  return leaves.size() - keep_leaves;
}

}  // namespace qm::test
