#include "support/photos_db_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/connection.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

struct Column {
  std::string_view name;
  std::string_view type;
  bool optional;
};

constexpr Column kAssetColumns[] = {
    {"Z_PK", "INTEGER PRIMARY KEY", false}, {"Z_ENT", "INTEGER", true},
    {"ZUUID", "VARCHAR", false},            {"ZDATECREATED", "TIMESTAMP", false},
    {"ZFILENAME", "VARCHAR", false},        {"ZDIRECTORY", "VARCHAR", false},
    {"ZTRASHEDSTATE", "INTEGER", false},    {"ZHIDDEN", "INTEGER", false},
    {"ZKIND", "INTEGER", false},            {"ZLATITUDE", "FLOAT", true},
    {"ZLONGITUDE", "FLOAT", true},          {"ZKINDSUBTYPE", "INTEGER", true},
    {"ZFAVORITE", "INTEGER", true},
};

std::string text_sql(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

template <class T>
std::string num_sql(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "NULL";
}

db::Connection open_or_fail(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(fs::path(file.native() + "-wal"), ec);
  fs::remove(fs::path(file.native() + "-shm"), ec);
  auto conn = db::Connection::open(file.native(), db::kReadWriteCreate);
  if (!conn) {
    ADD_FAILURE() << "PhotosDbBuilder: open " << file << ": " << conn.error().text;
    std::abort();
  }
  return std::move(*conn);
}

void exec_or_fail(db::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  EXPECT_TRUE(r.has_value()) << "PhotosDbBuilder: " << sql << ": " << (r ? "" : r.error().text);
}

}  // namespace

std::int64_t PhotosDbBuilder::asset(Asset asset) {
  if (!asset.pk) asset.pk = next_pk_;
  next_pk_ = std::max(next_pk_, *asset.pk + 1);
  assets_.push_back(std::move(asset));
  return *assets_.back().pk;
}

PhotosDbBuilder& PhotosDbBuilder::raw_sql(std::string sql) {
  raw_.push_back(std::move(sql));
  return *this;
}

static bool column_kept(const PhotosDbBuilder::Schema& s, const Column& c) {
  if (c.optional && !s.optional_columns) return false;
  return std::find(s.drop_asset_columns.begin(), s.drop_asset_columns.end(), c.name) == s.drop_asset_columns.end();
}

std::string PhotosDbBuilder::schema_sql() const {
  std::string sql;
  if (schema_.asset_table) {
    std::vector<std::string> cols;
    for (const auto& c : kAssetColumns) {
      if (column_kept(schema_, c)) cols.push_back(fmt::format("{} {}", c.name, c.type));
    }
    sql += fmt::format("CREATE TABLE ZASSET ({});\n", fmt::join(cols, ", "));
  }
  if (schema_.primary_key_table) {
    sql += "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);\n"
           "INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME) VALUES (3, 'Asset'), (26, 'Album'), (27, 'GenericAlbum');\n";
  }
  return sql;
}

std::string PhotosDbBuilder::asset_sql(const Asset& a) const {
  std::vector<std::string> names, values;
  auto put = [&](std::string_view name, std::string value) {
    for (const auto& c : kAssetColumns) {
      if (c.name == name && column_kept(schema_, c)) {
        names.emplace_back(name);
        values.push_back(std::move(value));
      }
    }
  };
  put("Z_PK", fmt::format("{}", *a.pk));
  put("Z_ENT", "3");
  put("ZUUID", text_sql(a.uuid));
  put("ZDATECREATED", a.raw_created ? *a.raw_created : num_sql(a.created));
  put("ZFILENAME", text_sql(a.filename));
  put("ZDIRECTORY", text_sql(a.directory));
  put("ZTRASHEDSTATE", fmt::format("{}", a.trashed));
  put("ZHIDDEN", fmt::format("{}", a.hidden));
  put("ZKIND", fmt::format("{}", a.kind));
  put("ZLATITUDE", num_sql(a.latitude));
  put("ZLONGITUDE", num_sql(a.longitude));
  put("ZKINDSUBTYPE", num_sql(a.kind_subtype));
  put("ZFAVORITE", num_sql(a.favorite));
  return fmt::format("INSERT INTO ZASSET ({}) VALUES ({});\n", fmt::join(names, ", "), fmt::join(values, ", "));
}

fs::path PhotosDbBuilder::write(const fs::path& file) const {
  auto conn = open_or_fail(file);
  std::string sql = "BEGIN;\n" + schema_sql();
  if (schema_.asset_table) {
    for (const auto& a : assets_) sql += asset_sql(a);
  }
  for (const auto& r : raw_) sql += r + ";\n";
  sql += "COMMIT;";
  exec_or_fail(conn, sql);
  return file;
}

fs::path PhotosDbBuilder::write_wal(const fs::path& file, std::size_t keep_in_db) const {
  // Build next to the target, then copy both files while the writer is open: closing would checkpoint.
  const fs::path work = file.parent_path() / (file.filename().native() + ".building");
  auto conn = open_or_fail(work);
  exec_or_fail(conn, "PRAGMA journal_mode=WAL");
  std::string first = "BEGIN;\n" + schema_sql();
  for (std::size_t i = 0; i < std::min(keep_in_db, assets_.size()); ++i) first += asset_sql(assets_[i]);
  exec_or_fail(conn, first + "COMMIT;");
  exec_or_fail(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec_or_fail(conn, "PRAGMA wal_autocheckpoint=0");
  std::string rest = "BEGIN;\n";
  for (std::size_t i = keep_in_db; i < assets_.size(); ++i) rest += asset_sql(assets_[i]);
  for (const auto& r : raw_) rest += r + ";\n";
  exec_or_fail(conn, rest + "COMMIT;");
  std::error_code ec;
  fs::copy_file(work, file, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "PhotosDbBuilder: copy " << work << ": " << ec.message();
  fs::copy_file(fs::path(work.native() + "-wal"), fs::path(file.native() + "-wal"),
                fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "PhotosDbBuilder: copy wal: " << ec.message();
  return file;
}

}  // namespace qm::test
