#pragma once
// The front end's five gallery commands: the photo picker's album list and album photos, and the
// statistics and counts of the gallery source. Library and store work runs as one blocking job per
// command; a job that fails itself gives Internal "<command> task: <runtime's text>".
//
// The service's list of synced photos is fetched through `fetch_gallery_sync_state`, which keeps the
// last good answer per user for up to 59 whole seconds in the application state's
// `gallery_sync_state`, behind its mutex held across the request, so two requests never go out at once.
// The state's `gallery_job_hook`, when set, runs first inside each command's blocking job.
//
// Thread-safety: every function may be called from any thread concurrently.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_albums.h"
#include "gallery/gallery_synced_store.h"
#include "json/writer.h"

namespace qm::state {
struct AppState;
}

namespace qm::commands {

struct GalleryFailureReason {
  std::string reason;
  std::int64_t count = 0;

  bool operator==(const GalleryFailureReason&) const = default;
};

struct GalleryStats {
  std::int64_t syncedCount = 0;
  std::int64_t failedCount = 0;
  std::optional<std::string> lastSyncedAt;
  std::vector<GalleryFailureReason> topFailureReasons;

  bool operator==(const GalleryStats&) const = default;
};

struct GalleryBreakdown {
  std::uint64_t total = 0;
  std::uint64_t device = 0;
  std::uint64_t icloud = 0;
  std::uint64_t alreadySynced = 0;

  bool operator==(const GalleryBreakdown&) const = default;
};

// The front end's forms, keys in fixed order, absent texts as null.
nlohmann::ordered_json to_json(const gallery::GalleryAlbum& album);
nlohmann::ordered_json to_json(const gallery::GalleryAlbumAsset& asset);
nlohmann::ordered_json to_json(const GalleryStats& stats);
nlohmann::ordered_json to_json(const GalleryBreakdown& breakdown);

// Lets the page load files below `backup_path` when it is a backup folder: canonical, a directory
// holding a regular Manifest.db, neither "/" nor the home folder. Otherwise nothing is granted (DEBUG).
void grant_asset_scope(state::AppState& state, std::string_view backup_path);

// Never fails: an empty set when the service cannot answer (WARN). A fresh answer for a signed-in user
// first prunes that user's local synced rows to it.
gallery::GalleryIdSet fetch_gallery_sync_state(state::AppState& state, bool force_refresh);
// Deletes the user's local pairs the service no longer holds; failures are logged and keep the rows.
void prune_gallery_synced_store(const std::string& cache_path, const std::string& user_id,
                                gallery::GalleryIdSet server_ids);

// The camera roll's counts: all photos, those with a file, iCloud-only, and those that count as synced
// (by identifier, or by file name and time like a synced one). Logs the page-load snapshot line.
error::Result<GalleryBreakdown> gallery_source_snapshot(const std::string& backup_path,
                                                        const gallery::GalleryIdSet& service_ids,
                                                        const std::string& cache_path,
                                                        const std::optional<std::string>& user_id);

// The picker's two lists as the bridges send them, each written once as JSON text; the `list_` forms
// give the same answers as JSON values.
error::Result<json::PrintedJson> print_gallery_albums(state::AppState& state, std::string backup_path);
error::Result<json::PrintedJson> print_album_assets(state::AppState& state, std::string backup_path,
                                                    std::string album_id);
error::Result<nlohmann::ordered_json> list_gallery_albums(state::AppState& state, std::string backup_path);
error::Result<nlohmann::ordered_json> list_album_assets(state::AppState& state, std::string backup_path,
                                                        std::string album_id);
error::Result<nlohmann::ordered_json> get_gallery_stats(state::AppState& state);
error::Result<nlohmann::ordered_json> count_gallery_pending_retry(state::AppState& state, std::string backup_path);
error::Result<nlohmann::ordered_json> count_gallery_breakdown(state::AppState& state, std::string backup_path);

}  // namespace qm::commands
