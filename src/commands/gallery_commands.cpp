/*
 * Answers the gallery page's questions about a phone backup: its albums, an album's assets, and
 * sync counts. A command first reads the cache path and the signed-in user as needed, then does
 * its file and database work on the blocking pool while the caller waits. Ids known to be uploaded
 * come from two places that are joined: the service's list, kept briefly in the shared sync state,
 * and the account's local synced store, which a successful fetch prunes. Album and asset rows are
 * written directly as JSON text; the `list_` forms parse that same text.
 */
#include "commands/gallery_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "db/cache_db.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_library.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_photo_tiles.h"
#include "gallery/gallery_photos_db.h"
#include "gallery/gallery_upload_service.h"
#include "json/record_writer.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "shell/asset_scope/asset_scope.h"
#include "state/app_state.h"
#include "time/clock.h"

namespace qm::commands {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kSyncBeforeTarget = "sync_before";
constexpr std::int64_t kSyncStateMaxAgeSecs = 59;
constexpr std::int64_t kTopReasonLimit = 3;

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Runs `job` (returning a Result) on the blocking pool. The job's own error passes unchanged; a job
// that fails itself becomes Internal "<command> task: <runtime's text>".
template <class F>
auto run_command_job(const state::AppState& state, std::string_view command, F job) -> decltype(job()) {
  using Out = decltype(job());
  // Keeps two layers of failure apart: the pool's outcome tells whether the task ran, the boxed
  // Result tells what the job answered.
  struct Boxed {
    Out value;
  };
  // `command` is only a view, which is fine here because `get()` waits for the task before this
  // function returns. The lambda is mutable so that a job may move out of its own captures.
  auto outcome = runtime::blocking_pool()
                     .spawn([command, hook = state.gallery_job_hook, job = std::move(job)]() mutable {
                       // Runs inside the task and before the job, so a failure raised here counts
                       // as a failure of the task and not as the job's own error.
                       if (hook) hook(command);
                       return Boxed{job()};
                     })
                     .get();
  if (!outcome)
    return error::fail(error::AppError::internal(fmt::format("{} task: {}", command, outcome.error().message)));
  return std::move(outcome->value);
}

// Empty when there is no session slot, no session, or a session without a user id; callers treat
// the three alike. The id is copied out, so it stays valid after the read ends.
std::optional<std::string> session_user_id(const state::AppState& state) {
  if (!state.session) return std::nullopt;
  return state.session->read([](const std::optional<auth::TokenSession>& s) -> std::optional<std::string> {
    return s ? s->user_id : std::nullopt;
  });
}

// The reason a front-end path is not granted, or nothing when `resolved` may be granted.
std::optional<std::string_view> grant_refusal(std::string_view backup_path, fs::path& resolved) {
  std::error_code ec;
  // `canonical` needs an existing path and follows symlinks. Every later check judges the resolved
  // folder, and `resolved` is also what the caller grants, so a link cannot be checked as one
  // place and granted as another.
  resolved = fs::canonical(fs::path(backup_path), ec);
  if (ec) return "not resolvable";
  if (!fs::is_directory(resolved, ec)) return "not a directory";
  // Only "/" equals its own root path once canonical. Granting it recursively would open the whole
  // filesystem to the page.
  if (resolved == resolved.root_path()) return "filesystem root";
  if (const auto home = platform::env().home_dir()) {
    // Both sides are resolved first, so a home reached through a symlink still compares equal.
    // Only the home folder itself is refused: with home "/home/user", the folder
    // "/home/user/backup" goes on to the next check.
    if (const auto home_canonical = fs::weakly_canonical(*home, ec); !ec && home_canonical == resolved) {
      return "home folder";
    }
  }
  // `lstat` does not follow a link, so a "Manifest.db" that is a symlink or a folder is refused
  // just like a missing one.
  struct stat manifest {};
  if (::lstat((resolved / "Manifest.db").c_str(), &manifest) != 0 || !S_ISREG(manifest.st_mode)) {
    return "no regular Manifest.db";
  }
  return std::nullopt;
}

// The page's forms, keys in this order, absent texts as null.
template <class Sink>
void write_gallery_album(Sink& sink, const gallery::GalleryAlbum& album) {
  // The literals carry the braces, commas and colons, so the order of these calls is the layout of
  // the object. A new field needs its comma inside its key literal, and a larger `kAlbumFormBytes`
  // if the estimate is to stay close.
  sink.append(R"({"albumId":)");
  json::write_string(sink, album.albumId);
  sink.append(R"(,"title":)");
  json::write_string(sink, album.title);
  sink.append(R"(,"assetCount":)");
  json::write_uint(sink, album.assetCount);
  sink.append(R"(,"unavailableCount":)");
  json::write_uint(sink, album.unavailableCount);
  sink.append(R"(,"coverAssetId":)");
  json::write_optional_string(sink, album.coverAssetId);
  sink.append(R"(,"coverThumbnailPath":)");
  json::write_string(sink, album.coverThumbnailPath);
  sink.append(R"(,"group":)");
  json::write_string(sink, gallery::selection_name(album.group));
  sink.append(R"(,"parentId":)");
  json::write_optional_string(sink, album.parentId);
  sink.append(R"(,"isFolder":)");
  json::write_bool(sink, album.isFolder);
  sink.put('}');
}

// Writes an absent `burstId` as null, but an empty `thumbnailPath` as "", the value
// `queue_photo_tiles` leaves when it can offer no tile.
template <class Sink>
void write_gallery_album_asset(Sink& sink, const gallery::GalleryAlbumAsset& asset) {
  sink.append(R"({"assetId":)");
  json::write_string(sink, asset.assetId);
  sink.append(R"(,"filename":)");
  json::write_string(sink, asset.filename);
  sink.append(R"(,"takenAt":)");
  json::write_string(sink, asset.takenAt);
  sink.append(R"(,"alreadySynced":)");
  json::write_bool(sink, asset.alreadySynced);
  sink.append(R"(,"resolved":)");
  json::write_bool(sink, asset.resolved);
  sink.append(R"(,"resolvedPath":)");
  json::write_string(sink, asset.resolvedPath);
  sink.append(R"(,"thumbnailPath":)");
  json::write_string(sink, asset.thumbnailPath);
  sink.append(R"(,"fileSize":)");
  json::write_uint(sink, asset.fileSize);
  sink.append(R"(,"mediaKind":)");
  json::write_string(sink, gallery::media_kind_name(asset.mediaKind));
  sink.append(R"(,"burstId":)");
  json::write_optional_string(sink, asset.burstId);
  sink.put('}');
}

// Fixed text of one asset's form beyond its strings.
constexpr std::size_t kAssetFormBytes = 200;
constexpr std::size_t kAlbumFormBytes = 160;

// An estimate for reserving memory, not a limit: escaped characters can make the real text longer,
// and the string then simply grows. An absent optional counts as 0 bytes, its null being left to
// the fixed part.
std::size_t gallery_text_bytes(const gallery::GalleryAlbum& a) {
  return kAlbumFormBytes + a.albumId.size() + a.title.size() + a.coverThumbnailPath.size() +
         a.coverAssetId.value_or("").size() + a.parentId.value_or("").size();
}
std::size_t gallery_text_bytes(const gallery::GalleryAlbumAsset& a) {
  return kAssetFormBytes + a.assetId.size() + a.filename.size() + a.takenAt.size() + a.resolvedPath.size() +
         a.thumbnailPath.size() + (a.burstId ? a.burstId->size() : 0);
}

// One JSON array of `rows`, written straight into the answer's text (reserved from the rows' sizes).
template <class Row>
json::PrintedJson print_gallery_rows(const std::vector<Row>& rows) {
  // Two bytes for the brackets and one per row for the comma. Two assets with 50 bytes of strings
  // each give 2 + 2 * (200 + 50 + 1) = 504; no rows give 2, exactly "[]".
  std::size_t bytes = 2;
  for (const auto& r : rows) bytes += gallery_text_bytes(r) + 1;
  json::PrintedJson out;
  out.text.reserve(bytes);
  json::StringSink sink{out.text};
  sink.put('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sink.put(',');
    // The row type is settled at compile time. Any type other than `GalleryAlbum` takes the asset
    // branch, so a third kind of row needs a branch of its own here and a `gallery_text_bytes`
    // overload.
    if constexpr (std::is_same_v<Row, gallery::GalleryAlbum>) {
      write_gallery_album(sink, rows[i]);
    } else {
      write_gallery_album_asset(sink, rows[i]);
    }
  }
  sink.put(']');
  return out;
}

// Rows without a thumbnail in the backup get their tile from the account's tile folder, which the
// page may then load; the tiles are made in the background. Without a usable folder they keep "".
void queue_photo_tiles(std::vector<gallery::GalleryAlbumAsset>& rows, std::string_view backup,
                       const std::optional<std::string>& user, std::shared_ptr<runtime::EventSink> sink,
                       shell::AssetScope* scope) {
  const auto root = db::photo_tiles_dir();
  // Checked before the folder is made, so an album whose rows all have thumbnails creates nothing
  // on disk.
  if (!root || std::ranges::none_of(rows, [](const auto& r) { return r.thumbnailPath.empty(); })) return;
  const fs::path dir = gallery::account_tiles_dir(*root, user);
  if (auto made = platform::make_private_dir(dir); !made) {
    log::warn(gallery::kGalleryDiag, "photo tiles folder unusable; photos without a thumbnail keep none",
              {{"error", made.error().display()}});
    return;
  }
  // The grant comes before any tile is planned: if the scope refuses the folder, the rows keep
  // their empty paths instead of naming files the page could not load. With no scope at all there
  // is nothing to grant and planning goes on.
  if (scope != nullptr && !scope->allow_dir_recursive(dir)) return;
  // Planning works on the caller's rows in place, so this must happen before they are printed.
  auto jobs = gallery::plan_photo_tiles(rows, backup, dir);
  // One queue is shared by all calls and the drawing is not awaited, so the answer can reach the
  // page before its tiles are finished.
  if (!jobs.empty()) gallery::PhotoTileQueue::shared().submit(std::move(jobs), std::move(sink));
}

// Turns the printed text back into a JSON value for callers that want one; an error passes through
// unchanged.
error::Result<ordered_json> read_printed(error::Result<json::PrintedJson> printed) {
  if (!printed) return error::fail(std::move(printed.error()));
  return ordered_json::parse(printed->text);
}

}  // namespace

// Parses what the page's own writer produced instead of building the object a second time, so the
// two forms cannot drift apart.
ordered_json to_json(const gallery::GalleryAlbum& album) {
  return ordered_json::parse(json::written_text([&](auto& sink) { write_gallery_album(sink, album); }));
}

ordered_json to_json(const gallery::GalleryAlbumAsset& asset) {
  return ordered_json::parse(json::written_text([&](auto& sink) { write_gallery_album_asset(sink, asset); }));
}

// Reasons keep the order they have in `stats`, and an absent `lastSyncedAt` becomes null instead
// of a missing key.
ordered_json to_json(const GalleryStats& stats) {
  ordered_json reasons = ordered_json::array();
  for (const auto& r : stats.topFailureReasons)
    reasons.push_back(ordered_json{{"reason", r.reason}, {"count", r.count}});
  return ordered_json{{"syncedCount", stats.syncedCount},
                      {"failedCount", stats.failedCount},
                      {"lastSyncedAt", text_or_null(stats.lastSyncedAt)},
                      {"topFailureReasons", std::move(reasons)}};
}

ordered_json to_json(const GalleryBreakdown& breakdown) {
  return ordered_json{{"total", breakdown.total},
                      {"device", breakdown.device},
                      {"icloud", breakdown.icloud},
                      {"alreadySynced", breakdown.alreadySynced}};
}

// Lets the page load files from the backup folder. A refusal is only logged at debug level and not
// returned, so the calling command continues and reports its own errors. The resolved path is
// granted, not the text the page sent.
void grant_asset_scope(state::AppState& state, std::string_view backup_path) {
  fs::path resolved;
  if (const auto refusal = grant_refusal(backup_path, resolved)) {
    log::debug(gallery::kGalleryDiag, "gallery: asset scope grant skipped", {{"reason", *refusal}});
    return;
  }
  if (state.asset_scope) state.asset_scope->allow_dir_recursive(resolved);
}

// Best effort: a failure is logged and the caller is not told. Rows that should have gone then
// stay and can still mark assets as synced, because readers join the local ids with the service's.
void prune_gallery_synced_store(const std::string& cache_path, const std::string& user_id,
                                gallery::GalleryIdSet server_ids) {
  auto store = gallery::GallerySyncedStore::open(cache_path, user_id);
  if (!store) {
    log::warn(gallery::kGalleryDiag, "Gallery synced-store open failed during prune",
              {{"error", store.error().display()}});
    return;
  }
  if (auto pruned = store->prune_to_server_set(server_ids); !pruned) {
    log::warn(gallery::kGalleryDiag, "Gallery synced-store prune failed — stale local rows kept",
              {{"error", pruned.error().display()}});
  }
}

// Returns the service's set of synced ids, from the cached entry when it is fresh and belongs to
// the same account. A failed fetch gives an empty set, so callers cannot tell "nothing synced"
// from "not known" and should add the local ids.
gallery::GalleryIdSet fetch_gallery_sync_state(state::AppState& state, bool force_refresh) {
  auto& cache = *state.gallery_sync_state;
  // Held through the request and the prune. Callers arriving meanwhile wait, and without
  // `force_refresh` they can then use the new entry instead of sending a second request.
  std::lock_guard lock(cache.mu);
  const auto user_id = session_user_id(state);
  // Ids of one account must not be shown for another, so a changed user makes the entry useless
  // whatever its age. Two absent user ids count as equal.
  if (!force_refresh && cache.entry && cache.entry->user_id == user_id) {
    // The monotonic clock keeps changes of the system time from ageing or reviving an entry. The
    // age is cut to whole seconds: at 59.9 s it is 59 and the entry is used, at 60 s it is fetched
    // again.
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(platform::env().clock().now_mono() - cache.entry->fetched_at);
    if (age.count() <= kSyncStateMaxAgeSecs) return cache.entry->asset_ids;
  }

  // Starts as an error, so a state without auth, HTTP client or session takes the same path as a
  // failed request.
  error::Result<gallery::GalleryIdSet> fetched = error::fail(error::AppError::other("no service client"));
  if (state.auth && state.http && state.session) {
    const gallery::GalleryUploadService client(state.http, state.auth->base_url, state.auth, state.session);
    fetched = client.get_gallery_sync_state();
  }
  if (!fetched) {
    log::warn(gallery::kGalleryDiag, "/gallery/sync-state fetch failed — local-only alreadySynced flags / estimate",
              {{"error", fetched.error().display()}, {"force_refresh", force_refresh}});
    // The cached entry is left as it was, so a failure is not remembered and the next call that
    // finds no fresh entry asks again.
    return {};
  }

  // The read lock stays on until the prune is done, so an account change cannot land in between.
  state.session->read([&](const std::optional<auth::TokenSession>& s) {
    // These returns leave only the lambda. Without a user id or a cache path the prune is skipped,
    // yet the fetched set is still cached and returned.
    if (!s || !s->user_id) return;
    auto cache_path = db::cache_db_path();
    if (!cache_path) return;
    // Waiting here is what keeps the prune inside the read lock. The ids are copied into the task
    // because `*fetched` is still needed below, and the task's outcome is dropped since a missed
    // prune does not change the answer.
    std::ignore = runtime::blocking_pool()
                      .spawn([path = *cache_path, user = *s->user_id, ids = *fetched] {
                        prune_gallery_synced_store(path, user, ids);
                      })
                      .get();
  });
  // The time is taken after the fetch, so a slow request does not shorten the entry's life. The
  // set must be copied here before the next line moves it out.
  cache.entry = state::GallerySyncStateEntry{user_id, platform::env().clock().now_mono(), *fetched};
  return std::move(*fetched);
}

error::Result<json::PrintedJson> print_gallery_albums(state::AppState& state, std::string backup_path) {
  // Granted before the answer is made, so the page may load cover files as soon as it has their
  // paths. The listing runs even when the grant is refused.
  grant_asset_scope(state, backup_path);
  return run_command_job(state, "list_gallery_albums",
                         [backup = std::move(backup_path)]() -> error::Result<json::PrintedJson> {
                           auto albums = gallery::gallery_albums::list_albums(backup);
                           if (!albums) return error::fail(std::move(albums.error()));
                           return print_gallery_rows(*albums);
                         });
}

// Prepares everything that depends on the state before the job starts: the grant, the cache path,
// the user and the service ids. A missing cache path ends the command before the service is asked.
error::Result<json::PrintedJson> print_album_assets(state::AppState& state, std::string backup_path,
                                                    std::string album_id) {
  grant_asset_scope(state, backup_path);
  auto cache_path = db::cache_db_path();
  if (!cache_path) return error::fail(std::move(cache_path.error()));
  auto user_id = session_user_id(state);
  // Opening an album accepts a recent cached set, so browsing several albums in a row need not
  // send a request for each.
  auto ids = fetch_gallery_sync_state(state, false);
  return run_command_job(state, "list_album_assets",
                         [backup = std::move(backup_path), album = std::move(album_id), path = std::move(*cache_path),
                          user = std::move(user_id), ids = std::move(ids),
                          sink = std::shared_ptr<runtime::EventSink>(state.app),
                          scope = state.asset_scope]() mutable -> error::Result<json::PrintedJson> {
                           // The union marks an asset as synced when either side knows it. Failing
                           // to open the store fails the command, while failing to read its ids
                           // only leaves the service's set. Without a user the local store is not
                           // consulted.
                           if (user) {
                             auto store = gallery::GallerySyncedStore::open(path, *user);
                             if (!store) return error::fail(std::move(store.error()));
                             if (auto local = store->synced_asset_ids()) ids.insert(local->begin(), local->end());
                           }
                           std::optional<gallery::GalleryIdSet> synced;
                           // An empty set may only mean that the fetch failed, so it is handed on
                           // as "no set" and not as the knowledge that nothing is synced.
                           if (!ids.empty()) synced = std::move(ids);
                           auto rows = gallery::gallery_albums::list_assets_for_album(backup, album, synced);
                           if (!rows) return error::fail(std::move(rows.error()));
                           // `scope` is passed as a bare pointer; the lambda's own copy keeps the
                           // object alive for the call.
                           queue_photo_tiles(*rows, backup, user, std::move(sink), scope.get());
                           return print_gallery_rows(*rows);
                         });
}

// Gives the same content as `print_gallery_albums` at the cost of a parse, so a caller that only
// forwards the text should use the printed form.
error::Result<ordered_json> list_gallery_albums(state::AppState& state, std::string backup_path) {
  return read_printed(print_gallery_albums(state, std::move(backup_path)));
}

error::Result<ordered_json> list_album_assets(state::AppState& state, std::string backup_path, std::string album_id) {
  return read_printed(print_album_assets(state, std::move(backup_path), std::move(album_id)));
}

// Combines two stores: the count and time of the last sync come from the checkpoint, which is
// opened without a user, and the failures come from the signed-in user's own store.
error::Result<ordered_json> get_gallery_stats(state::AppState& state) {
  auto cache_path = db::cache_db_path();
  if (!cache_path) return error::fail(std::move(cache_path.error()));
  return run_command_job(
      state, "get_gallery_stats",
      [path = std::move(*cache_path), user = session_user_id(state)]() -> error::Result<ordered_json> {
        auto checkpoints = gallery::GalleryCheckpointStore::open(path);
        if (!checkpoints) return error::fail(std::move(checkpoints.error()));
        auto checkpoint = checkpoints->read_checkpoint();
        if (!checkpoint) return error::fail(std::move(checkpoint.error()));
        GalleryStats stats{
            .syncedCount = checkpoint->last_photo_count, .lastSyncedAt = checkpoint->last_synced_at, .topFailureReasons = {}};
        if (user) {
          auto failed = gallery::GalleryFailedStore::open(path, *user);
          if (!failed) return error::fail(std::move(failed.error()));
          // An unreadable count shows as 0 and unreadable reasons as an empty list, so the sync
          // figures still reach the page. Only a store that cannot be opened fails the command.
          stats.failedCount = failed->total_count().value_or(0);
          if (auto reasons = failed->top_reasons(kTopReasonLimit)) {
            for (auto& [reason, count] : *reasons) stats.topFailureReasons.push_back({std::move(reason), count});
          }
        }
        return to_json(stats);
      });
}

error::Result<ordered_json> count_gallery_pending_retry(state::AppState& state, std::string backup_path) {
  auto cache_path = db::cache_db_path();
  if (!cache_path) return error::fail(std::move(cache_path.error()));
  auto user_id = session_user_id(state);
  // Failures are stored per user, so without one the answer is 0 and no task is started.
  if (!user_id) return ordered_json(0);
  return run_command_job(state, "count_gallery_pending_retry",
                         [path = std::move(*cache_path), user = std::move(*user_id),
                          backup = std::move(backup_path)]() -> error::Result<ordered_json> {
                           auto failed = gallery::GalleryFailedStore::open(path, user);
                           if (!failed) return error::fail(std::move(failed.error()));
                           // Unlike in the statistics, a failed read is an error here: the count
                           // is the whole answer, and a 0 would claim there is nothing to retry.
                           auto pending = failed->pending_count_for_backup(backup);
                           if (!pending) return error::fail(std::move(pending.error()));
                           return ordered_json(*pending);
                         });
}

// Parses the whole backup and reads the local store on the calling thread, so it belongs on the
// blocking pool, where `count_gallery_breakdown` runs it. A failed parse or a store that cannot be
// opened gives no partial counts.
error::Result<GalleryBreakdown> gallery_source_snapshot(const std::string& backup_path,
                                                        const gallery::GalleryIdSet& service_ids,
                                                        const std::string& cache_path,
                                                        const std::optional<std::string>& user_id) {
  auto assets = gallery::gallery_parser::extract_assets(backup_path);
  if (!assets) return error::fail(std::move(assets.error()));
  GalleryBreakdown out;
  out.total = assets->size();
  // An asset with a file path is on the device and the rest count as iCloud-only. Of 10 assets
  // with 7 paths, `device` is 7 and `icloud` is 3, so the two add up to `total`.
  for (const auto& a : *assets) out.device += a.file_path ? 1 : 0;
  out.icloud = out.total - out.device;

  gallery::GalleryIdSet synced = service_ids;
  if (user_id) {
    auto store = gallery::GallerySyncedStore::open(cache_path, *user_id);
    if (!store) return error::fail(std::move(store.error()));
    if (auto local = store->synced_asset_ids()) synced.insert(local->begin(), local->end());
  }

  // The keys are views into the strings of `assets`, which must stay alive and unchanged while
  // this set is in use.
  std::set<std::pair<std::string_view, std::string_view>> matched_keys;
  std::uint64_t matched = 0;
  // This pass must finish before look-alikes are counted, because a copy can stand in the list
  // ahead of the asset it matches.
  for (const auto& a : *assets) {
    if (!a.file_path || !synced.contains(a.asset_id)) continue;
    ++matched;
    matched_keys.emplace(a.filename, a.taken_at);
  }
  std::uint64_t look_alikes = 0;
  // Counts device assets whose id is unknown but whose file name and time equal those of a matched
  // one. With A (IMG_1, 10:00) synced, B (IMG_1, 10:00) and C (IMG_2, 10:00) not, `matched` is 1
  // and B is the one look-alike, giving 2.
  for (const auto& a : *assets) {
    if (!a.file_path || synced.contains(a.asset_id)) continue;
    if (matched_keys.contains({a.filename, a.taken_at})) ++look_alikes;
  }
  // The passes split on whether the id is in `synced`, so no asset is counted twice. Both skip
  // assets without a file, which keeps the sum within `device`.
  out.alreadySynced = matched + look_alikes;

  log::info(kSyncBeforeTarget,
            fmt::format("Source-page snapshot (page load) — Gallery: {} total · {} on device, {} iCloud-only, {} "
                        "already synced",
                        out.total, out.device, out.icloud, out.alreadySynced),
            {{"phase", "page_load"},
             {"source", "gallery"},
             {"total", out.total},
             {"device", out.device},
             {"icloud", out.icloud},
             {"already_synced", out.alreadySynced}});
  return out;
}

error::Result<ordered_json> count_gallery_breakdown(state::AppState& state, std::string backup_path) {
  // Borrows `state` and `backup_path` by reference, and copies the path into the job because the
  // cache is given the same string below.
  const auto compute = [&]() -> error::Result<ordered_json> {
    auto cache_path = db::cache_db_path();
    if (!cache_path) return error::fail(std::move(cache_path.error()));
    auto user_id = session_user_id(state);
    // Forces a fresh fetch whatever the age of the entry. A success also renews the shared entry,
    // so an album opened soon afterwards by the same user can reuse it.
    auto ids = fetch_gallery_sync_state(state, true);
    return run_command_job(state, "count_gallery_breakdown",
                           [backup = backup_path, ids = std::move(ids), path = std::move(*cache_path),
                            user = std::move(user_id)]() -> error::Result<ordered_json> {
                             auto breakdown = gallery_source_snapshot(backup, ids, path, user);
                             if (!breakdown) return error::fail(std::move(breakdown.error()));
                             return to_json(*breakdown);
                           });
  };
  // Without a breakdown cache each call computes anew. With one, the cache is handed the path and
  // the computation and supplies the answer.
  if (!state.gallery_breakdown_cache) return compute();
  return state.gallery_breakdown_cache->run(backup_path, compute);
}

}  // namespace qm::commands
