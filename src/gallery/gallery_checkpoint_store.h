#pragma once
// When a gallery run last recorded its checkpoint and the photo count it gave: the one-row table
// `gallery_checkpoint` (id = 1) of the cache database. It has no user column; it is emptied with the
// other user-scoped tables when another account signs in.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error/app_error.h"

namespace qm::gallery {

struct GalleryCheckpoint {
  std::optional<std::string> last_synced_at;  // SQLite datetime('now') text, UTC
  std::int64_t last_photo_count = 0;

  bool operator==(const GalleryCheckpoint&) const = default;
};

class GalleryCheckpointStore {
 public:
  static error::Result<GalleryCheckpointStore> open(std::string db_path);

  const std::string& db_path() const { return db_path_; }

  // Sets the row to now and `photo_count`.
  error::Result<void> record(std::int64_t photo_count) const;
  // Absent and 0 when there is no row or it cannot be read; fails only when the database cannot be opened.
  error::Result<GalleryCheckpoint> read_checkpoint() const;

 private:
  explicit GalleryCheckpointStore(std::string db_path) : db_path_(std::move(db_path)) {}

  std::string db_path_;
};

}  // namespace qm::gallery
