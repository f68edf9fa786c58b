/*
 * Builds both upload clients over one set of account handles and fetches their sync states in
 * parallel, returning each outcome separately.
 */
#include "sync/api_client.h"

#include "runtime/worker_pool.h"

namespace qm::sync {

ApiClient::ApiClient(const auth::AccountServices& state)
    : ApiClient(state.auth->base_url, state.http, state.auth, state.auth_coordinator, state.session) {}

// The first client gets copies and the second takes the originals by move. This relies on `upload`
// being declared before `whatsapp`, since members are initialised in declaration order.
ApiClient::ApiClient(std::string base_url, std::shared_ptr<net::HttpClient> http,
                     std::shared_ptr<auth::AuthService> auth, std::shared_ptr<auth::AuthCoordinator> coordinator,
                     std::shared_ptr<auth::SessionSlot> session)
    : upload(std::make_shared<imessage::UploadService>(base_url, http, auth, coordinator, session)),
      whatsapp(std::make_shared<whatsapp::WaUploadService>(std::move(base_url), std::move(http), std::move(auth),
                                                           std::move(coordinator), std::move(session))) {}

std::pair<error::Result<transfer::IMessageSyncState>, error::Result<transfer::WaSyncState>>
ApiClient::fetch_all_sync_states() const {
  // The job holds its own handle, keeping the client alive while it runs.
  auto wa = runtime::worker_pool().spawn([client = whatsapp] { return client->fetch_wa_sync_state(); });
  error::Result<transfer::IMessageSyncState> imessage = upload->fetch_sync_state();
  return {std::move(imessage), wa.get()};
}

}  // namespace qm::sync
