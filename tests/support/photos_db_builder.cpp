/*
 * Writes small SQLite photo libraries for tests, with tables and columns that can be left out to
 * imitate different schemas. The column tables below drive both the CREATE and the INSERT
 * statements, so a dropped column disappears from both. `PhotosDbBuilder` collects rows in memory,
 * assigning missing keys, and turns them into SQL when `write` or `write_wal` is called.
 * `BulkWriter` uses the same SQL helpers but executes each row at once within one open
 * transaction, so its rows need not be held in memory. The builder reports problems as test
 * failures; the bulk writer stores its first error for the caller.
 */
#include "support/photos_db_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/connection.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using Schema = PhotosDbBuilder::Schema;

struct PhotosColumn {
  std::string_view name;
  std::string_view type;
  // Consulted for ZASSET alone; `column_kept` returns before reaching it for the other tables.
  bool optional;
};

constexpr PhotosColumn kAssetColumns[] = {
    {"Z_PK", "INTEGER PRIMARY KEY", false},  {"Z_ENT", "INTEGER", true},
    {"ZUUID", "VARCHAR", false},             {"ZDATECREATED", "TIMESTAMP", false},
    {"ZFILENAME", "VARCHAR", false},         {"ZDIRECTORY", "VARCHAR", false},
    {"ZTRASHEDSTATE", "INTEGER", false},     {"ZHIDDEN", "INTEGER", false},
    {"ZKIND", "INTEGER", false},             {"ZLATITUDE", "FLOAT", true},
    {"ZLONGITUDE", "FLOAT", true},           {"ZKINDSUBTYPE", "INTEGER", true},
    {"ZFAVORITE", "INTEGER", true},          {"ZAVALANCHEUUID", "VARCHAR", true},
    {"ZHIGHLIGHTBEINGASSETS", "INTEGER", true},
};
constexpr PhotosColumn kAlbumColumns[] = {
    {"Z_PK", "INTEGER PRIMARY KEY", false}, {"ZKIND", "INTEGER", false},         {"ZTITLE", "VARCHAR", false},
    {"ZPARENTFOLDER", "INTEGER", false},    {"ZTRASHEDSTATE", "INTEGER", false},
};
constexpr PhotosColumn kMemoryColumns[] = {
    {"Z_PK", "INTEGER PRIMARY KEY", false}, {"ZUUID", "VARCHAR", false},    {"ZTITLE", "VARCHAR", false},
    {"ZSUBTITLE", "VARCHAR", false},        {"ZREJECTED", "INTEGER", false}, {"ZSTARTDATE", "TIMESTAMP", false},
};
constexpr PhotosColumn kHighlightColumns[] = {
    {"Z_PK", "INTEGER PRIMARY KEY", false}, {"ZKIND", "INTEGER", false},        {"ZTITLE", "VARCHAR", false},
    {"ZSUBTITLE", "VARCHAR", false},        {"ZSTARTDATE", "TIMESTAMP", false},
};
constexpr std::string_view kMemoryJoin = "Z_3MEMORIESBEINGCURATEDASSETS";

// Embedded quotes are doubled, so O'Neil becomes 'O''Neil'. A missing value becomes NULL, which
// differs from the empty string ''.
std::string text_sql(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Quoting with doubled inner quotes lets a schema use join table names that are not plain SQL
// identifiers.
std::string ident_sql(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

template <class T>
std::string num_sql(const std::optional<T>& v) {
  // For floating-point values fmt writes the shortest text that reads back as the same number, so
  // coordinates and timestamps keep their precision.
  return v ? fmt::format("{}", *v) : "NULL";
}

// `drop_columns` holds "TABLE.COLUMN" entries, is checked first and applies to each table. The
// remaining rules concern ZASSET: the highlight column needs both of its flags, an optional column
// needs `optional_columns`, and whatever is left can still be removed by name through
// `drop_asset_columns`.
bool column_kept(const Schema& s, std::string_view table, const PhotosColumn& c) {
  const auto& drops = s.drop_columns;
  if (std::ranges::find(drops, fmt::format("{}.{}", table, c.name)) != drops.end()) return false;
  if (table != "ZASSET") return true;
  if (c.name == "ZHIGHLIGHTBEINGASSETS") return s.highlight_column && s.optional_columns;
  if (c.optional && !s.optional_columns) return false;
  return std::ranges::find(s.drop_asset_columns, c.name) == s.drop_asset_columns.end();
}

// One INSERT of the named values, keeping only the columns the schema has.
std::string insert_sql(const Schema& s, std::string_view table, std::span<const PhotosColumn> columns,
                       std::vector<std::pair<std::string_view, std::string>> values) {
  // The two lists grow together, which keeps each value aligned with its column name. A name that
  // matches no kept column is left out silently.
  std::vector<std::string> names, kept;
  for (auto& [name, value] : values) {
    for (const auto& c : columns) {
      if (c.name == name && column_kept(s, table, c)) {
        names.emplace_back(name);
        // Moving is fine inside the loop because column names are unique within a table, so a
        // value matches at most once.
        kept.push_back(std::move(value));
      }
    }
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({});\n", table, fmt::join(names, ", "), fmt::join(kept, ", "));
}

std::string create_sql(const Schema& s, std::string_view table, std::span<const PhotosColumn> columns) {
  std::vector<std::string> cols;
  for (const auto& c : columns) {
    if (column_kept(s, table, c)) cols.push_back(fmt::format("{} {}", c.name, c.type));
  }
  return fmt::format("CREATE TABLE {} ({});\n", table, fmt::join(cols, ", "));
}

std::string schema_sql(const Schema& s) {
  std::string sql;
  if (s.asset_table) sql += create_sql(s, "ZASSET", kAssetColumns);
  if (s.primary_key_table) {
    sql += "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);\n"
           "INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME) VALUES (3, 'Asset'), (26, 'Album'), (27, 'GenericAlbum');\n";
    // The Memory entity row follows the memory table, so a schema without memories does not
    // announce them here.
    if (s.memory_table) sql += "INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME) VALUES (40, 'Memory');\n";
  }
  if (s.album_table) sql += create_sql(s, "ZGENERICALBUM", kAlbumColumns);
  // An empty name means the schema has no album join table; `album_sql` makes the same test before
  // adding its rows.
  if (!s.album_join_table.empty()) {
    sql += fmt::format("CREATE TABLE {} (Z_26ALBUMS INTEGER, Z_3ASSETS INTEGER);\n", ident_sql(s.album_join_table));
  }
  if (s.memory_table) sql += create_sql(s, "ZMEMORY", kMemoryColumns);
  if (s.memory_join) {
    sql += fmt::format("CREATE TABLE {} (Z_3CURATEDASSETS INTEGER, Z_40MEMORIESBEINGCURATEDASSETS INTEGER);\n",
                       kMemoryJoin);
  }
  if (s.highlight_table) sql += create_sql(s, "ZPHOTOSHIGHLIGHT", kHighlightColumns);
  return sql;
}

// `pk` must be set, since it is dereferenced without a check. The builder ensures this through
// `take_pk`.
std::string asset_sql(const Schema& s, const PhotosDbBuilder::Asset& a) {
  // Z_ENT 3 matches the 'Asset' row in Z_PRIMARYKEY. `raw_created` wins over `created` and goes in
  // as unquoted SQL, so a test can store a value of another type.
  return insert_sql(s, "ZASSET", kAssetColumns,
                    {{"Z_PK", fmt::format("{}", *a.pk)},
                     {"Z_ENT", "3"},
                     {"ZUUID", text_sql(a.uuid)},
                     {"ZDATECREATED", a.raw_created ? *a.raw_created : num_sql(a.created)},
                     {"ZFILENAME", text_sql(a.filename)},
                     {"ZDIRECTORY", text_sql(a.directory)},
                     {"ZTRASHEDSTATE", fmt::format("{}", a.trashed)},
                     {"ZHIDDEN", fmt::format("{}", a.hidden)},
                     {"ZKIND", fmt::format("{}", a.kind)},
                     {"ZLATITUDE", num_sql(a.latitude)},
                     {"ZLONGITUDE", num_sql(a.longitude)},
                     {"ZKINDSUBTYPE", num_sql(a.kind_subtype)},
                     {"ZFAVORITE", num_sql(a.favorite)},
                     {"ZAVALANCHEUUID", text_sql(a.burst)},
                     {"ZHIGHLIGHTBEINGASSETS", num_sql(a.highlight)}});
}

std::string album_sql(const Schema& s, const PhotosDbBuilder::Album& a) {
  std::string sql = insert_sql(s, "ZGENERICALBUM", kAlbumColumns,
                               {{"Z_PK", fmt::format("{}", *a.pk)},
                                {"ZKIND", fmt::format("{}", a.kind)},
                                {"ZTITLE", text_sql(a.title)},
                                {"ZPARENTFOLDER", num_sql(a.parent)},
                                {"ZTRASHEDSTATE", fmt::format("{}", a.trashed)}});
  if (!s.album_join_table.empty()) {
    for (const auto asset : a.assets) {
      // There is no column list, so the order must match the CREATE in `schema_sql`: album first,
      // then asset.
      sql += fmt::format("INSERT INTO {} VALUES ({}, {});\n", ident_sql(s.album_join_table), *a.pk, asset);
    }
  }
  return sql;
}

std::string memory_sql(const Schema& s, const PhotosDbBuilder::Memory& m) {
  std::string sql = insert_sql(s, "ZMEMORY", kMemoryColumns,
                               {{"Z_PK", fmt::format("{}", *m.pk)},
                                {"ZUUID", text_sql(m.uuid)},
                                {"ZTITLE", text_sql(m.title)},
                                {"ZSUBTITLE", text_sql(m.subtitle)},
                                {"ZREJECTED", fmt::format("{}", m.rejected)},
                                {"ZSTARTDATE", num_sql(m.start)}});
  if (s.memory_join) {
    for (const auto asset : m.assets) {
      // Here the columns are named, and the asset comes before the memory.
      sql += fmt::format("INSERT INTO {} (Z_3CURATEDASSETS, Z_40MEMORIESBEINGCURATEDASSETS) VALUES ({}, {});\n",
                         kMemoryJoin, asset, *m.pk);
    }
  }
  return sql;
}

std::string highlight_sql(const Schema& s, const PhotosDbBuilder::Highlight& h) {
  return insert_sql(s, "ZPHOTOSHIGHLIGHT", kHighlightColumns,
                    {{"Z_PK", fmt::format("{}", *h.pk)},
                     {"ZKIND", fmt::format("{}", h.kind)},
                     {"ZTITLE", text_sql(h.title)},
                     {"ZSUBTITLE", text_sql(h.subtitle)},
                     {"ZSTARTDATE", num_sql(h.start)}});
}

db::Connection open_or_fail(const fs::path& file) {
  std::error_code ec;
  // Leftover -wal and -shm files go too, because SQLite could otherwise pair an old log with the
  // new database. Errors are ignored, as the files often do not exist.
  fs::remove(file, ec);
  fs::remove(fs::path(file.native() + "-wal"), ec);
  fs::remove(fs::path(file.native() + "-shm"), ec);
  auto conn = db::Connection::open(file.native(), db::kReadWriteCreate);
  if (!conn) {
    ADD_FAILURE() << "PhotosDbBuilder: open " << file << ": " << conn.error().text;
    // There is no connection to return, so the process stops instead of continuing after the
    // recorded failure.
    std::abort();
  }
  return std::move(*conn);
}

void exec_or_fail(db::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  // EXPECT records the failure and lets the caller carry on with its next statement.
  EXPECT_TRUE(r.has_value()) << "PhotosDbBuilder: " << sql << ": " << (r ? "" : r.error().text);
}

// Keeps `next` above each key seen so far. With `next` at 5, a row asking for 10 gets it and
// `next` becomes 11; a later row asking for 3 leaves it at 11. Repeated explicit keys are not
// detected here.
std::int64_t take_pk(std::optional<std::int64_t>& pk, std::int64_t& next) {
  if (!pk) pk = next;
  next = std::max(next, *pk + 1);
  return *pk;
}

}  // namespace

std::int64_t PhotosDbBuilder::asset(Asset asset) {
  // The key is stored in the asset before it is moved into the list, so the SQL helpers find it
  // set.
  const auto pk = take_pk(asset.pk, next_pk_);
  assets_.push_back(std::move(asset));
  return pk;
}

std::int64_t PhotosDbBuilder::album(Album album) {
  const auto pk = take_pk(album.pk, next_album_pk_);
  albums_.push_back(std::move(album));
  return pk;
}

std::int64_t PhotosDbBuilder::memory(Memory memory) {
  const auto pk = take_pk(memory.pk, next_memory_pk_);
  memories_.push_back(std::move(memory));
  return pk;
}

std::int64_t PhotosDbBuilder::highlight(Highlight highlight) {
  const auto pk = take_pk(highlight.pk, next_highlight_pk_);
  highlights_.push_back(std::move(highlight));
  return pk;
}

PhotosDbBuilder& PhotosDbBuilder::raw_sql(std::string sql) {
  // Kept as given; the closing semicolon is added when the SQL is assembled.
  raw_.push_back(std::move(sql));
  return *this;
}

// Covers the half-open range from `from` up to `to`, cut off at the number of assets. Without an
// asset table the result is empty, because the inserts would have no target.
std::string PhotosDbBuilder::assets_sql(std::size_t from, std::size_t to) const {
  std::string sql;
  if (!schema_.asset_table) return sql;
  for (std::size_t i = from; i < std::min(to, assets_.size()); ++i) sql += asset_sql(schema_, assets_[i]);
  return sql;
}

std::string PhotosDbBuilder::collections_and_raw_sql() const {
  std::string sql;
  if (schema_.album_table) {
    for (const auto& a : albums_) sql += album_sql(schema_, a);
  }
  if (schema_.memory_table) {
    for (const auto& m : memories_) sql += memory_sql(schema_, m);
  }
  if (schema_.highlight_table) {
    for (const auto& h : highlights_) sql += highlight_sql(schema_, h);
  }
  // Raw statements come last, so they can change or delete rows inserted before them.
  for (const auto& r : raw_) sql += r + ";\n";
  return sql;
}

fs::path PhotosDbBuilder::write(const fs::path& file) const {
  auto conn = open_or_fail(file);
  exec_or_fail(conn, "BEGIN;\n" + schema_sql(schema_) + assets_sql(0, assets_.size()) + collections_and_raw_sql() +
                         "COMMIT;");
  return file;
}

fs::path PhotosDbBuilder::write_wal(const fs::path& file, std::size_t keep_in_db) const {
  // Build next to the target, then copy both files while the writer is open: closing would checkpoint.
  const fs::path work = file.parent_path() / (file.filename().native() + ".building");
  auto conn = open_or_fail(work);
  // The switch to WAL has to happen outside a transaction, so it precedes the first BEGIN.
  exec_or_fail(conn, "PRAGMA journal_mode=WAL");
  exec_or_fail(conn, "BEGIN;\n" + schema_sql(schema_) + assets_sql(0, keep_in_db) + "COMMIT;");
  // Moves the first batch into the database file and empties the log, so the log afterwards holds
  // only the second batch.
  exec_or_fail(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Otherwise SQLite would checkpoint by itself once the log grew large enough, moving later rows
  // into the database file.
  exec_or_fail(conn, "PRAGMA wal_autocheckpoint=0");
  // With five assets and `keep_in_db` 3, the first three are in the database file, while the last
  // two, the collections and the raw SQL are in the log.
  exec_or_fail(conn, "BEGIN;\n" + assets_sql(keep_in_db, assets_.size()) + collections_and_raw_sql() + "COMMIT;");
  std::error_code ec;
  fs::copy_file(work, file, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "PhotosDbBuilder: copy " << work << ": " << ec.message();
  // The -shm file is not copied; it is an index that SQLite can rebuild from the log.
  fs::copy_file(fs::path(work.native() + "-wal"), fs::path(file.native() + "-wal"),
                fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "PhotosDbBuilder: copy wal: " << ec.message();
  return file;
}

struct PhotosDbBuilder::BulkWriter::Impl {
  Schema schema;
  std::optional<db::Connection> conn;
  std::string error;

  void run(const std::string& sql) {
    // The first error sticks: later statements are skipped, so the message names the original
    // cause and not its consequences.
    if (!error.empty()) return;
    if (!conn) {
      error = "not open";
      return;
    }
    // The quoted SQL is cut to 200 bytes to keep the message short.
    if (auto r = conn->exec(sql); !r) error = fmt::format("{}: {}", sql.substr(0, 200), r.error().text);
  }
};

PhotosDbBuilder::BulkWriter::BulkWriter(const fs::path& file, Schema schema) : impl_(std::make_unique<Impl>()) {
  impl_->schema = std::move(schema);
  std::error_code ec;
  fs::remove(file, ec);
  auto conn = db::Connection::open(file.native(), db::kReadWriteCreate);
  if (!conn) {
    impl_->error = fmt::format("open {}: {}", file.string(), conn.error().text);
    return;
  }
  impl_->conn.emplace(std::move(*conn));
  impl_->run("PRAGMA journal_mode=OFF");
  impl_->run("PRAGMA synchronous=OFF");
  // This transaction stays open across the row calls until `commit`, avoiding a commit per row.
  impl_->run("BEGIN");
  impl_->run(schema_sql(impl_->schema));
}

PhotosDbBuilder::BulkWriter::BulkWriter(const fs::path& file) : BulkWriter(file, Schema{}) {}

// Defined here, where `Impl` is complete, as the unique_ptr needs to delete it. It does not
// commit.
PhotosDbBuilder::BulkWriter::~BulkWriter() = default;

// Unlike the builder, the writer assigns no keys, so the caller must set `pk`; the album, memory
// and highlight calls need it too.
void PhotosDbBuilder::BulkWriter::asset(const Asset& a) { impl_->run(asset_sql(impl_->schema, a)); }
void PhotosDbBuilder::BulkWriter::album(const Album& a) { impl_->run(album_sql(impl_->schema, a)); }
void PhotosDbBuilder::BulkWriter::memory(const Memory& m) { impl_->run(memory_sql(impl_->schema, m)); }
void PhotosDbBuilder::BulkWriter::highlight(const Highlight& h) { impl_->run(highlight_sql(impl_->schema, h)); }
void PhotosDbBuilder::BulkWriter::exec(const std::string& sql) { impl_->run(sql); }

bool PhotosDbBuilder::BulkWriter::commit() {
  // After an earlier error COMMIT is not sent, and the result is false with that error still in
  // `error()`.
  impl_->run("COMMIT");
  return impl_->error.empty();
}

const std::string& PhotosDbBuilder::BulkWriter::error() const { return impl_->error; }

}  // namespace qm::test
