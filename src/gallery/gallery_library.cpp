/*
 * Reads a photo library database into a photo list and the collections shown over it. load_photos
 * comes first, since its list fixes both which photos exist and their order for everything after
 * it. load_collections then runs the built-in groups and the album, memory and event loaders,
 * which turn asset keys into positions in that list, so photos left out of it drop out of the
 * collections as well. Optional columns are replaced by constants in the SQL, and a missing memory
 * or event model gives an empty list, not an error. find_collection works on the loaded results
 * without touching the database.
 */
#include "gallery/gallery_library.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/query_lenient.h"
#include "db/store_shape.h"
#include "gallery/gallery_parser.h"
#include "log/log.h"
#include "text/unicode_case.h"
#include "text/white_space.h"

namespace qm::gallery {

// The switch has no default, so a compiler can warn about a new enumerator; the last return serves
// values outside the enum.
std::string_view media_kind_name(GalleryMediaKind kind) {
  switch (kind) {
    case GalleryMediaKind::photo: return "photo";
    case GalleryMediaKind::livePhoto: return "livePhoto";
    case GalleryMediaKind::screenshot: return "screenshot";
    case GalleryMediaKind::panorama: return "panorama";
  }
  return "photo";
}

std::string_view selection_name(GallerySelection group) {
  switch (group) {
    case GallerySelection::library: return "library";
    case GallerySelection::mediaTypes: return "mediaTypes";
    case GallerySelection::albums: return "albums";
    case GallerySelection::memories: return "memories";
    case GallerySelection::events: return "events";
  }
  return "library";
}

namespace gallery_library {
namespace {

using LibraryPks = std::vector<std::int64_t>;

// The column when `table` has it, else its stand-in, so one statement text fits every schema.
std::string_view library_column_or(db::Connection& conn, std::string_view table, std::string_view column,
                        std::string_view absent) {
  // Both texts go into the SQL unquoted, so callers here pass only fixed names and literals.
  return photos_db::column_exists(conn, table, column) ? column : absent;
}

// Prepares a statement that must take no parameters; `prepare_ctx`/`query_ctx` lead the error texts.
error::Result<db::Statement> library_prepare(db::Connection& conn, const std::string& sql, std::string_view prepare_ctx,
                                             std::string_view query_ctx) {
  auto st = conn.prepare(sql);
  if (!st) return error::fail(st.error().app(prepare_ctx));
  // SQLite reads an unbound parameter as NULL, so a stray placeholder would quietly change the
  // result instead of failing.
  if (const int n = st->parameter_count(); n != 0) {
    return error::fail(
        error::AppError::database(query_ctx, fmt::format("statement expects {} parameters, 0 bound", n)));
  }
  return std::move(*st);
}

// NULL and unlisted subtypes count as plain photos.
GalleryMediaKind library_kind_of(std::optional<std::int64_t> subtype) {
  switch (subtype.value_or(0)) {
    case 1: return GalleryMediaKind::panorama;
    case 2: return GalleryMediaKind::livePhoto;
    case 10: return GalleryMediaKind::screenshot;
    default: return GalleryMediaKind::photo;
  }
}

// Members of each collection from (collection, asset) pairs, in photo-list order; an asset's pairs keep
// their own order. Sorting the pairs avoids a list per asset, which cost more than reading them.
MemberMap members_by_photo_order(std::span<const std::tuple<std::int64_t, std::int64_t>> pairs,
                                 std::span<const LibraryPhoto> photos) {
  const PhotoPositions at(photos);
  std::vector<std::pair<std::size_t, std::int64_t>> placed;  // (photo position, collection)
  placed.reserve(pairs.size());
  for (const auto& [collection, asset] : pairs) {
    // Assets that load_photos filtered out, such as hidden or trashed ones, have no position and
    // are dropped here.
    if (const auto i = at.find(asset)) placed.emplace_back(*i, collection);
  }
  // With photos 30, 10, 20 and pairs (7,10), (7,30), (8,20) the placed list is (1,7), (0,7),
  // (2,8). Sorted by position it gives collection 7 the members 30, 10 and collection 8 the member
  // 20.
  std::ranges::stable_sort(placed, {}, &std::pair<std::size_t, std::int64_t>::first);
  MemberMap out;
  // A pair stored twice puts its photo in twice; for memories and events merge_same_title_tiles
  // removes such repeats.
  for (const auto& [position, collection] : placed) out[collection].push_back(photos[position].pk);
  return out;
}

// Moves the list out: each collection pk is asked for once.
LibraryPks library_members_of(MemberMap& map, std::int64_t pk) {
  const auto it = map.find(pk);
  // A collection without members gets an empty list, so it still becomes an entry.
  return it == map.end() ? LibraryPks{} : std::move(it->second);
}

// A fixed collection defined by a test on one photo. The test is a plain function pointer, so the
// lambdas in the table must not capture anything.
struct BuiltinCollection {
  std::string_view id;
  std::string_view title;
  GallerySelection group;
  bool (*member)(const LibraryPhoto&);
};

// The table's order is the order in which load_collections emits them. The tests are independent,
// so one photo may be in several.
constexpr BuiltinCollection kBuiltins[] = {
    {"__all__", "All Photos", GallerySelection::library, [](const LibraryPhoto&) { return true; }},
    {"__favorites__", "Favorites", GallerySelection::library, [](const LibraryPhoto& p) { return p.favorite; }},
    {"__live__", "Live Photos", GallerySelection::mediaTypes,
     [](const LibraryPhoto& p) { return p.kind == GalleryMediaKind::livePhoto; }},
    {"__screenshots__", "Screenshots", GallerySelection::mediaTypes,
     [](const LibraryPhoto& p) { return p.kind == GalleryMediaKind::screenshot; }},
    {"__panoramas__", "Panoramas", GallerySelection::mediaTypes,
     [](const LibraryPhoto& p) { return p.kind == GalleryMediaKind::panorama; }},
    {"__bursts__", "Bursts", GallerySelection::mediaTypes,
     [](const LibraryPhoto& p) { return p.burst_id.has_value(); }},
};

// The same two numbers stand in the ZKIND filter of load_albums and have to change together with
// it.
constexpr std::int64_t kAlbumKind = 2;
constexpr std::int64_t kFolderKind = 4000;

}  // namespace

// Builds one of two lookups: an array indexed by key minus the lowest key when the keys lie close
// together, else a hash map. For 1000 photos the limit is a span of 5024, so keys 1 to 3000 use
// the array, while keys reaching 1,000,000 use the map.
PhotoPositions::PhotoPositions(std::span<const LibraryPhoto> photos) {
  // `high` below `low` marks that no photo has been seen; an empty list keeps it so and ends with
  // an empty map.
  std::int64_t low = 0, high = -1;
  for (const auto& p : photos) {
    if (high < low) {
      low = high = p.pk;
    } else {
      low = std::min(low, p.pk);
      high = std::max(high, p.pk);
    }
  }
  // Subtracted as unsigned, because the distance between two far apart signed keys could overflow.
  const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (high >= low && span < 4 * static_cast<std::uint64_t>(photos.size()) + 1024) {
    low_ = low;
    dense_.assign(span + 1, kNone);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      auto& slot = dense_[static_cast<std::size_t>(photos[i].pk - low)];
      // The first position wins for a repeated key, matching try_emplace in the other branch.
      if (slot == kNone) slot = i;
    }
  } else {
    sparse_.reserve(photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) sparse_.try_emplace(photos[i].pk, i);
  }
}

std::optional<std::size_t> PhotoPositions::find(std::int64_t pk) const {
  if (!dense_.empty()) {
    // The lower bound is tested first, so the unsigned difference is a true distance and a key
    // beyond the array is caught by its size.
    if (pk < low_ || static_cast<std::uint64_t>(pk) - static_cast<std::uint64_t>(low_) >= dense_.size()) {
      return std::nullopt;
    }
    const auto i = dense_[static_cast<std::size_t>(pk - low_)];
    return i == kNone ? std::nullopt : std::optional<std::size_t>(i);
  }
  const auto it = sparse_.find(pk);
  return it == sparse_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

error::Result<std::vector<LibraryPhoto>> load_photos(PhotosSnapshot& snapshot) {
  auto& conn = snapshot.connection;
  // Newest first, and SQLite puts rows with a NULL date last in this order. A NULL in one of the
  // three filter columns also excludes the row, since NULL = 0 is not true.
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, {}, {}, {}, {}, {} FROM ZASSET a "
      "WHERE a.ZTRASHEDSTATE = 0 AND a.ZHIDDEN = 0 AND a.ZKIND = 0 ORDER BY ZDATECREATED DESC",
      library_column_or(conn, "ZASSET", "ZLATITUDE", "NULL"), library_column_or(conn, "ZASSET", "ZLONGITUDE", "NULL"),
      library_column_or(conn, "ZASSET", "ZFAVORITE", "0"), library_column_or(conn, "ZASSET", "ZKINDSUBTYPE", "0"),
      library_column_or(conn, "ZASSET", "ZAVALANCHEUUID", "NULL"));
  auto st = library_prepare(conn, sql, "load_photos prepare", "load_photos query");
  if (!st) return error::fail(std::move(st.error()));
  // Texts are read as views into the row and copied once, into the photo.
  using OptView = std::optional<std::string_view>;
  // Photos are built as their rows map, instead of through a list of column tuples twice their size.
  struct PhotoRowKept {};
  std::vector<LibraryPhoto> photos;
  std::size_t skipped = 0;
  // The callback appends to `photos` through its capture and returns an empty marker, so the
  // call's own result is not used.
  db::query_lenient(
      *st,
      [&photos, &skipped](const db::Row& r) -> db::SqlResult<PhotoRowKept> {
        auto row = r.columns<std::int64_t, OptView, std::optional<double>, OptView, OptView, std::optional<double>,
                             std::optional<double>, std::optional<std::int64_t>, std::optional<std::int64_t>, OptView>();
        // Returning before emplace_back means that a row that does not map leaves no half-filled
        // photo behind.
        if (!row) return std::unexpected(std::move(row.error()));
        const auto& [pk, uuid, created, filename, directory, lat, lon, favorite, subtype, burst] = *row;
        // Only NULL is tested; an empty text is accepted. Skipped rows are counted and logged in
        // one line after the read.
        if (!uuid || !filename) {
          ++skipped;
          return PhotoRowKept{};
        }
        LibraryPhoto& p = photos.emplace_back();
        p.pk = pk;
        p.uuid = *uuid;
        p.filename = *filename;
        p.directory = directory.value_or("");
        p.taken_at = gallery_parser::taken_at(created);
        p.latitude = gallery_parser::location_value(lat);
        p.longitude = gallery_parser::location_value(lon);
        // The Bursts group tests only whether a value is present, so an empty text must not be
        // stored.
        if (burst && !burst->empty()) p.burst_id = std::string(*burst);
        // NULL and numbers other than 1 are not favorites.
        p.favorite = favorite == 1;
        p.kind = library_kind_of(subtype);
        return PhotoRowKept{};
      },
      "gallery_library load_photos");
  if (skipped > 0) {
    log::warn(kGalleryDiag, "load_photos: rows skipped for missing ZUUID or ZFILENAME", {{"skipped", skipped}});
  }
  return photos;
}

error::Result<MemberMap> join_members(db::Connection& conn, const JoinTable& join,
                                      std::span<const LibraryPhoto> photos) {
  // The collection column has to come first, as members_by_photo_order expects. Both are integers,
  // so swapping them would still compile and would group by asset.
  const std::string sql = fmt::format("SELECT {}, {} FROM {}", db::quote_identifier(join.collection_column),
                                      db::quote_identifier(join.asset_column), db::quote_identifier(join.table));
  auto st = library_prepare(conn, sql, fmt::format("join_members prepare ({})", join.table),
                            fmt::format("join_members query ({})", join.table));
  if (!st) return error::fail(std::move(st.error()));
  const auto pairs = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::int64_t, std::int64_t>(); }, "gallery_library join_members");
  return members_by_photo_order(pairs, photos);
}

error::Result<std::vector<LibraryCollection>> load_albums(PhotosSnapshot& snapshot,
                                                          std::span<const LibraryPhoto> photos) {
  auto& conn = snapshot.connection;
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZKIND, ZTITLE, {} FROM ZGENERICALBUM WHERE ZKIND IN (2, 4000) AND ZTITLE IS NOT NULL AND "
      "ZTITLE != '' AND COALESCE({}, 0) = 0 AND LOWER(ZTITLE) NOT LIKE 'tempdelete%' ORDER BY ZTITLE ASC",
      library_column_or(conn, "ZGENERICALBUM", "ZPARENTFOLDER", "NULL"), library_column_or(conn, "ZGENERICALBUM", "ZTRASHEDSTATE", "0"));
  auto st = library_prepare(conn, sql, "load_albums prepare", "load_albums query");
  if (!st) return error::fail(std::move(st.error()));
  const auto rows = db::query_lenient(
      *st,
      [](const db::Row& r) { return r.columns<std::int64_t, std::int64_t, std::string, std::optional<std::int64_t>>(); },
      "gallery_library load_albums");

  // Folders are gathered before the entries are built, because rows come by title and a child may
  // precede its folder.
  std::unordered_set<std::int64_t> folders;
  for (const auto& [pk, kind, title, parent] : rows) {
    if (kind == kFolderKind) folders.insert(pk);
  }
  MemberMap members;
  // Without a join table the albums are still listed, with no members.
  if (auto join = photos_db::resolve_album_join_table(snapshot)) {
    auto m = join_members(conn, *join, photos);
    if (!m) return error::fail(std::move(m.error()));
    members = std::move(*m);
  }

  std::vector<LibraryCollection> out;
  out.reserve(rows.size());
  for (const auto& [pk, kind, title, parent] : rows) {
    LibraryCollection c;
    c.is_folder = kind == kFolderKind;
    // find_collection matches parent_id against id as text, so both must use the "folder:" form.
    // The prefix also keeps folder ids apart from the bare album numbers.
    c.id = c.is_folder ? fmt::format("folder:{}", pk) : fmt::format("{}", pk);
    // Folders hold no members of their own here; find_collection gathers them from the children.
    if (kind == kAlbumKind) c.members = library_members_of(members, pk);
    c.title = title;
    // A parent that the query filtered out is not in the set, so its child appears at the top
    // level.
    if (parent && folders.contains(*parent)) c.parent_id = fmt::format("folder:{}", *parent);
    c.group = GallerySelection::albums;
    out.push_back(std::move(c));
  }
  return out;
}

std::string display_title(std::string_view title, const std::optional<std::string>& subtitle) {
  // Trimming is only a test for blank text; the subtitle itself is inserted untrimmed, so "Beach"
  // and "June" give "Beach · June".
  if (!subtitle || text::trim(*subtitle).empty()) return std::string(title);
  return fmt::format("{} \u00B7 {}", title, *subtitle);
}

// Works in two steps: joins the member lists of tiles with equal titles, then restores photo order
// and removes repeats. The first tile of each title keeps its id, title and group, so the order of
// the input decides which one stays.
MergedTiles merge_same_title_tiles(std::vector<LibraryCollection> tiles, std::span<const LibraryPhoto> photos) {
  MergedTiles out;
  std::unordered_map<std::string, std::size_t> first_with_key;
  for (auto& tile : tiles) {
    // Case and surrounding white space are ignored, so " Beach" and "beach" share a key. The key
    // is built before the tile is moved away.
    auto key = text::unicode_lower(text::trim(tile.title));
    // The stored value is the index the tile will have if it is new, so the map stays valid while
    // the vector grows.
    const auto [it, fresh] = first_with_key.try_emplace(std::move(key), out.tiles.size());
    if (fresh) {
      out.tiles.push_back(std::move(tile));
    } else {
      auto& keeper = out.tiles[it->second].members;
      keeper.insert(keeper.end(), tile.members.begin(), tile.members.end());
      ++out.merged_duplicates;
    }
  }

  std::optional<PhotoPositions> position;  // built only when some tile needs re-sorting
  std::vector<std::size_t> at;
  for (auto& tile : out.tiles) {
    // Without a merge the lists are already in photo order, so only those holding a repeat are
    // rebuilt. After a merge every tile is.
    if (out.merged_duplicates == 0) {
      std::unordered_set<std::int64_t> seen;
      seen.reserve(tile.members.size());
      bool repeats = false;
      for (const auto pk : tile.members) repeats |= !seen.insert(pk).second;
      if (!repeats) continue;
    }
    if (!position) position.emplace(photos);
    at.clear();
    // With photos 30, 10, 20 and joined members 30, 10, 10, 20 the positions are 0, 1, 1, 2, which
    // become 0, 1, 2 and give 30, 10, 20.
    for (const auto pk : tile.members) {
      if (const auto i = position->find(pk)) at.push_back(*i);
    }
    std::ranges::sort(at);
    const auto [first, last] = std::ranges::unique(at);
    at.erase(first, last);
    tile.members.clear();
    for (const auto i : at) tile.members.push_back(photos[i].pk);
  }
  return out;
}

error::Result<std::vector<LibraryCollection>> load_memories(PhotosSnapshot& snapshot,
                                                            std::span<const LibraryPhoto> photos) {
  auto join = photos_db::resolve_memory_join_table(snapshot);
  if (!join) {
    log::info(kGalleryDiag, "No Memories model in this library; Memories hidden");
    return std::vector<LibraryCollection>{};
  }
  auto& conn = snapshot.connection;
  // The statement below names ZTITLE directly, so without the column it could not be prepared.
  if (!photos_db::column_exists(conn, "ZMEMORY", "ZTITLE")) return std::vector<LibraryCollection>{};
  // Latest first, by key where there is no start date column. This order also picks the tile that
  // survives a title merge.
  const std::string sql = fmt::format(
      "SELECT Z_PK, {}, ZTITLE, {} FROM ZMEMORY WHERE ZTITLE IS NOT NULL AND ZTITLE != '' AND INSTR(ZTITLE, '|') = 0 "
      "AND COALESCE({}, 0) = 0 ORDER BY {} DESC",
      library_column_or(conn, "ZMEMORY", "ZUUID", "NULL"), library_column_or(conn, "ZMEMORY", "ZSUBTITLE", "NULL"),
      library_column_or(conn, "ZMEMORY", "ZREJECTED", "0"), library_column_or(conn, "ZMEMORY", "ZSTARTDATE", "Z_PK"));
  auto st = library_prepare(conn, sql, "load_memories prepare", "load_memories query");
  if (!st) return error::fail(std::move(st.error()));
  const auto rows = db::query_lenient(
      *st,
      [](const db::Row& r) {
        return r.columns<std::int64_t, std::optional<std::string>, std::string, std::optional<std::string>>();
      },
      "gallery_library load_memories");
  auto members = join_members(conn, *join, photos);
  if (!members) return error::fail(std::move(members.error()));

  std::vector<LibraryCollection> tiles;
  tiles.reserve(rows.size());
  for (const auto& [pk, uuid, title, subtitle] : rows) {
    LibraryCollection c;
    // The row key is the fallback when the UUID column is absent or NULL.
    c.id = uuid ? fmt::format("memory:{}", *uuid) : fmt::format("memory:{}", pk);
    c.title = display_title(title, subtitle);
    c.members = library_members_of(*members, pk);
    c.group = GallerySelection::memories;
    tiles.push_back(std::move(c));
  }
  // Taken before the tiles are moved into the merge.
  const std::size_t found = tiles.size();
  auto merged = merge_same_title_tiles(std::move(tiles), photos);
  log::debug(kGalleryDiag, "Memories loaded; same-title records merged into one tile",
             {{"found", found}, {"merged_duplicates", merged.merged_duplicates}, {"shown", merged.tiles.size()}});
  return std::move(merged.tiles);
}

error::Result<std::vector<LibraryCollection>> load_events(PhotosSnapshot& snapshot,
                                                          std::span<const LibraryPhoto> photos) {
  auto& conn = snapshot.connection;
  // Both sides of the link are needed: the asset's reference to its highlight and the kind that
  // the query filters on.
  if (!photos_db::column_exists(conn, "ZASSET", "ZHIGHLIGHTBEINGASSETS") ||
      !photos_db::column_exists(conn, "ZPHOTOSHIGHLIGHT", "ZKIND")) {
    log::info(kGalleryDiag, "No day highlights in this library; Events hidden");
    return std::vector<LibraryCollection>{};
  }
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZTITLE, {} FROM ZPHOTOSHIGHLIGHT WHERE ZKIND = 0 AND ZTITLE IS NOT NULL AND ZTITLE != '' "
      "ORDER BY {} DESC",
      library_column_or(conn, "ZPHOTOSHIGHLIGHT", "ZSUBTITLE", "NULL"), library_column_or(conn, "ZPHOTOSHIGHLIGHT", "ZSTARTDATE", "Z_PK"));
  auto st = library_prepare(conn, sql, "load_events prepare", "load_events query");
  if (!st) return error::fail(std::move(st.error()));
  const auto rows = db::query_lenient(
      *st, [](const db::Row& r) { return r.columns<std::int64_t, std::string, std::optional<std::string>>(); },
      "gallery_library load_events");

  // Reads links of assets of every state; those outside the photo list are dropped by the position
  // lookup below.
  auto ms = library_prepare(conn, "SELECT Z_PK, ZHIGHLIGHTBEINGASSETS FROM ZASSET WHERE ZHIGHLIGHTBEINGASSETS IS NOT NULL",
                            "load_events members prepare", "load_events members query");
  if (!ms) return error::fail(std::move(ms.error()));
  const auto pairs = db::query_lenient(
      *ms, [](const db::Row& r) { return r.columns<std::int64_t, std::int64_t>(); },
      "gallery_library load_events members");
  // One highlight per asset, the last pair wins.
  const PhotoPositions at(photos);
  // Indexed by photo position, so a later pair for the same asset overwrites the earlier one.
  std::vector<std::optional<std::int64_t>> highlight_at(photos.size());
  for (const auto& [asset, highlight] : pairs) {
    if (const auto i = at.find(asset)) highlight_at[*i] = highlight;
  }
  MemberMap members;
  // Walking the photos in list order fills each member list already sorted.
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (highlight_at[i]) members[*highlight_at[i]].push_back(photos[i].pk);
  }

  std::vector<LibraryCollection> tiles;
  tiles.reserve(rows.size());
  for (const auto& [pk, title, subtitle] : rows) {
    LibraryCollection c;
    c.id = fmt::format("event:{}", pk);
    c.title = display_title(title, subtitle);
    c.members = library_members_of(members, pk);
    c.group = GallerySelection::events;
    tiles.push_back(std::move(c));
  }
  auto merged = merge_same_title_tiles(std::move(tiles), photos);
  // Applied after the merge, so records of one title count together: 3 and 2 different photos make
  // 5 and stay, while a tile of 4 goes.
  std::erase_if(merged.tiles, [](const LibraryCollection& c) { return c.members.size() <= 4; });
  log::debug(kGalleryDiag, "Events loaded; same-title days merged into one tile",
             {{"merged_duplicates", merged.merged_duplicates}, {"shown", merged.tiles.size()}});
  return std::move(merged.tiles);
}

error::Result<std::vector<LibraryCollection>> load_collections(PhotosSnapshot& snapshot,
                                                               std::span<const LibraryPhoto> photos) {
  std::vector<LibraryCollection> out;
  // Groups that match no photo are kept with an empty list.
  for (const auto& b : kBuiltins) {
    LibraryCollection c;
    c.id = b.id;
    c.title = b.title;
    c.group = b.group;
    for (const auto& p : photos) {
      if (b.member(p)) c.members.push_back(p.pk);
    }
    out.push_back(std::move(c));
  }
  // The loaders share one signature, and their order here is the order of the output. The first
  // error discards what was gathered so far.
  for (auto* step : {&load_albums, &load_memories, &load_events}) {
    auto part = step(snapshot, photos);
    if (!part) return error::fail(std::move(part.error()));
    std::ranges::move(*part, std::back_inserter(out));
  }
  return out;
}

std::optional<std::vector<std::int64_t>> find_collection(std::string_view id,
                                                         std::span<const LibraryCollection> collections,
                                                         std::span<const LibraryPhoto> photos) {
  const auto hit = std::ranges::find(collections, id, &LibraryCollection::id);
  // An unknown id gives nullopt, which differs from a known collection with an empty list.
  if (hit == collections.end()) return std::nullopt;
  if (!hit->is_folder) return hit->members;

  // Keys and pointers refer into `collections`, which must stay unchanged while this runs.
  std::unordered_map<std::string_view, std::vector<const LibraryCollection*>> children;
  for (const auto& c : collections) {
    if (c.parent_id) children[*c.parent_id].push_back(&c);
  }
  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::int64_t> in_folder;
  // An explicit stack walks nested folders to whatever depth they have.
  std::vector<const LibraryCollection*> stack{&*hit};
  while (!stack.empty()) {
    const auto* c = stack.back();
    stack.pop_back();
    // Two folders that name each other as parent would otherwise keep the loop running forever.
    if (!visited.insert(c->id).second) continue;
    in_folder.insert(c->members.begin(), c->members.end());
    if (const auto it = children.find(c->id); it != children.end()) {
      stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
  }
  // The set has lost the order, so it is taken from `photos`, which should be the list the
  // collections were loaded from. Erasing each key on its first hit lists a photo once, even when
  // several albums in the folder hold it.
  std::vector<std::int64_t> out;
  for (const auto& p : photos) {
    if (in_folder.erase(p.pk) > 0) out.push_back(p.pk);
  }
  return out;
}

}  // namespace gallery_library
}  // namespace qm::gallery
