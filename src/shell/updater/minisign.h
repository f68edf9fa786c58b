#pragma once
// Minisign signatures as update feeds carry them: the public key is base64 of a minisign public-key
// file (an untrusted comment line, then the key line: algorithm "Ed", an 8-byte key id, a 32-byte
// Ed25519 key), a signature is base64 of a minisign signature file (untrusted comment, signature
// line, "trusted comment: " line, global signature line). A file verifies only when the key ids
// match, the signature over the file holds ("Ed": over its bytes; "ED": over its BLAKE2b-512 hash)
// and the global signature over the signature bytes and the trusted comment holds.
//
// `Verifier` hashes a file as it arrives, so a prehashed signature is checked in bounded memory; a
// legacy ("Ed") one needs the whole file and is checked over a read-only mapping of it.
// Thread-compatible; libsodium is initialised on first use.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qm::shell::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

// Error: why the text is not such a key or signature.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
std::expected<Signature, std::string> parse_signature(std::string_view base64_text);

class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The next piece of the file (hashed only for a prehashed signature).
  void update(std::string_view piece);
  // Checks the signature of the file, all of which has passed `update`, stored at `path` (read
  // again only for a legacy signature). Error: which check failed.
  std::expected<void, std::string> finish(const std::filesystem::path& path);

 private:
  struct State;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<State> state_;
};

// Reads the file at `path` (no symlink followed) and verifies it as above.
std::expected<void, std::string> verify_file(const std::filesystem::path& path, const PublicKey& key,
                                             const Signature& signature);

}  // namespace qm::shell::updater
