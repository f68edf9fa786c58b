/*
 * Chooses the credential store from a setting and supplies the wiping and error-text helpers that
 * go with it. A setting that cannot be used still yields a backend object, one that refuses each
 * operation with the reason, so callers meet the problem as an ordinary `CredentialFailure` and
 * never get a null pointer from a bad setting.
 */
#include "auth/credential_backend.h"

#include <string.h>  // explicit_bzero

#include <cstdlib>

#include <fmt/format.h>

#include "auth/credential_backend_libsecret.h"
#include "auth/credential_backend_memory.h"

namespace qm::auth {
namespace {

constexpr const char* kStoreEnvVar = "QUILLMERE_CREDENTIAL_STORE";

// Stands in for a store the setting names wrongly: every operation says why it cannot be reached.
class MisconfiguredBackend final : public CredentialBackend {
 public:
  explicit MisconfiguredBackend(std::string reason) : reason_(std::move(reason)) {}

  std::expected<SecretBytes, CredentialFailure> read(const CredentialEntry&) override { return refuse(); }
  std::expected<void, CredentialFailure> write(const CredentialEntry&, std::span<const std::uint8_t>) override {
    return refuse();
  }
  std::expected<void, CredentialFailure> remove(const CredentialEntry&) override { return refuse(); }

 private:
  // Returns the bare `unexpected`, which converts to the result type of `read` as well as to that
  // of `write` and `remove`.
  std::unexpected<CredentialFailure> refuse() const {
    return std::unexpected(CredentialFailure::misconfigured(reason_));
  }
  std::string reason_;
};

}  // namespace

void wipe_memory(void* p, std::size_t n) noexcept {
  // The guard covers empty containers, whose data pointer may be null.
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

// Covers the current `size()` characters only, so call it before clearing or shortening the
// string.
void wipe_string(std::string& s) noexcept { wipe_memory(s.data(), s.size()); }

std::string windows_code_text(std::uint32_t code) {
  switch (code) {
    case kErrorNoSuchLogonSession: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case kErrorNotFound: return "Windows ERROR_NOT_FOUND";
    case kErrorBadUsername: return "Windows ERROR_BAD_USERNAME";
    case kErrorInvalidFlags: return "Windows ERROR_INVALID_FLAGS";
    case kErrorInvalidParameter: return "Windows ERROR_INVALID_PARAMETER";
    // A code without a name keeps its number: 5 gives "Windows error code 5".
    default: return fmt::format("Windows error code {}", code);
  }
}

std::string failure_text(const CredentialFailure& failure) {
  // A lambda, so the cause is read only for the kinds that quote it; `NotFound` returns without
  // it. The variant has two alternatives, so when it is not a code it holds the text.
  const auto cause = [&] {
    if (const auto* code = std::get_if<std::uint32_t>(&failure.cause)) return windows_code_text(*code);
    return std::get<std::string>(failure.cause);
  };
  switch (failure.kind) {
    case CredentialFailure::Kind::NotFound: return "No matching entry found in secure storage";
    case CredentialFailure::Kind::Unreachable:
    case CredentialFailure::Kind::Misconfigured: return "Couldn't access platform secure storage: " + cause();
    case CredentialFailure::Kind::Failure: break;
  }
  return "Platform secure storage failure: " + cause();
}

std::shared_ptr<CredentialBackend> make_credential_backend(std::string_view config) {
  if (config.empty()) return std::make_shared<SecretServiceBackend>();
  if (config == "memory" || config.starts_with("memory:")) {
    // Seven is the length of "memory:", so "memory:abc" passes on "abc". Plain "memory" needs its
    // own case because `substr(7)` on six characters throws. Both "memory" and "memory:" end up
    // with empty options, while "memoryx" counts as an unknown store.
    const std::string_view options = config == "memory" ? std::string_view{} : config.substr(7);
    auto store = MemoryCredentialBackend::from_options(options);
    if (store) return std::move(*store);
    return std::make_shared<MisconfiguredBackend>(fmt::format("{}: {}", kStoreEnvVar, store.error()));
  }
  return std::make_shared<MisconfiguredBackend>(
      fmt::format("{}: unknown credential store \"{}\"", kStoreEnvVar, config));
}

std::shared_ptr<CredentialBackend> configured_credential_backend() {
  const char* value = std::getenv(kStoreEnvVar);
  // A null pointer must not reach the `string_view` constructor, so an unset variable becomes the
  // empty setting.
  return make_credential_backend(value != nullptr ? value : "");
}

}  // namespace qm::auth
