#pragma once
// Where the signed-in session is kept between runs: one generic credential, looked up by its target
// name and type. A `CredentialBackend` reads, writes and deletes the raw blob; the rules of the blob
// (the entry's description and limits, the UTF-16LE encoding, the error texts) live above it in
// credential_backend_blob.h, so every backend behaves alike.
//
// Backends: the desktop's Secret Service through libsecret (the default) and an in-memory store for
// tests (`QUILLMERE_CREDENTIAL_STORE=memory[:options]`, see credential_backend_memory.h). There is no
// plain-file store: it would keep tokens in the clear.
//
// Buffers holding a blob are `SecretBytes`/`SecretChars`, whose storage is zeroed (explicit_bzero)
// before it is freed, growth included. Copies inside GLib and the Secret Service are beyond reach.
//
// Thread-safety: backends may be called from any thread concurrently.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::auth {

// Zeroes `n` bytes at `p` in a way the compiler may not drop.
void wipe_memory(void* p, std::size_t n) noexcept;

// An allocator whose storage is wiped before it goes back to the heap.
template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecretChars = std::vector<char, ZeroingAllocator<char>>;

// Zeroes the text of `s` in place (the string keeps its length).
void wipe_string(std::string& s) noexcept;

// The generic credential as the credential manager describes it.
struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;        // what identifies the entry, with `type`
  std::uint32_t type = 1;    // CRED_TYPE_GENERIC
  std::string target_alias;  // empty
  std::string comment;       // the Secret Service item's label
  std::uint32_t persistence = 3;  // CRED_PERSIST_ENTERPRISE
};

// Windows error codes the texts name.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr std::uint32_t kErrorBadUsername = 2202;

// Why a backend operation did not succeed. The cause is a Windows error code (the memory backend
// speaks the credential manager's codes) or the backend's own text (libsecret).
struct CredentialFailure {
  enum class Kind {
    NotFound,       // no such entry
    Unreachable,    // the store cannot be reached at all (no session bus, no Secret Service on it)
    Misconfigured,  // the setting names no usable store; reads as Unreachable, but a mistake to report
    Failure,        // anything else, a store that is there but refuses included
  };
  Kind kind = Kind::Failure;
  std::variant<std::uint32_t, std::string> cause;

  static CredentialFailure not_found() { return {Kind::NotFound, kErrorNotFound}; }
  static CredentialFailure unreachable(std::variant<std::uint32_t, std::string> c) {
    return {Kind::Unreachable, std::move(c)};
  }
  static CredentialFailure misconfigured(std::string c) { return {Kind::Misconfigured, std::move(c)}; }
  static CredentialFailure failure(std::variant<std::uint32_t, std::string> c) {
    return {Kind::Failure, std::move(c)};
  }
};

// "Windows ERROR_INVALID_PARAMETER" for the five named codes, else "Windows error code N".
std::string windows_code_text(std::uint32_t code);

// The client's error text: "No matching entry found in secure storage",
// "Couldn't access platform secure storage: " + cause, "Platform secure storage failure: " + cause.
std::string failure_text(const CredentialFailure& failure);

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // The entry's blob. NotFound when there is none. Leaves the store unchanged.
  virtual std::expected<SecretBytes, CredentialFailure> read(const CredentialEntry& entry) = 0;
  // Creates or replaces the entry with `blob`. On failure the stored entry is as it was.
  virtual std::expected<void, CredentialFailure> write(const CredentialEntry& entry,
                                                       std::span<const std::uint8_t> blob) = 0;
  // Deletes the entry; NotFound when there was none.
  virtual std::expected<void, CredentialFailure> remove(const CredentialEntry& entry) = 0;
};

// A backend from the value of QUILLMERE_CREDENTIAL_STORE: empty → the Secret Service, "memory" or
// "memory:<options>" → a fresh memory store. Any other value, or options that do not parse, gives a
// store that answers every operation with Misconfigured and a text naming the problem, so a mistyped
// setting is seen and never silently falls back to another store.
std::shared_ptr<CredentialBackend> make_credential_backend(std::string_view config);

// `make_credential_backend` of QUILLMERE_CREDENTIAL_STORE (unset reads as empty): a new backend on
// every call. The session's store makes it at its first use (token_store.h).
std::shared_ptr<CredentialBackend> configured_credential_backend();

}  // namespace qm::auth
