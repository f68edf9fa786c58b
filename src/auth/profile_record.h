#pragma once
// The account profile of GET `users/profile`, the per-source cursors it carries, and the answers of
// the commands `get_user_profile` and `get_current_session`.
//
// The three records are read leniently but strictly typed: every named field may be missing, every key
// a record does not name is kept, in arrival order, in its `extra`, and a named field of the wrong JSON
// type fails the whole read (the error text names the field's path). Readers never fail on an unknown
// key. A record is written back as an object of its named fields in order, absent ones as null,
// followed by its `extra` members. `raw` is never read or written by these functions: the profile
// fetch stores the reply object there.
//
// Plain values and pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/token_session.h"
#include "time/clock.h"

namespace qm::auth {

inline constexpr std::string_view kIMessageSource = "imessages";
inline constexpr std::string_view kWhatsAppSource = "whatsapp";
// iMessage cursors at or above this are ignored by their readers (they read as 0).
inline constexpr std::int64_t kIMessageCursorLimit = 1'000'000'000;

struct ExternalSourceExtraData {
  std::optional<std::int32_t> last_imsg_id;
  std::optional<std::int32_t> last_msg_id;    // older name of last_imsg_id
  std::optional<std::int32_t> first_imsg_id;
  std::optional<std::int32_t> first_msg_id;   // older name of first_imsg_id
  std::optional<nlohmann::ordered_json> last_wamsg_id;   // any JSON value, passed through
  std::optional<nlohmann::ordered_json> first_wamsg_id;  // any JSON value
  std::optional<bool> sync_complete;
  std::optional<bool> historical_sync_complete;  // older name of sync_complete
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct ExternalSource {
  std::optional<std::string> user_id;
  std::optional<std::string> source_name;
  std::optional<std::string> status;
  std::optional<ExternalSourceExtraData> extra_data;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct UserProfileResponse {
  std::optional<std::string> id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> onboarding_step;
  bool is_active = false;
  std::optional<std::string> tz_name;
  std::optional<time::SystemTime> created_at;
  std::optional<nlohmann::ordered_json> privacy_consent;
  std::optional<std::vector<ExternalSource>> external_sources;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // The reply object as received; set only by the profile fetch.
  std::optional<nlohmann::ordered_json> raw;
};

// Reading. The error is a text for `AuthError::Json`.
std::expected<UserProfileResponse, std::string> read_user_profile(const nlohmann::ordered_json& value);
std::expected<ExternalSourceExtraData, std::string> read_extra_data(const nlohmann::ordered_json& value);
// `text` through the shared strict reader (a key given twice, at any depth, is refused), then
// `read_user_profile`. `raw` stays absent.
std::expected<UserProfileResponse, std::string> parse_user_profile(std::string_view text);

// The records' JSON forms. `created_at` is RFC 3339 in UTC with "Z". An `extra` key that equals a
// named field is left out (the named field wins).
nlohmann::ordered_json json_form(const UserProfileResponse& profile);
nlohmann::ordered_json json_form(const ExternalSource& source);
nlohmann::ordered_json json_form(const ExternalSourceExtraData& data);

// The first source whose `source_name` equals `name` byte for byte, or null.
const ExternalSource* find_source(const UserProfileResponse& profile, std::string_view name);

// Effective cursors, 0 meaning "no cursor".
// From the "imessages" source: last_imsg_id, else last_msg_id; 0 when both are absent, without the
// source or its extra_data, or when the value is at or above kIMessageCursorLimit.
std::int64_t imessage_forward_anchor(const UserProfileResponse& profile);
// first_imsg_id, else first_msg_id, by the same rules.
std::int64_t imessage_backfill_ceiling(const UserProfileResponse& profile);
// From the "whatsapp" source: first_wamsg_id when it is a JSON integer (not a float) above 0 that fits
// 64 signed bits; 0 otherwise.
std::int64_t whatsapp_backfill_ceiling(const UserProfileResponse& profile);
// last_wamsg_id by the same rules.
std::int64_t whatsapp_forward_cursor(const UserProfileResponse& profile);
// The source's sync_complete, else historical_sync_complete; absent without either, the source or
// its extra_data.
std::optional<bool> source_sync_complete(const UserProfileResponse& profile, std::string_view source_name);

// What `get_user_profile` answers: the record's `raw` when set, else its JSON form; null without a
// record.
nlohmann::ordered_json profile_result(const std::optional<UserProfileResponse>& profile);
// What `get_current_session` answers: the session's front-end form (never its tokens), or null when
// signed out.
nlohmann::ordered_json session_result(const std::optional<TokenSession>& session);

}  // namespace qm::auth
