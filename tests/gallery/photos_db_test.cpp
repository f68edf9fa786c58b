/*
 * Checks how a photo library is found in a backup folder and opened for reading, with its
 * write-ahead log applied in a separate copy when that log holds frames. A fixture writes small
 * SQLite libraries to a scratch folder and places them in a generated backup; the tests then look
 * at row counts, log lines and the files left on disk. Lookups go through photos_snapshot, whose
 * result is an error, a success holding no library, or a success holding an open one. Further
 * tests pin URI text, SQL placeholder numbering, schema error wording and the choice of join
 * tables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "db/numbered_placeholders.h"
#include "gallery/gallery_photos_db.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/temp_folder.h"

namespace qm::gallery {
namespace {

namespace fs = std::filesystem;
using test::BackupFixture;
using test::PhotosDbBuilder;

// Every file of the backup with its modification time: the reader must leave them all untouched.
std::map<std::string, fs::file_time_type> listing(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> out;
  // The walk is recursive and keyed by full path, so an added or removed file changes the map just
  // as a new modification time does.
  for (const auto& e : fs::recursive_directory_iterator(folder)) out[e.path().string()] = e.last_write_time();
  return out;
}

class GalleryPhotosDb : public test::TempFolderTest {
 protected:
  // Snapshots belong beside the cache database, outside the backup.
  fs::path snapshot_root() const { return fs::path(*db::cache_db_path()).parent_path() / "photos_snapshot"; }
  // Everything is written to the same scratch folder, so a test that builds two libraries has to
  // name them apart.
  fs::path build(PhotosDbBuilder& b, std::string_view name = "Photos.sqlite") {
    return b.write(scratch_.path() / std::string(name));
  }
  std::int64_t count_assets(PhotosSnapshot& s) {
    auto st = s.connection.prepare("SELECT COUNT(*) FROM ZASSET");
    // The step runs inside the expectation; without it there would be no row to read below.
    EXPECT_TRUE(st && *st->step());
    return *st->row().get<std::int64_t>(0);
  }

  test::ScratchDir scratch_;
  BackupFixture backup_;
  test::LogCapture log_;
};

TEST_F(GalleryPhotosDb, LibraryLocationWinsOverMediaAndMissingBlobFallsThrough) {
  PhotosDbBuilder lib, media;
  // One asset in this library against two in the media one, so the row count alone tells which was
  // opened.
  lib.asset({.uuid = "L", .filename = "a.jpg"});
  media.asset({.uuid = "M1", .filename = "a.jpg"});
  media.asset({.uuid = "M2", .filename = "b.jpg"});
  backup_.place_photos(build(lib, "lib.sqlite"));
  backup_.place_photos(build(media, "media.sqlite"), true);
  auto s = photos_snapshot(backup_.folder());
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message);
  EXPECT_EQ(count_assets(**s), 1);
  EXPECT_EQ(log_.find("Resolved Photos.sqlite")->field("rel_path"), "Library/PhotoData/Photos.sqlite");

  BackupFixture second;
  // A manifest row with no file behind it: the first location is listed but cannot be read, and
  // the search must go on to the media copy with its two assets.
  second.add_row(BackupFixture::kCameraRollDomain, BackupFixture::kPhotosPath);
  second.place_photos(build(media, "media2.sqlite"), true);
  log_.set_filter("debug");
  auto t = photos_snapshot(second.folder());
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(count_assets(**t), 2);
  EXPECT_EQ(log_.count("Photos.sqlite file ID exists in Manifest.db but blob is missing on disk"), 1u);
  EXPECT_TRUE(photos_db_relative_paths(second.folder()));
}

TEST_F(GalleryPhotosDb, NoLibraryUnopenableManifestAndLinkedBlob) {
  // Having no library is not an error. The outer result succeeds and the inner one is empty, hence
  // the two checks.
  auto none = photos_snapshot(backup_.folder());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(photos_db_relative_paths(backup_.folder()));

  PhotosDbBuilder b;
  // The link points to a valid library, so only its being a link can explain the empty result.
  backup_.add_symlink(BackupFixture::kCameraRollDomain, BackupFixture::kPhotosPath, build(b));
  auto linked = photos_snapshot(backup_.folder());
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked) << "a symbolic link is not a library file";

  test::ScratchDir empty;
  fs::create_directory(empty.path() / "Manifest.db");  // a folder where the manifest should be
  auto broken = photos_snapshot(empty.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Cannot open Manifest.db: ")) << broken.error().message;
  // The path lookup is false here as it was for a backup without a library; only photos_snapshot
  // tells the two cases apart.
  EXPECT_FALSE(photos_db_relative_paths(empty.path()));
}

TEST_F(GalleryPhotosDb, EmptyLogOpensInPlaceWithoutSnapshot) {
  PhotosDbBuilder b;
  b.asset({.uuid = "A", .filename = "a.jpg"});
  backup_.place_photos(build(b));
  // A log of zero bytes exists but has no frames: has_wal is true, yet the library can be opened
  // where it lies.
  backup_.add_file(BackupFixture::kCameraRollDomain, std::string(BackupFixture::kPhotosPath) + "-wal", "");
  const auto before = listing(backup_.folder());
  auto s = photos_snapshot(backup_.folder());
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(count_assets(**s), 1);
  EXPECT_EQ(log_.find("Resolved Photos.sqlite")->field("has_wal"), "true");
  EXPECT_EQ(log_.count("Photos.sqlite has WAL frames; opened a snapshot with the WAL applied"), 0u);
  EXPECT_FALSE(fs::exists(snapshot_root()));
  // Released first, so that the comparison also covers whatever closing does to the folder.
  s->reset();
  EXPECT_EQ(listing(backup_.folder()), before);
}

TEST_F(GalleryPhotosDb, LogWithFramesIsReadFromAKeyedSnapshot) {
  PhotosDbBuilder b;
  b.asset({.uuid = "in-db", .filename = "a.jpg"});
  b.asset({.uuid = "in-wal", .filename = "b.jpg"});
  // The 1 leaves the first asset in the database file and the second in the log alone, so a count
  // of 2 needs the log applied.
  const fs::path lib = b.write_wal(scratch_.path() / "Photos.sqlite", 1);
  const auto db_id = backup_.place_photos(lib);
  const auto wal_id = backup_.add_file_copy(BackupFixture::kCameraRollDomain,
                                            std::string(BackupFixture::kPhotosPath) + "-wal", lib.native() + "-wal");
  const auto before = listing(backup_.folder());

  auto s = photos_snapshot(backup_.folder());
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message);
  EXPECT_EQ(count_assets(**s), 2) << "the row only in the log is read";
  s->reset();

  auto key = photos_db::snapshot_key(backup_.blob(db_id), backup_.blob(wal_id));
  ASSERT_TRUE(key);
  // The folder name is the key in lower-case hex, padded to sixteen digits: 0x1f would give
  // 000000000000001f.
  const fs::path dir = snapshot_root() / fmt::format("{:016x}", *key);
  for (const char* f : {"Photos.sqlite", "Photos.sqlite-wal", ".complete"}) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_EQ(log_.find("Photos.sqlite has WAL frames; opened a snapshot with the WAL applied")->field("snapshot"),
            (dir / "Photos.sqlite").string());

  // SQLite normally folds in and removes a log when the last connection closes. Unchanged times
  // and log size show that reuse neither does this nor copies afresh.
  const auto db_time = fs::last_write_time(dir / "Photos.sqlite");
  const auto wal_size = fs::file_size(dir / "Photos.sqlite-wal");
  const auto wal_time = fs::last_write_time(dir / "Photos.sqlite-wal");
  fs::create_directory(snapshot_root() / "0000000000000000");
  ASSERT_TRUE(photos_snapshot(backup_.folder()));
  EXPECT_EQ(fs::last_write_time(dir / "Photos.sqlite"), db_time);
  EXPECT_EQ(fs::file_size(dir / "Photos.sqlite-wal"), wal_size);
  EXPECT_EQ(fs::last_write_time(dir / "Photos.sqlite-wal"), wal_time);
  EXPECT_TRUE(fs::exists(snapshot_root() / "0000000000000000")) << "reuse prunes nothing";

  // An interrupted copy (no marker) is rebuilt, and building prunes the other folders.
  fs::remove(dir / ".complete");
  // With the log gone too, the count can return to 2 only if the log is copied from the backup
  // again.
  fs::remove(dir / "Photos.sqlite-wal");
  auto rebuilt = photos_snapshot(backup_.folder());
  ASSERT_TRUE(rebuilt && *rebuilt);
  EXPECT_EQ(count_assets(**rebuilt), 2);
  EXPECT_TRUE(fs::exists(dir / ".complete"));
  EXPECT_FALSE(fs::exists(snapshot_root() / "0000000000000000"));

  // A changed log gives a new key; the older folder goes.
  fs::last_write_time(backup_.blob(wal_id), wal_time + std::chrono::seconds(5));
  // The log's bytes are the same as before; its modification time alone is enough to alter the
  // key.
  auto moved = photos_snapshot(backup_.folder());
  ASSERT_TRUE(moved && *moved);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(std::distance(fs::directory_iterator(snapshot_root()), fs::directory_iterator()), 1);
  moved->reset();
  auto after = listing(backup_.folder());
  // The test itself moved the log's time, so that one entry is set back before comparing. All
  // other entries must match unaided.
  after[backup_.blob(wal_id).string()] = before.at(backup_.blob(wal_id).string());
  EXPECT_EQ(after, before) << "no -shm, -wal or temporary file appears in the backup";
}

TEST(GalleryPhotosDbUri, PathStyles) {
  using photos_db::PathStyle;
  // An unescaped # would begin the URI's fragment and cut the path short. The ü becomes its two
  // UTF-8 bytes, C3 and BC.
  EXPECT_EQ(photos_db::immutable_uri("/data/Phone #1/Fotos ü/ab/abc", PathStyle::posix),
            "file:/data/Phone%20%231/Fotos%20%C3%BC/ab/abc?immutable=1");
  // In posix style a backslash is an ordinary character of a file name, so it is escaped rather
  // than turned into a slash.
  EXPECT_EQ(photos_db::immutable_uri("/srv/a\\b", PathStyle::posix), "file:/srv/a%5Cb?immutable=1");
  // In windows style backslashes become slashes and the drive gets a leading one. The literal
  // percent must become %25, or it would be read as the start of an escape.
  EXPECT_EQ(photos_db::immutable_uri("E:\\Backups\\50%\\ab\\cd", PathStyle::windows),
            "file:/E:/Backups/50%25/ab/cd?immutable=1");
}

// The first number is 2 plus the offset: offset 3 starts at ?5 and offset -1 at ?1. By default ?1
// stays free for another parameter.
TEST(GalleryPhotosDbPlaceholders, NumberFromTwoPlusOffset) {
  EXPECT_EQ(db::numbered_placeholders(3), (std::vector<std::string>{"?2", "?3", "?4"}));
  EXPECT_EQ(db::numbered_placeholders(2, 3), (std::vector<std::string>{"?5", "?6"}));
  EXPECT_EQ(db::numbered_placeholders(2, -1), (std::vector<std::string>{"?1", "?2"}));
  EXPECT_TRUE(db::numbered_placeholders(0).empty());
}

TEST_F(GalleryPhotosDb, SchemaErrors) {
  PhotosDbBuilder partial({.drop_asset_columns = {"ZDIRECTORY", "ZHIDDEN"}});
  backup_.place_photos(build(partial));
  auto s = photos_snapshot(backup_.folder());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(s.error().code, "parse.unspecified");
  EXPECT_EQ(s.error().message,
            "Unsupported Photos library schema: ZASSET is missing [\"ZDIRECTORY\", \"ZHIDDEN\"]. This iOS version's "
            "Photos database isn't supported yet.");

  BackupFixture other;
  // Without the table the error has the same form, with the required columns listed as missing.
  PhotosDbBuilder no_asset({.asset_table = false});
  other.place_photos(build(no_asset, "none.sqlite"));
  auto t = photos_snapshot(other.folder());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find(
                "[\"Z_PK\", \"ZUUID\", \"ZDATECREATED\", \"ZFILENAME\", \"ZDIRECTORY\", \"ZTRASHEDSTATE\", "
                "\"ZHIDDEN\", \"ZKIND\"]"),
            std::string::npos)
      << t.error().message;
}

TEST_F(GalleryPhotosDb, NoPrimaryKeyTableFallsBackToNameScan) {
  // The double quote inside the table name would end a quoted SQL identifier early unless it is
  // doubled, so the scan has to escape the names it finds.
  PhotosDbBuilder b({.primary_key_table = false, .album_join_table = "Z_2\"6ASSETS", .memory_join = false});
  backup_.place_photos(build(b));
  auto s = photos_snapshot(backup_.folder());
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->entities.empty());
  EXPECT_EQ(log_.count("Photos.sqlite has no readable Z_PRIMARYKEY; album joins fall back to name scanning"), 1u);
  auto jt = photos_db::resolve_album_join_table(**s);
  ASSERT_TRUE(jt);
  EXPECT_EQ(*jt, (JoinTable{"Z_2\"6ASSETS", "Z_26ALBUMS", "Z_3ASSETS"}));
  EXPECT_EQ(log_.find("Album join table not derivable from Z_PRIMARYKEY; using name-scan fallback")->field("table"),
            "Z_2\"6ASSETS");
  EXPECT_FALSE(photos_db::resolve_memory_join_table(**s));
  // A table that does not exist counts as lacking the column; it raises no error.
  EXPECT_FALSE(photos_db::column_exists((*s)->connection, "NOPE", "Z_PK"));
}

TEST_F(GalleryPhotosDb, JoinTablesDerivedFromEntities) {
  PhotosDbBuilder b({.album_join_table = ""});  // the builder's memory join table has the derived names
  // The names follow from entity numbers, 27 for the album owner and 3 for the assets, so this
  // table can be found without a name scan.
  b.raw_sql("CREATE TABLE Z_27ASSETS (Z_27ALBUMS INTEGER, Z_3ASSETS INTEGER)");
  backup_.place_photos(build(b));
  auto s = photos_snapshot(backup_.folder());
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(photos_db::resolve_album_join_table(**s), (JoinTable{"Z_27ASSETS", "Z_27ALBUMS", "Z_3ASSETS"}));
  EXPECT_EQ(log_.find("Resolved album join table from Z_PRIMARYKEY")->field("owner"), "GenericAlbum");
  EXPECT_EQ(photos_db::resolve_memory_join_table(**s),
            (JoinTable{"Z_3MEMORIESBEINGCURATEDASSETS", "Z_40MEMORIESBEINGCURATEDASSETS", "Z_3CURATEDASSETS"}));
}

}  // namespace
}  // namespace qm::gallery
