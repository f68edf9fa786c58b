/*
 * Moves the signed-in session between memory and the one credential-store entry. Saving turns the
 * session into JSON, encodes that as a blob and writes it; loading takes the same steps backwards
 * and hands back the parsed session. The three blocking operations share a backend that is made on
 * first need, and the `_async` forms run those same operations on the blocking pool. Failures of
 * write and remove go through one mapping, so callers can tell an unreachable store from a
 * refusal.
 */
#include "auth/token_store.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/credential_backend.h"
#include "auth/credential_backend_blob.h"
#include "auth/service_text.h"
#include "log/log.h"
#include "runtime/blocking_pool.h"

namespace qm::auth {
namespace {

constexpr std::string_view kTokenStoreLog = "auth::token_store";

// The first step of every operation: the entry's description, checked against the limits.
std::expected<CredentialEntry, error::AuthError> open_entry() {
  CredentialEntry entry = session_credential_entry();
  if (auto ok = check_credential_entry(entry); !ok) return std::unexpected(error::AuthError::TokenStore(ok.error()));
  return entry;
}

// The store's failure as this layer reports it: an unreachable store, one that was reached and said no,
// and a misnamed one (a mistake to report) are told apart.
error::AuthError store_error(const CredentialFailure& failure) {
  // The text is built before the switch because every branch needs it; exactly one branch runs, so
  // moving it there is fine.
  std::string text = failure_text(failure);
  switch (failure.kind) {
    case CredentialFailure::Kind::Unreachable: return error::AuthError::TokenStoreUnreachable(std::move(text));
    case CredentialFailure::Kind::Failure: return error::AuthError::TokenStoreDeclined(std::move(text));
    default: return error::AuthError::TokenStore(std::move(text));
  }
}

void warn_load_failed(const std::string& error) {
  log::warn(kTokenStoreLog, "Failed to load token session — treating as no session", {{"error", error}});
}

// Runs `job` on the blocking pool and waits; a job that ends without a result becomes a store error.
template <class F>
auto run_keyring_job(F job) -> std::invoke_result_t<F&> {
  // Two results are nested here: the outer one says whether the job ended with a value, the inner
  // one is the operation's own result and is passed on untouched.
  auto outcome = runtime::blocking_pool().spawn(std::move(job)).get();
  if (!outcome) return std::unexpected(error::AuthError::TokenStore("keyring task failed: " + outcome.error().message));
  return std::move(*outcome);
}

}  // namespace

std::shared_ptr<CredentialBackend> TokenStore::backend() {
  // The lock covers both the test and the creation, so overlapping first calls end up with the
  // same backend. Callers get their own shared pointer and use it after the lock is released.
  std::lock_guard lock(mu_);
  if (!backend_) backend_ = configured_credential_backend();
  return backend_;
}

std::expected<std::optional<TokenSession>, error::AuthError> TokenStore::load() {
  auto entry = open_entry();
  if (!entry) return std::unexpected(entry.error());
  auto blob = backend()->read(*entry);
  if (!blob) {
    if (blob.error().kind == CredentialFailure::Kind::NotFound) return std::optional<TokenSession>{};
    warn_load_failed(failure_text(blob.error()));
    return std::optional<TokenSession>{};
  }
  auto text = decode_credential_blob(*blob);
  if (!text) {
    warn_load_failed(text.error());
    return std::optional<TokenSession>{};
  }
  // Text that decodes but does not parse is returned as an error, unlike the read and decode
  // failures above, which are logged and become an empty result.
  auto session = session_from_json(std::string_view(text->data(), text->size()));
  if (!session) return std::unexpected(session.error());
  remember_session_secrets(*session);
  return std::optional<TokenSession>(std::move(*session));
}

std::expected<void, error::AuthError> TokenStore::save(const TokenSession& session) {
  // Conversion and encoding both come before the write, so a session that cannot be written as
  // text never reaches the store.
  auto text = session_to_blob_json(session);
  if (!text) return std::unexpected(text.error());
  auto entry = open_entry();
  if (!entry) return std::unexpected(entry.error());
  auto blob = encode_credential_blob(std::string_view(text->data(), text->size()));
  if (!blob) return std::unexpected(error::AuthError::TokenStore(blob.error()));
  if (auto written = backend()->write(*entry, *blob); !written) {
    return std::unexpected(store_error(written.error()));
  }
  return {};
}

std::expected<void, error::AuthError> TokenStore::clear() {
  auto entry = open_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = backend()->remove(*entry);
      !removed && removed.error().kind != CredentialFailure::Kind::NotFound) {
    return std::unexpected(store_error(removed.error()));
  }
  return {};
}

std::expected<std::optional<TokenSession>, error::AuthError> TokenStore::load_async() {
  // Capturing `this` works because the call waits for the job to end before it returns.
  return run_keyring_job([this] { return load(); });
}

std::expected<void, error::AuthError> TokenStore::save_async(TokenSession session) {
  // The lambda is mutable because the wipe changes its captured session. The result is kept in
  // `saved` first, so the tokens are zeroed after a failed save as well as a successful one.
  return run_keyring_job([this, session = std::move(session)]() mutable {
    auto saved = save(session);
    wipe_tokens(session);
    return saved;
  });
}

std::expected<void, error::AuthError> TokenStore::clear_async() {
  return run_keyring_job([this] { return clear(); });
}

error::Result<void> clear_session_for_first_run(TokenStore& tokens) {
  if (auto cleared = tokens.clear(); !cleared) return error::fail(error::AppError::from_auth(cleared.error()));
  return {};
}

}  // namespace qm::auth
