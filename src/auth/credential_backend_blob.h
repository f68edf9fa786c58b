#pragma once
// The layer every credential backend sits under: the description of the session's entry, the
// credential manager's property limits, the blob's encoding (the text as UTF-16 little-endian without
// a terminating NUL) and the client's error texts. An entry written in this form by an earlier
// installation reads back unchanged.
//
// Every buffer made here is a SecretBytes/SecretChars (zeroed before release). Pure functions,
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "auth/credential_backend.h"

namespace qm::auth {

inline constexpr std::string_view kCredentialService = "quillmere";
inline constexpr std::string_view kCredentialUser = "token_session";
inline constexpr std::string_view kCredentialTarget = "token_session.quillmere";  // user "." service

// The credential manager's limits, in characters (UTF-16 code units) or, for the blob, bytes.
inline constexpr std::size_t kMaxUserLength = 513;
inline constexpr std::size_t kMaxTargetLength = 32767;
inline constexpr std::size_t kMaxTargetAliasLength = 256;
inline constexpr std::size_t kMaxCommentLength = 256;
inline constexpr std::size_t kMaxBlobBytes = 2560;

// "Attribute 'P' is longer than platform limit of N chars".
std::string too_long_text(std::string_view property, std::size_t limit);
// "Attribute P is invalid: REASON".
std::string invalid_attribute_text(std::string_view property, std::string_view reason);
// "Data is not UTF-8 encoded": a blob of odd length or not valid UTF-16LE.
inline constexpr std::string_view kBadDataText = "Data is not UTF-8 encoded";

// The session's entry: service "quillmere", user "token_session", target "token_session.quillmere",
// type 1, no alias, a comment naming this client and its version.
CredentialEntry session_credential_entry();

// Checks `entry` against the limits: user, target (also not empty), target alias and comment.
// Error: the too-long or invalid text of the first property that fails.
std::expected<void, std::string> check_credential_entry(const CredentialEntry& entry);

// `text` (UTF-8) as UTF-16LE bytes. Error: the too-long text for "password encoded as UTF-16" when
// the result would exceed 2560 bytes, or the bad-data text when `text` is not UTF-8.
std::expected<SecretBytes, std::string> encode_credential_blob(std::string_view text);

// The UTF-8 text of a UTF-16LE blob. Error: the bad-data text.
std::expected<SecretChars, std::string> decode_credential_blob(std::span<const std::uint8_t> blob);

}  // namespace qm::auth
