/*
 * Decides which service addresses may be used and assembles the shared state around an accepted
 * one. Creation checks the address before anything is built, then makes the HTTP client, the only
 * other step that reports an error here. The services are then built in dependency order, and they
 * share the same client, settings, session and token handles, so a change made through one is seen
 * by the others.
 */
#include "state/app_state.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "text/ascii.h"

namespace qm::state {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

// The URL part, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // curl allocates the text, so it must go back through curl_free; the owner does that even if
  // copying into the string throws.
  const std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(raw);
}

bool is_loopback_host(std::string host) {
  host = text::ascii_lower(host);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

error::Result<void> check_service_url(std::string_view url) {
  const auto refuse = [&] {
    return error::fail(
        error::AppError::other(fmt::format("refusing service address {}: only https, or http on loopback", url)));
  };
  // c_str() below ends at the first NUL, so curl would judge only the text before it while the
  // caller goes on using the whole string.
  if (url.find('\0') != std::string_view::npos) return refuse();
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refuse();
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return refuse();
  const std::string lower = text::ascii_lower(*scheme);
  if (lower == "https") return {};
  if (lower == "http" && is_loopback_host(*host)) return {};
  return refuse();
}

error::Result<std::shared_ptr<AppState>> AppState::create(shell::AppHandle app, std::string base_url,
                                                          std::optional<std::filesystem::path> settings_file,
                                                          std::shared_ptr<auth::TokenStore> tokens) {
  if (auto allowed = check_service_url(base_url); !allowed) return error::fail(std::move(allowed.error()));
  if (base_url.empty() || base_url.back() != '/') base_url.push_back('/');

  auto client = net::HttpClient::create();
  if (!client)
    return error::fail(error::AppError::internal("failed to build shared HTTP client: " + client.error().message));

  auto state = std::make_shared<AppState>();
  state->http = *client;
  state->settings = settings_file ? std::make_shared<settings::SettingsStore>(*settings_file)
                                  : std::make_shared<settings::SettingsStore>();
  state->session = std::make_shared<auth::SessionSlot>();
  state->tokens = tokens ? std::move(tokens) : std::make_shared<auth::TokenStore>();
  state->auth_coordinator =
      std::make_shared<auth::AuthCoordinator>(app, state->tokens, std::make_shared<std::atomic<bool>>(false));
  state->auth =
      std::make_shared<auth::AuthService>(base_url, state->http, state->settings, state->auth_coordinator, state->tokens);
  state->profile = std::make_shared<auth::UserProfileService>(base_url, state->http, state->session, state->auth);
  state->device = std::make_shared<device::DeviceManager>(app, state->settings);
  // Moved only here, because the coordinator and the device manager above are still given this
  // handle.
  state->app = std::move(app);
  state->sync_in_flight = std::make_shared<std::atomic<bool>>(false);
  state->sync_cancel = std::make_shared<CancelSlot>();
  state->running_sync = std::make_shared<RunningSync>();
  state->chat_list_cancel = std::make_shared<CancelSlot>();
  state->chat_list_cache = std::make_shared<ChatListCache>();
  state->backup_counts_cache = std::make_shared<BackupCountsCache>();
  state->new_content_cache = std::make_shared<NewContentCache>();
  state->gallery_breakdown_cache = std::make_shared<GalleryBreakdownCache>();
  state->asset_scope = std::make_shared<shell::AssetScope>();
  state->session_ready = std::make_shared<std::atomic<bool>>(false);
  state->session_ready_notify = std::make_shared<runtime::Notifier>();
  return state;
}

void AppState::wait_until_ready() const { wait_session_ready(*this); }


}  // namespace qm::state
