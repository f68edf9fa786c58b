/*
 * Turns a token session into the JSON blob that carries its tokens, reads such a text back, and
 * builds the token-free object for the front end. Reading parses strictly, lets `read_object` move
 * the strings out of the parsed tree, then wipes that tree. Writing checks the UTF-8 of the stored
 * texts first and then appends the JSON piece by piece to a `SecretChars` buffer. Type and UTF-8
 * errors name the key and not its value.
 */
#include "auth/token_session.h"

#include <array>

#include <fmt/format.h>

#include "json/reader.h"
#include "text/utf8.h"
#include "time/rfc3339.h"

namespace qm::auth {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kBlobInitialCapacity = 128;

void append(SecretChars& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A JSON string literal, escaped as the JSON library writes it (short escapes, else \u00xx).
void append_string(SecretChars& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : value) {
    // The range test below needs the unsigned value: where `char` is signed, a UTF-8 byte such as
    // 0xC3 is negative and would be escaped as a control character.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      default:
        if (byte < 0x20) {
          append(out, "\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          // Bytes from 0x80 up are copied as they are, so the output is valid JSON only if the
          // caller has checked the UTF-8.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Zeroes every string value below `j`; the tree's copies of the tokens die with it otherwise.
void wipe_json_strings(ordered_json& j) noexcept {
  if (j.is_string()) {
    wipe_string(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    // Iterating an object visits its values, so member names stay as they are.
    for (auto& child : j) wipe_json_strings(child);
  }
}

// The JSON library's parse errors end with "; last read: '...'", a copy of the input around the
// fault, which may be part of a token.
std::string without_echo(std::string text) {
  // Cuts from the marker to the end and keeps the position and reason before it; a text without
  // the marker comes back whole.
  if (const auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}

error::AuthError token_wrong_type(std::string_view key, std::string_view expected) {
  return error::AuthError::Json(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

// Moves the string at `key` out of `object`. Absent → nullopt in the outer optional.
std::expected<std::optional<std::string>, error::AuthError> take_string(ordered_json& object, std::string_view key,
                                                                        bool null_is_absent) {
  const auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>{};
  // With `null_is_absent` false, a null falls through to the type check and is refused like a
  // number would be.
  if (it->is_null() && null_is_absent) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(token_wrong_type(key, "a string"));
  // Moved, so the tree's member is left in a valid but unspecified state; take each key only once.
  return std::optional<std::string>(std::move(it->get_ref<std::string&>()));
}

// Empties the strings of `object` as it goes, on failure too, so the caller can't read the same
// tree again. Keys it does not name are ignored.
std::expected<TokenSession, error::AuthError> read_object(ordered_json& object) {
  if (!object.is_object())
    return std::unexpected(error::AuthError::Json("invalid type: expected a JSON object for a token session"));
  // Type faults are reported before missing fields, as a reader walking the keys would.
  TokenSession session;
  // Kept as optionals until all checks are done, which tells a missing key from an empty string;
  // the empty string is accepted.
  std::optional<std::string> access, refresh, expires, device;
  // Whatever is left of the tokens here on any exit (an error, or the husk of a move) is zeroed.
  struct Wipe {
    // References, so the destructor sees what the two locals hold at the moment of exit, not at
    // construction.
    std::optional<std::string>& a;
    std::optional<std::string>& r;
    ~Wipe() {
      if (a) wipe_string(*a);
      if (r) wipe_string(*r);
    }
  } wipe{access, refresh};
  for (const auto& [key, target] : std::array<std::pair<std::string_view, std::optional<std::string>*>, 4>{
           {{"access_token", &access}, {"refresh_token", &refresh}, {"expires_utc", &expires}, {"device_id", &device}}}) {
    // Null counts as a wrong type for these four.
    auto value = take_string(object, key, false);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  // May be missing but not null.
  auto token_type = take_string(object, "token_type", false);
  if (!token_type) return std::unexpected(token_type.error());
  for (const auto& [key, target] : std::array<std::pair<std::string_view, std::optional<std::string>*>, 3>{
           {{"session_id", &session.session_id}, {"user_name", &session.user_name}, {"user_id", &session.user_id}}}) {
    // Null and a missing key both leave these three absent, which matches the null that
    // `session_to_blob_json` writes for them.
    auto value = take_string(object, key, true);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  // Reached only when every type is right: {"user_id": 5} fails on `user_id`, not on the missing
  // `access_token`. With several fields missing, the first in this order is reported.
  if (!access) return std::unexpected(error::AuthError::Json(json::missing_field("access_token")));
  if (!refresh) return std::unexpected(error::AuthError::Json(json::missing_field("refresh_token")));
  if (!expires) return std::unexpected(error::AuthError::Json(json::missing_field("expires_utc")));
  if (!device) return std::unexpected(error::AuthError::Json(json::missing_field("device_id")));
  const auto when = time::parse_rfc3339(*expires);
  if (!when)
    return std::unexpected(error::AuthError::Json("invalid value for `expires_utc`: expected an RFC 3339 date-time"));
  session.access_token = std::move(*access);
  session.refresh_token = std::move(*refresh);
  session.expires_utc = *when;
  // When the key was missing, the member keeps the value that a new `TokenSession` starts with.
  if (*token_type) session.token_type = std::move(**token_type);
  session.device_id = std::move(*device);
  return session;
}

}  // namespace

// Covers the two tokens only; `device_id` and the other fields keep their text.
void wipe_tokens(TokenSession& session) noexcept {
  wipe_string(session.access_token);
  wipe_string(session.refresh_token);
}

std::expected<SecretChars, error::AuthError> session_to_blob_json(const TokenSession& session) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"access_token", &session.access_token},
      {"refresh_token", &session.refresh_token},
      {"token_type", &session.token_type},
      {"device_id", &session.device_id},
  };
  // Must come before any output, because `append_string` does not check what it copies.
  for (const auto& [key, value] : texts) {
    if (!text::is_valid_utf8(*value))
      return std::unexpected(error::AuthError::Json(fmt::format("invalid UTF-8 in `{}`", key)));
  }
  const std::pair<std::string_view, const std::optional<std::string>*> optionals[] = {
      {"session_id", &session.session_id}, {"user_name", &session.user_name}, {"user_id", &session.user_id}};
  for (const auto& [key, value] : optionals) {
    if (*value && !text::is_valid_utf8(**value)) {
      return std::unexpected(error::AuthError::Json(fmt::format("invalid UTF-8 in `{}`", key)));
    }
  }

  // Appending straight to this buffer avoids a JSON tree with token copies that would need wiping
  // afterwards.
  SecretChars out;
  out.reserve(kBlobInitialCapacity);
  const auto optional = [&](const std::optional<std::string>& value) {
    if (value) {
      append_string(out, *value);
    } else {
      // An absent value still gets its key, so the blob always has the same eight members in the
      // same order.
      append(out, "null");
    }
  };
  append(out, "{\"access_token\":");
  append_string(out, session.access_token);
  append(out, ",\"refresh_token\":");
  append_string(out, session.refresh_token);
  append(out, ",\"expires_utc\":");
  append_string(out, time::format_rfc3339_utc_auto(session.expires_utc));
  append(out, ",\"token_type\":");
  append_string(out, session.token_type);
  append(out, ",\"session_id\":");
  optional(session.session_id);
  append(out, ",\"device_id\":");
  append_string(out, session.device_id);
  append(out, ",\"user_name\":");
  optional(session.user_name);
  append(out, ",\"user_id\":");
  optional(session.user_id);
  out.push_back('}');
  return out;
}

std::expected<TokenSession, error::AuthError> session_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(error::AuthError::Json(without_echo(std::move(parsed.error()))));
  auto session = read_object(*parsed);
  // Runs after a failed read too: when a type error stops `read_object` early, the tokens it had
  // not yet taken are still whole in the tree.
  wipe_json_strings(*parsed);
  return session;
}

// Copies field by field, so a field added to `TokenSession` stays out of the front end until it is
// named here. Keep the two tokens out.
nlohmann::ordered_json session_frontend_json(const TokenSession& session) {
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["expires_utc"] = time::format_rfc3339_utc_auto(session.expires_utc);
  out["token_type"] = session.token_type;
  out["session_id"] = optional(session.session_id);
  out["device_id"] = session.device_id;
  out["user_name"] = optional(session.user_name);
  out["user_id"] = optional(session.user_id);
  return out;
}

}  // namespace qm::auth
