#pragma once
// A credential store in memory, for tests and scripted runs: entries live as long as the object and
// are never written anywhere. It answers as the Windows credential manager would, with its error
// codes, and can be told to misbehave per operation.
//
// Options (`QUILLMERE_CREDENTIAL_STORE=memory:<options>`, separated by ","):
//   seed=<file>   the file's text (UTF-8 JSON) is stored as the session's blob at start
//   fail=<code>   every operation fails with that Windows error code (1168 on read or delete is "not
//                 found", 1312 is "unreachable", as the credential manager reports them)
//   unreachable   every operation fails as unreachable (ERROR_NO_SUCH_LOGON_SESSION)
//   oddblob       every read answers a blob of odd length
//   hang          every operation blocks until `release_hangs`
// At most one fault option is allowed.
//
// Thread-safety: every method may be called from any thread concurrently. Stored blobs are zeroed
// when replaced, deleted or destroyed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/credential_backend.h"

namespace qm::auth {

struct MemoryFault {
  enum class Kind { None, Code, Unreachable, OddBlob, Hang };
  Kind kind = Kind::None;
  std::uint32_t code = 0;  // for Code

  static MemoryFault none() { return {}; }
  static MemoryFault windows_code(std::uint32_t c) { return {Kind::Code, c}; }
  static MemoryFault unreachable() { return {Kind::Unreachable, 0}; }
  static MemoryFault odd_blob() { return {Kind::OddBlob, 0}; }
  static MemoryFault hang() { return {Kind::Hang, 0}; }
};

class MemoryCredentialBackend final : public CredentialBackend {
 public:
  enum class Op { Read, Write, Remove };

  MemoryCredentialBackend() = default;
  MemoryCredentialBackend(const MemoryCredentialBackend&) = delete;
  MemoryCredentialBackend& operator=(const MemoryCredentialBackend&) = delete;
  ~MemoryCredentialBackend() override;

  // A store set up from the option text after "memory:" (may be empty). Error: a text naming the
  // option that does not parse, or the seed file that cannot be read.
  static std::expected<std::shared_ptr<MemoryCredentialBackend>, std::string> from_options(
      std::string_view options);

  std::expected<SecretBytes, CredentialFailure> read(const CredentialEntry& entry) override;
  std::expected<void, CredentialFailure> write(const CredentialEntry& entry,
                                               std::span<const std::uint8_t> blob) override;
  std::expected<void, CredentialFailure> remove(const CredentialEntry& entry) override;

  // The fault of one operation, or of all three; kept until changed.
  void set_fault(Op op, MemoryFault fault);
  void set_fault(MemoryFault fault);

  // Wakes every operation blocked by a hang fault; they then go on as if there had been no fault.
  // Later operations hang again while the fault stays set.
  void release_hangs();
  // Operations blocked by a hang fault right now.
  std::size_t hung_count() const;

  // Direct access to the stored blob of (target, type), bypassing faults: for tests.
  std::optional<SecretBytes> stored(std::string_view target, std::uint32_t type = 1) const;
  void put(std::string_view target, std::uint32_t type, std::span<const std::uint8_t> blob);

 private:
  using Key = std::pair<std::string, std::uint32_t>;

  // Applies the fault of `op` (waiting out a hang); the failure to answer, if any.
  std::optional<CredentialFailure> take_fault(Op op, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::map<Key, SecretBytes> entries_;
  MemoryFault faults_[3];
  std::uint64_t release_generation_ = 0;
  std::size_t hung_ = 0;
};

}  // namespace qm::auth
