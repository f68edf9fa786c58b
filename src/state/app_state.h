#pragma once
// The one object the commands and runs share. Built once by setup (`AppState::create`), handed to
// the shell as managed state, never rebuilt; what changes is the content behind its locks and flags.
//
// Thread-safety: the fields are shared handles, each guarded as its comment says.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browse/browse_state.h"
#include "device/device_manager.h"
#include "error/app_error.h"
#include "gallery/gallery_synced_store.h"
#include "platform/windows_apps.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "runtime/notifier.h"
#include "shell/asset_scope/asset_scope.h"
#include "shell/shell.h"
#include "sync/sync_types.h"
#include "time/clock.h"

namespace qm::state {

using browse::BackupCountsCache;
using browse::CancelSlot;
using browse::ChatListCache;
using browse::GalleryBreakdownCache;
using browse::NewContentCache;

// What the run in flight was asked to do, for a page that lost it (a reload); empty between runs.
struct RunningSync {
  std::mutex mu;  // also guards setting and clearing `sync_in_flight`
  std::condition_variable ended;  // a run in flight ended
  std::optional<nlohmann::ordered_json> run;
};

// The service's list of synced photos as the gallery commands last had it (a sync asks afresh).
struct GallerySyncStateEntry {
  std::optional<std::string> user_id;
  time::MonoTime fetched_at;
  gallery::GalleryIdSet asset_ids;
};
struct GallerySyncState {
  std::mutex mu;  // held across the request, so calls go one after another
  std::optional<GallerySyncStateEntry> entry;
};

struct AppState;

// What a sync run calls for its sources' work; empty means the real one, `sync::sync_all`.
using SyncDriver =
    std::function<sync::SourceResults(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                                      const sync::SyncSourceSelection& selection, const AppState& state,
                                      runtime::CancellationToken cancel, sync::SyncMode mode)>;

// The account's services and the browsing state come first (`auth::AccountServices`,
// `browse::BrowseState`): the code below the commands takes only that part.
struct AppState : browse::BrowseState, shell::ManagedState {
  std::shared_ptr<device::DeviceManager> device;
  shell::AppHandle app;
  std::shared_ptr<std::atomic<bool>> sync_in_flight;
  std::shared_ptr<CancelSlot> sync_cancel;
  std::shared_ptr<RunningSync> running_sync;
  std::shared_ptr<shell::AssetScope> asset_scope;  // the backup folders the page may load files from
  std::shared_ptr<GallerySyncState> gallery_sync_state = std::make_shared<GallerySyncState>();
  // Runs first inside each gallery command's blocking job, given the command's name; unset in the
  // program, set by a test before the first command (so a job can fail itself).
  std::function<void(std::string_view)> gallery_job_hook;
  SyncDriver sync_driver;  // unset in the program; a test sets its stand-in before the first run
  // The Windows tools layer the Apple Devices commands start programs through (Linux's refuses every
  // start); a test sets its doubles before the first command.
  std::shared_ptr<platform::StorePolicy> store_policy = platform::linux_store_policy();
  std::shared_ptr<platform::WindowsTools> windows_tools = platform::linux_windows_tools();

  // `base_url` gains one "/" when it lacks it. Fails when `check_service_url` refuses it (its error),
  // or when the shared HTTP client cannot be built: Internal, "failed to build shared HTTP client: "
  // followed by the builder's message. The settings file is `settings_file` when given, else the
  // standard one; the stored session's store is `tokens` when given (start-up shares its own with the
  // first-run check, a test passes one over a memory backend), else a new one over the configured backend.
  const shell::AssetScope* shell_asset_scope() const override { return asset_scope.get(); }
  void wait_until_ready() const override;

  static error::Result<std::shared_ptr<AppState>> create(
      shell::AppHandle app, std::string base_url, std::optional<std::filesystem::path> settings_file = std::nullopt,
      std::shared_ptr<auth::TokenStore> tokens = nullptr);
};

// Passwords and tokens never travel in the clear: the service address must be https, or http to a
// loopback host (127.0.0.0/8, ::1, localhost). Error for anything else, an unparsable text included:
// Other, "refusing service address <url>: only https, or http on loopback".
error::Result<void> check_service_url(std::string_view url);

using auth::kSessionReadyCap;
using auth::mark_session_ready;
using auth::wait_session_ready;


}  // namespace qm::state
