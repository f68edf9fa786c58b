/*
 * Gives the upload tests scratch database files, fixture paths and one-shot SQL access, and builds
 * conversations of a chosen JSON size. The SQL helpers go through connect, which opens the file
 * anew for a call, so they share no connection state. Trouble is reported with ADD_FAILURE, which
 * marks the test failed but lets it run on; that is why the helpers then hand back a fallback such
 * as -1, nullopt or an empty list.
 */
#include "upload_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "upload/upload_records.h"

namespace qm::test::upload {

namespace fs = std::filesystem;

namespace {

// A non-empty QM_BINARY_DIR wins. Otherwise the folder of the running executable is used, and the
// current directory when the /proc link can't be read.
fs::path binary_dir() {
  if (const char* dir = std::getenv("QM_BINARY_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The open mode creates a missing file, so a mistyped path tends to show up later as a missing
// table, not as an open error.
std::optional<db::Connection> connect(const fs::path& db) {
  auto conn = db::Connection::open(db.string(), db::kReadWriteCreate);
  if (!conn) {
    ADD_FAILURE() << "open " << db << ": " << conn.error().text;
    return std::nullopt;
  }
  return std::move(*conn);
}

}  // namespace

fs::path out_dir() {
  const fs::path dir = binary_dir() / "tests" / "upload" / "out";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path fresh_out_db(std::string_view name) {
  const fs::path p = out_dir() / std::string(name);
  std::error_code ec;
  // SQLite may apply a leftover -wal or -journal to a new database of the same name, so the side
  // files go together with it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
  return p;
}

fs::path fixture_path(std::string_view relative) {
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / std::string(relative);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void exec_sql(const fs::path& db, std::string_view sql) {
  auto conn = connect(db);
  if (!conn) return;
  if (auto r = conn->exec(sql); !r) ADD_FAILURE() << "exec failed: " << r.error().text << "\n" << sql;
}

// A -1 may be a real value; only the recorded failure tells it from the fallback.
std::int64_t query_int(const fs::path& db, std::string_view sql) {
  auto conn = connect(db);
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

// A missing row and a NULL both come back as nullopt without failing the test.
std::optional<std::string> query_text(const fs::path& db, std::string_view sql) {
  auto conn = connect(db);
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
  auto conn = connect(db);
  if (!conn) return out;
  // The table-valued form takes the table name as a bound parameter; "notnull" is quoted because
  // it is an SQLite keyword.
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
    // pk is the column's 1-based place in the primary key, so a two-column key reads PK1 and PK2.
    if (pk != 0) d += " PK" + std::to_string(pk);
    out.push_back(d);
  }
  return out;
}

parse::UploadConversation conversation_of_size(std::size_t size, std::size_t messages, std::string chat_id,
                                               std::int64_t first_id) {
  parse::UploadConversation c;
  c.chat_id = std::move(chat_id);
  c.chat_type = "individual";
  for (std::size_t i = 0; i < messages; ++i) {
    parse::UploadMessage m;
    m.message_id = first_id + static_cast<std::int64_t>(i);
    m.sender = "s";
    m.timestamp = "t";  // not a date-time: written unchanged in every zone
    c.messages.push_back(std::move(m));
  }
  // Measured last, with the name still empty: each 'n' then adds one byte, as it needs no
  // escaping. With a base of 120, a size of 200 takes 80 of them.
  const std::size_t base = qm::upload::conversation_size(c);
  if (size < base) {
    ADD_FAILURE() << "conversation_of_size: " << size << " is below the minimum " << base;
    return c;
  }
  c.name.assign(size - base, 'n');
  return c;
}

}  // namespace qm::test::upload
