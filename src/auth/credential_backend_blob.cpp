/*
 * Builds the entry that names the session's credential, tests an entry against the property
 * limits, and converts the secret between UTF-8 and UTF-16LE bytes. The limit checks and the
 * encoder share one counter of UTF-16 units, so both measure text the same way. Malformed input in
 * either direction ends in an error text, with no replacement characters put in.
 */
#include "auth/credential_backend_blob.h"

#include <optional>

#include <fmt/format.h>

#include "build_config.h"
#include "text/utf8.h"

namespace qm::auth {
namespace {

constexpr bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 code units of UTF-8 `text`; absent when it is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = text::decode_next(text, pos);
    if (!cp) return std::nullopt;
    // U+1F600 counts as 2 because it needs a surrogate pair; U+00E9 counts as 1 although it takes
    // two bytes in UTF-8.
    units += *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

// Low byte first: 0x20AC goes out as AC 20.
void push_unit(SecretBytes& out, std::uint16_t u) {
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

std::expected<void, std::string> check_length(std::string_view value, std::string_view property,
                                              std::size_t limit) {
  const auto units = utf16_length(value);
  // Text that cannot be decoded has no length, so it shares the too-long answer.
  if (!units || *units > limit) return std::unexpected(too_long_text(property, limit));
  return {};
}

}  // namespace

std::string too_long_text(std::string_view property, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", property, limit);
}

std::string invalid_attribute_text(std::string_view property, std::string_view reason) {
  return fmt::format("Attribute {} is invalid: {}", property, reason);
}

CredentialEntry session_credential_entry() {
  CredentialEntry entry;
  entry.service = std::string(kCredentialService);
  entry.user = std::string(kCredentialUser);
  entry.target = std::string(kCredentialTarget);
  entry.comment = fmt::format("Quillmere token store {} for service '{}' and user '{}'", QM_VERSION,
                              kCredentialService, kCredentialUser);
  return entry;
}

std::expected<void, std::string> check_credential_entry(const CredentialEntry& entry) {
  // The order decides which error is reported when several properties are wrong. Of the four, only
  // the target must not be empty.
  if (auto ok = check_length(entry.user, "user", kMaxUserLength); !ok) return ok;
  if (entry.target.empty()) return std::unexpected(invalid_attribute_text("target", "cannot be empty"));
  if (auto ok = check_length(entry.target, "target", kMaxTargetLength); !ok) return ok;
  if (auto ok = check_length(entry.target_alias, "target alias", kMaxTargetAliasLength); !ok) return ok;
  return check_length(entry.comment, "comment", kMaxCommentLength);
}

std::expected<SecretBytes, std::string> encode_credential_blob(std::string_view text) {
  // Measured first, so an oversized text is refused before anything is copied.
  const auto units = utf16_length(text);
  if (!units) return std::unexpected(std::string(kBadDataText));
  // 1280 units make exactly 2560 bytes and pass; 1281 units are refused.
  if (*units * 2 > kMaxBlobBytes) return std::unexpected(too_long_text("password encoded as UTF-16", kMaxBlobBytes));
  SecretBytes out;
  // The exact final size, so the buffer never moves while the secret is being written.
  out.reserve(*units * 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Dereferenced without a test because utf16_length has already decoded this whole text; the
    // call also moves `pos` on.
    const char32_t cp = *text::decode_next(text, pos);
    if (cp >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      push_unit(out, static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      push_unit(out, static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      push_unit(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::expected<SecretChars, std::string> decode_credential_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() % 2 != 0) return std::unexpected(std::string(kBadDataText));
  const std::size_t n = blob.size() / 2;
  const auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  };
  SecretChars out;
  out.reserve(n * 3);  // the most UTF-8 one code unit can need, so the buffer never moves
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t u = unit(i);
    if (is_high_surrogate(u)) {
      // The bounds test must come first, or unit(i + 1) would read past the blob when it ends in a
      // high surrogate.
      if (i + 1 >= n || !is_low_surrogate(unit(i + 1))) return std::unexpected(std::string(kBadDataText));
      // Moving `i` here consumes the low half, which the next pass would otherwise refuse as
      // unpaired.
      const std::uint16_t low = unit(++i);
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_low_surrogate(u)) {
      return std::unexpected(std::string(kBadDataText));
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace qm::auth
