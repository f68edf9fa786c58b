// Account isolation in the shipped program: the tables of the user-scoped list are emptied by the
// real `quillmere` binary when another account signs in (not by a test binary that links the stores).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/user_scoped_tables.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_synced_store.h"
#include "imessage/failed_store.h"
#include "imessage/im_checkpoint_store.h"
#include "support/fake_service.h"
#include "support/program.h"
#include "transfer/completion_outbox.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Direct connection for looking into the cache database from outside the program. It owns the
// handle and closes it in the destructor, so copying is deleted. SQL that fails is reported as a
// test failure at once, and the caller gets an empty list or false.
class Sqlite {
 public:
  explicit Sqlite(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // The rows of a one-column query, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      // The pointer from SQLite is valid only until the next step or finalize, so the text is
      // copied here. NULL becomes an empty string.
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  bool exec(const std::string& sql) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << (message ? message : "?");
    // Error text from sqlite3_exec belongs to the caller; freeing a null pointer does nothing.
    sqlite3_free(message);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One row of plausible values for any table: NOT NULL columns without a default get a value of their
// declared type; the rest keep their defaults.
std::string seed_row_sql(Sqlite& db, const std::string& table) {
  std::vector<std::string> names, values;
  // column() returns one column, so five facts are joined with tabs, char(9), and split again
  // below: name, declared type, NOT NULL flag, whether there is a default, and position in the
  // primary key, which is 0 outside it. "notnull" is quoted because it is also an SQL keyword.
  const auto info = db.column(fmt::format(
      "SELECT name || char(9) || type || char(9) || \"notnull\" || char(9) || (dflt_value IS NOT NULL) || char(9) || pk "
      "FROM pragma_table_info('{}')",
      table));
  for (const std::string& row : info) {
    std::vector<std::string> f;
    std::size_t at = 0;
    // Empty fields are kept, so a column without a declared type still has its flags at the same
    // indexes. For example, an id column splits into id, INTEGER, 0, 0, 1.
    for (std::size_t tab; (tab = row.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(row.substr(at, tab - at));
    f.push_back(row.substr(at));
    // Key columns are filled even when not declared NOT NULL: "id INTEGER PRIMARY KEY" reports 0
    // for the flag but 1 for the key. A column that is NOT NULL with a default gives 1 and 1 and
    // is left out.
    const bool needed = (f[2] == "1" && f[3] == "0") || f[4] != "0";
    if (!needed) continue;
    names.push_back('"' + f[0] + '"');
    const std::string type = f[1];
    // The type is matched by substring, INT first: BIGINT gives 1, BLOB gives a single zero byte,
    // and anything else, an empty type included, gives the text '1'.
    values.push_back(type.find("INT") != std::string::npos ? "1" : type.find("BLOB") != std::string::npos ? "x'00'" : "'1'");
  }
  return fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", table, fmt::join(names, ","), fmt::join(values, ","));
}

TEST(AccountIsolation, AnotherAccountSigningInEmptiesEveryUserScopedTable) {
  ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
  FakeService service(ordered_json{
      {"accounts", ordered_json::array({{{"email", "ada@example.org"}, {"password", "pw-a"}, {"id", "u-a"}},
                                        {{"email", "bo@example.org"}, {"password", "pw-b"}, {"id", "u-b"}}})}});
  ASSERT_TRUE(service.running()) << service.start_error();

  // Both sign-ins run with these same folders, so the second account meets the data left under the
  // first.
  const ProgramFolders folders;
  const EnvVars env = folders.env(service.base_url());
  const fs::path cache_db = folders.cache_db();

  // The bridge runs requests side by side, so the profile is asked for only once the login answered.
  const auto sign_in = [&](std::string_view email, std::string_view password) {
    // Each sign-in is a process of its own, and finish() below collects its exit status, so the
    // program has ended by the time the test touches the database itself.
    RunningProgram program(quillmere_program(), {"--headless"}, env);
    ASSERT_EQ(program.start_error(), "");
    const auto login =
        ask(program, ordered_json{{"id", 1}, {"cmd", "login"}, {"args", {{"email", email}, {"password", password}}}});
    // Not fatal, so that a refused login still reaches finish(), where the program's error output
    // is shown with a bad status.
    EXPECT_TRUE(login.contains("ok")) << login.dump();
    const auto profile = ask(program, ordered_json{{"id", 2}, {"cmd", "get_user_profile"}});
    EXPECT_TRUE(profile.contains("ok")) << profile.dump();
    const auto outcome = program.finish();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  };

  // A fatal assertion in the lambda leaves only the lambda; this wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(sign_in("ada@example.org", "pw-a"));
  // The stores create their tables; the program has not run them yet.
  ASSERT_TRUE(imessage::FailedStore::open(cache_db.string()));
  ASSERT_TRUE(imessage::ImCheckpointStore::init(cache_db.string()));
  ASSERT_TRUE(imessage::GuidLedger::open(cache_db.string(), "u-a"));
  ASSERT_TRUE(whatsapp::WaFailedStore::open(cache_db.string()));
  ASSERT_TRUE(whatsapp::WaCheckpointStore::open(cache_db.string()));
  ASSERT_TRUE(gallery::GalleryFailedStore::open(cache_db.string(), "u-a"));
  ASSERT_TRUE(gallery::GallerySyncedStore::open(cache_db.string(), "u-a"));
  ASSERT_TRUE(gallery::GalleryCheckpointStore::open(cache_db.string()));
  ASSERT_TRUE(transfer::CompletionOutbox::open(cache_db.string()));
  // A compressed copy of the first account's photo.
  const fs::path gallery_cache = cache_db.parent_path() / "gallery_cache";
  fs::create_directories(gallery_cache);
  std::ofstream(gallery_cache / "copy.jpg") << "jpeg";
  // And a tile of one of its photos in the grid.
  const fs::path photo_tiles = cache_db.parent_path() / "photo_tiles";
  // The tile sits one folder down, so the check at the end requires the subfolder to go too, not
  // just its file.
  fs::create_directories(photo_tiles / "0123456789abcdef");
  std::ofstream(photo_tiles / "0123456789abcdef" / "tile.jpg") << "jpeg";
  {
    Sqlite db(cache_db);
    // The list comes from the program's own code, so a table added to it is tested here without
    // further work, provided its store is opened above.
    for (const std::string_view table : app::user_scoped_tables()) {
      const std::string name(table);
      ASSERT_FALSE(db.column(fmt::format("SELECT name FROM sqlite_master WHERE type='table' AND name='{}'", name)).empty())
          << name << " does not exist: open its store above";
      // Rows left from the first run or from opening the stores would spoil the count of exactly
      // one, and could clash with the seeded key.
      db.exec(fmt::format("DELETE FROM \"{}\"", name));
      ASSERT_TRUE(db.exec(seed_row_sql(db, name)));
      ASSERT_EQ(db.column(fmt::format("SELECT COUNT(*) FROM \"{}\"", name)), std::vector<std::string>{"1"}) << name;
    }
  }

  // The connection used for seeding was closed at the end of its block, so the program starts
  // without the test holding the database open.
  ASSERT_NO_FATAL_FAILURE(sign_in("bo@example.org", "pw-b"));
  Sqlite db(cache_db);
  for (const std::string_view table : app::user_scoped_tables()) {
    // Each table held exactly one row before this sign-in, so a 0 here is the work of the second
    // run.
    EXPECT_EQ(db.column(fmt::format("SELECT COUNT(*) FROM \"{}\"", table)), std::vector<std::string>{"0"}) << table;
  }
  // The comparison covers the whole column, so the new account must be the only owner left, not
  // one added beside the old.
  EXPECT_EQ(db.column("SELECT user_id FROM account_owner"), std::vector<std::string>{"u-b"});
  EXPECT_TRUE(fs::is_empty(gallery_cache));
  EXPECT_TRUE(fs::is_empty(photo_tiles));

  const std::string logged = folders.log_text();
  const auto cleared = logged.find("local sync state belonged to another account — cleared");
  ASSERT_NE(cleared, std::string::npos);
  // Keeps the text from the message to the end of its line. If no newline follows, the length is
  // larger than what is left and substr stops at the end.
  const std::string line = logged.substr(cleared, logged.find('\n', cleared) - cleared);
  // The number after each name is the count of rows removed, 1 for the single row seeded in each
  // table.
  for (const auto table : {"gallery_failed_media=1", "gallery_synced_assets=1", "gallery_checkpoint=1"}) {
    EXPECT_NE(line.find(table), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qm::test
