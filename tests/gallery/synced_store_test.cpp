/*
 * Runs the gallery's SQLite stores on a scratch database: pairs of content hash and asset id
 * already uploaded, rows of failed uploads, and one checkpoint row. The tests call a store, then
 * look into the same database file with plain SQL, or damage it that way to see how reads and
 * writes report it. Two tests run the hash-based dedup, which reads the synced pairs, takes known
 * photos out of a batch and, in retry mode, clears their failed rows. The last test changes the
 * account and checks that the former user's rows and cached copies are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/user_scoped_tables.h"
#include "auth/account_owner.h"
#include "auth/user_scoped_state.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_synced_store.h"
#include "gallery/gallery_user_tables.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"

namespace qm::gallery::synced_store_test {
namespace {

namespace fs = std::filesystem;
using SyncedStore = qm::gallery::GallerySyncedStore;
using FailedStore = qm::gallery::GalleryFailedStore;
using CheckpointStore = qm::gallery::GalleryCheckpointStore;

// gtest builds a new fixture object for each test, so a test starts with its own scratch folder.
// Stores opened through these helpers within one test share a single database file, which is how
// rows of several users come to lie side by side.
class SyncedStoreFixture : public ::testing::Test {
 protected:
  fs::path db() const { return scratch_.path() / "quillmere.db"; }
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so do
  // not compile in a function that returns a store.
  SyncedStore synced(std::string user = "u1") {
    auto s = SyncedStore::open(db().string(), std::move(user));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  FailedStore failed(std::string user = "u1") {
    auto s = FailedStore::open(db().string(), std::move(user));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  // Counts in the table itself, so a check on what was kept or deleted does not depend on the
  // store's own read methods.
  std::int64_t pairs_of(const std::string& user) {
    return test::query_int(db(), "SELECT COUNT(*) FROM gallery_synced_assets WHERE user_id = '" + user + "'");
  }
  static GalleryAsset synced_photo(std::string id, std::optional<std::string> sha) {
    GalleryAsset a;
    // The name has to be built before id is moved from on the next line; after that a.asset_id
    // holds the text, which is why the path uses it. For "p1" this gives "p1.HEIC" and "/b/ab/p1".
    // No file is written there.
    a.filename = id + ".HEIC";
    a.asset_id = std::move(id);
    a.taken_at = "2023-01-10T10:00:00.000";
    a.file_path = "/b/ab/" + a.asset_id;
    a.sha256 = std::move(sha);
    return a;
  }

  test::ScratchDir scratch_;
  test::LogCapture log_;
};

using GallerySyncedStore = SyncedStoreFixture;

// The suite name is the local alias of the fixture. It hides the store class of the same name from
// the enclosing namespace, so the tests reach that class as SyncedStore.
TEST_F(GallerySyncedStore, PruneKeepsPairsWhoseContentIsStillListed) {
  const auto store = synced();
  const auto other = synced("u2");
  ASSERT_TRUE(store.record_uploaded({{"H1", "A1"}, {"H1", "A2"}, {"H2", "A3"}}));
  ASSERT_TRUE(other.record_uploaded({{"H9", "A9"}}));

  // Pruning goes by hash, not by single pair. A2 is listed, so H1 counts as held and its other
  // pair, with A1, stays although A1 is not listed. H2 has only A3, which is not listed, so that
  // one pair goes.
  auto removed = store.prune_to_server_set({"A2"});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(store.synced_asset_ids().value(), (GalleryIdSet{"A1", "A2"}));
  const auto* line = log_.find("Gallery synced-store pruned to the server's set", "gallery_diag");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("removed"), "1");

  // Nothing left to delete: no log line, and no write transaction is ever begun.
  log_.clear();
  {
    test::SqliteTrace trace;
    EXPECT_EQ(store.prune_to_server_set({"A2"}).value(), 0u);
    EXPECT_EQ(trace.count_containing("BEGIN"), 0u);
    EXPECT_EQ(trace.count_containing("DELETE"), 0u);
  }
  EXPECT_EQ(log_.count("Gallery synced-store pruned to the server's set"), 0u);

  // An empty list keeps no hash: every pair of the user goes, other users' stay.
  ASSERT_TRUE(store.record_uploaded({{"H2", "A3"}}));
  // The three are (H1, A1), (H1, A2) and the (H2, A3) just put back.
  EXPECT_EQ(store.prune_to_server_set({}).value(), 3u);
  EXPECT_EQ(pairs_of("u1"), 0);
  EXPECT_EQ(pairs_of("u2"), 1);
}

TEST_F(GallerySyncedStore, RecordKeepsFirstTimeAndSetsAreDistinct) {
  const auto store = synced();
  EXPECT_EQ(test::query_text(db(), "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(store.record_uploaded({{"H1", "A1"}, {"H2", "A1"}}));
  // Setting an old, fixed time makes an overwrite visible. Without it both recordings could fall
  // in the same second and the check below would prove nothing.
  test::exec_sql(db(), "UPDATE gallery_synced_assets SET synced_at_utc = '2020-01-01 00:00:00'");
  ASSERT_TRUE(store.record_uploaded({{"H1", "A1"}, {"H3", "A2"}}));
  EXPECT_EQ(test::query_text(db(), "SELECT synced_at_utc FROM gallery_synced_assets WHERE sha256 = 'H1'"),
            "2020-01-01 00:00:00");
  // Uniqueness lies in the pair: A1 may stand under two hashes, while repeating (H1, A1) adds no
  // row. Two pairs plus the new (H3, A2) make three.
  EXPECT_EQ(pairs_of("u1"), 3);
  EXPECT_EQ(store.synced_sha_set().value(), (GalleryIdSet{"H1", "H2", "H3"}));
  EXPECT_EQ(store.synced_asset_ids().value(), (GalleryIdSet{"A1", "A2"}));
  // Both hashes of A1 are backed while A1 is listed.
  EXPECT_EQ(store.prune_to_server_set({"A1", "A2"}).value(), 0u);

  // A row that is not text is skipped quietly.
  test::exec_sql(db(), "INSERT INTO gallery_synced_assets (user_id, sha256, asset_id) VALUES ('u1', X'00ff', X'07')");
  // The inserted X'..' values are blobs, which SQLite did not turn into text. One such row must
  // not make the whole read fail or add an entry to the set.
  EXPECT_EQ(store.synced_asset_ids().value(), (GalleryIdSet{"A1", "A2"}));
  EXPECT_EQ(store.synced_sha_set().value(), (GalleryIdSet{"H1", "H2", "H3"}));
}

TEST_F(GallerySyncedStore, EmptyListOpensNothingAndErrorsCarryPrefixes) {
  const auto missing = scratch_.path() / "nowhere" / "quillmere.db";
  const auto store = SyncedStore::open(missing.string(), "u1").value();
  // With the folder gone, a call that opened the database would have to recreate it or fail.
  // Success with the folder still absent shows that an empty list returns before the database is
  // touched.
  fs::remove_all(missing.parent_path());
  ASSERT_TRUE(store.record_uploaded({}));
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  const auto live = synced();
  // The table goes after the store was opened. Four calls in a row then fail with the same cause,
  // so none of them creates the table anew, and the prefix alone tells which statement failed.
  test::exec_sql(db(), "DROP TABLE gallery_synced_assets");
  for (const auto& [error, prefix] : std::vector<std::pair<error::AppError, std::string>>{
           {live.synced_sha_set().error(), "Gallery synced_sha_set prepare: no such table"},
           {live.synced_asset_ids().error(), "Gallery synced asset set prepare: no such table"},
           {live.record_uploaded({{"H", "A"}}).error(), "Gallery synced exec: no such table"},
           {live.prune_to_server_set({}).error(), "Gallery prune read prepare: no such table"},
       }) {
    EXPECT_EQ(error.kind, error::ErrorKind::Database);
    EXPECT_EQ(error.code, error::codes::db_unspecified);
    EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
  }
}

TEST_F(GallerySyncedStore, CheckpointIsOneRowAndReadsLeniently) {
  const auto store = CheckpointStore::open(db().string()).value();
  EXPECT_EQ(store.read_checkpoint().value(), GalleryCheckpoint{});
  ASSERT_TRUE(store.record(7));
  // The second record replaces the first instead of adding a row. Zero is a real count, so it is
  // the timestamp that tells a recorded zero from a checkpoint that was never written.
  ASSERT_TRUE(store.record(0));
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM gallery_checkpoint"), 1);
  const auto read = store.read_checkpoint().value();
  EXPECT_EQ(read.last_photo_count, 0);
  ASSERT_TRUE(read.last_synced_at);
  EXPECT_EQ(read.last_synced_at->size(), 19u) << *read.last_synced_at;  // "YYYY-MM-DD HH:MM:SS"

  // Text in the count column makes the whole row unusable: the comparison with a default
  // checkpoint means that the stored time is dropped too, not just the count.
  test::exec_sql(db(), "UPDATE gallery_checkpoint SET last_photo_count = 'many'");
  EXPECT_EQ(store.read_checkpoint().value(), GalleryCheckpoint{});
  test::exec_sql(db(), "DROP TABLE gallery_checkpoint");
  EXPECT_EQ(store.read_checkpoint().value(), GalleryCheckpoint{});
  // Reading takes a missing table as "no checkpoint yet", but writing reports it, because
  // otherwise the caller would believe the count had been stored.
  const auto error = store.record(1).error();
  EXPECT_EQ(error.message.rfind("Gallery checkpoint record: no such table", 0), 0u) << error.message;
}

TEST_F(GallerySyncedStore, ShaDedupDropsKnownContent) {
  const auto store = synced();
  const auto retry_rows = failed();
  ASSERT_TRUE(store.record_uploaded({{"H1", "A0"}}));
  for (const bool retry_mode : {false, true}) {
    SCOPED_TRACE(retry_mode);
    std::vector<GalleryAsset> photos{synced_photo("p1", "H1"), synced_photo("p2", "H2"),
                                     synced_photo("p3", std::nullopt), synced_photo("p4", "H1")};
    // All four photos become failed rows first, so the rows left after the dedup show which ones
    // it cleared. The second round saves the same ids again without doubling them.
    persist_failed_batch(retry_rows, photos, error::AppError::make(error::ErrorKind::Other, "x", "failed"), "B");
    EXPECT_EQ(apply_sha_dedup(photos, store, retry_rows, retry_mode), 2u);
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(photos[0].asset_id, "p2");
    EXPECT_EQ(photos[1].asset_id, "p3");
    // p1 and p4 share H1 with the uploaded A0, so they leave the batch and are recorded as synced
    // under their own ids. p2 has an unknown hash and p3 has none, so both stay. H2 is not
    // recorded, hence the second round starts from the same single hash.
    EXPECT_EQ(store.synced_asset_ids().value(), (GalleryIdSet{"A0", "p1", "p4"}));
    const auto left = test::query_text(
        db(), "SELECT group_concat(asset_id, ',') FROM (SELECT asset_id FROM gallery_failed_media ORDER BY asset_id)");
    EXPECT_EQ(left, retry_mode ? "p2,p3" : "p1,p2,p3,p4");
  }
  const auto* line = log_.find("Gallery: loaded previously-synced SHA set for this user");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("synced_sha_count"), "1");

  // Nothing known: the list stays as it is.
  const auto fresh = synced("u3");
  std::vector<GalleryAsset> photos{synced_photo("p1", "H1")};
  // H1 is recorded for u1 but not for u3, so p1 stays: the known hashes are those of the store's
  // own user.
  EXPECT_EQ(apply_sha_dedup(photos, fresh, retry_rows, true), 0u);
  EXPECT_EQ(photos.size(), 1u);
}

TEST_F(GallerySyncedStore, ShaDedupWithUnreadableSetUploadsEverything) {
  const auto store = synced();
  const auto retry_rows = failed();
  test::exec_sql(db(), "DROP TABLE gallery_synced_assets");
  std::vector<GalleryAsset> photos{synced_photo("p1", "H1"), synced_photo("p2", "H2")};
  // An unreadable set counts as an empty one. Uploading a photo twice costs traffic, whereas
  // dropping one without knowing its hash is held could leave it out of the backup.
  EXPECT_EQ(apply_sha_dedup(photos, store, retry_rows, true), 0u);
  EXPECT_EQ(photos.size(), 2u);
  const auto errors = log_.find_all(
      "Gallery: reading synced SHA set FAILED — dedup disabled this run, every photo will re-upload. Check "
      "cache-DB integrity.");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::error);
  const auto* line = log_.find("Gallery: loaded previously-synced SHA set for this user");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("synced_sha_count"), "0");
}

TEST(GalleryAccountIsolation, AnotherAccountEmptiesTheGalleryStateAndCopies) {
  test::ScratchDir scratch;
  const auto db = scratch.path() / "quillmere.db";
  const auto cache = scratch.path() / "gallery_cache";
  const std::vector<fs::path> copy_dirs{cache};
  // Registered by the one start-up list, without any gallery store having been opened yet.
  app::register_user_scoped_tables();
  const auto registered = auth::user_scoped_state::tables();
  for (const auto table : {kGalleryFailedTable, kGallerySyncedTable, kGalleryCheckpointTable}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), table), registered.end()) << table;
  }

  const auto failed = FailedStore::open(db.string(), "user-1").value();
  const auto synced = SyncedStore::open(db.string(), "user-1").value();
  const auto checkpoint = CheckpointStore::open(db.string()).value();
  // This first call comes before any rows are saved and makes user-1 the owner that the two later
  // calls are compared with.
  ASSERT_TRUE(auth::account_owner::reconcile(db.string(), "user-1", copy_dirs));
  GalleryAsset photo;
  photo.asset_id = "A1";
  photo.file_path = "/b/a1";
  const std::vector<GalleryAsset> photos{photo};
  persist_failed_batch(failed, photos, error::AppError::make(error::ErrorKind::Other, "x", "failed"), "B");
  ASSERT_TRUE(synced.record_uploaded({{"H1", "A1"}, {"H2", "A2"}}));
  ASSERT_TRUE(checkpoint.record(5));
  fs::create_directories(cache / "sub");
  std::ofstream(cache / "copy.jpg") << "jpeg";

  // The same user again clears nothing.
  ASSERT_FALSE(auth::account_owner::reconcile(db.string(), "user-1", copy_dirs).value().cleared);
  EXPECT_TRUE(fs::exists(cache / "copy.jpg"));

  test::LogCapture logs;
  const auto outcome = auth::account_owner::reconcile(db.string(), "user-2", copy_dirs);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->cleared);
  for (const auto table : {"gallery_failed_media", "gallery_synced_assets", "gallery_checkpoint"}) {
    EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // Only the contents go, the nested folder included; the cache folder itself must remain.
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_TRUE(fs::is_empty(cache));
  const auto* line = logs.find("local sync state belonged to another account — cleared");
  ASSERT_NE(line, nullptr);
  // The field lists table=rows entries. They are searched for one by one, so their order is left
  // open.
  const std::string tables = line->field("tables").value_or("");
  for (const auto expected : {"gallery_failed_media=1", "gallery_synced_assets=2", "gallery_checkpoint=1"}) {
    EXPECT_NE(tables.find(expected), std::string::npos) << tables;
  }
}

}  // namespace
}  // namespace qm::gallery::synced_store_test
