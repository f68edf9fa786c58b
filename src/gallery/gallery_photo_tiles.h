#pragma once
// The photo grid's tiles for photos the backup holds no thumbnail of: a small JPEG made from the photo
// itself, kept in the app's own cache (`db::photo_tiles_dir`, a folder per account), never written
// beside the backup.
//
// The listing names each tile's file at once (`plan_photo_tiles`); the queue makes them in the
// background on the blocking pool, a few at a time, newest listing first, and announces each tile it
// made or could not make as "photo-tile" {"assetId", "thumbnailPath", "ready"[, "reason"]}. A tile
// already on disk is not announced: the page loads it. A tile's name is a hash of the backup, the
// photo's file identifier, its size and its modification time, so a changed photo gets a new tile.
//
// Thread-safety: every function may be called from any thread; the queue is shared process-wide.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gallery/gallery_albums.h"
#include "runtime/event_sink.h"

namespace qm::gallery {

inline constexpr std::string_view kPhotoTileEvent = "photo-tile";
// Longest side of a tile, in pixels: a grid cell at twice the screen's density.
inline constexpr int kPhotoTileBox = 320;
inline constexpr std::uint8_t kPhotoTileQuality = 75;

// Why a tile could not be made: no decoder for its kind ("unsupported": a video, a HEIC without
// libheif, a raw format), or a file that does not decode or is too large ("unreadable").
enum class PhotoTileFailure { unsupported, unreadable };
std::string_view failure_name(PhotoTileFailure failure);

struct PhotoTileError {
  PhotoTileFailure failure = PhotoTileFailure::unreadable;
  std::string message;
  bool lasting = true;  // false when writing failed: the photo itself may be fine
};

struct PhotoTileJob {
  std::string asset_id;
  std::string source;  // the photo's file in the backup
  std::string tile;    // where its tile goes

  bool operator==(const PhotoTileJob&) const = default;
};

// The folder of one account's tiles below `root`: a hash of the user id, "signed-out" without one.
std::filesystem::path account_tiles_dir(const std::filesystem::path& root, const std::optional<std::string>& user_id);

// Points every row without a thumbnail at its tile in `dir` and gives the jobs for them in row order.
// A row whose file cannot be looked at (gone since the listing looked) keeps "".
std::vector<PhotoTileJob> plan_photo_tiles(std::vector<GalleryAlbumAsset>& rows, std::string_view backup,
                                           const std::filesystem::path& dir);

// Makes one tile (blocking): the photo upright, fitted inside kPhotoTileBox, as a baseline JPEG without
// metadata, published by renaming a finished temporary file. Creates the tile's own folder (0700)
// when its parent exists.
std::expected<void, PhotoTileError> make_photo_tile(const PhotoTileJob& job);

class PhotoTileQueue {
 public:
  // At most `workers` tiles are made at once (each holds one descriptor and one shrunk image).
  explicit PhotoTileQueue(std::size_t workers);
  PhotoTileQueue(const PhotoTileQueue&) = delete;
  PhotoTileQueue& operator=(const PhotoTileQueue&) = delete;

  // Puts `jobs` ahead of everything still waiting, in their order; a tile already waiting moves up,
  // one being made is not made twice. Tiles are announced to the latest `sink` given (none: not told).
  void submit(std::vector<PhotoTileJob> jobs, std::shared_ptr<runtime::EventSink> sink);
  // Blocks until nothing waits and nothing is being made.
  void wait_idle();

  // The process-wide queue, workers as the preparation step's (media::default_permit_count).
  static PhotoTileQueue& shared();

 private:
  void drain();
  void announce(const PhotoTileJob& job, std::optional<PhotoTileFailure> failure);
  void run(const PhotoTileJob& job);

  const std::size_t workers_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<PhotoTileJob> waiting_;
  std::unordered_set<std::string> in_flight_;
  // A tile that failed once fails again: told again on a later listing, never retried in this process.
  std::unordered_map<std::string, PhotoTileFailure> failed_;
  std::shared_ptr<runtime::EventSink> sink_;
  std::size_t running_ = 0;
};

}  // namespace qm::gallery
