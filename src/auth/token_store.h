#pragma once
// The persistent copy of the signed-in session: exactly one credential-store entry (see
// credential_backend_blob.h) in the store's backend (credential_backend.h). The program has one
// `TokenStore`, made at start-up and held by the account's services (`AccountServices::tokens`); a
// test makes its own over a memory backend. Without a backend given, the one QUILLMERE_CREDENTIAL_STORE
// names is made at the first operation, so nothing asks the Secret Service before it is needed.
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
// Thread-safety: any thread; the one state is the backend, made once under a lock. Overlapping
// operations are not ordered and the one that reaches the store last wins.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential_backend.h"
#include "auth/token_session.h"
#include "error/app_error.h"
#include "error/auth_error.h"

namespace qm::auth {

class TokenStore {
 public:
  // Null: `configured_credential_backend()`, made at the first operation.
  explicit TokenStore(std::shared_ptr<CredentialBackend> backend = nullptr) : backend_(std::move(backend)) {}
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  std::expected<std::optional<TokenSession>, error::AuthError> load();
  std::expected<void, error::AuthError> save(const TokenSession& session);
  std::expected<void, error::AuthError> clear();

  std::expected<std::optional<TokenSession>, error::AuthError> load_async();
  std::expected<void, error::AuthError> save_async(TokenSession session);
  std::expected<void, error::AuthError> clear_async();

  // The backend the operations use (made now when it was not given).
  std::shared_ptr<CredentialBackend> backend();

 private:
  std::mutex mu_;
  std::shared_ptr<CredentialBackend> backend_;  // under mu_
};

// What the first-run wipe calls to clear the stored session: `tokens.clear()`, its error as an
// `AppError` (`from_auth`). Start-up hands it to the first-run check.
error::Result<void> clear_session_for_first_run(TokenStore& tokens);

}  // namespace qm::auth
