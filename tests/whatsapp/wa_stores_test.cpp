/*
 * Runs the WhatsApp failed-media store and checkpoint store against real SQLite files in scratch
 * folders. Tests act through the store's own calls, then read the table with separate SQL helpers,
 * so a result does not rest on the store's own view of its data. Two fixtures cover the stores one
 * at a time. The last test puts both in one database and switches the account owner, which must
 * empty both tables.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/account_owner.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
#include "support/wa_store_fixtures.h"
#include "transfer/retry.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The fixture has the same name as the store class, so the store has to be written
// whatsapp::WaFailedStore throughout.
class WaFailedStore : public ::testing::Test {
 protected:
  // The extra cache folder lets a test delete the database together with its whole directory.
  fs::path db() const { return scratch_.path() / "cache" / "quillmere.db"; }
  whatsapp::WaFailedStore open() { return whatsapp::WaFailedStore::open(db().string()).value(); }
  // Joins the columns as count|path|filename|error, or gives "none" when the query yields nothing.
  // It filters on message_id alone although the key also holds chat_jid, so a test should use a
  // message id in one chat only.
  std::string row(std::string_view message_id) {
    return test::query_text(db(), "SELECT retry_count || '|' || file_path || '|' || filename || '|' || error_message "
                                  "FROM wa_failed_media WHERE message_id = '" + std::string(message_id) + "'")
        .value_or("none");
  }
  test::ScratchDir scratch_;
};

TEST_F(WaFailedStore, CreatesTheTableInWalMode) {
  (void)open();
  (void)open();  // a second open changes nothing
  // SQLite keeps the text of the CREATE statement, so this comparison fails even on a change of
  // spacing or column order.
  EXPECT_EQ(test::query_text(db(), "SELECT sql FROM sqlite_master WHERE name = 'wa_failed_media'"),
            "CREATE TABLE wa_failed_media (message_id TEXT NOT NULL, chat_jid TEXT NOT NULL, file_path TEXT NOT "
            "NULL, filename TEXT NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0, error_message TEXT NOT NULL "
            "DEFAULT '', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc TEXT NOT NULL "
            "DEFAULT (datetime('now')), PRIMARY KEY (message_id, chat_jid))");
  // WAL mode is stored in the database file, so it also shows on a connection the store did not
  // open.
  EXPECT_EQ(test::query_text(db(), "PRAGMA journal_mode"), "wal");
}

TEST_F(WaFailedStore, CountedAndUncountedFailuresOfOneKey) {
  const auto store = open();
  ASSERT_TRUE(store.save_failed_keep_count({"m1", "c@g.us", "/a", "first.jpg", 0, "e1"}));
  EXPECT_EQ(row("m1"), "0|/a|first.jpg|e1");
  // The key exists, so the given 7 is ignored and the stored count goes from 0 to 1. Path and
  // error are replaced, but the first filename stays.
  ASSERT_TRUE(store.save_failed({"m1", "c@g.us", "/b", "second.jpg", 7, "e2"}));
  EXPECT_EQ(row("m1"), "1|/b|first.jpg|e2");
  // Same update without counting: the 9 is ignored and the count stays 1.
  ASSERT_TRUE(store.save_failed_keep_count({"m1", "c@g.us", "/c", "third.jpg", 9, "e3"}));
  EXPECT_EQ(row("m1"), "1|/c|first.jpg|e3");
  // A new key takes the given count.
  ASSERT_TRUE(store.save_failed_keep_count({"m2", "c@g.us", "/d", "d.jpg", 2, "e4"}));
  EXPECT_EQ(row("m2"), "2|/d|d.jpg|e4");
}

TEST_F(WaFailedStore, ReadsCountOnlyRowsBelowTheLimitAndThePruneTakesTheRest) {
  const auto store = open();
  // With a limit of 3, the rows at 0, 1 and 2 are still retryable, while those at 3 and 5 are
  // exhausted.
  test::seed_wa_failed_rows(db());  // counts 0, 1, 2, 3, 5
  EXPECT_EQ(store.pending_count().value(), 3);
  auto rows = store.load_retryable().value();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_LT(r.retry_count, transfer::kRowRetryLimit);
  const auto by_chat = store.pending_by_chat().value();
  EXPECT_EQ(by_chat, (std::unordered_map<std::string, std::int64_t>{{"a@g.us", 2}, {"b@g.us", 1}}));

  // Pruning deletes the exhausted rows and returns their file paths. Sorting keeps the check
  // independent of the order they come back in.
  auto pruned = store.prune_exhausted().value();
  std::sort(pruned.begin(), pruned.end());
  EXPECT_EQ(pruned, (std::vector<std::string>{"/retry/m3", "/retry/m5"}));
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM wa_failed_media"), 3);
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM wa_failed_media WHERE retry_count >= 3"), 0);

  // A chat whose only row has reached the limit gets no map entry at all, not an entry of zero.
  ASSERT_TRUE(store.save_failed({"m9", "c@g.us", "/x", "x", 3, ""}));
  EXPECT_TRUE(store.pending_by_chat().value().count("c@g.us") == 0);
}

TEST_F(WaFailedStore, RemoveSucceededIsAllOrNothingAndAnEmptyListTouchesNothing) {
  const whatsapp::WaFailedStore missing_store = open();
  // With the folder gone, an empty removal that recreated it would be noticed below.
  fs::remove_all(db().parent_path());
  EXPECT_TRUE(missing_store.remove_succeeded({}));
  EXPECT_FALSE(fs::exists(db().parent_path()));

  const auto store = open();
  test::seed_wa_failed_rows(db());
  // The second key matches no row. That is not an error, and the known key is still removed,
  // leaving 4 of 5 rows.
  const std::vector<whatsapp::WaMediaKey> keys{{"m0", "a@g.us"}, {"nope", "a@g.us"}};
  ASSERT_TRUE(store.remove_succeeded(keys));
  EXPECT_EQ(row("m0"), "none");
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM wa_failed_media"), 4);
}

TEST_F(WaFailedStore, ErrorsNameTheStep) {
  const auto store = open();
  test::exec_sql(db(), "DROP TABLE wa_failed_media");
  const auto count = store.pending_count();
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind, error::ErrorKind::Database);
  // The message is the store's step name followed by SQLite's own text.
  EXPECT_TRUE(count.error().message.starts_with("WA pending_count: no such table")) << count.error().message;
  const auto saved = store.save_failed({"m", "c", "/p", "f", 0, ""});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.starts_with("WA save_failed: ")) << saved.error().message;
}

class WaCheckpointStore : public ::testing::Test {
 protected:
  fs::path db() const { return scratch_.path() / "quillmere.db"; }
  std::string run_columns() {
    return test::query_text(db(), "SELECT run_start_anchor || '|' || run_in_progress FROM wa_checkpoint WHERE id = 1")
        .value_or("none");
  }
  test::ScratchDir scratch_;
};

TEST_F(WaCheckpointStore, UpgradesALegacyTableInPlace) {
  // Without the anchor, both run_start_anchor and run_in_progress must be added; with it, only
  // run_in_progress.
  struct LegacyCase {
    bool with_anchor;
    std::size_t added;
  };
  for (const LegacyCase c : {LegacyCase{false, 2}, LegacyCase{true, 1}}) {
    SCOPED_TRACE(c.with_anchor);
    fs::remove(db());
    test::make_legacy_wa_checkpoint(db(), c.with_anchor);
    // Created anew for each case, so the count covers this upgrade alone.
    test::LogCapture logs;
    const auto store = whatsapp::WaCheckpointStore::open(db().string());
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(logs.count("added missing column on legacy table"), c.added);
    std::vector<std::string> names;
    for (const auto& c : test::column_names(db(), "wa_checkpoint")) names.push_back(c.substr(0, c.find(' ')));
    EXPECT_EQ(names,
              (std::vector<std::string>{"id", "last_known_pk", "first_known_pk", "updated_at_utc", "run_start_anchor",
                                        "run_in_progress"}));
    // Joining with || gives NULL if either side is NULL, so this also proves that the added
    // columns hold real zeros.
    EXPECT_EQ(run_columns(), "0|0");
    EXPECT_EQ(store->read_forward_run().value(), false);
  }
}

TEST_F(WaCheckpointStore, MarkAndClear) {
  const auto store = whatsapp::WaCheckpointStore::open(db().string()).value();
  EXPECT_EQ(store.read_forward_run().value(), false);
  ASSERT_TRUE(store.clear_forward_run());
  EXPECT_EQ(run_columns(), "0|0");
  ASSERT_TRUE(store.mark_forward_run());
  EXPECT_EQ(store.read_forward_run().value(), true);
  // Sets a nonzero anchor by hand; otherwise the check below could not tell whether clearing
  // resets it along with the flag.
  test::exec_sql(db(), "UPDATE wa_checkpoint SET run_start_anchor = 9");
  ASSERT_TRUE(store.clear_forward_run());
  EXPECT_EQ(store.read_forward_run().value(), false);
  EXPECT_EQ(run_columns(), "0|0");
  EXPECT_EQ(test::query_int(db(), "SELECT last_known_pk + first_known_pk FROM wa_checkpoint"), 0);
  EXPECT_TRUE(whatsapp::WaCheckpointStore::open(db().string()).has_value());
}

TEST(WaAccountIsolation, AnotherAccountEmptiesBothTables) {
  test::ScratchDir scratch;
  const auto db = scratch.path() / "quillmere.db";
  const auto failed = whatsapp::WaFailedStore::open(db.string()).value();
  const auto checkpoint = whatsapp::WaCheckpointStore::open(db.string()).value();
  // Records user-1 as owner before any rows are seeded, so the next call sees a change of account.
  ASSERT_TRUE(auth::account_owner::reconcile(db.string(), "user-1", {}));
  test::seed_wa_failed_rows(db);
  ASSERT_TRUE(checkpoint.mark_forward_run());

  test::LogCapture logs;
  const auto outcome = auth::account_owner::reconcile(db.string(), "user-2", {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->cleared);
  // Pending counts skip exhausted rows, so zero here does not prove the table empty; the logged
  // wa_failed_media=5 accounts for all five seeded rows.
  EXPECT_EQ(failed.pending_count().value(), 0);
  EXPECT_EQ(checkpoint.read_forward_run().value(), false);
  const auto* line = logs.find("local sync state belonged to another account — cleared");
  ASSERT_NE(line, nullptr);
  const std::string tables = line->field("tables").value_or("");
  EXPECT_NE(tables.find("wa_failed_media=5"), std::string::npos) << tables;
  EXPECT_NE(tables.find("wa_checkpoint=1"), std::string::npos) << tables;
}

}  // namespace
}  // namespace qm
