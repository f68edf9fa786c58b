#pragma once
// What the photo picker shows of a backup's library: one album per collection of the library model,
// with how many of its photos are in the backup, how many are not (iCloud-only), a cover thumbnail and
// the folder structure; and, for one album, its photos that are in the backup, each with its file,
// thumbnail, size and whether it already counts as synced.
//
// Both entry points read the library afresh and resolve files with one batched manifest lookup per
// call; they block and keep nothing between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_library.h"

namespace qm::gallery {

struct PhotoFiles {
  // Native paths inside the backup folder.
  std::optional<std::filesystem::path::string_type> file;
  std::optional<std::filesystem::path::string_type> thumbnail;
  std::uint64_t file_size = 0;  // of `file`, from the look that found it (see PhotoFileLooks)

  bool operator==(const PhotoFiles&) const = default;
};

// Photo pk -> files, for the photos of one resolution, held in their order: a collection's members
// are counted by position instead of through a node per photo.
class PhotoFilesMap {
 public:
  PhotoFilesMap(std::span<const LibraryPhoto> photos, std::vector<PhotoFiles> files);

  const PhotoFiles* find(std::int64_t pk) const;
  PhotoFiles* find(std::int64_t pk);
  std::size_t size() const { return files_.size(); }

 private:
  gallery_library::PhotoPositions at_;
  std::vector<PhotoFiles> files_;
};

struct GalleryAlbum {
  std::string albumId;
  std::string title;
  std::uint64_t assetCount = 0;
  std::uint64_t unavailableCount = 0;
  std::optional<std::string> coverAssetId;
  std::string coverThumbnailPath;
  GallerySelection group = GallerySelection::library;
  std::optional<std::string> parentId;
  bool isFolder = false;

  bool operator==(const GalleryAlbum&) const = default;
};

struct GalleryAlbumAsset {
  std::string assetId;
  std::string filename;
  std::string takenAt;
  bool alreadySynced = false;
  bool resolved = true;
  std::string resolvedPath;
  std::string thumbnailPath;
  std::uint64_t fileSize = 0;
  GalleryMediaKind mediaKind = GalleryMediaKind::photo;
  std::optional<std::string> burstId;

  bool operator==(const GalleryAlbumAsset&) const = default;
};

namespace gallery_albums {

// `sizes` looks at each file on its own, for its size; `presence` lists each folder of blobs once
// instead and leaves `file_size` 0.
enum class PhotoFileLooks { sizes, presence };

// Per photo "Media/{dir}/{file}", "{dir}/{file}" and its "5005.JPG" thumbnail, all in one lookup. A path
// resolves when the manifest names a regular file that exists; `file` is the first photo path that does.
error::Result<PhotoFilesMap> resolve_photo_files(const std::filesystem::path& backup,
                                                 std::span<const LibraryPhoto> photos,
                                                 PhotoFileLooks looks = PhotoFileLooks::sizes);

// One album per collection with an available member, in collection order.
std::vector<GalleryAlbum> build_albums(std::span<const LibraryPhoto> photos,
                                       std::span<const LibraryCollection> collections, const PhotoFilesMap& files);

// Empty without a photo library (INFO). Errors: the library's and the manifest lookup's, unchanged.
error::Result<std::vector<GalleryAlbum>> list_albums(const std::filesystem::path& backup);

// The album's photos in the backup, newest first. `synced_ids` absent behaves as empty. Empty without a
// library (INFO) or for an unknown album (WARN).
error::Result<std::vector<GalleryAlbumAsset>> list_assets_for_album(
    const std::filesystem::path& backup, std::string_view album_id,
    const std::optional<std::unordered_set<std::string>>& synced_ids);

}  // namespace gallery_albums
}  // namespace qm::gallery
