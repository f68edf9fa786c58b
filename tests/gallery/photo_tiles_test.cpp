/*
 * Checks that small JPEG tiles are made from backup photos and kept in a cache folder outside the
 * backup. The first part runs make_photo_tile alone over many kinds of source. The second follows
 * the full path: the album listing gives rows, plan_photo_tiles writes tile paths into them and
 * returns jobs, and PhotoTileQueue works the jobs off and announces results as events. Planning
 * must come before submitting, and wait_idle before events or tiles are read, since the queue has
 * its own workers.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gallery/gallery_albums.h"
#include "gallery/gallery_photo_tiles.h"
#include "media/image_decode.h"
#include "support/backup_fixture.h"
#include "support/event_capture.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/temp_folder.h"

namespace qm::gallery::photo_tiles_test {
namespace {

namespace fs = std::filesystem;
namespace img = test::media;
using test::BackupFixture;
using test::PhotosDbBuilder;
using media::ImageFormat;

constexpr std::string_view kDir = "DCIM/100APPLE";

// Encodes a generated pattern as a real JPEG, so that decoding, scaling and truncation are tried
// on genuine data.
std::string jpeg(int w, int h) { return img::encode(img::pattern(w, h), ImageFormat::Jpeg); }

// What a finished tile is: its size and bands as decoded, or absent.
struct TileShape {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool operator==(const TileShape&) const = default;
};
// Decodes the whole tile rather than trusting its header, so a half-written file fails here. A
// path with no regular file gives nullopt, which keeps "not made" apart from "made with the wrong
// shape".
std::optional<TileShape> tile_shape(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  auto source = media::ImageSource::open(path.string()).value();
  EXPECT_EQ(source.format(), ImageFormat::Jpeg);
  const auto image = source.decode().value();
  return TileShape{image.width(), image.height(), image.bands()};
}

// Every file below `root` with its size: what a run must leave as it was.
std::map<std::string, std::uintmax_t> files_below(const fs::path& root) {
  // Comparing two of these maps shows files added, removed or resized; a rewrite that keeps the
  // size would go unseen.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = e.file_size();
  }
  return out;
}

// Exactly one of tile and failure is set in each case. The test branches on tile, so a case with
// neither would be taken as an expected failure and then fail on the empty reason.
struct TileCase {
  std::string name;
  std::string file_name;
  std::function<void(const fs::path&)> write;
  std::optional<TileShape> tile;             // made, this shape
  std::optional<PhotoTileFailure> failure;   // or not made, for this reason
  bool needs_heic = false;
};

class MakePhotoTile : public ::testing::TestWithParam<TileCase> {
 protected:
  test::ScratchDir scratch_;
};

TEST_P(MakePhotoTile, MakesAnUprightSmallJpegOrFailsLeavingNothing) {
  const TileCase& c = GetParam();
  // The skip comes before write, because writing the HEIC source itself needs the encoder.
  if (c.needs_heic && !img::heic_encoder_available()) GTEST_SKIP() << "no HEVC encoder to build the fixture";
  const fs::path source = scratch_.path() / c.file_name;
  c.write(source);
  // The "tiles" folder does not exist yet, so making the tile must also create its parent.
  const PhotoTileJob job{.asset_id = "P", .source = source.string(), .tile = (scratch_.path() / "tiles" / "t.jpg").string()};
  const auto made = make_photo_tile(job);
  if (c.tile) {
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(tile_shape(job.tile), c.tile);
    // The folder made for tiles is open to its owner alone, as the tiles show the user's photos.
    EXPECT_EQ(fs::status(fs::path(job.tile).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  } else {
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().failure, c.failure) << made.error().message;
    EXPECT_FALSE(fs::exists(job.tile));
    // Checks the temporary name next to the tile too, since a failure must leave neither a
    // finished tile nor a partial one.
    EXPECT_FALSE(fs::exists(job.tile + ".quillmere-tmp"));
  }
}

// The bytes are captured by value because the writer runs later, when the test starts, long after
// the argument is gone.
const auto kWriteAt = [](std::string bytes) { return [bytes](const fs::path& p) { img::write_file(p, bytes); }; };

// The longer side is brought down to 320: 1200x900 gives 320x240, and with EXIF orientation 6, a
// quarter turn, 240x320. A 100x80 source keeps its size. Three bands are expected throughout, so
// the alpha of the PNG has to go. Damaged images, and text under a .JPG name, are unreadable,
// while a video is unsupported.
INSTANTIATE_TEST_SUITE_P(
    Sources, MakePhotoTile,
    ::testing::Values(
        TileCase{"landscape_jpeg", "IMG_1.JPG", kWriteAt(jpeg(1200, 900)), TileShape{320, 240, 3}, {}},
        TileCase{"turned_by_exif",
                 "IMG_2.JPG",
                 kWriteAt(img::with_exif(jpeg(1200, 900), ImageFormat::Jpeg,
                                        img::exif_block({{"Exif.Image.Orientation", "Short", "6"}}, img::ByteOrder::big),
                                        1200, 900)),
                 TileShape{240, 320, 3},
                 {}},
        TileCase{"small_is_not_enlarged", "IMG_3.JPG", kWriteAt(jpeg(100, 80)), TileShape{100, 80, 3}, {}},
        TileCase{"png_alpha_dropped", "IMG_4.PNG",
                 kWriteAt(img::encode(img::pattern(640, 640).bandjoin_const({128}), ImageFormat::Png)),
                 TileShape{320, 320, 3}, {}},
        TileCase{"heic", "IMG_5.HEIC",
                 [](const fs::path& p) { img::write_heic(p, img::pattern(640, 480), ""); },
                 TileShape{320, 240, 3}, {}, true},
        TileCase{"truncated_jpeg", "IMG_6.JPG",
                 kWriteAt(jpeg(1200, 900).substr(0, 4000)), {}, PhotoTileFailure::unreadable},
        TileCase{"jpeg_cut_near_its_end", "IMG_6.JPG",
                 [](const fs::path& p) {
                   // Nine tenths of the file remain, so the header and most of the picture decode.
                   // A lenient decoder could fill in the rest, and the case asks for a failure
                   // instead.
                   const std::string full = img::encode(img::phone_photo(1600, 1200, 12), ImageFormat::Jpeg);
                   img::write_file(p, full.substr(0, full.size() * 9 / 10));
                 },
                 {}, PhotoTileFailure::unreadable},
        TileCase{"truncated_png", "IMG_6.PNG",
                 [](const fs::path& p) {
                   // Half the bytes keep the PNG header and its claimed size valid, so the loss is
                   // noticed only while the pixels are read.
                   const std::string png = img::encode(img::noise_grey(900, 700), ImageFormat::Png);
                   img::write_file(p, png.substr(0, png.size() / 2));
                 },
                 {}, PhotoTileFailure::unreadable},
        TileCase{"not_an_image_named_jpg", "IMG_7.JPG", kWriteAt("plain text, no picture"), {},
                 PhotoTileFailure::unreadable},
        TileCase{"video", "IMG_8.MOV", kWriteAt(std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20)), {},
                 PhotoTileFailure::unsupported},
        TileCase{"header_far_over_the_pixel_limit", "IMG_9.PNG", kWriteAt(img::png_claiming(20000, 20000, 4096)), {},
                 PhotoTileFailure::unreadable}),
    [](const auto& info) { return info.param.name; });

// A backup as a phone makes it: no thumbnail files for most photos, one that does not decode, a HEIC
// and a video beside one photo with the backup's own thumbnail.
class PhotoTilesFixture : public ::testing::Test {
 protected:
  // The listing makes the account's folder; the queue only the tile's own.
  void SetUp() override { fs::create_directories(dir_.parent_path()); }
  // Adds the blob and the library row for one photo together. The creation time is 100 times n, so
  // a higher number is a newer photo and P5 leads a newest-first listing. The optional thumbnail
  // goes where the phone keeps its own, in a folder named after the photo.
  void photo(int n, std::string_view name, std::string contents, bool thumbnail = false) {
    backup_.add_file(BackupFixture::kCameraRollDomain, fmt::format("Media/{}/{}", kDir, name), contents);
    if (thumbnail) {
      backup_.add_file(BackupFixture::kCameraRollDomain,
                       fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", kDir, name), jpeg(64, 48));
    }
    builder_.asset({.uuid = fmt::format("P{}", n), .created = 100.0 * n, .filename = std::string(name),
                    .directory = std::string(kDir)});
  }
  void place_library() {
    photo(1, "IMG_1.JPG", jpeg(1600, 1200));
    photo(2, "IMG_2.JPG", jpeg(1600, 1200).substr(0, 3000));
    if (img::heic_encoder_available()) {
      const fs::path heic = scratch_.path() / "h.heic";
      img::write_heic(heic, img::pattern(640, 480), "");
      photo(3, "IMG_3.HEIC", img::read_file(heic));
    } else {
      // Without an encoder the photo still exists, with bytes that are no HEIC image, so the
      // listing has five rows on any machine.
      photo(3, "IMG_3.HEIC", "ftypheic-but-not-really");
    }
    photo(4, "IMG_4.JPG", jpeg(800, 600), true);
    photo(5, "IMG_5.MOV", std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20));
    // Written last, because the builder must have collected the rows of all five photos.
    backup_.place_photos(builder_.write(scratch_.path() / "Photos.sqlite"));
  }
  std::vector<GalleryAlbumAsset> listing() {
    return gallery_albums::list_assets_for_album(backup_.folder(), "__all__", std::nullopt).value();
  }
  // The id must be in the listing, as the search result is dereferenced directly. The reference
  // points into rows and is good only as long as that vector is.
  static const GalleryAlbumAsset& row(const std::vector<GalleryAlbumAsset>& rows, std::string_view id) {
    return *std::ranges::find(rows, id, &GalleryAlbumAsset::assetId);
  }
  // assetId -> "ready" or the reason, of the photo-tile events.
  static std::map<std::string, std::string> outcomes(const test::EventCapture& events) {
    std::map<std::string, std::string> out;
    for (const auto& e : events.named(kPhotoTileEvent)) {
      // Keyed by asset, so the order in which two workers finish does not matter; of several
      // events for one photo the last one stays.
      out[e.payload["assetId"]] = e.payload["ready"].get<bool>() ? "ready" : e.payload["reason"].get<std::string>();
    }
    return out;
  }

  test::ScratchDir scratch_;
  // Built from scratch_, so it has to be declared after it: members are initialised in the order
  // of their declaration.
  fs::path dir_ = scratch_.path() / "photo_tiles" / "acct";
  BackupFixture backup_;
  PhotosDbBuilder builder_;
  test::LogCapture log_;
};

using PhotoTiles = PhotoTilesFixture;

TEST_F(PhotoTiles, ListingNamesTilesInTheCacheAndTheQueueMakesThemOutsideTheBackup) {
  place_library();
  auto rows = listing();
  ASSERT_EQ(rows.size(), 5u);
  const std::string backup_thumb = row(rows, "P4").thumbnailPath;
  ASSERT_FALSE(backup_thumb.empty());
  // Changes the rows as well as returning jobs: a row without a thumbnail gets the path its tile
  // will have, before that tile exists. P4 already has one from the backup and gets no job.
  const auto jobs = plan_photo_tiles(rows, backup_.folder().string(), dir_);

  // In listing order (newest first), the backup's own thumbnail kept.
  std::vector<std::string> planned;
  for (const auto& j : jobs) planned.push_back(j.asset_id);
  EXPECT_EQ(planned, (std::vector<std::string>{"P5", "P3", "P2", "P1"}));
  EXPECT_EQ(row(rows, "P4").thumbnailPath, backup_thumb);
  for (const auto& j : jobs) {
    EXPECT_EQ(fs::path(j.tile).parent_path(), dir_) << j.asset_id;
    EXPECT_EQ(row(rows, j.asset_id).thumbnailPath, j.tile);
    EXPECT_EQ(row(rows, j.asset_id).resolvedPath, j.source);
  }

  // Taken after planning and before the queue starts, so any difference later comes from making
  // the tiles.
  const auto before = files_below(backup_.folder());
  auto events = std::make_shared<test::EventCapture>();
  PhotoTileQueue queue(2);
  queue.submit(jobs, events);
  queue.wait_idle();
  // P3 needs an encoder to build the fixture and a decoder to read it. If either is absent the
  // expected outcome is "unsupported", not a skipped test.
  const bool heic = img::heic_encoder_available() && media::heif_decoder_available();
  EXPECT_EQ(outcomes(*events), (std::map<std::string, std::string>{{"P1", "ready"},
                                                                    {"P2", "unreadable"},
                                                                    {"P3", heic ? "ready" : "unsupported"},
                                                                    {"P5", "unsupported"}}));
  EXPECT_EQ(tile_shape(row(rows, "P1").thumbnailPath), (TileShape{320, 240, 3}));
  if (heic) {
    EXPECT_EQ(tile_shape(row(rows, "P3").thumbnailPath), (TileShape{320, 240, 3}));
  }
  EXPECT_EQ(files_below(backup_.folder()), before);
  for (const auto& e : events->named(kPhotoTileEvent)) {
    // The event must name the same path as the row, failures included, so that a listener can
    // match the two.
    EXPECT_EQ(e.payload["thumbnailPath"], row(rows, e.payload["assetId"].get<std::string>()).thumbnailPath);
  }

  // Again: tiles on disk are not announced, failures are told again without another try.
  const std::size_t tries = log_.count("photo tile not made");
  events->clear();
  queue.submit(jobs, events);
  queue.wait_idle();
  // P1 is missing from the expected events because its tile is already on disk; P3 is missing too
  // where HEIC works.
  std::map<std::string, std::string> again{{"P2", "unreadable"}, {"P5", "unsupported"}};
  if (!heic) again["P3"] = "unsupported";
  EXPECT_EQ(outcomes(*events), again);
  // A second attempt would log its failure again, so an unchanged count shows the reasons were
  // remembered.
  EXPECT_EQ(log_.count("photo tile not made"), tries);
}

TEST_F(PhotoTiles, TileNamesFollowThePhotoAndTheAccount) {
  place_library();
  // Lists and plans afresh on each call, so the name reflects the blob as it is on disk at that
  // moment.
  const auto name_of = [&](std::string_view id) {
    auto rows = listing();
    plan_photo_tiles(rows, backup_.folder().string(), dir_);
    return row(rows, id).thumbnailPath;
  };
  const std::string first = name_of("P1");
  EXPECT_EQ(name_of("P1"), first);
  EXPECT_NE(name_of("P2"), first);

  // Same bytes, newer time; then other bytes.
  const std::string blob = row(listing(), "P1").resolvedPath;
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to a fixed value
  // that can be applied again further down.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
  const std::string touched = name_of("P1");
  EXPECT_NE(touched, first);
  img::write_file(blob, jpeg(1600, 1199));
  // Writing the file moved its modification time, so the earlier value is put back. A new name
  // then cannot be credited to that time.
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
  EXPECT_NE(name_of("P1"), touched);

  // Another backup holding the very same file: another tile.
  auto rows = listing();
  // Only the backup path given to the planner differs; the rows still point at the same blobs. The
  // new name therefore comes from the backup's identity and not from the file.
  plan_photo_tiles(rows, backup_.folder().string() + "-copy", dir_);
  EXPECT_NE(row(rows, "P1").thumbnailPath, name_of("P1"));

  const fs::path root = scratch_.path() / "photo_tiles";
  // Having no account id is a case of its own and must not share a folder with a named account.
  const auto u = account_tiles_dir(root, "U"), v = account_tiles_dir(root, "V"), none = account_tiles_dir(root, std::nullopt);
  EXPECT_EQ(u, account_tiles_dir(root, "U"));
  EXPECT_NE(u, v);
  EXPECT_NE(u, none);
  EXPECT_EQ(u.parent_path(), root);
  EXPECT_EQ(u.filename().string().find('U'), std::string::npos);  // the id itself is not in the name
}

// Emits wait, from the first one on, until the test lets them through: a worker held in its first
// announcement while the test submits more.
class HeldSink final : public runtime::EventSink {
 public:
  // Records the photo before it blocks, so wait_first can see that a worker has arrived. The wait
  // gives up the mutex, which lets release() and order() in; once released_ is set, later emits
  // pass straight through.
  error::Result<void> emit(std::string_view, const nlohmann::ordered_json& payload) override {
    std::unique_lock lock(mu_);
    order_.push_back(payload["assetId"]);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void wait_first() {
    std::unique_lock lock(mu_);
    // The condition variable serves both this wait and the one in emit, so each change is told
    // with notify_all and each waiter tests its own condition.
    cv_.wait(lock, [&] { return !order_.empty(); });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  bool released_ = false;
};

// While the worker is held on a1, a2 and a3 are waiting. The second listing puts b1 and a3 in
// front, which leaves a2 last. a3 appears once in the result, so listing it again moved the job
// and did not double it.
TEST_F(PhotoTiles, ANewListingGoesFirstAndAPhotoListedAgainMovesUp) {
  std::vector<PhotoTileJob> first, second;
  const auto job = [&](std::string id) {
    const fs::path source = scratch_.path() / (id + ".JPG");
    img::write_file(source, jpeg(400, 300));
    return PhotoTileJob{.asset_id = id, .source = source.string(), .tile = (dir_ / (id + ".jpg")).string()};
  };
  first = {job("a1"), job("a2"), job("a3")};
  second = {job("b1"), first[2]};
  auto sink = std::make_shared<HeldSink>();
  // A single worker makes the order of announcements the order of the queue; with two it would
  // depend on timing.
  PhotoTileQueue queue(1);
  queue.submit(first, sink);
  // Needed before the second submit: it makes sure a1 has been taken and the worker is blocked, so
  // the new jobs meet a queue holding exactly a2 and a3.
  sink->wait_first();
  queue.submit(second, nullptr);  // the sink given before stays
  sink->release();
  queue.wait_idle();
  EXPECT_EQ(sink->order(), (std::vector<std::string>{"a1", "b1", "a3", "a2"}));
}

}  // namespace
}  // namespace qm::gallery::photo_tiles_test
