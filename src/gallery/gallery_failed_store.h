#pragma once
// Photos whose upload failed, one row per user and asset in the cache database's
// `gallery_failed_media`, with the last failure's text and a retry counter. A row is retryable while
// its counter is below `transfer::kRowRetryLimit`; exhausted rows stay (counted, never offered again).
// Rows with an empty `backup_path` predate that column: counted for the user, never for a backup.
//
// The store is a plain value (path and user); every operation opens its own connection ("gallery failed
// store") and binds the user, so a store only sees its own user's rows. Failures are Database errors
// (db.unspecified, operation "unknown") with a fixed prefix per step followed by SQLite's text; the list
// reads drop rows that do not map (logged on `row_drop`).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_parser.h"

namespace qm::gallery {

struct GalleryFailedRow {
  std::string asset_id;
  std::string backup_path;
  std::string file_path;
  std::string filename;
  std::string taken_at;
  std::int32_t retry_count = 0;
  std::string error_message;
  std::optional<std::string> sha256{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};

  bool operator==(const GalleryFailedRow&) const = default;
};

class GalleryFailedStore {
 public:
  // Creates the folder, the table (WAL) or adds the columns a legacy table lacks; logs the legacy rows.
  static error::Result<GalleryFailedStore> open(std::string db_path, std::string user_id);

  const std::string& db_path() const { return db_path_; }
  const std::string& user_id() const { return user_id_; }

  // Inserts the row, or counts one more failure of it (its count at least the row's): path, text
  // replaced; hash and location only by known values; filename, taken_at and created_at_utc kept.
  error::Result<void> save_failed(const GalleryFailedRow& row) const;
  // The most frequent non-empty failure texts with their row counts.
  error::Result<std::vector<std::pair<std::string, std::int64_t>>> top_reasons(std::int64_t limit) const;
  error::Result<std::int64_t> total_count() const;
  error::Result<std::int64_t> pending_count() const;
  error::Result<std::int64_t> pending_count_for_backup(std::string_view backup_path) const;
  error::Result<std::vector<GalleryFailedRow>> load_retryable(std::string_view backup_path) const;
  // Deletes these assets' rows, all or none. An empty list opens nothing.
  error::Result<void> remove_succeeded(std::span<const std::string> asset_ids) const;

 private:
  GalleryFailedStore(std::string db_path, std::string user_id)
      : db_path_(std::move(db_path)), user_id_(std::move(user_id)) {}

  std::string db_path_;
  std::string user_id_;
};

// Records every photo of a failed batch that has a file, each in its own write; a failed write is
// logged (WARN "Gallery failed-store write failed") and the next photo goes on. Never fails.
void persist_failed_batch(const GalleryFailedStore& store, std::span<const GalleryAsset> photos,
                          const error::AppError& error, std::string_view backup_path);

}  // namespace qm::gallery
