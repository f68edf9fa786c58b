/*
 * Checks how photo rows in Photos.sqlite become gallery assets and how each one is matched to a
 * file in the backup. A typical test fills a PhotosDbBuilder with rows, has the fixture write and
 * place the library, adds manifest entries or blobs, and then calls extract_assets on the backup
 * folder. Results are judged by the returned assets and also by captured log lines, since dropped,
 * skipped and unresolved rows show up only there. The builder has to hold its rows before place()
 * runs, because that call writes the database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "gallery/gallery_parser.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/sql_helpers.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"

namespace qm::gallery {
namespace {

namespace fs = std::filesystem;
namespace gp = gallery_parser;
using test::BackupFixture;
using test::PhotosDbBuilder;

// The library counts seconds from 2001-01-01 UTC while GalleryTime counts from 1970, so 978307200
// seconds are added. The sum is made in double and then cast, which keeps the fraction:
// at_apple(100.95) lies 0.95 s past the whole second 100.
GalleryTime at_apple(double seconds) {
  return GalleryTime(std::chrono::duration_cast<GalleryTime::duration>(
      std::chrono::duration<double>(seconds + 978307200.0)));
}

class GalleryParserFixture : public test::TempFolderTest {
 protected:
  // Writes the library to the scratch folder first and then hands that copy to the backup. Rows
  // added to the builder after this call do not reach the backup.
  void place(PhotosDbBuilder& b) { backup_.place_photos(b.write(scratch_.path() / "Photos.sqlite")); }
  // Returns the backup's id for the new blob, which the lookup test passes on to BackupBlobs. With
  // media false the "Media/" prefix is left out, giving the bare path the parser also probes. The
  // contents are the four bytes "jpeg", hence the size 4 expected later.
  std::string add_photo(std::string_view dir, std::string_view name, bool media = true) {
    return backup_.add_file(BackupFixture::kCameraRollDomain,
                            fmt::format("{}{}/{}", media ? "Media/" : "", dir, name), "jpeg");
  }
  std::vector<std::string> ids(const std::vector<GalleryAsset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.asset_id);
    return out;
  }

  test::ScratchDir scratch_;
  BackupFixture backup_;
  test::LogCapture log_;
};

using GalleryParser = GalleryParserFixture;

// Milliseconds are rounded but never carried into the next second: 10.0625 s is 62.5 ms past the
// second and gives .063, while 7.99951171875 s would round to 1000 ms and stays at .999. Zero,
// negative, non-finite, huge and absent values all give the 1970 date, so callers always get a
// well-formed string.
TEST_F(GalleryParser, TakenAtTable) {
  const struct {
    std::optional<double> in;
    const char* out;
  } cases[] = {
      {0.25, "2001-01-01T00:00:00.250"},
      {10.0625, "2001-01-01T00:00:10.063"},
      {7.99951171875, "2001-01-01T00:00:07.999"},
      {31536000, "2002-01-01T00:00:00.000"},
      {60, "2001-01-01T00:01:00.000"},
      {-2.5, "1970-01-01T00:00:00.000"},
      {std::numeric_limits<double>::infinity(), "1970-01-01T00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "1970-01-01T00:00:00.000"},
      {1e300, "1970-01-01T00:00:00.000"},
      {0.0, "1970-01-01T00:00:00.000"},
      {std::nullopt, "1970-01-01T00:00:00.000"},
  };
  // An absent input is printed as -1 in the failure message, because there is no value to stream.
  for (const auto& c : cases) EXPECT_EQ(gp::taken_at(c.in), c.out) << (c.in ? *c.in : -1);
}


// Nine rows go in and three come out. The video, trashed and hidden rows are filtered out, the
// rows without a uuid or filename are skipped, and the row with a text date is dropped as a
// mapping error.
TEST_F(GalleryParser, FiltersOrdersAndReadsRows) {
  PhotosDbBuilder b;
  b.asset({.uuid = "late", .created = 500, .filename = "c.jpg", .directory = "DCIM"});
  b.asset({.uuid = "undated", .filename = "u.jpg", .directory = "DCIM"});
  // Latitude and longitude are judged separately: the longitude of exactly -180 is read as no
  // value, while the latitude beside it is kept.
  b.asset({.uuid = "early", .created = 100, .filename = "a.jpg", .directory = "DCIM", .latitude = 48.85,
           .longitude = -180});
  b.asset({.uuid = "video", .created = 1, .filename = "v.mov", .kind = 1});
  b.asset({.uuid = "trashed", .created = 2, .filename = "t.jpg", .trashed = 1});
  b.asset({.uuid = "hidden", .created = 3, .filename = "h.jpg", .hidden = 1});
  b.asset({.created = 4, .filename = "noid.jpg"});
  b.asset({.uuid = "noname", .created = 5});
  // raw_created puts an SQL literal into the date column, here text where a number belongs. That
  // costs this one row and not the whole read.
  b.asset({.uuid = "text-date", .filename = "x.jpg", .raw_created = "'soon'"});
  place(b);
  add_photo("DCIM", "a.jpg");

  auto all = gp::extract_assets(backup_.folder());
  ASSERT_TRUE(all) << all.error().message;
  // The order is by creation time, oldest first, and the row without a date sorts ahead of the
  // dated ones.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"undated", "early", "late"}));
  const auto& early = (*all)[1];
  EXPECT_EQ(early.taken_at, "2001-01-01T00:01:40.000");
  EXPECT_EQ(early.latitude, 48.85);
  EXPECT_FALSE(early.longitude);
  EXPECT_EQ(early.directory, "DCIM");
  ASSERT_TRUE(early.file_path);
  EXPECT_EQ(*early.file_path, backup_.blob(BackupFixture::file_id_for("CameraRollDomain", "Media/DCIM/a.jpg")).string());
  EXPECT_FALSE((*all)[0].file_path);
  // Extraction fills in the path only; type, hash and size stay empty even for a photo whose file
  // was found.
  EXPECT_FALSE(early.mime_type || early.sha256 || early.file_size);

  // The three losses are counted under separate messages, so a bad date cannot be mistaken for a
  // missing uuid or filename.
  EXPECT_EQ(log_.find("Photos.sqlite: rows dropped due to row-level mapping errors")->field("dropped_rows"), "1");
  EXPECT_EQ(log_.find("Photos.sqlite: rows skipped due to missing ZUUID")->field("skipped"), "1");
  EXPECT_EQ(log_.find("Photos.sqlite: rows skipped due to missing ZFILENAME")->field("skipped"), "1");
  EXPECT_EQ(log_.find("Extracted gallery assets from Photos.sqlite")->field("count"), "3");
  const auto* done = log_.find("Gallery asset resolution complete (unresolved likely iCloud-only)");
  EXPECT_EQ(done->field("resolved"), "1");
  EXPECT_EQ(done->field("unresolved"), "2");
}

// Both bounds are cut to whole seconds and are inclusive, so 100.95 acts as 100. As a lower bound
// it keeps 100.0 and 100.4, which the uncut value would both exclude; as an upper bound it keeps
// 100.0 but drops 100.4.
TEST_F(GalleryParser, WindowBoundsDropTheFraction) {
  PhotosDbBuilder b;
  b.asset({.uuid = "p100.4", .created = 100.4, .filename = "a.jpg"});
  b.asset({.uuid = "p100", .created = 100.0, .filename = "b.jpg"});
  b.asset({.uuid = "neg", .created = -2.5, .filename = "c.jpg"});
  // Stores the date as an SQL integer rather than a real, to show that both kinds compare with the
  // bound and convert alike.
  b.asset({.uuid = "int60", .filename = "d.jpg", .raw_created = "60"});
  place(b);
  const auto bound = at_apple(100.95);
  auto lower = gp::extract_assets(backup_.folder(), bound, std::nullopt);
  ASSERT_TRUE(lower);
  EXPECT_EQ(ids(*lower), (std::vector<std::string>{"p100", "p100.4"}));
  auto upper = gp::extract_assets(backup_.folder(), std::nullopt, bound);
  ASSERT_TRUE(upper);
  EXPECT_EQ(ids(*upper), (std::vector<std::string>{"neg", "int60", "p100"}));
  EXPECT_EQ((*upper)[1].taken_at, "2001-01-01T00:01:00.000");
  // The window compares the stored number, not the displayed date: -2.5 passes the upper bound as
  // itself, although its taken_at shows the 1970 fallback.
  EXPECT_EQ((*upper)[0].taken_at, "1970-01-01T00:00:00.000");
}

TEST_F(GalleryParser, NoLibraryIsAnError) {
  auto r = gp::extract_assets(backup_.folder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Parse);
  EXPECT_TRUE(r.error().message.starts_with("Photos.sqlite not found in backup.")) << r.error().message;

  // The manifest lists the library but the folder lacks it: an incomplete backup, not iCloud Photos.
  backup_.add_row(test::BackupFixture::kCameraRollDomain, test::BackupFixture::kPhotosPath);
  // The error kind stays Parse once the manifest row exists, but the message changes, because a
  // listed library with no blob needs other advice than one that was never in the backup.
  auto listed = gp::extract_assets(backup_.folder());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(listed.error().message,
            "The photo library in this backup could not be read (the backup is incomplete: its manifest lists "
            "Photos.sqlite but the backup folder does not hold it; make a new backup of the phone).");
}

TEST_F(GalleryParser, AReadCutShortByADamagedLibraryFails) {
  PhotosDbBuilder b;
  // The number in each name is padded with zeros to 60 digits, which makes the rows wide enough
  // that the table spans many database pages and a read can fail after it has begun.
  for (int i = 1; i <= 2001; ++i) {
    b.asset({.uuid = fmt::format("u{}", i), .created = i + 1.0, .filename = fmt::format("IMG_{:0>60}.JPG", i)});
  }
  const fs::path library = b.write(scratch_.path() / "Photos.sqlite");
  // Without this check the test could run on an undamaged library and prove nothing.
  ASSERT_GT(test::damage_table_pages(library, "ZASSET", 2), 0u);
  backup_.place_photos(library);

  auto r = gp::extract_assets(backup_.folder());
  // A read that stops midway must be an error and not a shorter list, since a caller could not
  // tell a partial list from a small library. The count is printed in case one does come back.
  ASSERT_FALSE(r) << r->size() << " photos";
  EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
  EXPECT_EQ(r.error().message,
            "The photo library is damaged or unreadable: reading photos stopped early (database disk image is "
            "malformed)");
}

// Each asset meets a different manifest state. Only "bare" resolves, through its path without
// "Media/". The id that climbs out of the folder and the symlink are counted as rejected, whereas
// the merely missing blob of "media-missing" is not, hence 2.
TEST_F(GalleryParser, ResolutionRulesAndRejectedEntries) {
  PhotosDbBuilder b;
  b.asset({.uuid = "media-missing", .created = 1, .filename = "a.jpg", .directory = "D"});
  b.asset({.uuid = "bare", .created = 2, .filename = "b.jpg", .directory = "D"});
  b.asset({.uuid = "bad-id", .created = 3, .filename = "c.jpg", .directory = "D"});
  b.asset({.uuid = "linked", .created = 4, .filename = "d.jpg", .directory = "D"});
  place(b);
  backup_.add_row(BackupFixture::kCameraRollDomain, "Media/D/a.jpg");
  // The bare file really exists here, so the missing file_path of the first asset shows that the
  // "Media/" row settled the matter.
  add_photo("D", "a.jpg", false);
  add_photo("D", "b.jpg", false);
  backup_.add_row(BackupFixture::kCameraRollDomain, "Media/D/c.jpg", "../../etc/passwd");
  backup_.add_symlink(BackupFixture::kCameraRollDomain, "Media/D/d.jpg", "/etc/hostname");

  auto r = gp::extract_assets(backup_.folder());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_FALSE((*r)[0].file_path) << "a missing Media/ blob does not fall back to the bare path";
  EXPECT_TRUE((*r)[1].file_path);
  EXPECT_FALSE((*r)[2].file_path);
  EXPECT_FALSE((*r)[3].file_path);
  EXPECT_EQ(log_.find("gallery: manifest entries rejected")->field("rejected"), "2");
}

// A look tells a file (with its size) from a link, a folder or nothing, and names the blob as
// manifest::blob_path does, whether or not the folder ends in "/".
TEST_F(GalleryParser, BackupBlobsLookWithoutFollowingLinks) {
  const std::string file = add_photo("D", "a.jpg");
  const std::string link = backup_.add_symlink(BackupFixture::kCameraRollDomain, "Media/D/b.jpg", "/etc/hostname");
  const std::string folder = BackupFixture::file_id_for(BackupFixture::kCameraRollDomain, "Media/D/c.jpg");
  fs::create_directories(backup_.blob(folder));
  const std::string missing = BackupFixture::file_id_for(BackupFixture::kCameraRollDomain, "Media/D/d.jpg");
  // The blob itself is an ordinary file here, but the folder holding it is a link. It must still
  // be reported as other, so the check covers the folder as well as the last path component.
  const std::string linked_folder = backup_.add_in_linked_folder(BackupFixture::kCameraRollDomain, "Media/D/e.jpg",
                                                                 scratch_.path() / "outside", "jpeg");
  using Kind = gp::BackupBlobs::Kind;
  const struct {
    // The cases refer to the id strings declared above, which outlive the table; a temporary must
    // not be put here.
    const std::string& id;
    Kind kind;
    std::uint64_t size;
  } cases[] = {{file, Kind::regular, 4},   {link, Kind::other, 0},          {folder, Kind::other, 0},
               {missing, Kind::missing, 0}, {linked_folder, Kind::other, 0}};
  for (const std::string& root : {backup_.folder().native(), backup_.folder().native() + "/"}) {
    gp::BackupBlobs blobs{fs::path(root)};
    for (const auto& c : cases) {
      SCOPED_TRACE(root + " " + c.id);
      const auto look = blobs.look(c.id);
      EXPECT_EQ(look.kind, c.kind);
      EXPECT_EQ(look.size, c.size);
      // path() takes no id and gives the blob of the latest look, so it is checked right after
      // look(), while name() builds the same path from an id.
      EXPECT_EQ(blobs.path(), backup_.blob(c.id).native());
      EXPECT_EQ(blobs.name(c.id), backup_.blob(c.id).native());
    }
    std::vector<std::string_view> ids;
    for (const auto& c : cases) ids.push_back(c.id);
    // A fresh object is used so that nothing kept from the single looks can help the batch.
    // Results come back in the order of the ids, which the loop below relies on.
    const auto listed = gp::BackupBlobs{fs::path(root)}.look_all(ids);
    ASSERT_EQ(listed.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i].kind, cases[i].kind) << ids[i];
  }
  // A backup folder that does not exist makes its blobs missing, in the single and the batch form
  // alike, and raises no error.
  gp::BackupBlobs gone{backup_.folder() / "gone"};
  EXPECT_EQ(gone.look(file).kind, Kind::missing);
  const std::vector<std::string_view> one{file};
  EXPECT_EQ(gone.look_all(one).front().kind, Kind::missing);
}

// Each asset has two candidate paths, with and without "Media/", so 1499 assets give 2998 paths:
// five full statements of 500 and a last one of 498.
TEST_F(GalleryParser, LookupIsChunkedByFiveHundred) {
  PhotosDbBuilder b;
  for (int i = 0; i < 1499; ++i) b.asset({.uuid = fmt::format("u{}", i), .created = i + 1.0, .filename = fmt::format("f{}.jpg", i)});
  place(b);
  // The trace has to be alive before the extraction, as it is the source of the statements counted
  // below.
  test::SqliteTrace trace;
  auto r = gp::extract_assets(backup_.folder());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1499u);
  EXPECT_EQ(log_.find("[PERF] gallery manifest lookup", "gallery::gallery_parser")->field("paths"), "2998");
  std::vector<std::size_t> sizes;
  for (const auto& s : trace.statements()) {
    if (s.starts_with("SELECT relativePath, fileID, file FROM Files WHERE +domain = ?1 AND relativePath IN (")) {
      // One placeholder, ?1, is the domain; the rest are paths, so one is taken off.
      sizes.push_back(static_cast<std::size_t>(std::count(s.begin(), s.end(), '?')) - 1);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 500, 500, 500, 498}));
}

// All 14 photos are unresolved but the diagnostic samples ten. Three have a file of the same name
// elsewhere in the backup and count as coverage misses; the other seven count as absent.
TEST_F(GalleryParser, UnresolvedDiagnostic) {
  PhotosDbBuilder b;
  for (int i = 0; i < 14; ++i) b.asset({.uuid = fmt::format("u{}", i), .created = i + 1.0, .filename = fmt::format("IMG_{}.JPG", i), .directory = "DCIM"});
  place(b);
  for (int i : {1, 4, 7}) add_photo("Elsewhere", fmt::format("IMG_{}.JPG", i), false);
  // Neither this thumbnail, whose folder bears the photo's name, nor the next entry, a file of
  // that name below Thumbnails, may count as the photo itself; otherwise the result would exceed
  // 3/10.
  add_photo("PhotoData/Thumbnails/V2/DCIM/IMG_2.JPG", "5005.JPG");
  backup_.add_row(BackupFixture::kCameraRollDomain, "Media/PhotoData/Thumbnails/V2/IMG_3.JPG");

  auto r = gp::extract_assets(backup_.folder());
  ASSERT_TRUE(r);
  const auto* w = log_.find(
      "Gallery unresolved diagnostic: 3/10 are parser-coverage misses (file IS in backup at a path we don't "
      "probe), 7/10 are iCloud / truly absent");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->field("example_parser_miss"),
            "[(\"IMG_1.JPG\", \"Elsewhere/IMG_1.JPG\"), (\"IMG_4.JPG\", \"Elsewhere/IMG_4.JPG\"), (\"IMG_7.JPG\", "
            "\"Elsewhere/IMG_7.JPG\")]");

  auto missing = gp::unresolved_diagnostic((scratch_.path() / "nope" / "Manifest.db").string(),
                                           std::vector<std::string>{"a"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open Manifest.db for gallery diagnostic: "));

  // Stands in for the diagnostic and fails at once. The diagnostic only informs, so its failure
  // must cost one log line and leave the 14 assets intact.
  const auto gone = [](std::string_view, std::span<const std::string>) -> error::Result<UnresolvedSample> {
    return error::fail(error::AppError::database("Cannot open Manifest.db for gallery diagnostic", "gone"));
  };
  auto still = gp::extract_assets(backup_.folder(), std::nullopt, std::nullopt, gone);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), 14u);
  EXPECT_EQ(log_.count("Gallery unresolved diagnostic skipped (Manifest.db reopen failed)"), 1u);
}

}  // namespace
}  // namespace qm::gallery
