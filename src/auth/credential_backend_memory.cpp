/*
 * Keeps blobs in a map keyed by target and type, and can make operations fail, hang or return
 * damaged data on request. read, write and remove each take the mutex, let take_fault decide
 * whether to fail or wait, and only then touch the map. A hang gives the mutex up while it waits,
 * so other calls go on and release_hangs can end it. from_options builds a store from text, while
 * put and stored reach the map without passing the faults.
 */
#include "auth/credential_backend_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "auth/credential_backend_blob.h"

namespace qm::auth {
namespace {

// Read, Write and Remove become 0, 1 and 2, the slots of `faults_`; a further Op needs a larger
// array.
constexpr std::size_t index_of(MemoryCredentialBackend::Op op) { return static_cast<std::size_t>(op); }

std::optional<std::uint32_t> parse_code(std::string_view text) {
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The whole text must be a decimal number: "1168x" stops early and 4294967296 does not fit in 32
  // bits, so both are refused.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return code;
}

// The whole file into a zeroing buffer.
std::expected<SecretChars, std::string> read_seed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open seed file {}: {}", path, std::strerror(errno)));
  SecretChars text;
  // A starting size, not a limit; a longer file makes the buffer grow.
  text.reserve(8192);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because the wipe and the close may change errno before the message is
      // built.
      const int err = errno;
      wipe_memory(chunk, sizeof chunk);
      ::close(fd);
      return std::unexpected(fmt::format("cannot read seed file {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.insert(text.end(), chunk, chunk + n);
  }
  // The stack buffer still holds the last part of the secret and does not zero itself, so both
  // ways out of the loop wipe it.
  wipe_memory(chunk, sizeof chunk);
  ::close(fd);
  return text;
}

// What a failed call with `code` reports, as the credential manager's client sees it.
CredentialFailure failure_for_code(MemoryCredentialBackend::Op op, std::uint32_t code) {
  if (code == kErrorNoSuchLogonSession) return CredentialFailure::unreachable(code);
  // A write cannot report a missing entry, so there the same code falls through to a plain failure
  // that carries it.
  if (code == kErrorNotFound && op != MemoryCredentialBackend::Op::Write) return CredentialFailure::not_found();
  return CredentialFailure::failure(code);
}

}  // namespace

MemoryCredentialBackend::~MemoryCredentialBackend() = default;

std::expected<std::shared_ptr<MemoryCredentialBackend>, std::string> MemoryCredentialBackend::from_options(
    std::string_view options) {
  auto store = std::make_shared<MemoryCredentialBackend>();
  bool have_fault = false;
  const auto set_only_fault = [&](MemoryFault fault, std::string_view item) -> std::expected<void, std::string> {
    // Refuses any second fault, even a repeated one: "hang,hang" is an error.
    if (have_fault) return std::unexpected(fmt::format("more than one fault option at \"{}\"", item));
    have_fault = true;
    store->set_fault(fault);
    return {};
  };
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    // "seed=a.json,fail=5" gives "seed=a.json" first and leaves "fail=5". A seed path therefore
    // cannot contain a comma. One trailing comma is harmless, but an empty item before another
    // comma is an unknown option.
    const std::string_view item = options.substr(0, comma);
    options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
    // Starts out as success, which the seed branch leaves as it is.
    std::expected<void, std::string> done;
    if (item.starts_with("seed=")) {
      const std::string path(item.substr(5));
      auto text = read_seed(path);
      if (!text) return std::unexpected(text.error());
      auto blob = encode_credential_blob(std::string_view(text->data(), text->size()));
      if (!blob) return std::unexpected(fmt::format("seed file {}: {}", path, blob.error()));
      // put ignores faults, so the seed is stored even when a fault option came before it.
      store->put(kCredentialTarget, 1, *blob);
    } else if (item.starts_with("fail=")) {
      const auto code = parse_code(item.substr(5));
      if (!code) return std::unexpected(fmt::format("bad error code in \"{}\"", item));
      done = set_only_fault(MemoryFault::windows_code(*code), item);
    } else if (item == "unreachable") {
      done = set_only_fault(MemoryFault::unreachable(), item);
    } else if (item == "oddblob") {
      done = set_only_fault(MemoryFault::odd_blob(), item);
    } else if (item == "hang") {
      done = set_only_fault(MemoryFault::hang(), item);
    } else {
      return std::unexpected(fmt::format("unknown option \"{}\"", item));
    }
    if (!done) return std::unexpected(done.error());
  }
  return store;
}

// The caller must hold `lock` on mu_. It is held again on return, but a hang lets it go in
// between, so nothing read from the map before this call can be relied on afterwards.
std::optional<CredentialFailure> MemoryCredentialBackend::take_fault(Op op, std::unique_lock<std::mutex>& lock) {
  const MemoryFault fault = faults_[index_of(op)];
  switch (fault.kind) {
    case MemoryFault::Kind::None:
    // Not a failure to report here; read itself spoils the blob.
    case MemoryFault::Kind::OddBlob:
      return std::nullopt;
    case MemoryFault::Kind::Code:
      return failure_for_code(op, fault.code);
    case MemoryFault::Kind::Unreachable:
      return CredentialFailure::unreachable(kErrorNoSuchLogonSession);
    case MemoryFault::Kind::Hang: {
      // Each waiter remembers the number it arrived with. One that arrives at 3 leaves once the
      // number is no longer 3, so a spurious wake-up does not free it, and a call starting after a
      // release waits for the next one.
      const std::uint64_t generation = release_generation_;
      ++hung_;
      released_.wait(lock, [&] { return release_generation_ != generation; });
      --hung_;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<SecretBytes, CredentialFailure> MemoryCredentialBackend::read(const CredentialEntry& entry) {
  std::unique_lock lock(mu_);
  if (auto failed = take_fault(Op::Read, lock)) return std::unexpected(std::move(*failed));
  const auto it = entries_.find(Key{entry.target, entry.type});
  // Looked at again after take_fault, so a read that hung follows the fault set by the time it
  // wakes.
  if (faults_[index_of(Op::Read)].kind == MemoryFault::Kind::OddBlob) {
    SecretBytes odd;
    if (it != entries_.end()) odd = it->second;
    odd.push_back(0);
    // A 4-byte blob becomes 5 bytes and a 3-byte one also 5, through 4. With no entry the answer
    // is a single zero byte, not "not found".
    if (odd.size() % 2 == 0) odd.push_back(0);
    return odd;
  }
  if (it == entries_.end()) return std::unexpected(CredentialFailure::not_found());
  return it->second;
}

std::expected<void, CredentialFailure> MemoryCredentialBackend::write(const CredentialEntry& entry,
                                                                      std::span<const std::uint8_t> blob) {
  std::unique_lock lock(mu_);
  if (auto failed = take_fault(Op::Write, lock)) return std::unexpected(std::move(*failed));
  entries_[Key{entry.target, entry.type}] = SecretBytes(blob.begin(), blob.end());
  return {};
}

std::expected<void, CredentialFailure> MemoryCredentialBackend::remove(const CredentialEntry& entry) {
  std::unique_lock lock(mu_);
  if (auto failed = take_fault(Op::Remove, lock)) return std::unexpected(std::move(*failed));
  if (entries_.erase(Key{entry.target, entry.type}) == 0) return std::unexpected(CredentialFailure::not_found());
  return {};
}

// Does not wake calls that are already hanging; release_hangs is needed for that.
void MemoryCredentialBackend::set_fault(Op op, MemoryFault fault) {
  std::lock_guard lock(mu_);
  faults_[index_of(op)] = fault;
}

void MemoryCredentialBackend::set_fault(MemoryFault fault) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) f = fault;
}

void MemoryCredentialBackend::release_hangs() {
  {
    std::lock_guard lock(mu_);
    // Changed under the mutex so that a waiter cannot test the old number and then miss the
    // notification before it sleeps.
    ++release_generation_;
  }
  released_.notify_all();
}

std::size_t MemoryCredentialBackend::hung_count() const {
  std::lock_guard lock(mu_);
  return hung_;
}

// An absent entry gives nullopt, while a stored empty blob gives an empty buffer. The result is a
// copy, so later writes do not affect it.
std::optional<SecretBytes> MemoryCredentialBackend::stored(std::string_view target, std::uint32_t type) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(Key{std::string(target), type});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialBackend::put(std::string_view target, std::uint32_t type, std::span<const std::uint8_t> blob) {
  std::lock_guard lock(mu_);
  entries_[Key{std::string(target), type}] = SecretBytes(blob.begin(), blob.end());
}

}  // namespace qm::auth
