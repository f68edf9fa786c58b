/*
 * Builds small iPhone backups holding a Photos library and checks what the album list and the
 * per-album photo list make of them. A test adds assets and albums to the database builder and
 * files to the backup, then calls `place()` to write the database into the backup, and after that
 * queries by the backup's folder alone. A photo counts as present when its file can be found in
 * the backup, so many checks turn on which files were added rather than on the database rows. Log
 * lines captured on the way confirm which branch was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "gallery/gallery_albums.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/temp_folder.h"

namespace qm::gallery::albums_test {
namespace {

namespace fs = std::filesystem;
namespace ga = gallery_albums;
using test::BackupFixture;
using test::PhotosDbBuilder;
using IdSet = std::unordered_set<std::string>;

constexpr std::string_view kDir = "DCIM/100APPLE";

// Holds one backup and one database builder per test. The builder's rows stay out of the backup
// until `place()` runs, so a query made before that sees a backup without a library.
class AlbumsFixture : public ::testing::Test {
 protected:
  // A photo `n` taken at second 100 * n; its file (under "Media/" or bare) and thumbnail when asked.
  std::int64_t photo(int n, bool file, bool thumbnail = false, bool bare = false, std::string contents = "jpeg") {
    // Number, uuid, file name and time all come from `n`: photo 3 is "P3", IMG_3.HEIC, taken at
    // second 300. A higher number is therefore a newer photo, which the order and cover checks
    // rely on.
    const std::string name = fmt::format("IMG_{}.HEIC", n);
    if (file) {
      backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("{}{}/{}", bare ? "" : "Media/", kDir, name),
                       contents);
    }
    // The thumbnail sits in a folder named after the photo's whole file name, extension included,
    // below the same DCIM path. It is added independently of the photo's own file.
    if (thumbnail) {
      backup_.add_file(BackupFixture::kCameraRollDomain,
                       fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", kDir, name), "thumb");
    }
    // The row is added even when no file was, which is how a photo that exists only in iCloud is
    // made. The returned key is what albums take in `.assets`.
    return builder_.asset({.uuid = fmt::format("P{}", n), .created = 100.0 * n, .filename = name,
                           .directory = std::string(kDir)});
  }
  // Call this after the last asset and album: the database is written out here and the file is
  // then handed to the backup.
  void place() { backup_.place_photos(builder_.write(scratch_.path() / "Photos.sqlite")); }
  // The result points into `all`, so the list must outlive it. A missing title gives null, which
  // the tests use to show that an album is hidden.
  const GalleryAlbum* album(const std::vector<GalleryAlbum>& all, std::string_view title) {
    const auto it = std::ranges::find(all, title, &GalleryAlbum::title);
    return it == all.end() ? nullptr : &*it;
  }
  static std::vector<std::string> asset_ids(const std::vector<GalleryAlbumAsset>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.assetId);
    return out;
  }

  // The gallery cache folder and the cache database live in its folders, never the user's own.
  test::TempFolder temp_;
  // Holds the database before it is placed, and files that must stay outside the backup.
  test::ScratchDir scratch_;
  BackupFixture backup_;
  PhotosDbBuilder builder_;
  test::LogCapture log_;
};

using GalleryAlbums = AlbumsFixture;

// Two kinds of nothing: a backup without Photos.sqlite, and one whose library has no rows. Both
// succeed with an empty list, and only the log tells them apart.
TEST_F(GalleryAlbums, NoLibraryAndNoPhotos) {
  EXPECT_TRUE(ga::list_albums(backup_.folder()).value().empty());
  EXPECT_TRUE(ga::list_assets_for_album(backup_.folder(), "__all__", std::nullopt).value().empty());
  EXPECT_NE(log_.find("list_albums: Photos.sqlite absent from backup; returning empty", "gallery_diag"), nullptr);
  EXPECT_NE(log_.find("list_assets_for_album: Photos.sqlite absent; returning empty", "gallery_diag"), nullptr);

  // The builder is still empty, so this places a library with a valid schema and no photos. The
  // listing now runs to its end and reports zero albums shown, where before it stopped early.
  place();
  EXPECT_TRUE(ga::list_albums(backup_.folder()).value().empty());
  const auto* done = log_.find("list_albums complete (single pass)");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("shown"), "0");
}

// One library covers the counting, cover and folder rules together. Each album is a different mix
// of four photos: P1 has no file, P2 and P4 have a file but no thumbnail, and P3 has both.
TEST_F(GalleryAlbums, CountsCoversAndFolders) {
  const auto p1 = photo(1, false);                // iCloud only
  const auto p2 = photo(2, true, false, true);    // only the bare path is in the backup
  const auto p3 = photo(3, true, true);           // file and thumbnail
  const auto p4 = photo(4, true);                 // newest, no thumbnail
  builder_.album({.title = "Trip", .assets = {p1, p2, p3}});
  builder_.album({.title = "Mixed", .assets = {p3, p4}});
  builder_.album({.title = "Cloud", .assets = {p1}});
  builder_.album({.title = "Plain", .assets = {p2, p4}});
  const auto folder = builder_.album({.title = "Folder", .kind = 4000});
  builder_.album({.title = "Sub1", .parent = folder, .assets = {p4}});
  builder_.album({.title = "Sub2", .parent = folder, .assets = {p4, p3}});
  // The inner call runs first and gives the parent's key. Hollow holds nothing but Empty, and
  // Empty has no photos, so both must vanish.
  builder_.album({.title = "Empty", .parent = builder_.album({.title = "Hollow", .kind = 4000})});
  place();

  const auto albums = ga::list_albums(backup_.folder());
  ASSERT_TRUE(albums.has_value()) << albums.error().display();
  // Cloud's single photo P1 has no file in the backup, so the album has nothing to show and is
  // left out, just like one with no members.
  EXPECT_EQ(album(*albums, "Cloud"), nullptr);
  EXPECT_EQ(album(*albums, "Empty"), nullptr);
  EXPECT_EQ(album(*albums, "Hollow"), nullptr);

  const auto* trip = album(*albums, "Trip");
  ASSERT_NE(trip, nullptr);
  // Of P1, P2 and P3, the last two have files and P1 has none, hence two available and one
  // unavailable.
  EXPECT_EQ(trip->assetCount, 2u);
  EXPECT_EQ(trip->unavailableCount, 1u);
  EXPECT_EQ(trip->coverAssetId, "P3");
  EXPECT_NE(trip->coverThumbnailPath, "");
  EXPECT_EQ(trip->group, GallerySelection::albums);

  const auto* mixed = album(*albums, "Mixed");  // the newer P4 has no thumbnail
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->coverAssetId, "P3");
  const auto* plain = album(*albums, "Plain");
  ASSERT_NE(plain, nullptr);
  // P2 and P4 are both present but neither has a thumbnail. The album is still listed, with no
  // cover id and an empty path.
  EXPECT_FALSE(plain->coverAssetId.has_value());
  EXPECT_EQ(plain->coverThumbnailPath, "");

  const auto* f = album(*albums, "Folder");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->isFolder);
  EXPECT_EQ(f->assetCount, 2u);  // P4 once, though two albums below hold it
  const auto* sub = album(*albums, "Sub1");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->parentId, f->albumId);

  const auto* all = album(*albums, "All Photos");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->albumId, "__all__");
  // P2, P3 and P4 have files, and P1 is counted as unavailable. Photos that sit in several albums
  // count once here.
  EXPECT_EQ(all->assetCount, 3u);
  EXPECT_EQ(all->unavailableCount, 1u);

  const auto rows = ga::list_assets_for_album(backup_.folder(), trip->albumId, std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(asset_ids(*rows), (std::vector<std::string>{"P3", "P2"}));
  // P2 was stored without the "Media/" prefix, so its path must be the blob whose id is made from
  // the bare path. This proves that the second spelling is tried.
  EXPECT_EQ((*rows)[1].resolvedPath,
            backup_.blob(BackupFixture::file_id_for(BackupFixture::kCameraRollDomain, "DCIM/100APPLE/IMG_2.HEIC"))
                .string());
  EXPECT_EQ((*rows)[1].thumbnailPath, "");
  // Four bytes is the length of the default contents, "jpeg".
  EXPECT_EQ((*rows)[0].fileSize, 4u);
  EXPECT_TRUE((*rows)[0].resolved);
  const auto* done = log_.find("list_assets_for_album complete (resolved-only)");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("on_device"), "2");
  EXPECT_EQ(done->field("icloud_skipped"), "1");

  // An empty set of synced ids must list photos just as no set does; the order is newest first.
  const auto cloud = ga::list_assets_for_album(backup_.folder(), "__all__", IdSet{});
  EXPECT_EQ(asset_ids(cloud.value()), (std::vector<std::string>{"P4", "P3", "P2"}));

  EXPECT_TRUE(ga::list_assets_for_album(backup_.folder(), "nope", std::nullopt).value().empty());
  const auto* unknown = log_.find("list_assets_for_album: no such collection; returning empty", "gallery_diag");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->field("album_id"), "nope");
}

// A blob that is a link, or a crafted identifier, resolves to nothing: no path leaves the backup.
TEST_F(GalleryAlbums, LinkedOrCraftedBlobsAreNeverListed) {
  // The target really exists, so a link that was followed would succeed and the photo would show
  // up in the list.
  const fs::path outside = scratch_.path() / "outside.jpg";
  std::ofstream(outside) << "secret";
  const std::string dir(kDir);
  backup_.add_symlink(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/IMG_1.HEIC", dir), outside);
  builder_.asset({.uuid = "P1", .created = 100.0, .filename = "IMG_1.HEIC", .directory = dir});
  // P2 gets a bad identifier under both spellings of its path, with and without "Media/". With one
  // row alone, the lookup could fail for lack of the other row and not because the identifier was
  // refused.
  backup_.add_row(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/IMG_2.HEIC", dir), "../../outside.jpg");
  backup_.add_row(BackupFixture::kCameraRollDomain, fmt::format("{}/IMG_2.HEIC", dir), "zz/../../outside");
  builder_.asset({.uuid = "P2", .created = 200.0, .filename = "IMG_2.HEIC", .directory = dir});
  photo(3, true);
  // P3's own file is genuine and only its thumbnail is a link, so the photo must be listed while
  // its thumbnail path stays empty.
  backup_.add_symlink(BackupFixture::kCameraRollDomain,
                      fmt::format("Media/PhotoData/Thumbnails/V2/{}/IMG_3.HEIC/5005.JPG", dir), outside);
  place();

  const auto rows = ga::list_assets_for_album(backup_.folder(), "__all__", std::nullopt).value();
  EXPECT_EQ(asset_ids(rows), (std::vector<std::string>{"P3"}));
  // The trailing slash matters: without it a sibling folder whose name merely begins with the
  // backup's name would pass the prefix check. The canonical form resolves links in the folder's
  // own path first.
  const std::string root = fs::canonical(backup_.folder()).string() + "/";
  for (const auto& r : rows) {
    EXPECT_TRUE(r.resolvedPath.starts_with(root)) << r.resolvedPath;
    EXPECT_EQ(r.thumbnailPath, "");
  }
  const auto albums = ga::list_albums(backup_.folder()).value();
  const auto* all = album(albums, "All Photos");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->assetCount, 1u);
  EXPECT_EQ(all->unavailableCount, 2u);
  EXPECT_FALSE(all->coverAssetId.has_value());
  EXPECT_EQ(all->coverThumbnailPath, "");
}

// A, B and C share name and time. A and B also have the same four bytes of content, while C's
// "other size" is ten bytes long, so C is a different photo.
TEST_F(GalleryAlbums, LookAlikesOfASyncedPhotoCountAsSynced) {
  // Same name, size and time in two folders: the second is a copy of the first.
  builder_.asset({.uuid = "A", .created = 500.0, .filename = "IMG_9.HEIC", .directory = "DCIM/100APPLE"});
  builder_.asset({.uuid = "B", .created = 500.0, .filename = "IMG_9.HEIC", .directory = "DCIM/101APPLE"});
  builder_.asset({.uuid = "C", .created = 500.0, .filename = "IMG_9.HEIC", .directory = "DCIM/102APPLE"});
  backup_.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/IMG_9.HEIC", "same");
  backup_.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/101APPLE/IMG_9.HEIC", "same");
  backup_.add_file(BackupFixture::kCameraRollDomain, "Media/DCIM/102APPLE/IMG_9.HEIC", "other size");
  place();

  const auto synced = ga::list_assets_for_album(backup_.folder(), "__all__", IdSet{"A"}).value();
  ASSERT_EQ(synced.size(), 3u);
  // Only A was passed as synced. B must be flagged through its likeness to A, and C must stay
  // unflagged because its size differs.
  for (const auto& r : synced) EXPECT_EQ(r.alreadySynced, r.assetId != "C") << r.assetId;
  const auto* done = log_.find("list_assets_for_album complete (resolved-only)");
  ASSERT_NE(done, nullptr);
  // The figure counts photos flagged by likeness alone: B is one, and A is not counted because its
  // id was in the set.
  EXPECT_EQ(done->field("dupes_greyed"), "1");

  const auto none = ga::list_assets_for_album(backup_.folder(), "__all__", std::nullopt).value();
  // With nothing synced there is no original to resemble, so A and B stay unflagged although they
  // are alike. No set and an empty set must give equal rows.
  EXPECT_EQ(none, ga::list_assets_for_album(backup_.folder(), "__all__", IdSet{}).value());
  for (const auto& r : none) EXPECT_FALSE(r.alreadySynced) << r.assetId;
}

}  // namespace
}  // namespace qm::gallery::albums_test
