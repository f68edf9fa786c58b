/*
 * Decodes minisign keys and signatures from their double base64 wrapping and checks a package
 * against them. The parsers produce fixed-size key and signature records; a Verifier takes those,
 * hashes the pieces it is fed, and in finish compares key ids, then the file's signature, then the
 * global one. Prehashed signatures are checked over the running digest, while legacy ones make
 * finish map the stored file itself. verify_file drives the same Verifier from disk.
 */
#include "shell/updater/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qm::shell::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// One read of up to 1 MiB at a time, so memory use does not grow with the package.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so only a negative result counts as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::expected<std::string, std::string> from_base64(std::string_view text, std::string_view what) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
  // Decoded bytes never outnumber the base64 characters, so the text's own length is room enough;
  // the string is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // CR and LF are skipped, so wrapped text decodes. Because an end pointer is passed, the decoder
  // can stop early at a foreign character and still return 0; comparing end with the text's end is
  // what refuses such trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(fmt::format("{} is not valid base64", what));
  }
  out.resize(len);
  return out;
}

// The lines of a minisign file, each without its line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line may lack its line feed; a text that ends with one does not yield an extra
    // empty line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool ed25519_ok(const unsigned char* sig, const unsigned char* msg, std::size_t len, const PublicKey& key) {
  return crypto_sign_verify_detached(sig, msg, len, key.key.data()) == 0;
}

// The signed message is the 64 raw signature bytes followed directly by the trusted comment,
// without its prefix or line end. This ties the comment to this one file signature, so neither can
// be swapped alone.
std::expected<void, std::string> check_global(const PublicKey& key, const Signature& s) {
  std::string signed_text(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  signed_text += s.trusted_comment;
  if (!ed25519_ok(s.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                  signed_text.size(), key)) {
    return std::unexpected("the global signature does not verify (trusted comment altered?)");
  }
  return {};
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& s) {
  if (key.key_id != s.key_id) return std::unexpected("the signature was made with another key");
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, std::string> verify_legacy(const std::filesystem::path& path, const PublicKey& key,
                                               const Signature& s) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot open the package: {}", std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("the package is not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty package is checked as an empty message; the dummy
  // byte only supplies a valid pointer.
  if (size == 0) {
    const unsigned char none = 0;
    if (!ed25519_ok(s.signature.data(), &none, 0, key)) return std::unexpected("the file's signature does not verify");
    return {};
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected(fmt::format("cannot map the package: {}", std::strerror(errno)));
  // The result is kept in a variable so that the mapping is released whether or not the signature
  // holds.
  const bool ok = ed25519_ok(s.signature.data(), static_cast<const unsigned char*>(map), size, key);
  ::munmap(map, size);
  if (!ok) return std::unexpected("the file's signature does not verify");
  return {};
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  auto text = from_base64(base64_text, "the public key");
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  if (lines.size() < 2) return std::unexpected("the public key has no key line");
  auto raw = from_base64(lines[1], "the public key's key line");
  if (!raw) return std::unexpected(raw.error());
  // The key line decodes to 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all, which
  // gives the offsets 2 and 10 below.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
  auto text = from_base64(base64_text, "the signature");
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  if (lines.size() < 4) return std::unexpected("the signature is incomplete");
  auto raw = from_base64(lines[1], "the signature line");
  if (!raw) return std::unexpected(raw.error());
  // 2 algorithm bytes, 8 key id bytes and 64 signature bytes make 74. The copies below rely on
  // this check for their bounds.
  if (raw->size() != 74) return std::unexpected("the signature line has the wrong length");
  Signature s;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the signature's algorithm is not Ed25519");
  }
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected("the signature has no trusted comment");
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = from_base64(lines[3], "the global signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return std::unexpected("the global signature has the wrong length");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// BLAKE2b-512 through OpenSSL: on this kind of machine it hashes about twice as fast as libsodium's.
struct Verifier::State {
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  bool ok = hash != nullptr && EVP_DigestInit_ex(hash, EVP_blake2b512(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(hash); }
};

Verifier::Verifier(PublicKey key, Signature signature)
    : key_(key), signature_(std::move(signature)), state_(std::make_unique<State>()) {}

Verifier::~Verifier() = default;

// Pieces must come in file order, without gaps. A failed hash step leaves ok false, later pieces
// are then skipped, and finish reports the failure.
void Verifier::update(std::string_view piece) {
  if (!signature_.prehashed || piece.empty() || !state_->ok) return;
  state_->ok = EVP_DigestUpdate(state_->hash, piece.data(), piece.size()) == 1;
}

// The key id goes first so that a package signed with another key gets its own message instead of
// a plain mismatch. Success needs the file's signature and the global signature both to hold.
std::expected<void, std::string> Verifier::finish(const std::filesystem::path& path) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
  if (auto id = check_key_id(key_, signature_); !id) return id;
  if (signature_.prehashed) {
    std::array<unsigned char, 64> digest{};
    unsigned int digest_len = 0;
    // Finalising ends the hash state, so a prehashed signature allows one finish per Verifier.
    if (!state_->ok || EVP_DigestFinal_ex(state_->hash, digest.data(), &digest_len) != 1 || digest_len != digest.size()) {
      return std::unexpected("the package could not be hashed");
    }
    if (!ed25519_ok(signature_.signature.data(), digest.data(), digest.size(), key_)) {
      return std::unexpected("the file's signature does not verify");
    }
  } else if (auto file = verify_legacy(path, key_, signature_); !file) {
    return file;
  }
  return check_global(key_, signature_);
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, const PublicKey& key,
                                             const Signature& signature) {
  Verifier verifier(key, signature);
  // A legacy signature skips this read loop, because finish opens and maps the file itself.
  if (signature.prehashed) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(fmt::format("cannot open the package: {}", std::strerror(errno)));
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      // A read interrupted by a signal is simply repeated; nothing was consumed.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
      if (n == 0) break;
      verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  return verifier.finish(path);
}

}  // namespace qm::shell::updater
