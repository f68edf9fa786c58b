#pragma once
// The one object the commands and runs share. Built once by setup (`AppState::create`), handed to
// the shell as managed state, never rebuilt; what changes is the content behind its locks and flags.
//
// Thread-safety: the fields are shared handles, each guarded as its comment says.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "auth/settings_store.h"
#include "auth/user_profile_service.h"
#include "device/device_manager.h"
#include "net/http_client.h"
#include "runtime/cancellation_token.h"
#include "runtime/notifier.h"
#include "shell/asset_scope/asset_scope.h"
#include "shell/shell.h"
#include "state/cache_types.h"

namespace qm::state {

// The token of a running long operation; empty when none runs.
struct CancelSlot {
  std::mutex mu;
  std::optional<std::shared_ptr<runtime::CancellationToken>> token;

  void cancel() {
    std::lock_guard lock(mu);
    if (token && *token) (*token)->cancel();
  }
};

struct AppState {
  std::shared_ptr<auth::SessionSlot> session;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::UserProfileService> profile;
  std::shared_ptr<device::DeviceManager> device;
  std::shared_ptr<auth::SettingsStore> settings;
  shell::AppHandle app;
  std::shared_ptr<auth::AuthCoordinator> auth_coordinator;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<std::atomic<bool>> sync_in_flight;
  std::shared_ptr<CancelSlot> sync_cancel;
  std::shared_ptr<CancelSlot> chat_list_cancel;
  std::shared_ptr<ChatListCache> chat_list_cache;
  std::shared_ptr<BackupCountsCache> backup_counts_cache;
  std::shared_ptr<NewContentCache> new_content_cache;
  std::shared_ptr<GalleryBreakdownCache> gallery_breakdown_cache;
  std::shared_ptr<shell::AssetScope> asset_scope;  // the backup folders the page may load files from
  std::shared_ptr<std::atomic<bool>> session_ready;
  std::shared_ptr<runtime::Notifier> session_ready_notify;

  // `base_url` gains one "/" when it lacks it. Fails when `check_service_url` refuses it (its text),
  // or when the shared HTTP client cannot be built: "failed to build shared HTTP client" followed by
  // the builder's error. The settings file is `settings_file` when given, else the standard one.
  static std::expected<std::shared_ptr<AppState>, std::string> create(
      shell::AppHandle app, std::string base_url, std::optional<std::filesystem::path> settings_file = std::nullopt);
};

// Passwords and tokens never travel in the clear: the service address must be https, or http to a
// loopback host (127.0.0.0/8, ::1, localhost). Error for anything else, an unparsable text included:
// "refusing service address <url>: only https, or http on loopback".
std::expected<void, std::string> check_service_url(std::string_view url);

inline constexpr std::chrono::milliseconds kSessionReadyCap{3000};

// Returns once the start-up restore is done, or after `cap`; a time-out is no error.
void wait_session_ready(const AppState& state, std::chrono::milliseconds cap = kSessionReadyCap);

// What the start-up task does after its restore: flag set, then every waiter woken.
void mark_session_ready(const AppState& state);

}  // namespace qm::state
