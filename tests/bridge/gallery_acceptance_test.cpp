// The five gallery commands through `quillmere --headless`, on a generated camera roll with albums, a
// folder and a memory, against the stand-in service.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gallery/gallery_synced_store.h"
#include "support/backup_fixture.h"
#include "support/fake_service.h"
#include "support/photos_db_builder.h"
#include "support/program.h"
#include "support/sql_helpers.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Builds a synthetic backup whose counts, covers and flags can be worked out by hand, then
// compares the program's JSON answers, log lines and cache rows with them. The program runs twice
// over the same folders: SetUp's run creates the cache database, rows are seeded once it has
// exited, and the test's run reads them. A photo counts as synced through the service's list, a
// shared hash in the store, or a match on name, time and size, so changing one photo shifts
// several expected numbers.
constexpr std::string_view kUser = "U";

class GalleryCommandsAcceptance : public ::testing::Test {
 protected:
  // The steps build on each other, and a failed ASSERT leaves at once; GoogleTest then skips the
  // test body.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    ASSERT_TRUE(service_.running()) << service_.start_error();
    build_library();
    // P2 has a file in the backup and P11 has none, so the service's list counts once on the
    // device and once among the cloud-only photos.
    ASSERT_TRUE(service_.set_gallery_state("ann@example.org", {{"asset_ids", {"P2", "P11"}}}));
    // A first start on a fresh data folder wipes the cache database: sign in once before writing rows.
    {
      RunningProgram program(quillmere_program(), {"--headless"}, folders_.env(service_.base_url()));
      ASSERT_NO_FATAL_FAILURE(sign_in(program));
      // Waiting for the exit keeps the program from having the database open while the rows below
      // are written.
      ASSERT_EQ(program.finish().status, 0);
    }
    const auto cache = folders_.cache_db().string();
    // Hx ties P3 to P2, which the service lists, so P3 counts as synced and its row survives
    // pruning. Nothing listed shares Hy.
    ASSERT_TRUE(gallery::GallerySyncedStore::open(cache, std::string(kUser))
                    .value()
                    .record_uploaded({{"Hx", "P2"}, {"Hx", "P3"}, {"Hy", "P4"}})
                    .has_value());
    // Another user's row, which must neither mark P5 as synced for U nor be pruned with U's rows.
    ASSERT_TRUE(gallery::GallerySyncedStore::open(cache, "V").value().record_uploaded({{"Hz", "P5"}}).has_value());
  }

  // P1 newest, then P2, P7 and P8 at one time, then P3 … P6, P9 … P12. Files for P1–P9, thumbnails for
  // P2–P6 and P9; P2, P7 and P8 are "IMG_0100.JPG" in three folders, P7's file as long as P2's.
  void build_library() {
    // Empty contents mean no file is written, which is what makes a photo cloud-only. "twin" and
    // "TWIN" are 4 bytes each but differ in content, so it is name, time and size that tie P7 to
    // P2. P8 shares name and time but has 10 bytes, and stays unsynced.
    const struct {
      int n;
      double created;
      std::string dir;
      std::string name;
      std::string contents;
      bool thumbnail;
    } photos[] = {
        {1, 1200, "DCIM/100APPLE", "IMG_0001.JPG", "p1", false},
        {2, 1100, "DCIM/100APPLE", "IMG_0100.JPG", "twin", true},
        {7, 1100, "DCIM/101APPLE", "IMG_0100.JPG", "TWIN", false},
        {8, 1100, "DCIM/102APPLE", "IMG_0100.JPG", "not a twin", false},
        {3, 1000, "DCIM/100APPLE", "IMG_0003.JPG", "p3", true},
        {4, 900, "DCIM/100APPLE", "IMG_0004.JPG", "p4", true},
        {5, 800, "DCIM/100APPLE", "IMG_0005.JPG", "p5", true},
        {6, 700, "DCIM/100APPLE", "IMG_0006.JPG", "p6", true},
        {9, 600, "DCIM/100APPLE", "IMG_0009.PNG", "p9", true},
        {10, 500, "DCIM/100APPLE", "IMG_0010.JPG", "", false},
        {11, 400, "DCIM/100APPLE", "IMG_0011.JPG", "", false},
        {12, 300, "DCIM/100APPLE", "IMG_0012.JPG", "", false},
    };
    for (const auto& p : photos) {
      PhotosDbBuilder::Asset asset{
          .uuid = fmt::format("P{}", p.n), .created = p.created, .filename = p.name, .directory = p.dir};
      if (p.n == 2) asset.favorite = 1;
      if (p.n == 9) asset.kind_subtype = 10;
      pk_[p.n] = builder_.asset(asset);
      if (!p.contents.empty()) {
        sizes_[p.n] = p.contents.size();
        backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/{}", p.dir, p.name), p.contents);
      }
      if (p.thumbnail) {
        backup_.add_file(BackupFixture::kCameraRollDomain,
                         fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", p.dir, p.name), "thumb");
      }
    }
    // The number picks the flag: 0 a video, 1 hidden, 2 trashed. Each has a file in the backup, so
    // it is the flag, not a missing file, that must keep it out of the lists and the total of 12.
    for (const auto& [uuid, extra] : {std::pair{"video", 0}, std::pair{"hidden", 1}, std::pair{"trashed", 2}}) {
      const std::string name = fmt::format("{}.MOV", uuid);
      backup_.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name, "x");
      builder_.asset({.uuid = uuid,
                      .created = 50,
                      .filename = name,
                      .directory = "DCIM/100APPLE",
                      .kind = extra == 0 ? 1 : 0,
                      .trashed = extra == 2 ? 1 : 0,
                      .hidden = extra == 1 ? 1 : 0});
    }
    // Zoo has one photo on the device and two without a file. Clouds, next, holds cloud-only
    // photos alone and must not be listed.
    builder_.album({.title = "Zoo", .assets = {pk_[3], pk_[10], pk_[11]}});
    builder_.album({.title = "Clouds", .assets = {pk_[10], pk_[12]}});
    // The folder comes first because Lima and Oslo take its key as parent. They share P5, so the
    // folder must count distinct photos: P4, P5 and P6 make 3, not 4.
    trips_ = builder_.album({.title = "Trips", .kind = 4000});
    lima_ = builder_.album({.title = "Lima", .parent = trips_, .assets = {pk_[4], pk_[5]}});
    oslo_ = builder_.album({.title = "Oslo", .parent = trips_, .assets = {pk_[5], pk_[6]}});
    builder_.memory({.uuid = "M-1", .title = "Harbour", .start = 100, .assets = {pk_[6], pk_[7], pk_[12]}});
    backup_.place_photos(builder_.write(scratch_.path() / "Photos.sqlite"));
  }

  // A fatal ASSERT in a helper returns only from the helper, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop as well. It uses request ids 1 and 2; the test goes on from 3.
  static void sign_in(RunningProgram& program) {
    ASSERT_EQ(program.start_error(), "");
    const auto login = ask(
        program, Json{{"id", 1}, {"cmd", "login"}, {"args", {{"email", "ann@example.org"}, {"password", "pw-ann"}}}});
    ASSERT_TRUE(login.contains("ok")) << login.dump();
    const auto profile = ask(program, Json{{"id", 2}, {"cmd", "get_user_profile"}});
    ASSERT_TRUE(profile.contains("ok")) << profile.dump();
  }

  std::string backup() const { return backup_.folder().string(); }

  FakeService service_{Json{{"accounts", {{{"email", "ann@example.org"}, {"password", "pw-ann"}, {"id", kUser}}}}}};
  ProgramFolders folders_;
  ScratchDir scratch_;
  BackupFixture backup_;
  PhotosDbBuilder builder_;
  // Both maps are keyed by the number in the asset id, 7 for P7.
  std::map<int, std::int64_t> pk_;
  std::map<int, std::size_t> sizes_;
  std::int64_t trips_ = 0, lima_ = 0, oslo_ = 0;
};

TEST_F(GalleryCommandsAcceptance, AlbumsPhotosAndBreakdown) {
  RunningProgram program(quillmere_program(), {"--headless"}, folders_.env(service_.base_url()));
  ASSERT_NO_FATAL_FAILURE(sign_in(program));

  const auto albums =
      ask(program, Json{{"id", 3}, {"cmd", "list_gallery_albums"}, {"args", {{"backupPath", backup()}}}});
  ASSERT_TRUE(albums.contains("ok")) << albums.dump();
  const std::string folder = fmt::format("folder:{}", trips_);
  // Rows stand in the order the program must return them: albums go by title, so Zoo comes last
  // although it was created first. A blank id or title skips that check. Harbour's cover is P6
  // although P7 is newer, and its P12 counts as unavailable.
  const struct {
    std::string id;
    std::string title;
    int count;
    int unavailable;
    Json cover;
    std::string group;
    Json parent;
    bool is_folder;
  } expected[] = {
      {"__all__", "All Photos", 9, 3, "P2", "library", nullptr, false},
      {"__favorites__", "", 1, 0, "P2", "library", nullptr, false},
      {"__screenshots__", "", 1, 0, "P9", "mediaTypes", nullptr, false},
      {std::to_string(lima_), "Lima", 2, 0, "P4", "albums", folder, false},
      {std::to_string(oslo_), "Oslo", 2, 0, "P5", "albums", folder, false},
      {folder, "Trips", 3, 0, "P4", "albums", nullptr, true},
      {"", "Zoo", 1, 2, "P3", "albums", nullptr, false},
      {"memory:M-1", "Harbour", 2, 1, "P6", "memories", nullptr, false},
  };
  const Json& list = albums["ok"];
  ASSERT_EQ(list.size(), std::size(expected)) << list.dump(1);
  const std::vector<std::string> keys = {
      "albumId", "title",    "assetCount", "unavailableCount", "coverAssetId", "coverThumbnailPath",
      "group",   "parentId", "isFolder"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& a = list[i];
    const auto& e = expected[i];
    // Comparing the key lists checks the order of the fields as well as their names.
    std::vector<std::string> got;
    for (const auto& item : a.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys) << i;
    if (!e.id.empty()) {
      EXPECT_EQ(a["albumId"], e.id) << i;
    }
    if (!e.title.empty()) {
      EXPECT_EQ(a["title"], e.title) << i;
    }
    EXPECT_EQ(a["assetCount"], e.count) << a.dump();
    EXPECT_EQ(a["unavailableCount"], e.unavailable) << a.dump();
    EXPECT_EQ(a["coverAssetId"], e.cover) << a.dump();
    EXPECT_EQ(a["group"], e.group) << a.dump();
    EXPECT_EQ(a["parentId"], e.parent) << a.dump();
    EXPECT_EQ(a["isFolder"], e.is_folder) << a.dump();
  }

  const auto photos =
      ask(program,
          Json{{"id", 4}, {"cmd", "list_album_assets"}, {"args", {{"backupPath", backup()}, {"albumId", "__all__"}}}});
  ASSERT_TRUE(photos.contains("ok")) << photos.dump();
  const Json& rows = photos["ok"];
  ASSERT_EQ(rows.size(), 9u) << rows.dump(1);
  std::vector<std::string> order, synced;
  for (const auto& r : rows) {
    const std::string id = r["assetId"];
    order.push_back(id);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_TRUE(r["resolved"].get<bool>());
    EXPECT_EQ(r["fileSize"], sizes_[std::stoi(id.substr(1))]) << id;
    if (r["alreadySynced"].get<bool>()) synced.push_back(id);
  }
  // P1 has no thumbnail in the backup: its tile is named in the account's folder of the app's cache.
  EXPECT_EQ(fs::path(rows[0]["thumbnailPath"].get<std::string>()).parent_path().parent_path(),
            folders_.cache_db().parent_path() / "photo_tiles");
  for (const auto& r : rows) {
    // P2 has a thumbnail in the backup, so its path must point there and not into the tile cache.
    if (r["assetId"] == "P2") {
      EXPECT_TRUE(r["thumbnailPath"].get<std::string>().starts_with(backup())) << r.dump();
    }
  }
  // P2, P7 and P8 share one creation time, so their order among themselves is open; sorting
  // positions 1 to 3 fixes it for the comparison.
  std::sort(order.begin() + 1, order.begin() + 4);
  EXPECT_EQ(order, (std::vector<std::string>{"P1", "P2", "P7", "P8", "P3", "P4", "P5", "P6", "P9"}));
  std::ranges::sort(synced);
  // P4 is absent although the store was seeded with it: a stored row counts only while the
  // service's list backs its hash.
  EXPECT_EQ(synced, (std::vector<std::string>{"P2", "P3", "P7"}));

  const auto none =
      ask(program,
          Json{{"id", 5}, {"cmd", "list_album_assets"}, {"args", {{"backupPath", backup()}, {"albumId", "nope"}}}});
  // An unknown album gives an empty list, while a missing `albumId` is an error.
  EXPECT_EQ(none["ok"], Json::array());
  const auto refused =
      ask(program, Json{{"id", 6}, {"cmd", "list_album_assets"}, {"args", {{"backupPath", backup()}}}});
  EXPECT_TRUE(refused.dump().find("invalid args `albumId` for command `list_album_assets`") != std::string::npos)
      << refused.dump();

  const auto breakdown =
      ask(program, Json{{"id", 7}, {"cmd", "count_gallery_breakdown"}, {"args", {{"backupPath", backup()}}}});
  // The fourth synced photo is P11: the service lists it, but it has no file, so the album listing
  // above left it out.
  EXPECT_EQ(breakdown["ok"], (Json{{"total", 12}, {"device", 9}, {"icloud", 3}, {"alreadySynced", 4}}))
      << breakdown.dump();
  // With no photo database, the breakdown reports an error but the album list comes back empty.
  const BackupFixture bare;
  const auto failed = ask(
      program, Json{{"id", 8}, {"cmd", "count_gallery_breakdown"}, {"args", {{"backupPath", bare.folder().string()}}}});
  EXPECT_TRUE(failed.dump().find("Photos.sqlite not found in backup.") != std::string::npos) << failed.dump();
  const auto bare_albums =
      ask(program, Json{{"id", 9}, {"cmd", "list_gallery_albums"}, {"args", {{"backupPath", bare.folder().string()}}}});
  EXPECT_EQ(bare_albums["ok"], Json::array());
  // The program must exit before its log and database are read, so that both are complete.
  ASSERT_EQ(program.finish().status, 0);

  const std::string logged = folders_.log_text();
  EXPECT_NE(logged.find("Source-page snapshot (page load) — Gallery: 12 total · 9 on device, 3 iCloud-only, 4 already "
                        "synced"),
            std::string::npos);
  const auto done = logged.find("list_assets_for_album complete (resolved-only)");
  ASSERT_NE(done, std::string::npos);
  const std::string line = logged.substr(done, logged.find('\n', done) - done);
  // P7 is the one greyed duplicate: P2 is named by the service and P3 by the store.
  for (const auto* field : {"on_device=9", "icloud_skipped=3", "dupes_greyed=1"}) {
    EXPECT_NE(line.find(field), std::string::npos) << line;
  }
  // The first fetch (the album's) pruned P4, whose content nothing listed backs; the breakdown's found none.
  const auto pruned = logged.find("Gallery synced-store pruned to the server's set");
  ASSERT_NE(pruned, std::string::npos);
  EXPECT_NE(logged.substr(pruned, logged.find('\n', pruned) - pruned).find("removed=1"), std::string::npos);
  // The inner ORDER BY hands `group_concat` its rows in a set order, so the text can be compared
  // whole.
  EXPECT_EQ(query_text(folders_.cache_db(),
                       "SELECT group_concat(user_id || ':' || asset_id, ' ') FROM "
                       "(SELECT user_id, asset_id FROM gallery_synced_assets ORDER BY user_id, asset_id)"),
            "U:P2 U:P3 V:P5");
}

}  // namespace
}  // namespace qm::test
