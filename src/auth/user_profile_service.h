#pragma once
// The account profile fetch and the whole-source sync-complete flag: base URL, the shared client, the
// session slot and the token supply.
//
// `fetch_profile` is what every caller uses: a valid token, GET "users/profile", one recovery after a
// 401 (a forced refresh with the rejected token, then one repeat), then the session fill: the
// session's `user_id` and `user_name` are set from the profile when absent (and the log identity with
// them) and the session is saved; values already there are never replaced, and a session signed out
// (or replaced by another sign-in) meanwhile is never recreated. The service reporting that the user
// does not exist ends the session with reason AccountDeleted. Before the profile is handed back, the
// cache database's local state is given to its `id` (account_owner.h).
//
// `update_sync_complete` sets a source's completion flag with the same single 401 recovery.
//
// Thread-safety: every operation may run from any thread, many at once; no lock is held during a
// request. All of them block (network, credential store, cache database).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/profile_record.h"
#include "auth/session_slot.h"
#include "error/auth_error.h"
#include "net/http_client.h"

namespace qm::auth {

inline constexpr std::string_view kProfileEndpoint = "users/profile";
// Characters (not bytes) of a sync-complete reply that go into its log line.
inline constexpr std::size_t kSyncCompletePreviewChars = 512;

enum class SyncCompleteSource { IMessage, WhatsApp };

// "imessages" or "whatsapp": the request path's first part and the body's `source`.
std::string_view source_text(SyncCompleteSource source);

class UserProfileService {
 public:
  UserProfileService(std::string base_url, std::shared_ptr<net::HttpClient> client,
                     std::shared_ptr<SessionSlot> session, std::shared_ptr<AuthService> auth)
      : base_url(std::move(base_url)), client(std::move(client)), session(std::move(session)), auth(std::move(auth)) {}
  UserProfileService(const UserProfileService&) = delete;
  UserProfileService& operator=(const UserProfileService&) = delete;

  // One GET "users/profile" with `access_token`. 401: `UserNotFound` when the body's detail says so,
  // else `SessionExpired` "Profile 401: <trimmed body>" with the session's secrets masked; 410:
  // `UserNotFound`; other 4xx/5xx: `Http` with the status; a body that is not JSON: `Http` (decoding);
  // JSON that is not a profile (not an object, a member of the wrong type, a member given twice):
  // `Json`. The record's `raw` holds the reply object as received.
  std::expected<UserProfileResponse, error::AuthError> get_profile_request(std::string_view access_token) const;

  std::expected<UserProfileResponse, error::AuthError> fetch_profile();

  // One POST "<source>/sync_complete" {"source","is_complete"} with `access_token`, logged on
  // `sync_complete`; a 4xx/5xx reply is `Http` with its status. No retry.
  std::expected<void, error::AuthError> post_sync_complete(std::string_view access_token, SyncCompleteSource source,
                                                           bool is_complete) const;

  // `post_sync_complete` with a valid token and one recovery after a 401.
  std::expected<void, error::AuthError> update_sync_complete(SyncCompleteSource source, bool is_complete);

  std::string base_url;  // ends in "/"
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<AuthService> auth;
};

}  // namespace qm::auth
