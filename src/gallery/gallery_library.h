#pragma once
// The browsing model of a backup's photo library: the visible photos, newest first, and the tiles the
// picker shows (six built-in collections, albums and folders, memories, day events). Collections name
// their members by the photos' `pk`, always in photo-list order. Synchronous; each call uses the
// snapshot's connection exclusively and keeps no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_photos_db.h"

namespace qm::gallery {

enum class GalleryMediaKind { photo, livePhoto, screenshot, panorama };
enum class GallerySelection { library, mediaTypes, albums, memories, events };

// "photo", "livePhoto", …; "library", "mediaTypes", … (the front end's names).
std::string_view media_kind_name(GalleryMediaKind kind);
std::string_view selection_name(GallerySelection group);

struct LibraryPhoto {
  std::int64_t pk = 0;
  std::string uuid;
  std::string filename;
  std::string directory;  // "" when NULL
  std::string taken_at;   // as `gallery_parser::taken_at`
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> burst_id;
  bool favorite = false;
  GalleryMediaKind kind = GalleryMediaKind::photo;

  bool operator==(const LibraryPhoto&) const = default;
};

struct LibraryCollection {
  std::string id;  // "__all__" …, "57", "folder:57", "memory:<uuid or pk>", "event:57"
  std::string title;
  std::vector<std::int64_t> members;  // photo pks, photo-list order; empty for folders
  std::optional<std::string> parent_id;
  bool is_folder = false;
  GallerySelection group = GallerySelection::library;

  bool operator==(const LibraryCollection&) const = default;
};

using MemberMap = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;  // collection pk -> photo pks

struct MergedTiles {
  std::vector<LibraryCollection> tiles;
  std::size_t merged_duplicates = 0;
};

namespace gallery_library {

// Each photo's position in a list (the first, for a pk listed twice). Z_PK values are mostly dense,
// so a table indexed by pk usually serves; a sparse set falls back to a hash map.
class PhotoPositions {
 public:
  explicit PhotoPositions(std::span<const LibraryPhoto> photos);
  std::optional<std::size_t> find(std::int64_t pk) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::int64_t low_ = 0;
  std::vector<std::size_t> dense_;
  std::unordered_map<std::int64_t, std::size_t> sparse_;
};

// Visible photos (untrashed, unhidden, ZKIND 0), newest first, undated last. Optional columns the
// library lacks read as absent. Database "load_photos prepare/query: …".
error::Result<std::vector<LibraryPhoto>> load_photos(PhotosSnapshot& snapshot);

// Built-ins, then albums and folders (byte order of titles), memories, day events. Any step's error
// ends the call.
error::Result<std::vector<LibraryCollection>> load_collections(PhotosSnapshot& snapshot,
                                                               std::span<const LibraryPhoto> photos);

error::Result<std::vector<LibraryCollection>> load_albums(PhotosSnapshot& snapshot,
                                                          std::span<const LibraryPhoto> photos);
error::Result<std::vector<LibraryCollection>> load_memories(PhotosSnapshot& snapshot,
                                                            std::span<const LibraryPhoto> photos);
error::Result<std::vector<LibraryCollection>> load_events(PhotosSnapshot& snapshot,
                                                          std::span<const LibraryPhoto> photos);

// Members per collection through a join table, restricted to `photos`, in their order.
error::Result<MemberMap> join_members(db::Connection& conn, const JoinTable& join,
                                      std::span<const LibraryPhoto> photos);

// The photos of collection `id` (exact bytes); a folder gives everything below it, each photo once.
// Absent when no collection has that id.
std::optional<std::vector<std::int64_t>> find_collection(std::string_view id,
                                                         std::span<const LibraryCollection> collections,
                                                         std::span<const LibraryPhoto> photos);

// "title · subtitle" when the subtitle holds more than white space, else the title.
std::string display_title(std::string_view title, const std::optional<std::string>& subtitle);

// Tiles whose trimmed, lower-cased titles match become the first of them, holding all their photos.
MergedTiles merge_same_title_tiles(std::vector<LibraryCollection> tiles, std::span<const LibraryPhoto> photos);

}  // namespace gallery_library
}  // namespace qm::gallery
