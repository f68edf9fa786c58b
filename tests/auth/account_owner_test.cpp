/*
 * Signs accounts in, fetches their profile, and then looks into the cache database and the retry
 * staging folder to see whether earlier local data is still there. The owner row and any clearing
 * are checked after the fetch, so a test queues its rows and file first, fetches, and then counts.
 * Tables take part by being registered; one table stays unregistered as a control. The later tests
 * cover the registry's name rules and a cache database that cannot be located.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/account_owner.h"
#include "auth/user_scoped_state.h"
#include "commands/auth_commands.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "media/retry_stage.h"
#include "support/account_fixture.h"

namespace qm::auth::account_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kClearedLine = "local sync state belonged to another account — cleared";

class AccountOwner : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    ASSERT_TRUE(user_scoped_state::register_table("failed_attachments"));
    ASSERT_TRUE(user_scoped_state::register_table("im_checkpoint"));
    exec("CREATE TABLE IF NOT EXISTS failed_attachments (id INTEGER PRIMARY KEY, path TEXT);"
         "CREATE TABLE IF NOT EXISTS im_checkpoint (chat TEXT, last_id INTEGER);"
         "CREATE TABLE IF NOT EXISTS unrelated (v TEXT);");
  }

  // The move is needed because *conn is an lvalue inside the result object, and returning it as it
  // stands would ask for a copy.
  db::Connection open() {
    auto path = db::cache_db_path();
    EXPECT_TRUE(path);
    auto conn = db::open(path.value_or(""), "cache DB");
    EXPECT_TRUE(conn) << conn.error().display();
    return std::move(*conn);
  }
  void exec(std::string_view sql) {
    auto conn = open();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error().text;
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; a keyword
  // such as order would have to arrive already quoted. An unreadable count becomes -1, which no
  // real count equals.
  std::int64_t rows(std::string_view table) {
    auto conn = open();
    auto st = conn.prepare("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value_or(-1);
  }
  // Returns every row, so an owner left beside the new one would show up as a second element. A
  // missing table gives an empty list.
  std::vector<std::string> owners() {
    auto conn = open();
    auto st = conn.prepare("SELECT user_id FROM account_owner");
    std::vector<std::string> out;
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->row().get<std::string>(0).value_or("?"));
    return out;
  }
  // Adds 2 + 1 rows to registered tables, one row to the control table and one staged file. Calls
  // add up, so the expected counts hold only from empty tables.
  void queue_local_state() {
    exec("INSERT INTO failed_attachments (path) VALUES ('a.jpg'), ('b.jpg');"
         "INSERT INTO im_checkpoint VALUES ('chat-1', 7);"
         "INSERT INTO unrelated VALUES ('stays');");
    auto dir = media::retry_stage::staging_dir();
    ASSERT_TRUE(dir);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the next step.
    std::ofstream(*dir / "1_a.jpg") << "jpeg";
  }
  bool retry_folder_empty() {
    auto dir = media::retry_stage::staging_dir();
    return dir && fs::is_empty(*dir);
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void fetch() {
    auto answer = commands::get_user_profile(state());
    ASSERT_TRUE(answer) << answer.error().display();
  }
};

TEST_F(AccountOwner, AnotherAccountClearsTheLocalState) {
  ASSERT_TRUE(service().add_account({{"email", "grace@example.org"}, {"password", "pw-2"}, {"id", "u-77"}}));
  sign_in();
  fetch();
  EXPECT_EQ(owners(), std::vector<std::string>{"u-42"});
  queue_local_state();
  fetch();  // the same account again: nothing cleared
  EXPECT_EQ(rows("failed_attachments"), 2);

  ASSERT_TRUE(commands::logout(state()));
  sign_in("grace@example.org", "pw-2");
  fetch();
  const auto cleared = logs_.find_all(kClearedLine);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].level, log::Level::warn);
  EXPECT_EQ(cleared[0].target, "lifecycle");
  // Both registered tables are listed with their own counts, and rows is their sum, 2 + 1 = 3. The
  // staged file is not part of it.
  EXPECT_EQ(cleared[0].field("tables"), "failed_attachments=2,im_checkpoint=1");
  EXPECT_EQ(cleared[0].field("rows"), "3");
  EXPECT_EQ(rows("failed_attachments"), 0);
  EXPECT_EQ(rows("im_checkpoint"), 0);
  EXPECT_EQ(rows("unrelated"), 1);
  EXPECT_TRUE(retry_folder_empty());
  EXPECT_EQ(owners(), std::vector<std::string>{"u-77"});

  // Signing in again as the same person clears nothing.
  queue_local_state();
  ASSERT_TRUE(commands::logout(state()));
  sign_in("grace@example.org", "pw-2");
  fetch();
  EXPECT_EQ(logs_.count(kClearedLine), 1u);
  EXPECT_EQ(rows("failed_attachments"), 2);
  EXPECT_FALSE(retry_folder_empty());

  // A sign-in whose credential save fails (a misnamed store) leaves the signed-in person in place.
  const ordered_json before = *commands::get_current_session(state());
  store_->replace_with(make_credential_backend("plainfile"));
  auto failed = commands::login(state(), std::string(kEmail), std::string(kPassword));
  // Undone before the ASSERT below, which would otherwise return early with the misnamed store
  // still in place.
  store_->replace_with(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*commands::get_current_session(state()), before);
  EXPECT_EQ(before["user_id"], "u-77");
}

// The rows are queued before any owner is on record. With no earlier owner to differ from, the
// fetch records u-42 and keeps both rows.
TEST_F(AccountOwner, TheFirstOwnerIsRecordedWithoutClearing) {
  queue_local_state();
  sign_in();
  fetch();
  EXPECT_EQ(owners(), std::vector<std::string>{"u-42"});
  EXPECT_EQ(rows("failed_attachments"), 2);
  EXPECT_EQ(logs_.count(kClearedLine), 0u);
}

TEST_F(AccountOwner, RegistryTakesPlainIdentifiersOnly) {
  for (const char* bad : {"", "1st", "a-b", "x; DROP TABLE unrelated", "t\"", "naïve"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(user_scoped_state::register_table(bad));
  }
  // An SQL keyword is still a plain identifier, so it is accepted. Registering it again succeeds
  // too but adds no second entry.
  ASSERT_TRUE(user_scoped_state::register_table("order"));
  ASSERT_TRUE(user_scoped_state::register_table("order"));
  ASSERT_TRUE(user_scoped_state::register_table("never_created"));
  const auto names = user_scoped_state::tables();
  EXPECT_EQ(std::count(names.begin(), names.end(), "order"), 1);

  exec("CREATE TABLE \"order\" (v INTEGER); INSERT INTO \"order\" VALUES (1), (2);"
       "INSERT INTO im_checkpoint VALUES ('c', 1);");
  auto conn = open();
  auto cleared = user_scoped_state::clear_all(conn);
  ASSERT_TRUE(cleared) << cleared.error().display();
  // A registered table that is empty is reported with 0, while never_created, which has no table
  // behind it, is left out and does not make the call fail.
  EXPECT_EQ(*cleared, (std::vector<user_scoped_state::ClearedTable>{
                          {"failed_attachments", 0}, {"im_checkpoint", 1}, {"order", 2}}));
  EXPECT_EQ(rows("unrelated"), 0);  // empty from the start, and never registered
}

TEST_F(AccountOwner, ADatabaseFailureKeepsTheProfile) {
  sign_in();
  // Taken away after sign-in, so that just the owner check meets the missing folder. The fetch
  // still has to succeed; the failure shows up as a warning.
  temp_.env().roaming_data = std::nullopt;
  fetch();
  const auto* warn = logs_.find("user_profile_service: account owner check failed");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("error"), "no data dir on this platform");
  EXPECT_EQ(session().user_id, "u-42");
}

}  // namespace
}  // namespace qm::auth::account_tests
