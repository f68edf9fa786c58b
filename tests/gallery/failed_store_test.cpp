/*
 * Checks the SQLite table that remembers gallery photos whose upload failed, so that they can be
 * tried again. Stores are opened for one user each on a shared database file, failures are saved
 * through `persist_failed_batch` or `save_failed`, and the counts and retry lists are read back.
 * Where the public calls do not show enough, the tests read the table through a connection of
 * their own. Further cases cover upgrading an older table and writing to a file that is no longer
 * a database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.h"
#include "gallery/gallery_failed_store.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::gallery::failed_store_test {
namespace {

namespace fs = std::filesystem;
using Store = qm::gallery::GalleryFailedStore;

class FailedStoreFixture : public test::TempFolderTest {
 protected:
  // The database has a folder to itself, so a test can delete it together with SQLite's side files
  // and start afresh.
  std::string path() const { return (scratch_.path() / "db" / "quillmere.db").string(); }
  // Stores for different users share the one file; the user given here decides whose rows a store
  // sees.
  Store open_store(std::string user = "u1") {
    auto s = Store::open(path(), std::move(user));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  // Returns the first column of each row as text, NULL as the word "NULL" and numbers by way of
  // double. It opens its own connection, so it sees what was really committed and not a store's
  // private state.
  std::vector<std::string> strings(const std::string& sql) {
    auto c = db::Connection::open(path(), db::kReadWriteCreate);
    EXPECT_TRUE(c);
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error().text;
    std::vector<std::string> out;
    while (*st->step()) {
      const auto v = st->row();
      out.push_back(v.is_null(0) ? "NULL" : v.column_type(0) == SQLITE_TEXT ? *v.get<std::string>(0)
                                                                            : fmt::format("{}", *v.get<double>(0)));
    }
    return out;
  }
  void exec(const std::string& sql) {
    auto c = db::Connection::open(path(), db::kReadWriteCreate);
    ASSERT_TRUE(c && c->exec(sql)) << sql;
  }
  // Every photo has the same date, name and path, so rows differ by id and hash alone unless a
  // test changes a field.
  static GalleryAsset photo(std::string id, std::optional<std::string> sha = std::nullopt) {
    GalleryAsset a;
    a.asset_id = std::move(id);
    a.taken_at = "2023-01-10T10:00:00.000";
    a.filename = "IMG_1.HEIC";
    a.file_path = "/b/ab/abcdef";
    a.sha256 = std::move(sha);
    return a;
  }

  test::ScratchDir scratch_;
  test::LogCapture log_;
};

using GalleryFailedStore = FailedStoreFixture;

TEST_F(GalleryFailedStore, FreshTableAndLegacyUpgrade) {
  open_store();
  EXPECT_EQ(strings("SELECT name FROM pragma_table_info('gallery_failed_media') ORDER BY cid"),
            (std::vector<std::string>{"user_id", "asset_id", "backup_path", "file_path", "filename", "taken_at",
                                      "retry_count", "error_message", "sha256", "latitude", "longitude",
                                      "created_at_utc", "updated_at_utc"}));
  EXPECT_NE(strings("SELECT sql FROM sqlite_master WHERE name = 'gallery_failed_media'")[0].find(
                "PRIMARY KEY (user_id, asset_id)"),
            std::string::npos);
  // WAL mode is recorded in the database file, which is why this separate connection can see that
  // the store turned it on.
  EXPECT_EQ(strings("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));

  fs::remove_all(scratch_.path() / "db");
  fs::create_directories(scratch_.path() / "db");
  // The older table has no backup_path, sha256, latitude or longitude, the four columns the next
  // open must add. Its three rows belong to two users.
  exec("CREATE TABLE gallery_failed_media (user_id TEXT NOT NULL, asset_id TEXT NOT NULL, file_path TEXT NOT NULL, "
       "filename TEXT NOT NULL, taken_at TEXT NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0, error_message TEXT "
       "NOT NULL DEFAULT '', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc TEXT NOT NULL "
       "DEFAULT (datetime('now')), PRIMARY KEY (user_id, asset_id));"
       "INSERT INTO gallery_failed_media (user_id, asset_id, file_path, filename, taken_at) VALUES "
       "('u1','a','f','n','t'), ('u1','b','f','n','t'), ('u2','c','f','n','t')");
  auto store = open_store();
  EXPECT_EQ(log_.count("added missing column on legacy table"), 4u);
  const char* kLegacy =
      "gallery_failed_media: pre-migration rows with no backup_path — these won't be retried automatically and "
      "won't appear in the SourcePicker count for any backup";
  // All three rows lack a backup path, and the warning counts them across users although the store
  // was opened for "u1".
  EXPECT_EQ(log_.find(kLegacy)->field("orphan_rows"), "3");
  // The warning comes again because the rows still have no backup, but the count of added columns
  // must stay at four.
  open_store();
  EXPECT_EQ(log_.count(kLegacy), 2u);
  EXPECT_EQ(log_.count("added missing column on legacy table"), 4u) << "a second open alters nothing";
  // Legacy rows are the user's, but no backup's.
  EXPECT_EQ(*store.pending_count(), 2);
  EXPECT_EQ(*store.total_count(), 2);
  EXPECT_EQ(*store.pending_count_for_backup("/backups/B1"), 0);
  EXPECT_TRUE(store.load_retryable("/backups/B1")->empty());
}

// Saves photo A repeatedly for one user and follows what is replaced and what stays. The first
// failure stores a retry count of 0, so the third one leaves it at 2.
TEST_F(GalleryFailedStore, RepeatedFailuresCountAndKeepFirstFacts) {
  auto store = open_store();
  auto other = open_store("u2");
  const error::AppError err = error::AppError::database("upload", "boom");
  persist_failed_batch(store, std::vector{photo("A", "H")}, err, "B1");
  const auto created = strings("SELECT created_at_utc FROM gallery_failed_media");
  // This failure comes from another backup, with another name and no hash. The backup must be
  // updated while the name from the first failure is kept.
  auto second = photo("A");
  second.filename = "renamed.jpg";
  persist_failed_batch(store, std::vector{second}, err, "B2");
  persist_failed_batch(store, std::vector{photo("A", "H2")}, err, "B2");
  persist_failed_batch(other, std::vector{photo("A")}, err, "B2");
  GalleryAsset no_file = photo("N");
  // Without a file path there is nothing to upload later, so this photo must not get a row. The
  // single row loaded below confirms it.
  no_file.file_path.reset();
  persist_failed_batch(store, std::vector{no_file}, err, "B2");

  auto rows = store.load_retryable("B2");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.retry_count, 2);
  EXPECT_EQ(r.backup_path, "B2");
  EXPECT_EQ(r.sha256, "H2");
  EXPECT_EQ(r.filename, "IMG_1.HEIC");
  EXPECT_EQ(r.taken_at, "2023-01-10T10:00:00.000");
  EXPECT_EQ(r.error_message, "upload: boom");
  // The time of the first failure must survive later ones. The query is limited to "u1" because
  // "u2" has a row for the same photo by now.
  EXPECT_EQ(strings("SELECT created_at_utc FROM gallery_failed_media WHERE user_id = 'u1'"), created);

  const auto pending = *store.pending_count();
  // The fourth failure raises the count to 3, which ends the retries: the row leaves the pending
  // list and count, yet it stays in the total.
  persist_failed_batch(store, std::vector{photo("A")}, err, "B2");
  EXPECT_TRUE(store.load_retryable("B2")->empty());
  EXPECT_EQ(*store.pending_count(), pending - 1);
  EXPECT_EQ(*store.total_count(), 1);
  EXPECT_EQ(*other.total_count(), 1) << "the other user's row is its own";
  EXPECT_EQ(*other.pending_count_for_backup("B2"), 1);

  // An id without a row is no error. Removal also keeps to its own user, so the row "u2" has for A
  // remains.
  const std::vector<std::string> ids{"A", "missing"};
  ASSERT_TRUE(store.remove_succeeded(ids));
  EXPECT_EQ(*store.total_count(), 0);
  EXPECT_EQ(*other.total_count(), 1);
}

TEST_F(GalleryFailedStore, TopReasonsAndCounts) {
  auto store = open_store();
  // Runs on across all reasons, so each row gets its own asset id and none is taken for a repeated
  // failure.
  int n = 0;
  for (const auto& [text, rows] : std::vector<std::pair<std::string, int>>{{"four", 4}, {"three", 3}, {"two", 2},
                                                                          {"one", 1}, {"", 2}}) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(store.save_failed({.asset_id = fmt::format("a{}", n++), .backup_path = "B", .file_path = "f",
                                     .filename = "n", .taken_at = "t", .error_message = text}));
    }
  }
  auto top = store.top_reasons(3);
  ASSERT_TRUE(top);
  // The two rows with an empty message tie with "two" but do not appear as a reason. They still
  // count towards the total: 4 + 3 + 2 + 1 + 2 = 12.
  EXPECT_EQ(*top, (std::vector<std::pair<std::string, std::int64_t>>{{"four", 4}, {"three", 3}, {"two", 2}}));
  EXPECT_EQ(*store.total_count(), 12);
}

TEST_F(GalleryFailedStore, WriteFailuresAreLoggedAndEmptyRemovalOpensNothing) {
  // Opened while the database is still good, so what fails later is the writing and not the
  // opening.
  auto ghost = Store::open(path(), "u1");
  ASSERT_TRUE(ghost);
  fs::remove_all(scratch_.path() / "db");
  fs::create_directories(scratch_.path() / "db");
  std::ofstream(path()) << "this is not a database file, and it is long enough to be read as one";
  const error::AppError err = error::AppError::database("upload", "boom");
  // The batch call returns nothing to check, so the log is the only sign of failure. Two photos
  // must give two lines, which shows that the first failure does not stop the batch.
  persist_failed_batch(*ghost, std::vector{photo("A"), photo("B")}, err, "B1");
  EXPECT_EQ(log_.count("Gallery failed-store write failed"), 2u);

  auto ok = Store::open(path() + "-other", "u1");
  ASSERT_TRUE(ok);
  // Deleting the file turns it into a detector: opening the database again would bring it back, so
  // its absence shows that an empty list returns before any connection is made.
  fs::remove(path() + "-other");
  ASSERT_TRUE(ok->remove_succeeded({}));
  EXPECT_FALSE(fs::exists(path() + "-other"));
}

}  // namespace
}  // namespace qm::gallery::failed_store_test
