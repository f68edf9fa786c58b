#include "gallery/gallery_albums.h"

#include <sys/stat.h>

#include <cstdint>

#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "gallery/gallery_parser.h"
#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "parse/manifest.h"
#include "text/utf8.h"

namespace qm::gallery::gallery_albums {
namespace {

namespace fs = std::filesystem;

std::string album_path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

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
  const auto resolve = [&](const std::string& rel, std::uint64_t* size) -> std::optional<fs::path> {
    const auto it = blobs->find(rel);
    if (it == blobs->end()) return std::nullopt;
    fs::path blob = qm::parse::manifest::blob_path(backup, it->second);
    struct stat st {};
    if (::lstat(blob.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
      ++rejected;  // a link or a folder where a file should be
      return std::nullopt;
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return blob;
  };
  PhotoFilesMap out;
  out.reserve(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    PhotoFiles files;
    files.file = resolve(paths[3 * i], &files.file_size);
    if (!files.file) files.file = resolve(paths[3 * i + 1], &files.file_size);
    files.thumbnail = resolve(paths[3 * i + 2], nullptr);
    out[photos[i].pk] = std::move(files);
  }
  if (rejected > 0) log::warn(kGalleryDiag, "gallery: manifest entries rejected", {{"rejected", rejected}});
  return out;
}

std::vector<GalleryAlbum> build_albums(std::span<const LibraryPhoto> photos,
                                       std::span<const LibraryCollection> collections, const PhotoFilesMap& files) {
  std::unordered_map<std::int64_t, const LibraryPhoto*> by_pk;
  by_pk.reserve(photos.size());
  for (const auto& p : photos) by_pk.emplace(p.pk, &p);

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
      const auto f = files.find(pk);
      if (f == files.end() || !f->second.file) continue;
      ++album.assetCount;
      if (!album.coverAssetId && f->second.thumbnail) {
        const auto photo = by_pk.find(pk);
        if (photo != by_pk.end()) {
          album.coverAssetId = photo->second->uuid;
          album.coverThumbnailPath = album_path_text(*f->second.thumbnail);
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
  const auto& photos = (*library)->photos;
  const auto members = gallery_library::find_collection(album_id, (*library)->collections, photos);
  if (!members) {
    log::warn(kGalleryDiag, "list_assets_for_album: no such collection; returning empty", {{"album_id", album_id}});
    return std::vector<GalleryAlbumAsset>{};
  }
  const std::unordered_set<std::int64_t> wanted(members->begin(), members->end());
  std::vector<LibraryPhoto> album;
  for (const auto& p : photos) {
    if (wanted.contains(p.pk)) album.push_back(p);
  }
  auto files = resolve_photo_files(backup, album);
  if (!files) return fail(std::move(files.error()));

  std::vector<GalleryAlbumAsset> rows;
  std::size_t skipped = 0;
  for (const auto& p : album) {
    const PhotoFiles& f = (*files)[p.pk];
    if (!f.file) {
      ++skipped;
      continue;
    }
    rows.push_back(GalleryAlbumAsset{.assetId = p.uuid,
                                     .filename = p.filename,
                                     .takenAt = p.taken_at,
                                     .alreadySynced = synced_ids && synced_ids->contains(p.uuid),
                                     .resolved = true,
                                     .resolvedPath = album_path_text(*f.file),
                                     .thumbnailPath = f.thumbnail ? album_path_text(*f.thumbnail) : std::string(),
                                     .fileSize = f.file_size,
                                     .mediaKind = p.kind,
                                     .burstId = p.burst_id});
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

}  // namespace qm::gallery::gallery_albums
