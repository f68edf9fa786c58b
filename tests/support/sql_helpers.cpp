#include "support/sql_helpers.h"

#include <gtest/gtest.h>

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
    std::string d = name + " " + type;
    if (notnull != 0) d += " NOT NULL";
    if (dflt) d += " DEFAULT " + *dflt;
    if (pk != 0) d += " PK" + std::to_string(pk);
    out.push_back(d);
  }
  return out;
}

}  // namespace qm::test
