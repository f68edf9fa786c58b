#include "gallery/gallery_albums.h"

#include <cstdint>

#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "text/utf8.h"

namespace qm::gallery {

PhotoFilesMap::PhotoFilesMap(std::span<const LibraryPhoto> photos, std::vector<PhotoFiles> files)
    : at_(photos), files_(std::move(files)) {}

const PhotoFiles* PhotoFilesMap::find(std::int64_t pk) const {
  const auto i = at_.find(pk);
  return i && *i < files_.size() ? &files_[*i] : nullptr;
}

PhotoFiles* PhotoFilesMap::find(std::int64_t pk) {
  return const_cast<PhotoFiles*>(std::as_const(*this).find(pk));
}

namespace gallery_albums {
namespace {

namespace fs = std::filesystem;

// Valid paths are moved as they are: most rows hold one.
std::string album_path_text(fs::path::string_type native) {
  return text::is_valid_utf8(native) ? std::move(native) : text::to_valid_utf8(native);
}

// The library's photos and collections, or nothing without a library.
struct AlbumLibrary {
  std::vector<LibraryPhoto> photos;
  std::vector<LibraryCollection> collections;
};

Result<std::optional<AlbumLibrary>> read_album_library(const fs::path& backup) {
  auto snapshot = photos_snapshot(backup);
  if (!snapshot) return fail(std::move(snapshot.error()));
  if (!*snapshot) return std::optional<AlbumLibrary>{};
  auto photos = gallery_library::load_photos(**snapshot);
  if (!photos) return fail(std::move(photos.error()));
  auto collections = gallery_library::load_collections(**snapshot, *photos);
  if (!collections) return fail(std::move(collections.error()));
  return std::optional<AlbumLibrary>(AlbumLibrary{std::move(*photos), std::move(*collections)});
}

}  // namespace

Result<PhotoFilesMap> resolve_photo_files(const fs::path& backup, std::span<const LibraryPhoto> photos) {
  std::vector<std::string> paths;
  paths.reserve(photos.size() * 3);
  for (const auto& p : photos) {
    paths.push_back(fmt::format("Media/{}/{}", p.directory, p.filename));
    paths.push_back(fmt::format("{}/{}", p.directory, p.filename));
    paths.push_back(fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", p.directory, p.filename));
  }
  std::size_t rejected = 0;
  auto blobs = gallery_parser::lookup_blob_paths(manifest_path_text(backup), paths, &rejected);
  if (!blobs) return fail(std::move(blobs.error()));

  // One lstat per blob tells a regular file (and its size) from a link, a folder or nothing.
  gallery_parser::BackupBlobs blob_files(backup);
  const auto resolve = [&](const std::string& rel, std::uint64_t* size) -> std::optional<fs::path::string_type> {
    const auto it = blobs->find(rel);
    if (it == blobs->end()) return std::nullopt;
    const auto look = blob_files.look(it->second);
    if (look.kind == gallery_parser::BackupBlobs::Kind::other) ++rejected;  // a link or a folder
    if (look.kind != gallery_parser::BackupBlobs::Kind::regular) return std::nullopt;
    if (size != nullptr) *size = look.size;
    return blob_files.path();
  };
  std::vector<PhotoFiles> files(photos.size());
  if (!blobs->empty()) {
    for (std::size_t i = 0; i < photos.size(); ++i) {
      PhotoFiles& f = files[i];
      f.file = resolve(paths[3 * i], &f.file_size);
      if (!f.file) f.file = resolve(paths[3 * i + 1], &f.file_size);
      f.thumbnail = resolve(paths[3 * i + 2], nullptr);
    }
  }
  if (rejected > 0) log::warn(kGalleryDiag, "gallery: manifest entries rejected", {{"rejected", rejected}});
  return PhotoFilesMap(photos, std::move(files));
}

std::vector<GalleryAlbum> build_albums(std::span<const LibraryPhoto> photos,
                                       std::span<const LibraryCollection> collections, const PhotoFilesMap& files) {
  std::optional<gallery_library::PhotoPositions> at;  // for covers only
  std::vector<GalleryAlbum> out;
  for (const auto& c : collections) {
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
      if (f == nullptr || !f->file) continue;
      ++album.assetCount;
      if (!album.coverAssetId && f->thumbnail) {
        if (!at) at.emplace(photos);
        if (const auto i = at->find(pk)) {
          album.coverAssetId = photos[*i].uuid;
          album.coverThumbnailPath = album_path_text(*f->thumbnail);
        }
      }
    }
    if (album.assetCount == 0) continue;
    album.unavailableCount = members.size() - album.assetCount;
    out.push_back(std::move(album));
  }
  return out;
}

Result<std::vector<GalleryAlbum>> list_albums(const fs::path& backup) {
  auto library = read_album_library(backup);
  if (!library) return fail(std::move(library.error()));
  if (!*library) {
    log::info(kGalleryDiag, "list_albums: Photos.sqlite absent from backup; returning empty");
    return std::vector<GalleryAlbum>{};
  }
  auto files = resolve_photo_files(backup, (*library)->photos);
  if (!files) return fail(std::move(files.error()));
  auto albums = build_albums((*library)->photos, (*library)->collections, *files);
  log::info(kGalleryDiag, "list_albums complete (single pass)",
            {{"photos", (*library)->photos.size()},
             {"collections", (*library)->collections.size()},
             {"shown", albums.size()}});
  return albums;
}

Result<std::vector<GalleryAlbumAsset>> list_assets_for_album(
    const fs::path& backup, std::string_view album_id, const std::optional<std::unordered_set<std::string>>& synced_ids) {
  auto library = read_album_library(backup);
  if (!library) return fail(std::move(library.error()));
  if (!*library) {
    log::info(kGalleryDiag, "list_assets_for_album: Photos.sqlite absent; returning empty");
    return std::vector<GalleryAlbumAsset>{};
  }
  auto& photos = (*library)->photos;
  const auto members = gallery_library::find_collection(album_id, (*library)->collections, photos);
  if (!members) {
    log::warn(kGalleryDiag, "list_assets_for_album: no such collection; returning empty", {{"album_id", album_id}});
    return std::vector<GalleryAlbumAsset>{};
  }
  {
    // The album's photos, kept in place in list order: the library is not needed past this call.
    const gallery_library::PhotoPositions at(photos);
    std::vector<char> wanted(photos.size(), 0);
    for (const std::int64_t pk : *members) {
      if (const auto i = at.find(pk)) wanted[*i] = 1;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (!wanted[i]) continue;
      if (kept != i) photos[kept] = std::move(photos[i]);
      ++kept;
    }
    photos.erase(photos.begin() + static_cast<std::ptrdiff_t>(kept), photos.end());
  }
  auto files = resolve_photo_files(backup, photos);
  if (!files) return fail(std::move(files.error()));

  std::vector<GalleryAlbumAsset> rows;
  rows.reserve(photos.size());
  std::size_t skipped = 0;
  for (auto& p : photos) {
    PhotoFiles* f = files->find(p.pk);
    if (f == nullptr || !f->file) {
      ++skipped;
      continue;
    }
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
