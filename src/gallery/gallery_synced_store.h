#pragma once
// Which photo contents (SHA-256) each user uploaded under which asset identifiers: the cache
// database's `gallery_synced_assets`. A run skips photos by asset id before preparing them and by
// hash after hashing them; the service's list trims the table.
//
// A plain value (path and user): every operation opens its own connection ("gallery synced store").
// Failures are Database errors (db.unspecified, operation "unknown") with a fixed prefix per step.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_parser.h"

namespace qm::gallery {

using GalleryIdSet = std::unordered_set<std::string>;

struct GallerySyncedPair {
  std::string sha256;
  std::string asset_id;

  bool operator==(const GallerySyncedPair&) const = default;
};

class GallerySyncedStore {
 public:
  static error::Result<GallerySyncedStore> open(std::string db_path, std::string user_id);

  const std::string& db_path() const { return db_path_; }
  const std::string& user_id() const { return user_id_; }

  // Distinct values of the user's rows; unreadable rows, and a failure while stepping, end quietly with
  // what was read.
  error::Result<GalleryIdSet> synced_sha_set() const;
  error::Result<GalleryIdSet> synced_asset_ids() const;
  // INSERT OR IGNORE, all or none: a known pair keeps its first `synced_at_utc`. Empty opens nothing.
  error::Result<void> record_uploaded(const std::vector<GallerySyncedPair>& pairs) const;
  // Deletes the pairs whose asset the service no longer lists, unless their content is still backed by
  // a listed asset. Returns how many went; nothing to delete takes no write lock.
  error::Result<std::size_t> prune_to_server_set(const GalleryIdSet& server_ids) const;

 private:
  GallerySyncedStore(std::string db_path, std::string user_id)
      : db_path_(std::move(db_path)), user_id_(std::move(user_id)) {}

  error::Result<GalleryIdSet> distinct_values(std::string_view sql, std::string_view prepare_prefix,
                                              std::string_view query_prefix) const;

  std::string db_path_;
  std::string user_id_;
};

// Drops the photos whose hash the user already uploaded, records them as synced and, in retry mode,
// clears their retry rows. Returns how many were dropped. Never fails: an unreadable hash set disables
// the step for this run (ERROR), failed writes are WARNs.
std::size_t apply_sha_dedup(std::vector<GalleryAsset>& photos, const GallerySyncedStore& synced,
                            const GalleryFailedStore& failed, bool retry_mode);

}  // namespace qm::gallery
