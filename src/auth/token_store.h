#pragma once
// The persistent copy of the signed-in session: exactly one credential-store entry (see
// credential_backend_blob.h) in the process-wide backend (credential_backend.h).
//
// load   → the stored session, or nothing when there is no entry (no log line) or it cannot be read
//          (WARN "Failed to load token session — treating as no session" with `error`); an entry that
//          reads but is not a valid session is `AuthError::Json`, not "no session".
// save   → replaces the entry. A failure (`AuthError::Json` for the text, `AuthError::TokenStore` for
//          the store) leaves the stored entry as it was.
// clear  → deletes the entry; no entry counts as success.
// A store that cannot be reached at all fails save and clear with `store_unreachable()` set; one that
// was reached but refused (a cancelled prompt, a locked keyring) with `store_declined()` set.
// An entry description over the credential manager's limits (not the case with the built-in values)
// is `AuthError::TokenStore` for all three. Nothing is retried; the session in memory is never touched.
//
// The three block on the store and must not run on a worker of the task runtime: there, use the
// `_async` forms, which run the same operation as a job on the blocking pool and wait for it. A job
// that ends without a result gives `AuthError::TokenStore` "keyring task failed: " + its failure.
//
// Thread-safety: no lock and no state between calls; overlapping operations are not ordered and the
// one that reaches the store last wins.

#include <expected>
#include <optional>
#include <string>

#include "auth/token_session.h"
#include "error/app_error.h"
#include "error/auth_error.h"

namespace qm::auth {

class TokenStore {
 public:
  TokenStore() = delete;

  static std::expected<std::optional<TokenSession>, error::AuthError> load();
  static std::expected<void, error::AuthError> save(const TokenSession& session);
  static std::expected<void, error::AuthError> clear();

  static std::expected<std::optional<TokenSession>, error::AuthError> load_async();
  static std::expected<void, error::AuthError> save_async(TokenSession session);
  static std::expected<void, error::AuthError> clear_async();
};

// What the first-run wipe calls to clear the stored session: `TokenStore::clear`, its error as an
// `AppError` (`from_auth`). Start-up hands it to the first-run check.
error::Result<void> clear_session_for_first_run();

}  // namespace qm::auth
