/*
 * Checks how a Photos database is read into a list of photos and into the collections shown for
 * it: built-in tiles, albums, folders, memories and day events. Each test describes a library with
 * the builder, and `open()` writes it into a new backup, takes a snapshot and loads the photos.
 * `collections()` then works from that same snapshot and photo list, so it must come after
 * `open()`. Since collections refer to photos by database key, the tests compare keys, and nearly
 * every expected list is newest first because members follow the order of the loaded photos.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gallery/gallery_library.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/temp_folder.h"

namespace qm::gallery {
namespace {

namespace fs = std::filesystem;
namespace gl = gallery_library;
using test::BackupFixture;
using test::PhotosDbBuilder;
using Pks = std::vector<std::int64_t>;

// Keeps the state of the library opened last. A test may call `open()` again for a second library,
// which replaces the snapshot and the photos but leaves the earlier backups in place.
class GalleryLibraryTest : public test::TempFolderTest {
 protected:
  // Opens `b` as a backup's library and loads its photos.
  PhotosSnapshot& open(PhotosDbBuilder& b) {
    backups_.emplace_back(std::make_unique<BackupFixture>());
    // The number is taken after the new backup was added, so the files are Photos1.sqlite,
    // Photos2.sqlite and so on, and a second library does not overwrite the first.
    backups_.back()->place_photos(b.write(scratch_.path() / fmt::format("Photos{}.sqlite", backups_.size())));
    auto s = photos_snapshot(backups_.back()->folder());
    EXPECT_TRUE(s && *s) << (s ? "no library" : s.error().message);
    // The result wraps an optional: an error and a backup without a library are different
    // outcomes, and both are failures here. The double dereference takes the snapshot out of the
    // two layers.
    snapshot_.emplace(std::move(**s));
    auto photos = gl::load_photos(*snapshot_);
    EXPECT_TRUE(photos) << photos.error().message;
    photos_ = std::move(*photos);
    return *snapshot_;
  }
  // Uses whatever `open()` loaded last. On an error the test is marked as failed and gets an empty
  // list, so it can go on without reading a missing value.
  std::vector<LibraryCollection> collections() {
    auto c = gl::load_collections(*snapshot_, photos_);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : std::vector<LibraryCollection>{};
  }
  // Finds a collection by its exact id. The pointer goes into `all`, so keep that list in a
  // variable for as long as the result is used.
  const LibraryCollection* tile(const std::vector<LibraryCollection>& all, std::string_view id) {
    auto it = std::ranges::find(all, id, &LibraryCollection::id);
    return it == all.end() ? nullptr : &*it;
  }
  // Gives the ids of one group in the order they are listed, which lets a test check order and
  // absence in a single comparison.
  std::vector<std::string> ids(const std::vector<LibraryCollection>& all, GallerySelection group) {
    std::vector<std::string> out;
    for (const auto& c : all) {
      if (c.group == group) out.push_back(c.id);
    }
    return out;
  }
  std::vector<std::string> uuids() {
    std::vector<std::string> out;
    for (const auto& p : photos_) out.push_back(p.uuid);
    return out;
  }

  test::ScratchDir scratch_;
  // Owned here so that the backup folder behind the snapshot lasts until the test ends.
  std::vector<std::unique_ptr<BackupFixture>> backups_;
  std::optional<PhotosSnapshot> snapshot_;
  std::vector<LibraryPhoto> photos_;
  test::LogCapture log_;
};

using GalleryLibrary = GalleryLibraryTest;
using GalleryMemories = GalleryLibraryTest;

TEST_F(GalleryLibrary, PhotosKindsLocationsAndOrder) {
  PhotosDbBuilder b;
  // Only the exact values 1, 2 and 10 name a special kind. Others, such as 12 or a negative or
  // missing value, must fall back to a plain photo and not be rejected.
  const struct {
    std::optional<std::int64_t> subtype;
    GalleryMediaKind kind;
  } kinds[] = {{1, GalleryMediaKind::panorama},  {2, GalleryMediaKind::livePhoto}, {10, GalleryMediaKind::screenshot},
               {4, GalleryMediaKind::photo},     {12, GalleryMediaKind::photo},    {-5, GalleryMediaKind::photo},
               {std::nullopt, GalleryMediaKind::photo}};
  // Times rise with the index while photos load newest first, so k6 comes first and kind `i` is
  // found at position 6 - i.
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    b.asset({.uuid = fmt::format("k{}", i), .created = 100.0 + static_cast<double>(i), .filename = "k.jpg",
             .directory = "D", .kind_subtype = kinds[i].subtype});
  }
  b.asset({.uuid = "fav", .created = 50, .filename = "f.jpg", .favorite = 1, .burst = "B1"});
  // A latitude of -180 lies outside the valid range of 90 either way and is dropped, while the
  // longitude beside it is kept. A favorite value of 3 does not count as a favorite; 1 does.
  b.asset({.uuid = "fav3", .created = 40, .filename = "g.jpg", .latitude = -180, .longitude = 13.4, .favorite = 3,
           .burst = ""});
  b.asset({.uuid = "undated", .filename = "u.jpg"});
  // Trashed and hidden photos and videos are left out on purpose, so they must not show up in the
  // skipped or dropped counts checked below.
  b.asset({.uuid = "trashed", .created = 1, .filename = "t.jpg", .trashed = 1});
  b.asset({.uuid = "hidden", .created = 1, .filename = "h.jpg", .hidden = 1});
  b.asset({.uuid = "video", .created = 1, .filename = "v.mov", .kind = 1});
  // A row with no uuid or no file name is skipped, which makes the two in the log. An empty uuid
  // is a value all the same, so that photo stays.
  b.asset({.created = 1, .filename = "noid.jpg"});
  b.asset({.uuid = "noname", .created = 1});
  b.asset({.uuid = "", .created = 30, .filename = "empty-uuid.jpg"});
  // The date is a blob, which cannot be read as a number. The row is dropped and counted on its
  // own, and the load goes on.
  b.asset({.uuid = "blob-date", .filename = "x.jpg", .raw_created = "x'00'"});
  open(b);

  EXPECT_EQ(uuids(), (std::vector<std::string>{"k6", "k5", "k4", "k3", "k2", "k1", "k0", "fav", "fav3", "", "undated"}));
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(photos_[6 - i].kind, kinds[i].kind) << i;
  const auto& fav = photos_[7];
  EXPECT_TRUE(fav.favorite);
  EXPECT_EQ(fav.burst_id, "B1");
  EXPECT_EQ(fav.directory, "");
  // The database counts seconds from the start of 2001, so 50 becomes 00:00:50 on that day. A
  // photo without a date gets the start of 1970 instead and sorts last.
  EXPECT_EQ(fav.taken_at, "2001-01-01T00:00:50.000");
  const auto& fav3 = photos_[8];
  EXPECT_FALSE(fav3.favorite);
  EXPECT_FALSE(fav3.burst_id) << "an empty burst id is no burst";
  EXPECT_FALSE(fav3.latitude);
  EXPECT_EQ(fav3.longitude, 13.4);
  EXPECT_EQ(photos_.back().taken_at, "1970-01-01T00:00:00.000");
  EXPECT_EQ(log_.find("load_photos: rows skipped for missing ZUUID or ZFILENAME")->field("skipped"), "2");
  const auto* dropped = log_.find("rows dropped due to row-level mapping errors", "row_drop");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->field("context"), "gallery_library load_photos");
  EXPECT_EQ(dropped->field("dropped"), "1");

  const auto all = collections();
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(tile(all, "__favorites__")->members, (Pks{photos_[7].pk}));
  EXPECT_EQ(tile(all, "__bursts__")->members, (Pks{photos_[7].pk}));
  EXPECT_EQ(tile(all, "__panoramas__")->members, (Pks{photos_[6].pk}));
  EXPECT_EQ(tile(all, "__all__")->members.size(), photos_.size());
}

TEST_F(GalleryLibrary, MinimalSchemaAndEmptyLibrary) {
  // The builder leaves out the optional columns even though values are given for them. Loading
  // must still work and report those fields as unset.
  PhotosDbBuilder minimal({.optional_columns = false});
  minimal.asset({.uuid = "a", .created = 2, .filename = "a.jpg", .latitude = 1, .kind_subtype = 1, .burst = "B"});
  minimal.asset({.uuid = "b", .created = 1, .filename = "b.jpg"});
  open(minimal);
  ASSERT_EQ(photos_.size(), 2u);
  for (const auto& p : photos_) {
    EXPECT_FALSE(p.latitude || p.longitude || p.burst_id || p.favorite) << p.uuid;
    EXPECT_EQ(p.kind, GalleryMediaKind::photo);
  }

  // The built-in tiles are listed even when they have no members, in a fixed order: two in the
  // library group and then four in media types.
  PhotosDbBuilder empty;
  open(empty);
  const auto all = collections();
  const std::vector<std::string> builtins = {"__all__",         "__favorites__", "__live__",
                                             "__screenshots__", "__panoramas__", "__bursts__"};
  ASSERT_EQ(all.size(), builtins.size());
  const std::vector<std::string> titles = {"All Photos", "Favorites", "Live Photos", "Screenshots", "Panoramas", "Bursts"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, builtins[i]);
    EXPECT_EQ(all[i].title, titles[i]);
    EXPECT_TRUE(all[i].members.empty());
    EXPECT_EQ(all[i].group, i < 2 ? GallerySelection::library : GallerySelection::mediaTypes);
  }
}

TEST_F(GalleryLibrary, AlbumsOrderFiltersAndParents) {
  PhotosDbBuilder b;
  const auto old = b.asset({.uuid = "old", .created = 1, .filename = "o.jpg"});
  const auto mid = b.asset({.uuid = "mid", .created = 2, .filename = "m.jpg"});
  const auto newest = b.asset({.uuid = "new", .created = 3, .filename = "n.jpg"});
  const auto gone = b.asset({.uuid = "gone", .created = 4, .filename = "g.jpg", .trashed = 1});
  // Albums get their keys in the order they are added: Trips is 1, Plain 2, Zoo 3 and apples 4.
  // The ids "2", "3" and "4" looked up below depend on this, so add new albums after these.
  const auto folder = b.album({.title = "Trips", .kind = 4000});
  const auto not_folder = b.album({.title = "Plain", .assets = {mid}});
  b.album({.title = "Zoo", .parent = folder, .assets = {old, gone, newest}});
  b.album({.title = "apples", .parent = not_folder});
  b.album({.title = "\xC3\x96lberg"});
  // This and the next four are to be left out, in turn for a TEMPDELETE title, no title, an empty
  // title, being trashed and being of a kind that is neither album nor folder.
  b.album({.title = "TEMPDELETE-x"});
  b.album({});
  b.album({.title = ""});
  b.album({.title = "Trashed", .trashed = 1});
  b.album({.title = "Smart", .kind = 1505});
  open(b);

  const auto all = collections();
  std::vector<std::string> titles;
  for (const auto& c : all) {
    if (c.group == GallerySelection::albums) titles.push_back(c.title);
  }
  // Titles sort by their bytes: capitals come before small letters, and the Ö, which starts with
  // byte C3, comes after both.
  EXPECT_EQ(titles, (std::vector<std::string>{"Plain", "Trips", "Zoo", "apples", "\xC3\x96lberg"}));
  const auto* zoo = tile(all, "3");
  ASSERT_NE(zoo, nullptr);
  // The album was filled as old, gone, newest. The trashed photo is not among the loaded ones, and
  // the other two come out in photo order, not in the order they were joined.
  EXPECT_EQ(zoo->members, (Pks{newest, old})) << "photo order, trashed photos left out";
  EXPECT_EQ(zoo->parent_id, fmt::format("folder:{}", folder));
  const auto* trips = tile(all, fmt::format("folder:{}", folder));
  ASSERT_NE(trips, nullptr);
  EXPECT_TRUE(trips->is_folder);
  EXPECT_FALSE(tile(all, "4")->parent_id) << "a parent that is not a folder is no parent";
  EXPECT_EQ(tile(all, "2")->members, (Pks{mid}));

  // The title column is required, unlike the optional ones. Without it the whole load fails with a
  // database error that names the step, and no partial list is returned.
  PhotosDbBuilder broken({.drop_columns = {"ZGENERICALBUM.ZTITLE"}});
  open(broken);
  auto e = gl::load_collections(*snapshot_, photos_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, error::ErrorKind::Database);
  EXPECT_EQ(e.error().code, "db.unspecified");
  EXPECT_TRUE(e.error().message.starts_with("load_albums prepare: ")) << e.error().message;
  // The table name given here must appear in the message, so a log shows which join failed.
  auto j = gl::join_members(snapshot_->connection, {"Z_NOPE", "A", "B"}, photos_);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().message.starts_with("join_members prepare (Z_NOPE): ")) << j.error().message;
}

TEST_F(GalleryLibrary, FindCollectionWalksFoldersThroughCycles) {
  PhotosDbBuilder b;
  Pks p;
  for (int i = 0; i < 5; ++i) p.push_back(b.asset({.uuid = fmt::format("p{}", i), .created = i + 1.0, .filename = "x"}));
  // Top holds album A and folder Sub; Sub holds album B and names Top's id as a child (a cycle).
  const std::int64_t top = 10, sub = 11;
  b.album({.title = "Top", .kind = 4000, .parent = sub, .pk = top});
  b.album({.title = "Sub", .kind = 4000, .parent = top, .pk = sub});
  b.album({.title = "A", .parent = top, .assets = {p[0], p[3]}});
  b.album({.title = "B", .parent = sub, .assets = {p[3], p[1]}});
  b.album({.title = "Outside", .assets = {p[4]}});
  open(b);
  const auto all = collections();
  // Top gives p0 and p3 through A, and Sub gives p3 and p1 through B. The shared p3 appears once,
  // the result is in photo order, and p4 from the unrelated album stays out.
  EXPECT_EQ(gl::find_collection("folder:10", all, photos_), (Pks{p[3], p[1], p[0]}));
  // The same set from the other end: Sub reaches Top through the cycle. The walk has to remember
  // the folders it has visited or it would not end.
  EXPECT_EQ(gl::find_collection("folder:11", all, photos_), (Pks{p[3], p[1], p[0]}));
  EXPECT_EQ(gl::find_collection("__all__", all, photos_), (Pks{p[4], p[3], p[2], p[1], p[0]}));
  EXPECT_FALSE(gl::find_collection("folder:1", all, photos_));
  EXPECT_FALSE(gl::find_collection("FOLDER:10", all, photos_)) << "identifiers match byte for byte";
}

TEST_F(GalleryLibrary, ScannedJoinTableWithAQuoteInItsName) {
  // A double quote in a table name breaks a query that does not double it when quoting. The name
  // also does not follow the usual pattern, so the table has to be found by scanning the names.
  PhotosDbBuilder b({.album_join_table = "Z_9\"ASSETS"});
  const auto a = b.asset({.uuid = "a", .created = 1, .filename = "a.jpg"});
  const auto c = b.asset({.uuid = "c", .created = 2, .filename = "c.jpg"});
  b.album({.title = "Quoted", .assets = {a, c}});
  open(b);
  const auto all = collections();
  EXPECT_EQ(log_.find("Album join table not derivable from Z_PRIMARYKEY; using name-scan fallback")->field("table"),
            "Z_9\"ASSETS");
  ASSERT_NE(tile(all, "1"), nullptr);
  EXPECT_EQ(tile(all, "1")->members, (Pks{c, a}));
}

TEST_F(GalleryMemories, SameTitlesMergeAndCaseRulesHold) {
  PhotosDbBuilder b;
  Pks p;
  for (int i = 0; i < 4; ++i) p.push_back(b.asset({.uuid = fmt::format("p{}", i), .created = i + 1.0, .filename = "x"}));
  // The titles of M1 and M2 differ in letter case beyond ASCII, and the second ends in a
  // non-breaking space. They must merge under the id and title of M1, which has the later start.
  b.memory({.uuid = "M1", .title = "\xC3\x89T\xC3\x89", .start = 90, .assets = {p[0], p[2]}});
  b.memory({.uuid = "M2", .title = "\xC3\xA9t\xC3\xA9\xC2\xA0", .start = 80, .assets = {p[3], p[2]}});
  // The two spellings must stay apart: lower-casing leaves the ß alone, while full case folding
  // would turn it into "ss" and merge them.
  b.memory({.uuid = "S1", .title = "Stra\xC3\x9F" "e", .start = 70});
  b.memory({.uuid = "S2", .title = "STRASSE", .start = 60});
  // A title with a bar in it and a rejected memory both get no tile, and neither is part of the
  // five found.
  b.memory({.uuid = "bar", .title = "a|b", .start = 50});
  b.memory({.uuid = "rej", .title = "Rejected", .rejected = 1, .start = 40});
  // Without a uuid the tile's id is made from the database key. Title and subtitle are joined with
  // a middle dot.
  const auto no_uuid = b.memory({.title = "Kyoto", .subtitle = "Autumn", .start = 30, .assets = {p[1]}});
  open(b);
  log_.set_filter("debug");
  const auto all = collections();
  EXPECT_EQ(ids(all, GallerySelection::memories),
            (std::vector<std::string>{"memory:M1", "memory:S1", "memory:S2", fmt::format("memory:{}", no_uuid)}));
  const auto* ete = tile(all, "memory:M1");
  EXPECT_EQ(ete->title, "\xC3\x89T\xC3\x89");
  // M1 brings p0 and p2, M2 brings p3 and p2; the merged tile holds the shared photo once.
  EXPECT_EQ(ete->members, (Pks{p[3], p[2], p[0]})) << "each photo once, newest first";
  EXPECT_EQ(tile(all, fmt::format("memory:{}", no_uuid))->title, "Kyoto \xC2\xB7 Autumn");
  const auto* line = log_.find("Memories loaded; same-title records merged into one tile");
  ASSERT_NE(line, nullptr);
  // Found are M1, M2, S1, S2 and Kyoto. One merges into another, so 5 - 1 = 4 are shown.
  EXPECT_EQ(line->field("found"), "5");
  EXPECT_EQ(line->field("merged_duplicates"), "1");
  EXPECT_EQ(line->field("shown"), "4");
}

TEST_F(GalleryMemories, DisplayTitle) {
  // A subtitle goes after the title with a middle dot between them. One made up of blanks counts
  // as none, and that includes the wide ideographic space in the last row, which an ASCII check
  // would miss.
  const struct {
    std::optional<std::string> subtitle;
    const char* out;
  } cases[] = {{"Kyoto", "Autumn Walk \xC2\xB7 Kyoto"}, {"\t", "Autumn Walk"}, {std::nullopt, "Autumn Walk"},
               {"\xE3\x80\x80", "Autumn Walk"}};
  for (const auto& c : cases) EXPECT_EQ(gallery_library::display_title("Autumn Walk", c.subtitle), c.out);
}

TEST_F(GalleryMemories, DayEventsMergeThenNeedFivePhotos) {
  PhotosDbBuilder b;
  const auto sunday1 = b.highlight({.title = "Sunday", .start = 9});
  const auto sunday2 = b.highlight({.title = "Sunday", .start = 8});
  const auto monday = b.highlight({.title = "Monday", .start = 7});
  // Another kind of highlight. It gets six photos, more than enough, so its absence can be due to
  // its kind alone.
  const auto other_kind = b.highlight({.title = "Month", .kind = 1, .start = 6});
  Pks sunday_photos;
  for (int i = 0; i < 5; ++i) {
    // The third photo goes to the first Sunday and the other four to the second. Neither reaches
    // five alone, so the tile appears only if the merge comes before the size check. Times fall
    // with the index, so the keys are already gathered newest first.
    sunday_photos.push_back(b.asset({.uuid = fmt::format("s{}", i), .created = 10.0 - i, .filename = "x",
                                     .highlight = i == 2 ? sunday1 : sunday2}));
  }
  // Four photos is one too few, so Monday must not be shown.
  for (int i = 0; i < 4; ++i) b.asset({.uuid = fmt::format("m{}", i), .created = 20.0 + i, .filename = "x", .highlight = monday});
  for (int i = 0; i < 6; ++i) {
    b.asset({.uuid = fmt::format("o{}", i), .created = 30.0 + i, .filename = "x", .highlight = other_kind});
  }
  open(b);
  log_.set_filter("debug");
  const auto all = collections();
  // The merged tile takes the id of the Sunday with the later start, 9 against 8, although it
  // holds the fewer photos.
  EXPECT_EQ(ids(all, GallerySelection::events), (std::vector<std::string>{fmt::format("event:{}", sunday1)}));
  EXPECT_EQ(tile(all, fmt::format("event:{}", sunday1))->members, sunday_photos);
  const auto* line = log_.find("Events loaded; same-title days merged into one tile");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("merged_duplicates"), "1");
  EXPECT_EQ(line->field("shown"), "1");
}

TEST_F(GalleryMemories, MissingSchemaPartsHideTheirTiles) {
  // Leaves out the link from photos to highlights and the join table for memories. The rows added
  // below therefore have nothing to tie them to photos.
  PhotosDbBuilder b({.highlight_column = false, .memory_join = false});
  const auto a = b.asset({.uuid = "a", .created = 1, .filename = "a.jpg"});
  b.memory({.uuid = "M", .title = "Trip", .assets = {a}});
  b.highlight({.title = "Day"});
  b.album({.title = "Kept", .assets = {a}});
  open(b);
  const auto all = collections();
  EXPECT_EQ(all.size(), 7u) << "the built-ins and the album";
  // One log line for each hidden group and no error: a library without these parts is a normal
  // case, and the album beside them still loads.
  EXPECT_EQ(log_.count("No Memories model in this library; Memories hidden"), 1u);
  EXPECT_EQ(log_.count("No day highlights in this library; Events hidden"), 1u);

  // Here the memories can be read but lack two columns. Order and id both fall back to the
  // database key, so the second memory comes first.
  PhotosDbBuilder no_start({.drop_columns = {"ZMEMORY.ZSTARTDATE", "ZMEMORY.ZUUID"}});
  no_start.memory({.title = "First"});
  no_start.memory({.title = "Second"});
  open(no_start);
  EXPECT_EQ(ids(collections(), GallerySelection::memories), (std::vector<std::string>{"memory:2", "memory:1"}))
      << "without ZSTARTDATE, highest Z_PK first; without ZUUID, the Z_PK";
}

// Members come in photo order whatever the asset keys look like: close together, or far apart and
// negative (which the position lookup handles differently).
TEST_F(GalleryLibrary, MembersInPhotoOrderForAnyAssetKeys) {
  // The second set mixes a negative key, a gap of millions and a value too large for 32 bits, so a
  // lookup table indexed directly by key would not do for it.
  const std::vector<std::vector<std::int64_t>> key_sets = {
      {1, 2, 3, 4, 5}, {7, 1'000'000, -2, 5'000'000'000, 3}};
  for (const auto& keys : key_sets) {
    SCOPED_TRACE(fmt::format("keys {}", keys.front()));
    PhotosDbBuilder b;
    const auto day = b.highlight({.title = "Day", .start = 1});
    Pks p;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Time rises with the index whatever the key is. The expected order is thus the same for
      // both sets, and sorting by key by mistake would fail the second.
      p.push_back(b.asset({.uuid = fmt::format("p{}", i), .created = static_cast<double>(i) + 1.0, .filename = "x",
                           .highlight = day, .pk = keys[i]}));
    }
    b.album({.title = "Mixed", .assets = {p[0], p[4], p[2], p[0]}, .pk = 1});
    // The repeated p1 must appear once, unlike the repeated row in the album above: memories drop
    // duplicates and albums keep them.
    b.memory({.uuid = "M", .title = "Twice", .start = 1, .assets = {p[1], p[3], p[1]}});
    open(b);
    const auto all = collections();
    ASSERT_NE(tile(all, "1"), nullptr);
    EXPECT_EQ(tile(all, "1")->members, (Pks{p[4], p[2], p[0], p[0]})) << "an album keeps a repeated join row";
    ASSERT_NE(tile(all, "memory:M"), nullptr);
    EXPECT_EQ(tile(all, "memory:M")->members, (Pks{p[3], p[1]}));
    ASSERT_NE(tile(all, fmt::format("event:{}", day)), nullptr);
    EXPECT_EQ(tile(all, fmt::format("event:{}", day))->members, (Pks{p[4], p[3], p[2], p[1], p[0]}));
    EXPECT_EQ(tile(all, "__all__")->members, (Pks{p[4], p[3], p[2], p[1], p[0]}));
  }
}

}  // namespace
}  // namespace qm::gallery
