/*
 * Finds which library photos have files in a backup and turns that into album lists and the photo
 * rows of one album. Both list functions load photos and collections from the Photos.sqlite
 * snapshot, then match the photos against the camera roll rows of Manifest.db and look at the
 * blobs those rows name. Matching works by position: the files of photo i sit at index i, so the
 * photo list must keep its order while a resolution is in use. Without a snapshot the answer is
 * empty, while database errors go back to the caller.
 */
#include "gallery/gallery_albums.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <set>
#include <tuple>
#include <utility>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "db/connection.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "platform/env.h"
#include "text/utf8.h"
#include "time/clock.h"

namespace qm::gallery {

// `files` must be in the order of `photos`: `at_` turns a pk into a position in `photos`, and that
// position indexes `files_`.
PhotoFilesMap::PhotoFilesMap(std::span<const LibraryPhoto> photos, std::vector<PhotoFiles> files)
    : at_(photos), files_(std::move(files)) {}

const PhotoFiles* PhotoFilesMap::find(std::int64_t pk) const {
  const auto i = at_.find(pk);
  // The bounds check covers a file list shorter than the photo list; such a photo counts as not
  // found.
  return i && *i < files_.size() ? &files_[*i] : nullptr;
}

PhotoFiles* PhotoFilesMap::find(std::int64_t pk) {
  // Casting const away is valid here because this overload runs only on a non-const map.
  return const_cast<PhotoFiles*>(std::as_const(*this).find(pk));
}

namespace gallery_albums {
namespace {

namespace fs = std::filesystem;

// "Media/{dir}/{file}", "{dir}/{file}" and the thumbnail "Media/PhotoData/Thumbnails/V2/{dir}/{file}/5005.JPG".
constexpr std::size_t kAlbumPathsPerPhoto = 3;
constexpr std::string_view kAlbumMediaPrefix = "Media/";
constexpr std::string_view kAlbumThumbnailPrefix = "Media/PhotoData/Thumbnails/V2/";
// The slash belongs to the suffix, so cutting prefix and suffix off a thumbnail path leaves
// exactly the "{dir}/{file}" key.
constexpr std::string_view kAlbumThumbnailName = "/5005.JPG";
// Identifiers are stored back to back without separators, so this length is also the stride for
// finding one again.
constexpr std::size_t kAlbumFileIdLength = 40;  // as manifest::is_valid_file_id has it
// Marks an empty table cell, the end of a chain and a slot without a blob, so it can't serve as a
// photo position.
constexpr std::uint32_t kAlbumNoPhoto = UINT32_MAX;

// Photo positions by "{dir}/{file}", in one buffer and an open-addressed table: a node per photo cost
// more than the lookups. Photos that share it are chained.
class AlbumPhotoKeys {
 public:
  // All keys are written before the table is filled, because probing compares against keys already
  // placed and reads them through `text_` and `ends_`.
  explicit AlbumPhotoKeys(std::span<const LibraryPhoto> photos) : next_(photos.size(), kAlbumNoPhoto) {
    ends_.reserve(photos.size());
    for (const auto& p : photos) {
      text_.append(p.directory).append(1, '/').append(p.filename);
      ends_.push_back(text_.size());
    }
    // The table size is a power of two, so a mask can replace the modulo, and at least twice the
    // photo count, so empty cells remain to end a probe. With 100 photos it grows from 16 to 256,
    // as 128 is still below 200.
    std::size_t buckets = 16;
    while (buckets < 2 * photos.size()) buckets *= 2;
    table_.assign(buckets, kAlbumNoPhoto);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const auto at = static_cast<std::uint32_t>(i);
      std::uint32_t& cell = table_[cell_of(key(at))];
      // A photo with a known key becomes the new head of its chain. If photos 3 and 7 share a key,
      // the cell ends up holding 7, `next_[7]` is 3 and `next_[3]` ends the chain.
      if (cell != kAlbumNoPhoto) next_[i] = cell;
      cell = at;
    }
  }

  // The first photo with `key`, or kAlbumNoPhoto; `next` gives the others.
  std::uint32_t first(std::string_view key) const { return table_[cell_of(key)]; }
  std::uint32_t next(std::uint32_t photo) const { return next_[photo]; }

 private:
  std::string_view key(std::uint32_t photo) const {
    // A key starts where the one before it ends. For "A/1" and "B/22" the ends are 3 and 7, so
    // photo 1 takes 4 characters from offset 3.
    const std::size_t from = photo == 0 ? 0 : ends_[photo - 1];
    return std::string_view(text_).substr(from, ends_[photo] - from);
  }
  // The cell holding `k`'s chain, or the empty one where it would go.
  std::size_t cell_of(std::string_view k) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t b = std::hash<std::string_view>{}(k) & mask;; b = (b + 1) & mask) {
      // Linear probing: comparing with the chain's head is enough, since all photos in a chain
      // have the same key. An empty cell means the key is absent, and as photos are never removed
      // from the table no probe stops too early.
      if (table_[b] == kAlbumNoPhoto || key(table_[b]) == k) return b;
    }
  }

  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> next_;
};

// Valid paths are moved as they are: most rows hold one.
std::string album_path_text(fs::path::string_type native) {
  // The check finishes before the move, so `native` is still whole when either branch uses it.
  return text::is_valid_utf8(native) ? std::move(native) : text::to_valid_utf8(native);
}

// The library's photos and collections, or nothing without a library.
struct AlbumLibrary {
  std::vector<LibraryPhoto> photos;
  std::vector<LibraryCollection> collections;
};

// Two layers of result: an error means the library could not be read, an empty optional that the
// backup has no library. Callers must test them in that order.
error::Result<std::optional<AlbumLibrary>> read_album_library(const fs::path& backup) {
  auto snapshot = photos_snapshot(backup);
  if (!snapshot) return error::fail(std::move(snapshot.error()));
  if (!*snapshot) return std::optional<AlbumLibrary>{};
  auto photos = gallery_library::load_photos(**snapshot);
  if (!photos) return error::fail(std::move(photos.error()));
  // Collections are loaded against the photo list, so this has to come before the photos are moved
  // into the result.
  auto collections = gallery_library::load_collections(**snapshot, *photos);
  if (!collections) return error::fail(std::move(collections.error()));
  return std::optional<AlbumLibrary>(AlbumLibrary{std::move(*photos), std::move(*collections)});
}

}  // namespace

// Works in two stages: manifest rows are first matched to slots, then the blob of each filled slot
// is looked at on disk. Only the first stage can fail the call, and only when opening, preparing
// or binding; later trouble leaves single photos without files.
error::Result<PhotoFilesMap> resolve_photo_files(const fs::path& backup, std::span<const LibraryPhoto> photos,
                                                 PhotoFileLooks looks) {
  // The camera roll's manifest rows are read once and matched against the photos by the part their
  // paths share: a statement per 500 paths cost more than the whole domain, as SQLite sorts each IN
  // list into a b-tree of its own.
  const AlbumPhotoKeys keys(photos);
  // Each photo owns three consecutive slots: with "Media/", without it, and the thumbnail. Photo 4
  // has slots 12, 13 and 14.
  const std::size_t slots = photos.size() * kAlbumPathsPerPhoto;
  const auto started = platform::env().clock().now_mono();
  std::size_t rejected = 0, dropped = 0, found = 0;
  std::vector<std::uint32_t> blob_at(slots, kAlbumNoPhoto);  // slot -> its identifier in `ids`
  std::string ids;
  // With no photos there is nothing to match, so the manifest isn't even opened.
  if (slots > 0) {
    auto conn = backup::open_backup_db(fs::path(manifest_path_text(backup)));
    if (!conn) return error::fail(conn.error().app("Cannot open Manifest.db for gallery"));
    auto st = conn->prepare("SELECT relativePath, fileID FROM Files WHERE domain = ?1");
    if (!st) return error::fail(st.error().app("Gallery manifest prepare"));
    if (auto b = st->bind(1, kCameraRollDomain); !b) return error::fail(b.error().app("Gallery manifest query"));
    for (;;) {
      auto more = st->step();
      if (!more) {
        // A failed step ends the scan but not the call: rows matched so far are kept, and photos
        // whose rows were not reached appear as not in the backup.
        ++dropped;
        log::debug(kGalleryDiag, "Manifest.db gallery row dropped", {{"error", more.error().text}});
        break;
      }
      if (!*more) break;
      const db::Row row = st->row();
      // A path that is not text equals none of ours.
      const auto path = row.get<std::string_view>(0);
      if (!path) continue;
      // For each kind of path, the first photo of the chain this row matches. One row can match in
      // more than one way.
      std::array<std::uint32_t, kAlbumPathsPerPhoto> heads;
      heads.fill(kAlbumNoPhoto);
      bool wanted = false;
      const auto head = [&](std::size_t which, std::string_view key) {
        heads[which] = keys.first(key);
        wanted = wanted || heads[which] != kAlbumNoPhoto;
      };
      if (path->starts_with(kAlbumMediaPrefix)) head(0, path->substr(kAlbumMediaPrefix.size()));
      // The whole path is tried even when it starts with "Media/", since a directory in the
      // library may itself start that way. "Media/DCIM/1.JPG" is looked up as "DCIM/1.JPG" for
      // slot 0 and unchanged for slot 1.
      head(1, *path);
      // The prefix has 30 characters and the suffix 9, so only paths longer than 39 go on; this
      // keeps the length passed to `substr` from wrapping below zero.
      if (path->size() > kAlbumThumbnailPrefix.size() + kAlbumThumbnailName.size() &&
          path->starts_with(kAlbumThumbnailPrefix) && path->ends_with(kAlbumThumbnailName)) {
        head(2, path->substr(kAlbumThumbnailPrefix.size(),
                             path->size() - kAlbumThumbnailPrefix.size() - kAlbumThumbnailName.size()));
      }
      // Most of the work is avoided here: the identifier is read and checked only for rows that
      // match a photo.
      if (!wanted) continue;
      const auto id = row.get<std::string_view>(1);
      if (!id) {
        ++dropped;
        log::debug(kGalleryDiag, "Manifest.db gallery row dropped", {{"error", id.error().text}});
        continue;
      }
      // Must come before the append, because one identifier of another length would shift the
      // slices of all that follow.
      if (!backup::manifest::is_valid_file_id(*id)) {
        ++rejected;
        log::debug("parse::manifest", "Manifest row with a malformed fileID ignored",
                   {{"domain", kCameraRollDomain}, {"relative_path", *path}});
        continue;
      }
      // A later row for the same path wins, as the batched lookup had it.
      const auto index = static_cast<std::uint32_t>(ids.size() / kAlbumFileIdLength);
      // `index` was taken before this append, so it points at the new entry: with 80 bytes stored
      // it is 2, which is bytes 80 to 119.
      ids.append(*id);
      ++found;
      for (std::size_t which = 0; which < kAlbumPathsPerPhoto; ++which) {
        // Photos that share a path all get the same blob. Writing without a check for an earlier
        // value is what lets a later row win.
        for (std::uint32_t i = heads[which]; i != kAlbumNoPhoto; i = keys.next(i)) {
          blob_at[i * kAlbumPathsPerPhoto + which] = index;
        }
      }
    }
  }
  if (dropped > 0) {
    log::warn(kGalleryDiag, "Manifest.db gallery batch: rows dropped due to row-level mapping errors",
              {{"dropped_manifest_rows", dropped}});
  }
  log::info(kGalleryDiag, "[PERF] gallery manifest lookup",
            {{"paths", slots}, {"found", found}, {"ms", time::millis_since(started, platform::env().clock())}});

  // A look tells a regular file from a link, a folder or nothing: one fstatat per blob with its size,
  // or for presence one listing per blob folder.
  gallery_parser::BackupBlobs blob_files(backup);
  // Gives a view into `ids`, so `ids` must not change from here on, and the slot must have a blob.
  const auto id_of = [&](std::size_t slot) {
    return std::string_view(ids).substr(std::size_t{blob_at[slot]} * kAlbumFileIdLength, kAlbumFileIdLength);
  };
  std::vector<gallery_parser::BackupBlobs::Look> listed;  // by slot, for presence
  // Presence mode gathers the identifiers first, so that all looks can be made in one call.
  if (looks == PhotoFileLooks::presence) {
    std::vector<std::string_view> wanted;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (blob_at[slot] != kAlbumNoPhoto) wanted.push_back(id_of(slot));
    }
    auto found_looks = blob_files.look_all(wanted);
    listed.resize(slots);
    for (std::size_t slot = 0, k = 0; slot < slots; ++slot) {
      // `k` advances only on slots with a blob, the same condition that filled `wanted`, which
      // keeps the looks in step with their slots. If slots 0 and 4 are filled, slot 4 takes look
      // 1.
      if (blob_at[slot] != kAlbumNoPhoto) listed[slot] = found_looks[k++];
    }
  }
  // Gives the native path of a slot's blob if it is a regular file. `listed` is filled only in
  // presence mode, so its being empty selects the single look.
  const auto resolve = [&](std::size_t slot, std::uint64_t* size) -> std::optional<fs::path::string_type> {
    if (blob_at[slot] == kAlbumNoPhoto) return std::nullopt;
    const auto look = listed.empty() ? blob_files.look(id_of(slot)) : listed[slot];
    // Counted per slot, so a link that two photos share counts twice; malformed identifiers from
    // the scan are in the same total.
    if (look.kind == gallery_parser::BackupBlobs::Kind::other) ++rejected;  // a link or a folder
    if (look.kind != gallery_parser::BackupBlobs::Kind::regular) return std::nullopt;
    if (size != nullptr) *size = look.size;
    // `path()` takes no identifier, so it has to follow the look at this same slot; a listed look
    // builds the path from the identifier instead.
    return listed.empty() ? blob_files.path() : blob_files.name(id_of(slot));
  };
  std::vector<PhotoFiles> files(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    PhotoFiles& f = files[i];
    const std::size_t slot = i * kAlbumPathsPerPhoto;
    f.file = resolve(slot, &f.file_size);
    // The path without "Media/" is only a fallback. A failed first try leaves `file_size`
    // untouched, so the size belongs to the file that was found.
    if (!f.file) f.file = resolve(slot + 1, &f.file_size);
    f.thumbnail = resolve(slot + 2, nullptr);
  }
  if (rejected > 0) log::warn(kGalleryDiag, "gallery: manifest entries rejected", {{"rejected", rejected}});
  return PhotoFilesMap(photos, std::move(files));
}

std::vector<GalleryAlbum> build_albums(std::span<const LibraryPhoto> photos,
                                       std::span<const LibraryCollection> collections, const PhotoFilesMap& files) {
  // Built on the first cover and then shared by all albums, so a library without any thumbnail
  // never pays for it.
  std::optional<gallery_library::PhotoPositions> at;  // for covers only
  std::vector<GalleryAlbum> out;
  for (const auto& c : collections) {
    // A collection that can't be found counts as having no members and is dropped below with the
    // other empty ones.
    const std::vector<std::int64_t> members =
        gallery_library::find_collection(c.id, collections, photos).value_or(std::vector<std::int64_t>{});
    GalleryAlbum album;
    album.albumId = c.id;
    album.title = c.title;
    album.group = c.group;
    album.parentId = c.parent_id;
    album.isFolder = c.is_folder;
    for (const std::int64_t pk : members) {
      const PhotoFiles* f = files.find(pk);
      // Only the photo's own file makes it available; a thumbnail alone does not count.
      if (f == nullptr || !f->file) continue;
      ++album.assetCount;
      // The cover is the first available member that has a thumbnail, so earlier members without
      // one are counted but passed over.
      if (!album.coverAssetId && f->thumbnail) {
        if (!at) at.emplace(photos);
        if (const auto i = at->find(pk)) {
          album.coverAssetId = photos[*i].uuid;
          album.coverThumbnailPath = album_path_text(*f->thumbnail);
        }
      }
    }
    // Folders are dropped here as well, so a shown album's `parentId` may name a collection that
    // is not in the list.
    if (album.assetCount == 0) continue;
    // Members without a known photo count as unavailable too: 10 members with 7 files give 3.
    album.unavailableCount = members.size() - album.assetCount;
    out.push_back(std::move(album));
  }
  return out;
}

error::Result<std::vector<GalleryAlbum>> list_albums(const fs::path& backup) {
  auto library = read_album_library(backup);
  if (!library) return error::fail(std::move(library.error()));
  if (!*library) {
    log::info(kGalleryDiag, "list_albums: Photos.sqlite absent from backup; returning empty");
    return std::vector<GalleryAlbum>{};
  }
  // Album counts and covers need no sizes, so the cheaper presence mode is enough.
  auto files = resolve_photo_files(backup, (*library)->photos, PhotoFileLooks::presence);
  if (!files) return error::fail(std::move(files.error()));
  auto albums = build_albums((*library)->photos, (*library)->collections, *files);
  log::info(kGalleryDiag, "list_albums complete (single pass)",
            {{"photos", (*library)->photos.size()},
             {"collections", (*library)->collections.size()},
             {"shown", albums.size()}});
  return albums;
}

error::Result<std::vector<GalleryAlbumAsset>> list_assets_for_album(
    const fs::path& backup, std::string_view album_id,
    const std::optional<std::unordered_set<std::string>>& synced_ids) {
  auto library = read_album_library(backup);
  if (!library) return error::fail(std::move(library.error()));
  if (!*library) {
    log::info(kGalleryDiag, "list_assets_for_album: Photos.sqlite absent; returning empty");
    return std::vector<GalleryAlbumAsset>{};
  }
  auto& photos = (*library)->photos;
  // Looked up while `photos` is still complete, as the block below cuts it down.
  const auto members = gallery_library::find_collection(album_id, (*library)->collections, photos);
  if (!members) {
    log::warn(kGalleryDiag, "list_assets_for_album: no such collection; returning empty", {{"album_id", album_id}});
    return std::vector<GalleryAlbumAsset>{};
  }
  {
    // The album's photos, kept in place in list order: the library is not needed past this call.
    const gallery_library::PhotoPositions at(photos);
    // Marking by position keeps the list order whatever the order of `members`, and a member named
    // twice is still kept once.
    std::vector<char> wanted(photos.size(), 0);
    for (const std::int64_t pk : *members) {
      if (const auto i = at.find(pk)) wanted[*i] = 1;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (!wanted[i]) continue;
      // Moves a kept photo down over dropped ones: with 1 and 3 wanted, they go to 0 and 1 and the
      // rest is erased. The test avoids moving a photo onto itself.
      if (kept != i) photos[kept] = std::move(photos[i]);
      ++kept;
    }
    photos.erase(photos.begin() + static_cast<std::ptrdiff_t>(kept), photos.end());
  }
  // Resolved only after the cut, because the map's positions must be those of the shortened list
  // and other albums' photos need no look.
  auto files = resolve_photo_files(backup, photos);
  if (!files) return error::fail(std::move(files.error()));

  std::vector<GalleryAlbumAsset> rows;
  rows.reserve(photos.size());
  std::size_t skipped = 0;
  for (auto& p : photos) {
    // The non-const lookup is used so that the paths can be moved out of the map, which is not
    // read again.
    PhotoFiles* f = files->find(p.pk);
    if (f == nullptr || !f->file) {
      ++skipped;
      continue;
    }
    // Has to be worked out before `uuid` is moved into the row.
    const bool synced = synced_ids && synced_ids->contains(p.uuid);
    rows.push_back(GalleryAlbumAsset{.assetId = std::move(p.uuid),
                                     .filename = std::move(p.filename),
                                     .takenAt = std::move(p.taken_at),
                                     .alreadySynced = synced,
                                     .resolved = true,
                                     .resolvedPath = album_path_text(std::move(*f->file)),
                                     .thumbnailPath = f->thumbnail ? album_path_text(std::move(*f->thumbnail)) : std::string(),
                                     .fileSize = f->file_size,
                                     .mediaKind = p.kind,
                                     .burstId = std::move(p.burst_id)});
  }

  // Look-alikes of a photo synced by identifier (same name, size and time) count as synced too.
  std::set<std::tuple<std::string, std::uint64_t, std::string>> synced_keys;
  // Keys are gathered in a pass of their own, so a look-alike listed before its synced twin is
  // found as well. Rows are used because the photos' strings have been moved out.
  for (const auto& r : rows) {
    if (r.alreadySynced) synced_keys.emplace(r.filename, r.fileSize, r.takenAt);
  }
  std::size_t greyed = 0;
  if (!synced_keys.empty()) {
    for (auto& r : rows) {
      if (!r.alreadySynced && synced_keys.contains({r.filename, r.fileSize, r.takenAt})) {
        r.alreadySynced = true;
        ++greyed;
      }
    }
  }
  log::info(kGalleryDiag, "list_assets_for_album complete (resolved-only)",
            {{"album_id", album_id}, {"on_device", rows.size()}, {"icloud_skipped", skipped}, {"dupes_greyed", greyed}});
  return rows;
}

}  // namespace gallery_albums
}  // namespace qm::gallery
