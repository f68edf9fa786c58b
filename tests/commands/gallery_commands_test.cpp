/*
 * Runs the gallery commands against a built backup folder and Photos.sqlite, a test service that
 * can be told to fail or delay, and the local cache database. A test usually adds photos, calls
 * place() to write the library into the backup, then calls commands with app_, which carries the
 * session, the kept sync-state answer, the breakdown cells and the asset scope between calls.
 * Results are checked together with their side effects: requests sent, log lines, local pairs left
 * per user and folders granted. The clock moves by hand, so the age of a kept answer is exact.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/gallery_commands.h"
#include "db/cache_db.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_photo_tiles.h"
#include "gallery/gallery_synced_store.h"
#include "platform/env_wrapper.h"
#include "state/app_state.h"
#include "support/backup_fixture.h"
#include "support/fake_env.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/recording_shell.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
#include "time/clock.h"

namespace qm::gallery::commands_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::BackupFixture;
using test::PhotosDbBuilder;

// The library rows carry this directory without the "Media/" that photo() puts in front of it for
// the backup entry.
constexpr std::string_view kPhotoDir = "DCIM/100APPLE";
constexpr std::string_view kSyncStatePath = "/gallery/sync-state";

// Shared ground for the suites aliased below. app_ uses the base fixture's own session, so
// set_user() changes the user that the next command sees.
class GalleryCommandsFixture : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    scoped_clock_.emplace(clock_);
    set_user("U");
    app_.session = session_;
    app_.auth = auth_;
    app_.http = http_;
    app_.auth_coordinator = coordinator_;
    // Breakdown cells and grants start empty in each test, which lets a test read size() and
    // allows() as the effect of its own calls.
    app_.gallery_breakdown_cache = std::make_shared<state::GalleryBreakdownCache>();
    app_.asset_scope = std::make_shared<shell::AssetScope>();
    // This only works out the path. The signed-out pending test relies on no database file being
    // there yet.
    cache_db_ = db::cache_db_path().value();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the clock is released before the base fixture is torn
    // down.
    scoped_clock_.reset();
    test::ServiceTest::TearDown();
  }

  // Changes the user id inside an existing session and does nothing when there is none. Passing
  // nullopt is what the tests call signed out, though the session object itself stays.
  void set_user(std::optional<std::string> user) {
    session_->write([&](std::optional<auth::TokenSession>& s) {
      if (s) s->user_id = std::move(user);
    });
  }
  // Photo `n` taken at second 100 * n, with its file when asked.
  std::int64_t photo(int n, bool file, std::string name = "") {
    if (name.empty()) name = fmt::format("IMG_{}.HEIC", n);
    // Without this entry the photo is still a row in the library, which is how the tests make one
    // that is unavailable on the device.
    if (file) backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/{}", kPhotoDir, name), "jpeg");
    // The times rise with n and listings are newest first, so photos 1 to 4 come back as P4, P3,
    // P2, P1.
    return builder_.asset(
        {.uuid = fmt::format("P{}", n), .created = 100.0 * n, .filename = name, .directory = std::string(kPhotoDir)});
  }
  // Writes the rows gathered so far, so call it after the last photo() or builder_.asset(). Backup
  // files may still be added later.
  void place() { backup_.place_photos(builder_.write(scratch_.path() / "Photos.sqlite")); }
  std::string backup() const { return backup_.folder().string(); }
  // A running total for the whole test, so later expectations include the requests counted
  // earlier.
  std::size_t sync_state_requests() { return requests_to(kSyncStatePath, "GET").size(); }
  // Each pair is a content hash and an asset id. A failed ASSERT here leaves only this helper, and
  // the calling test goes on.
  void record_synced(const std::string& user, std::vector<GallerySyncedPair> pairs) {
    ASSERT_TRUE(GallerySyncedStore::open(cache_db_, user).value().record_uploaded(pairs).has_value());
  }
  // Reads the named user's store directly, whoever is signed in, so a test can see what a command
  // pruned. Sorting makes the comparison independent of the store's order.
  std::vector<std::string> local_ids(const std::string& user) {
    const auto ids = GallerySyncedStore::open(cache_db_, user).value().synced_asset_ids().value();
    std::vector<std::string> out(ids.begin(), ids.end());
    std::ranges::sort(out);
    return out;
  }
  // Keeps the order of the rows, so comparing its result also checks the sorting of the listing.
  static std::vector<std::string> row_ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["assetId"].get<std::string>());
    return out;
  }
  // Sorted, unlike row_ids(), because only the set of flagged photos matters here.
  static std::vector<std::string> synced_ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if (r["alreadySynced"].get<bool>()) out.push_back(r["assetId"].get<std::string>());
    }
    std::ranges::sort(out);
    return out;
  }

  // Declared first and therefore destroyed last, after the members below it.
  test::TempFolder temp_;
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>();
  std::optional<test::ScopedClock> scoped_clock_;
  state::AppState app_;
  std::string cache_db_;
  BackupFixture backup_;
  PhotosDbBuilder builder_;
  test::LogCapture log_;
};

using GalleryCommands = GalleryCommandsFixture;
using GallerySyncStateCache = GalleryCommandsFixture;
using GalleryBreakdownSingleFlight = GalleryCommandsFixture;
using GalleryStats = GalleryCommandsFixture;
using GalleryAssetScope = GalleryCommandsFixture;

TEST_F(GalleryCommands, JsonFormsKeepKeyOrderAndWriteAbsentTextsAsNull) {
  GalleryAlbum album;
  album.albumId = "folder:7";
  album.title = "Trips";
  album.assetCount = 3;
  album.group = GallerySelection::albums;
  album.isFolder = true;
  // Compared as text so that key order counts. The unset cover id and parent id print as null,
  // while the unset cover path prints as an empty text.
  EXPECT_EQ(commands::to_json(album).dump(),
            R"({"albumId":"folder:7","title":"Trips","assetCount":3,"unavailableCount":0,"coverAssetId":null,)"
            R"("coverThumbnailPath":"","group":"albums","parentId":null,"isFolder":true})");
  GalleryAlbumAsset asset;
  asset.assetId = "P1";
  asset.filename = "a.JPG";
  asset.takenAt = "t";
  asset.resolvedPath = "/b/x";
  asset.fileSize = 4;
  asset.mediaKind = GalleryMediaKind::livePhoto;
  asset.burstId = "B";
  EXPECT_EQ(commands::to_json(asset).dump(),
            R"({"assetId":"P1","filename":"a.JPG","takenAt":"t","alreadySynced":false,"resolved":true,)"
            R"("resolvedPath":"/b/x","thumbnailPath":"","fileSize":4,"mediaKind":"livePhoto","burstId":"B"})");
}

TEST_F(GalleryCommands, AlbumPhotosJoinTheServiceListWithThePrunedLocalStore) {
  photo(1, true);
  photo(2, true);
  photo(3, true);
  photo(4, true);
  photo(5, false);
  place();
  // P5 is known to the service but has no file, so it must not turn up in the rows below.
  ASSERT_TRUE(service_.set_gallery_state(kEmail, {{"asset_ids", {"P2", "P5"}}}));
  // P3 shares its content with P2, which the service lists; P4's content is backed by nothing listed.
  record_synced("U", {{"Hx", "P2"}, {"Hx", "P3"}, {"Hy", "P4"}});
  // Another user's pair for P1: it must neither flag P1 for U nor be removed when U's store is
  // pruned.
  record_synced("V", {{"Hz", "P1"}});

  const auto rows = commands::list_album_assets(app_, backup(), "__all__").value();
  EXPECT_EQ(row_ids(rows), (std::vector<std::string>{"P4", "P3", "P2", "P1"}));
  // P2 is flagged by its own id and P3 through the hash Hx that it shares with P2. P4's hash Hy
  // leads to no listed id, so P4 is not flagged and its pair leaves the store.
  EXPECT_EQ(synced_ids(rows), (std::vector<std::string>{"P2", "P3"}));
  EXPECT_EQ(local_ids("U"), (std::vector<std::string>{"P2", "P3"}));
  EXPECT_EQ(local_ids("V"), (std::vector<std::string>{"P1"}));
  // An unknown album id gives an empty list, not an error.
  EXPECT_EQ(commands::list_album_assets(app_, backup(), "nope").value(), Json::array());

  const auto albums = commands::list_gallery_albums(app_, backup()).value();
  ASSERT_FALSE(albums.empty());
  EXPECT_EQ(albums[0]["albumId"], "__all__");
  // Five photos are in the library: the four with a file are counted here, and P5 appears only in
  // unavailableCount.
  EXPECT_EQ(albums[0]["assetCount"], 4);
  EXPECT_EQ(albums[0]["unavailableCount"], 1);
}

// The bridges send the printed lists as they stand: the same text as the value forms printed, escapes included.
TEST_F(GalleryCommands, PrintedListsAreTheTextOfTheirValueForms) {
  // The name mixes characters that JSON escapes in different ways, a quote, a backslash, a tab and
  // a bare control character, with a two-byte UTF-8 letter.
  photo(1, true, "quote \" back \\ tab \t bell \x07 \xC3\xA9.JPG");
  photo(2, true);
  photo(3, false);
  place();
  const std::string rows = commands::print_album_assets(app_, backup(), "__all__").value().text;
  // Parsing and dumping again gives the JSON library's own spacing and escapes, and the ordered
  // type keeps the key order, so any difference in the printed text shows up.
  EXPECT_EQ(rows, Json::parse(rows).dump());
  EXPECT_EQ(Json::parse(rows), commands::list_album_assets(app_, backup(), "__all__").value());
  EXPECT_EQ(row_ids(Json::parse(rows)), (std::vector<std::string>{"P2", "P1"}));
  // P1 is the older of the two photos with a file, so the awkward name is in the second row.
  EXPECT_EQ(Json::parse(rows)[1]["filename"], "quote \" back \\ tab \t bell \x07 \xC3\xA9.JPG");
  EXPECT_EQ(commands::print_album_assets(app_, backup(), "nope").value().text, "[]");

  const std::string albums = commands::print_gallery_albums(app_, backup()).value().text;
  EXPECT_EQ(albums, Json::parse(albums).dump());
  EXPECT_EQ(Json::parse(albums)[0]["albumId"], "__all__");
}

TEST_F(GalleryCommands, FailedFetchFlagsFromTheLocalStoreAndPrunesNothing) {
  photo(1, true);
  photo(2, true);
  place();
  record_synced("U", {{"Hy", "P1"}});
  // A failed request must not be taken for an empty list, because an empty list removes all of the
  // user's pairs, as the next test shows.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 502}}));
  const auto rows = commands::list_album_assets(app_, backup(), "__all__").value();
  EXPECT_EQ(synced_ids(rows), (std::vector<std::string>{"P1"}));
  EXPECT_EQ(log_.count("/gallery/sync-state fetch failed — local-only alreadySynced flags / estimate"), 1u);
  EXPECT_EQ(local_ids("U"), (std::vector<std::string>{"P1"}));
}

// An empty list from the service is trusted: every local pair of the user goes, whatever the reply's form.
TEST_F(GalleryCommands, EmptyServiceListRemovesAllOfTheUsersPairs) {
  place();
  // The second body has no asset_ids key at all and has to count as an empty list too.
  for (const Json& body : {Json{{"asset_ids", Json::array()}}, Json::object()}) {
    // The clock does not move between rounds, so without a new state the second round would reuse
    // the first answer and its body would never be requested.
    app_.gallery_sync_state = std::make_shared<state::GallerySyncState>();
    record_synced("U", {{"Hx", "P2"}, {"Hy", "P4"}});
    record_synced("V", {{"Hz", "P5"}});
    ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"status", 200}, {"body", body}}));
    // The library holds no photos, yet the pruning still takes place: it depends on the service's
    // answer, not on the rows listed.
    EXPECT_EQ(commands::list_album_assets(app_, backup(), "__all__").value(), Json::array());
    EXPECT_TRUE(local_ids("U").empty()) << body.dump();
    EXPECT_EQ(local_ids("V"), (std::vector<std::string>{"P5"}));
    const auto* pruned = log_.find("Gallery synced-store pruned to the server's set");
    ASSERT_NE(pruned, nullptr);
    // Emptied so that the next round has to find a pruning line of its own.
    log_.clear();
  }
}

TEST_F(GallerySyncStateCache, AnswersAreReusedForTheSameUserForUpTo59WholeSeconds) {
  place();
  ASSERT_TRUE(commands::list_album_assets(app_, backup(), "__all__").has_value());
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(commands::list_album_assets(app_, backup(), "__all__").has_value());
  EXPECT_EQ(sync_state_requests(), 1u);
  // The answer is now 30 + 29.9 = 59.9 seconds old. That is 59 whole seconds, so it is still
  // reused; the further 100 ms below make it exactly 60 and cause a new request.
  clock_->advance(std::chrono::milliseconds(29'900));
  std::ignore = commands::fetch_gallery_sync_state(app_, false);
  EXPECT_EQ(sync_state_requests(), 1u);
  clock_->advance(std::chrono::milliseconds(100));
  std::ignore = commands::fetch_gallery_sync_state(app_, false);
  EXPECT_EQ(sync_state_requests(), 2u);

  // The kept answer is zero seconds old but belongs to U, so another user causes a request at
  // once.
  set_user("W");
  std::ignore = commands::fetch_gallery_sync_state(app_, false);
  EXPECT_EQ(sync_state_requests(), 3u);

  // A breakdown always asks; an album opened right after reuses its answer.
  ASSERT_TRUE(commands::count_gallery_breakdown(app_, backup()).has_value());
  ASSERT_TRUE(commands::list_album_assets(app_, backup(), "__all__").has_value());
  // W's answer was still fresh, so the fourth request is the breakdown asking regardless; the
  // listing after it adds none.
  EXPECT_EQ(sync_state_requests(), 4u);
}

TEST_F(GallerySyncStateCache, FailedRequestsAreNotKept) {
  // One fault for each of the two calls. The clock stands still between them, so the second
  // request shows that the failed answer was not kept.
  ASSERT_TRUE(service_.push_faults("GET gallery/sync-state", Json::array({{{"status", 502}}, {{"status", 502}}})));
  EXPECT_TRUE(commands::fetch_gallery_sync_state(app_, false).empty());
  EXPECT_TRUE(commands::fetch_gallery_sync_state(app_, false).empty());
  EXPECT_EQ(sync_state_requests(), 2u);
  EXPECT_EQ(log_.count("/gallery/sync-state fetch failed — local-only alreadySynced flags / estimate"), 2u);
}

TEST_F(GalleryCommands, BreakdownCountsByIdentifierAndLookAlikesAmongPhotosWithAFile) {
  photo(1, true);
  photo(2, true, "IMG_0100.JPG");
  photo(3, true);
  photo(4, false);
  // P7 is P2's look-alike: same name and time in another directory.
  backup_.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/101APPLE/IMG_0100.JPG", "other");
  builder_.asset({.uuid = "P7", .created = 200.0, .filename = "IMG_0100.JPG", .directory = "DCIM/101APPLE"});
  place();
  // P4 is listed but has no file, so it does not count as synced below.
  ASSERT_TRUE(service_.set_gallery_state(kEmail, {{"asset_ids", {"P2", "P3", "P4"}}}));
  // The total is P1, P2, P3, P4 and P7. All but P4 have a file, hence 4 and 1. P2 and P3 match by
  // identifier and P7 through its likeness to P2, which makes 3 already synced.
  EXPECT_EQ(commands::count_gallery_breakdown(app_, backup()).value(),
            (Json{{"total", 5}, {"device", 4}, {"icloud", 1}, {"alreadySynced", 3}}));
  const auto* line =
      log_.find("Source-page snapshot (page load) — Gallery: 5 total · 4 on device, 1 iCloud-only, 3 already synced",
                "sync_before");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("phase"), "page_load");
  EXPECT_EQ(line->field("already_synced"), "3");

  // Signed out: the service's list alone, and the local store is never opened.
  set_user(std::nullopt);
  // This pair is written straight into U's store. With no user signed in it has no effect, and the
  // count stays at 3.
  record_synced("U", {{"Hq", "P1"}});
  EXPECT_EQ(commands::count_gallery_breakdown(app_, backup()).value()["alreadySynced"], 3);

  // No Photos.sqlite was placed in this folder, so the command has to answer with an error instead
  // of zeros.
  const BackupFixture without_library;
  const auto missing = commands::count_gallery_breakdown(app_, without_library.folder().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Photos.sqlite not found in backup.")) << missing.error().message;
}

// The picker falls back to the bare path when the "Media/" entry has no blob; the breakdown does not.
TEST_F(GalleryCommands, BarePathPhotoIsListedButCountedAsICloudOnly) {
  backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("{}/IMG_1.HEIC", kPhotoDir), "jpeg");
  // add_file returns the entry's id, which is also the name of its blob file.
  const std::string media_id =
      backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/IMG_1.HEIC", kPhotoDir), "jpeg");
  // The blob lies in a folder named after the first two characters of its id. Deleting it leaves
  // the "Media/" entry in the manifest with nothing behind it.
  fs::remove(backup_.folder() / media_id.substr(0, 2) / media_id);
  // Adds only the library row, since both backup entries were made by hand above.
  photo(1, false);
  place();
  EXPECT_EQ(row_ids(commands::list_album_assets(app_, backup(), "__all__").value()), (std::vector<std::string>{"P1"}));
  // The same photo that the listing has just shown counts as iCloud-only here, since the breakdown
  // looks at the "Media/" entry alone.
  EXPECT_EQ(commands::count_gallery_breakdown(app_, backup()).value(),
            (Json{{"total", 1}, {"device", 0}, {"icloud", 1}, {"alreadySynced", 0}}));
}

TEST_F(GalleryBreakdownSingleFlight, OverlappingCallsOfOneFolderShareOneComputation) {
  photo(1, true);
  place();
  BackupFixture other;
  PhotosDbBuilder other_builder;
  other.place_photos(other_builder.write(scratch_.path() / "Other.sqlite"));

  // The slow answer keeps the first computation running long enough for the second call to join
  // it.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"delay_ms", 1500}}));
  // launch::async makes the call start on its own thread at once; a deferred call would not run
  // until get(), and the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return commands::count_gallery_breakdown(app_, backup()); });
  while (app_.gallery_breakdown_cache->size() == 0) std::this_thread::yield();
  // The first call has its cell in the map by now, so this one finds it and waits for that answer.
  auto second = std::async(std::launch::async, [&] { return commands::count_gallery_breakdown(app_, backup()); });
  // A different folder has a cell of its own, so this call computes for itself and does not take
  // the result of the other two.
  auto alongside = commands::count_gallery_breakdown(app_, other.folder().string());
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a, b);
  EXPECT_EQ(alongside.value()["total"], 0);
  EXPECT_EQ(log_.count("Extracted gallery assets from Photos.sqlite"), 2u);  // this folder once, the other once
  // One request for each computation, not for each of the three calls.
  EXPECT_EQ(sync_state_requests(), 2u);
  // Cells are removed once their calls are done, so the map holds only work in progress.
  EXPECT_EQ(app_.gallery_breakdown_cache->size(), 0u);

  // After both returned, a third call reads and asks again.
  ASSERT_TRUE(commands::count_gallery_breakdown(app_, backup()).has_value());
  EXPECT_EQ(sync_state_requests(), 3u);
}

TEST_F(GalleryBreakdownSingleFlight, JoinedCallsShareAnErrorAndTheNextCallTriesAgain) {
  const BackupFixture without_library;
  const std::string none = without_library.folder().string();
  // The request is sent even though the folder has no library, so delaying its answer keeps the
  // failing call open for the second one to join.
  ASSERT_TRUE(service_.push_fault("GET gallery/sync-state", {{"delay_ms", 1500}}));
  auto first = std::async(std::launch::async, [&] { return commands::count_gallery_breakdown(app_, none); });
  while (app_.gallery_breakdown_cache->size() == 0) std::this_thread::yield();
  const auto second = commands::count_gallery_breakdown(app_, none);
  const auto joined = first.get();
  ASSERT_FALSE(second.has_value());
  // The joined call gets the very same error; the single request below shows that it did not
  // compute one itself.
  EXPECT_EQ(joined, second);
  EXPECT_EQ(second.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(sync_state_requests(), 1u);
  EXPECT_EQ(app_.gallery_breakdown_cache->size(), 0u);
  // The error is not kept either: this call fails again, but only after asking the service anew,
  // which brings the requests to 2.
  EXPECT_FALSE(commands::count_gallery_breakdown(app_, none).has_value());
  EXPECT_EQ(sync_state_requests(), 2u);
}

// The first look-up of the data folder, which the breakdown makes before its job, stops until
// released and then throws; later ones go through.
class ThrowingDataFolder final : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::optional<std::filesystem::path> roaming_data_dir() override {
    // exchange hands the stop to exactly one caller even when two threads arrive together, so the
    // call that takes over later passes straight through.
    if (first_.exchange(false)) {
      entered_ = true;
      while (!released_) std::this_thread::yield();
      throw std::runtime_error("data folder look-up failed");
    }
    return EnvWrapper::roaming_data_dir();
  }
  // Signals between two threads: the stopped call sets entered_ and the test sets released_, each
  // spinning on the other's flag.
  std::atomic<bool> entered_{false}, released_{false};

 private:
  std::atomic<bool> first_{true};
};

TEST_F(GalleryBreakdownSingleFlight, AComputingCallThatThrowsHandsTheComputationToTheWaitingOne) {
  photo(1, true);
  place();
  const auto previous = platform::shared_env();
  const auto env = std::make_shared<ThrowingDataFolder>(previous);
  // SetUp already looked up the database path through the earlier environment, so the first
  // look-up this wrapper sees is the one made by the breakdown.
  platform::set_env(env);
  auto first = std::async(std::launch::async, [&] { return commands::count_gallery_breakdown(app_, backup()); });
  while (!env->entered_) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return commands::count_gallery_breakdown(app_, backup()); });
  {
    // The map, both calls and this look hold the one cell once the second call has joined.
    const auto cell = app_.gallery_breakdown_cache->cell(backup());
    while (cell.use_count() < 4) std::this_thread::yield();
  }
  env->released_ = true;
  // The caller whose thread threw still gets its own exception through the future; only the
  // computation passes to the other call.
  EXPECT_THROW(first.get(), std::runtime_error);
  const auto taken_over = second.get();
  // Put back before the ASSERT below, which would leave the test early on failure and keep the
  // throwing wrapper in place for later tests.
  platform::set_env(previous);
  ASSERT_TRUE(taken_over.has_value()) << taken_over.error().message;
  EXPECT_EQ(taken_over.value()["total"], 1);
  // The first call threw before it read the library, so only the call that took over extracted
  // photos and asked the service.
  EXPECT_EQ(log_.count("Extracted gallery assets from Photos.sqlite"), 1u);
  EXPECT_EQ(sync_state_requests(), 1u);
  EXPECT_EQ(app_.gallery_breakdown_cache->size(), 0u);
}

TEST_F(GalleryStats, CheckpointAndTheUsersFailures) {
  ASSERT_EQ(
      commands::get_gallery_stats(app_).value(),
      (Json{{"syncedCount", 0}, {"failedCount", 0}, {"lastSyncedAt", nullptr}, {"topFailureReasons", Json::array()}}));
  ASSERT_TRUE(GalleryCheckpointStore::open(cache_db_).value().record(17).has_value());
  // record() leaves a time the test cannot predict, so a fixed one is written over it.
  test::exec_sql(cache_db_, "UPDATE gallery_checkpoint SET last_synced_at = '2024-05-01 10:00:00'");
  const auto failed = GalleryFailedStore::open(cache_db_, "U").value();
  // Counts on across all the texts, giving the ids A0 to A11, so no row shares its asset id with
  // another.
  int n = 0;
  // These make 4 + 3 + 2 + 1 + 2 = 12 rows. Only the three most frequent reasons are reported, so
  // "one" drops out, and the two rows with an empty text count as failures without appearing as a
  // reason.
  const std::pair<std::string, int> texts[] = {{"four", 4}, {"three", 3}, {"two", 2}, {"one", 1}, {"", 2}};
  for (const auto& [text, rows] : texts) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(failed
                      .save_failed({.asset_id = fmt::format("A{}", n++),
                                    .backup_path = backup(),
                                    .file_path = "/f",
                                    .filename = "f.JPG",
                                    .taken_at = "t",
                                    .error_message = text})
                      .has_value());
    }
  }
  // V fails with the same text. If users were mixed, the count below would be 13 and "four" would
  // stand at 5.
  ASSERT_TRUE(GalleryFailedStore::open(cache_db_, "V")
                  .value()
                  .save_failed({.asset_id = "B",
                                .backup_path = backup(),
                                .file_path = "/f",
                                .filename = "f.JPG",
                                .taken_at = "t",
                                .error_message = "four"})
                  .has_value());
  EXPECT_EQ(commands::get_gallery_stats(app_).value(), (Json{{"syncedCount", 17},
                                                             {"failedCount", 12},
                                                             {"lastSyncedAt", "2024-05-01 10:00:00"},
                                                             {"topFailureReasons",
                                                              {{{"reason", "four"}, {"count", 4}},
                                                               {{"reason", "three"}, {"count", 3}},
                                                               {{"reason", "two"}, {"count", 2}}}}}));

  EXPECT_EQ(commands::count_gallery_pending_retry(app_, backup()).value(), 12);
  // The folder is matched as plain text, so a trailing slash already makes it a different backup
  // with nothing pending.
  EXPECT_EQ(commands::count_gallery_pending_retry(app_, backup() + "/").value(), 0);
  // A row with three retries behind it is no longer pending, which takes the count from 12 to 11.
  test::exec_sql(cache_db_, "UPDATE gallery_failed_media SET retry_count = 3 WHERE asset_id = 'A0'");
  EXPECT_EQ(commands::count_gallery_pending_retry(app_, backup()).value(), 11);

  set_user(std::nullopt);
  // The checkpoint belongs to no particular user, so its count and time remain when signed out,
  // while the failures, kept per user, fall to none.
  EXPECT_EQ(commands::get_gallery_stats(app_).value(), (Json{{"syncedCount", 17},
                                                             {"failedCount", 0},
                                                             {"lastSyncedAt", "2024-05-01 10:00:00"},
                                                             {"topFailureReasons", Json::array()}}));
  EXPECT_EQ(commands::count_gallery_pending_retry(app_, backup()).value(), 0);
}

TEST_F(GalleryStats, SignedOutPendingCountLeavesAFreshDataFolderUntouched) {
  set_user(std::nullopt);
  EXPECT_EQ(commands::count_gallery_pending_retry(app_, backup()).value(), 0);
  // The zero came without creating the cache database.
  EXPECT_FALSE(fs::exists(cache_db_));
}

TEST_F(GalleryCommands, AJobThatThrowsGivesTheCommandsInternalError) {
  place();
  // Set before the array below, whose initialisers already run the five commands.
  app_.gallery_job_hook = [](std::string_view) { throw std::runtime_error("boom"); };
  const struct {
    std::string_view command;
    error::Result<Json> answer;
  } cases[] = {
      {"list_gallery_albums", commands::list_gallery_albums(app_, backup())},
      {"list_album_assets", commands::list_album_assets(app_, backup(), "__all__")},
      {"get_gallery_stats", commands::get_gallery_stats(app_)},
      {"count_gallery_pending_retry", commands::count_gallery_pending_retry(app_, backup())},
      {"count_gallery_breakdown", commands::count_gallery_breakdown(app_, backup())},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer.has_value()) << c.command;
    // For get_gallery_stats this reads "get_gallery_stats task: task panicked". The thrown text
    // "boom" does not reach the caller.
    EXPECT_EQ(c.answer.error(), error::AppError::internal(fmt::format("{} task: task panicked", c.command)));
  }
}

// Phone backups hold no thumbnail files: the listing answers at once with each such photo's tile in
// the signed-in account's cache folder, which the page may load, and says when each tile is made.
TEST_F(GalleryAssetScope, PhotosWithoutAThumbnailGetTilesInTheAccountsCacheFolder) {
  // Like photo(), but with chosen contents, because making a tile needs a picture that can really
  // be decoded.
  const auto add = [&](int n, std::string name, std::string contents) {
    backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/{}", kPhotoDir, name), contents);
    builder_.asset({.uuid = fmt::format("P{}", n), .created = 100.0 * n, .filename = name,
                    .directory = std::string(kPhotoDir)});
  };
  const std::string jpeg = test::media::encode(test::media::pattern(1200, 900), media::ImageFormat::Jpeg);
  add(1, "IMG_1.JPG", jpeg);
  // Cut off after 2000 bytes, so it cannot be decoded and its tile has to be reported as failed.
  add(2, "IMG_2.JPG", jpeg.substr(0, 2000));
  add(3, "IMG_3.JPG", jpeg);
  // P3 has a thumbnail in the backup, so its row points there and no tile is made for it.
  backup_.add_file(BackupFixture::kCameraRollDomain,
                   fmt::format("Media/PhotoData/Thumbnails/V2/{}/IMG_3.JPG/5005.JPG", kPhotoDir), jpeg);
  place();
  auto shell = std::make_shared<test::RecordingShell>();
  app_.app = shell;

  const auto rows = commands::list_album_assets(app_, backup(), "__all__").value();
  ASSERT_EQ(row_ids(rows), (std::vector<std::string>{"P3", "P2", "P1"}));
  const fs::path tiles = account_tiles_dir(db::photo_tiles_dir().value(), "U");
  EXPECT_EQ(fs::path(rows[2]["thumbnailPath"].get<std::string>()).parent_path(), tiles);
  EXPECT_EQ(fs::path(rows[1]["thumbnailPath"].get<std::string>()).parent_path(), tiles);
  EXPECT_TRUE(rows[0]["thumbnailPath"].get<std::string>().starts_with(backup()));
  // The listing returns before the tiles are made, so the events are complete only after the queue
  // has run empty.
  PhotoTileQueue::shared().wait_idle();

  // Keyed by asset id because the order in which tiles are finished is not part of the check.
  std::map<std::string, Json> told;
  for (const auto& [name, payload] : shell->events()) {
    if (name == kPhotoTileEvent) told[payload["assetId"]] = payload;
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told["P1"], (Json{{"assetId", "P1"}, {"thumbnailPath", rows[2]["thumbnailPath"]}, {"ready", true}}));
  // P2's row already carried a tile path, and the event repeats that path with ready false, so the
  // page can tell which tile will not come.
  EXPECT_EQ(told["P2"], (Json{{"assetId", "P2"}, {"thumbnailPath", rows[1]["thumbnailPath"]}, {"ready", false},
                              {"reason", "unreadable"}}));
  EXPECT_TRUE(app_.asset_scope->allows(rows[2]["thumbnailPath"].get<std::string>()));
  // The grant covers the tile folder but does not reach the cache database.
  EXPECT_FALSE(app_.asset_scope->allows(cache_db_));

  // Another account gets tiles of its own, the same photo made again.
  set_user("W");
  const auto other = commands::list_album_assets(app_, backup(), "__all__").value();
  EXPECT_EQ(fs::path(other[2]["thumbnailPath"].get<std::string>()).parent_path(),
            account_tiles_dir(db::photo_tiles_dir().value(), "W"));
  // The second account's tiles are queued anew, so the file can be looked for only after another
  // wait.
  PhotoTileQueue::shared().wait_idle();
  EXPECT_TRUE(fs::is_regular_file(other[2]["thumbnailPath"].get<std::string>()));
}

TEST_F(GalleryAssetScope, OnlyARealBackupFolderIsGranted) {
  place();
  backup_.add_file(BackupFixture::kCameraRollDomain, "Media/PhotoData/Thumbnails/V2/x/5005.JPG", "thumb");
  // Grants are made for the resolved path, so the checks have to use it as well.
  const fs::path canonical = fs::canonical(backup_.folder());
  ASSERT_TRUE(commands::list_gallery_albums(app_, backup()).has_value());
  EXPECT_TRUE(app_.asset_scope->allows(canonical / "Manifest.db"));
  EXPECT_FALSE(app_.asset_scope->allows(canonical.parent_path()));

  // Reached through a link, the resolved folder is what is granted.
  const fs::path link = scratch_.path() / "via-link";
  fs::create_directory_symlink(canonical, link);
  // Without a new scope the grant from the call above would satisfy the next check by itself.
  app_.asset_scope = std::make_shared<shell::AssetScope>();
  ASSERT_TRUE(commands::list_gallery_albums(app_, link.string()).has_value());
  EXPECT_TRUE(app_.asset_scope->allows(canonical / "Manifest.db"));

  // A folder with no Manifest.db in it.
  const fs::path bare = scratch_.path() / "bare";
  fs::create_directories(bare);
  const fs::path linked_manifest = scratch_.path() / "linked";
  fs::create_directories(linked_manifest);
  // Here a Manifest.db is present, but it is a link to the real one, and that is not enough for a
  // grant.
  fs::create_symlink(canonical / "Manifest.db", linked_manifest / "Manifest.db");
  const fs::path home = temp_.home();
  // Gives the home folder a regular Manifest.db, so its refusal cannot be put down to a missing
  // manifest.
  std::ofstream(home / "Manifest.db") << "x";
  log_.set_filter("debug");
  for (const fs::path& refused : {fs::path("/"), home, bare, linked_manifest}) {
    app_.asset_scope = std::make_shared<shell::AssetScope>();
    const auto answer = commands::list_gallery_albums(app_, refused.string());
    // The command may succeed or fail in an ordinary way for these folders; a refused grant must
    // not surface as an internal error.
    EXPECT_TRUE(answer.has_value() || answer.error().kind != error::ErrorKind::Internal) << refused;
    EXPECT_FALSE(app_.asset_scope->allows(refused)) << refused;
    EXPECT_NE(log_.find("gallery: asset scope grant skipped"), nullptr) << refused;
    // Cleared each round, so a skip line from one folder cannot stand in for the next.
    log_.clear();
  }
}

}  // namespace
}  // namespace qm::gallery::commands_test
