#pragma once
// The two service clients of a run, built together: the iMessage `UploadService` and its WhatsApp
// twin, from the account's base URL, HTTP client, auth service, coordinator and session. Runs build a
// fresh one for each use; both clients are shared by handle with what the run hands them to.
//
// Thread-safety: as the clients: usable from many threads at once.

#include <memory>
#include <string>
#include <utility>

#include "auth/account_services.h"
#include "imessage/upload_service.h"
#include "transfer/sync_state.h"
#include "transfer/wa_sync_state.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::sync {

class ApiClient {
 public:
  // The one constructor: both clients from the state's base URL, HTTP client, auth service,
  // coordinator and session. Cannot fail. Runs build a fresh one for each use.
  explicit ApiClient(const auth::AccountServices& state);
  ApiClient(std::string base_url, std::shared_ptr<net::HttpClient> http, std::shared_ptr<auth::AuthService> auth,
            std::shared_ptr<auth::AuthCoordinator> coordinator, std::shared_ptr<auth::SessionSlot> session);

  // Both fetches at once: WhatsApp on the worker pool, iMessage on the calling thread. Neither
  // shortens the other; waits for both; never fails as a whole and logs nothing of its own.
  std::pair<error::Result<transfer::IMessageSyncState>, error::Result<transfer::WaSyncState>> fetch_all_sync_states()
      const;

  std::shared_ptr<imessage::UploadService> upload;  // iMessage
  std::shared_ptr<whatsapp::WaUploadService> whatsapp;
};

}  // namespace qm::sync
