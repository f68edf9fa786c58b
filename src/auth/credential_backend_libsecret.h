#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one item in the default
// collection, schema "com.vellomar.quillmere.Credential", attributes `target` (text) and `type`
// (integer), label = the entry's comment, the blob as a binary secret. Items are matched on the
// schema's name with the two attributes, so a save replaces the one item.
//
// No session bus (none to connect to, or none dbus-launch could start) or no Secret Service on it →
// Unreachable, "Secret Service unavailable: " + GLib's message; any other error (a keyring that answers
// but refuses) → Failure, "Secret Service error: " + GLib's message; no item → NotFound.
//
// libsecret keeps its own copies of the secret (in its secure memory) and the service keeps the
// item; what this class copies out is a SecretBytes. Calls block on D-Bus (GLib's default reply
// time-out) and may come from any thread concurrently.

#include "auth/credential_backend.h"

namespace qm::auth {

class SecretServiceBackend final : public CredentialBackend {
 public:
  SecretServiceBackend() = default;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  std::expected<SecretBytes, CredentialFailure> read(const CredentialEntry& entry) override;
  std::expected<void, CredentialFailure> write(const CredentialEntry& entry,
                                               std::span<const std::uint8_t> blob) override;
  std::expected<void, CredentialFailure> remove(const CredentialEntry& entry) override;
};

inline constexpr const char* kSecretSchemaName = "com.vellomar.quillmere.Credential";

}  // namespace qm::auth
