#include "state/app_state.h"

namespace qm::state {

std::expected<std::shared_ptr<AppState>, std::string> AppState::create(
    shell::AppHandle app, std::string base_url, std::optional<std::filesystem::path> settings_file) {
  if (base_url.empty() || base_url.back() != '/') base_url.push_back('/');

  auto client = net::HttpClient::create();
  if (!client) return std::unexpected(std::string("failed to build shared HTTP client: ") + client.error());

  auto state = std::make_shared<AppState>();
  state->http = *client;
  state->settings = settings_file ? std::make_shared<auth::SettingsStore>(*settings_file)
                                  : std::make_shared<auth::SettingsStore>();
  state->session = std::make_shared<auth::SessionSlot>();
  state->auth_coordinator = std::make_shared<auth::AuthCoordinator>(app, std::make_shared<std::atomic<bool>>(false));
  state->auth = std::make_shared<auth::AuthService>(base_url, state->http, state->settings, state->auth_coordinator);
  state->profile = std::make_shared<auth::UserProfileService>(base_url, state->http, state->session, state->auth);
  state->device = std::make_shared<device::DeviceManager>(app);
  state->app = std::move(app);
  state->sync_in_flight = std::make_shared<std::atomic<bool>>(false);
  state->sync_cancel = std::make_shared<CancelSlot>();
  state->chat_list_cancel = std::make_shared<CancelSlot>();
  state->chat_list_cache = std::make_shared<ChatListCache>();
  state->backup_counts_cache = std::make_shared<BackupCountsCache>();
  state->new_content_cache = std::make_shared<NewContentCache>();
  state->gallery_breakdown_cache = std::make_shared<GalleryBreakdownCache>();
  state->session_ready = std::make_shared<std::atomic<bool>>(false);
  state->session_ready_notify = std::make_shared<runtime::Notifier>();
  return state;
}

void wait_session_ready(const AppState& state, std::chrono::milliseconds cap) {
  const auto& ready = *state.session_ready;
  state.session_ready_notify->wait_until(cap, [&] { return ready.load(std::memory_order_acquire); });
}

void mark_session_ready(const AppState& state) {
  state.session_ready->store(true, std::memory_order_release);
  state.session_ready_notify->notify_all();
}

}  // namespace qm::state
