#pragma once
// The account's shared services, as the sync runs and the service clients take them: the session and
// its stored copy, the sign-in service and profile, the settings file, the coordinator that tells the
// page of a lost session, and the shared HTTP client. The application state is built around them
// (state/app_state.h) and hands itself over as this part; code below the commands takes nothing more.
//
// Thread-safety: each handle is safe from any thread, as its own header says; the struct is filled
// once at setup and never changed.

#include <atomic>
#include <chrono>
#include <memory>

#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "auth/token_store.h"
#include "auth/user_profile_service.h"
#include "net/http_client.h"
#include "runtime/notifier.h"
#include "settings/settings_store.h"

namespace qm::auth {

struct AccountServices {
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<TokenStore> tokens;  // the session's copy in the credential store
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<UserProfileService> profile;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<AuthCoordinator> auth_coordinator;
  std::shared_ptr<net::HttpClient> http;
  // Set once the start-up restore of a kept session is done.
  std::shared_ptr<std::atomic<bool>> session_ready;
  std::shared_ptr<runtime::Notifier> session_ready_notify;
};

inline constexpr std::chrono::milliseconds kSessionReadyCap{3000};

// Returns once the start-up restore is done, or after `cap`; a time-out is no error.
void wait_session_ready(const AccountServices& services, std::chrono::milliseconds cap = kSessionReadyCap);

// What the start-up task does after its restore: flag set, then every waiter woken.
void mark_session_ready(const AccountServices& services);

}  // namespace qm::auth
