/*
 * Reads a user profile from JSON into typed records, writes such records back as JSON, and derives
 * message cursors and sync state from them. Reading goes down from the profile to its sources and
 * their extra data, carrying a path so that an error names the exact member, and the first bad
 * member ends the whole read. Unknown members are kept in `extra` and written back after the known
 * ones. The cursor functions look up one source by name and answer 0 when it offers no usable id.
 */
#include "auth/profile_record.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/reader.h"
#include "time/rfc3339.h"

namespace qm::auth {
namespace {

using nlohmann::ordered_json;
// Where T is an optional, there are three outcomes: an error for a wrong type, an empty optional
// for null, and a value.
template <class T>
using Read = std::expected<T, std::string>;
using Failed = std::unexpected<std::string>;

std::string_view type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return "boolean";
    case ordered_json::value_t::number_integer:
    // Signed and unsigned are storage details of the JSON library, so messages call both an
    // integer.
    case ordered_json::value_t::number_unsigned: return "integer";
    case ordered_json::value_t::number_float: return "floating-point number";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    default: return "value";
  }
}

// "external_sources[0]" and "status" give "external_sources[0].status"; at the top level the key
// stands alone.
std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// A number in a text member reads "email: invalid type: integer, expected a string". An empty path
// stands for the whole document and is shown as "profile".
Failed wrong_type(std::string_view path, const ordered_json& v, std::string_view expected) {
  return Failed(fmt::format("{}: invalid type: {}, expected {}", path.empty() ? "profile" : path,
                            type_name(v), expected));
}

Read<std::optional<std::string>> opt_string(std::string_view path, const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrong_type(path, v, "a string");
  return v.get<std::string>();
}

Read<std::optional<bool>> opt_bool(std::string_view path, const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return wrong_type(path, v, "a boolean");
  return v.get<bool>();
}

Read<std::optional<std::int32_t>> opt_i32(std::string_view path, const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  // True for signed and unsigned integers but not for 5.0, which is reported as a wrong type.
  if (v.is_number_integer()) {
    auto n = json::as_int64(v);
    // The presence test must come before the dereference. 3000000000 is an integer but above
    // 2147483647, so it gets the range error and not the type error.
    if (n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(*n);
    }
    return Failed(fmt::format("{}: integer {} out of range for a 32-bit integer", path, v.dump()));
  }
  return wrong_type(path, v, "a 32-bit integer");
}

// Accepts every JSON type, so it has no error to pass on and its callers store the result directly
// instead of through assign.
std::optional<ordered_json> opt_any(const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

Read<std::optional<time::SystemTime>> opt_time(std::string_view path, const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrong_type(path, v, "an RFC 3339 date-time string");
  auto t = time::parse_rfc3339(v.get_ref<const std::string&>());
  // The message gives the path but leaves out the text that was refused.
  if (!t) return Failed(fmt::format("{}: not an RFC 3339 date-time with offset", path));
  return *t;
}

// Assigns a successful read to `field`, or passes the failure on.
template <class T>
Read<void> assign(std::optional<T>& field, Read<std::optional<T>> value) {
  // On failure the field keeps what it had; on success a null clears it.
  if (!value) return Failed(std::move(value.error()));
  field = std::move(*value);
  return {};
}

Read<ExternalSourceExtraData> read_extra_data_at(std::string_view path, const ordered_json& value) {
  if (!value.is_object()) return wrong_type(path, value, "an object");
  ExternalSourceExtraData d;
  for (const auto& [key, v] : value.items()) {
    const std::string at = child(path, key);
    // Starts as success, so the branches that cannot fail need not set it.
    Read<void> r;
    if (key == "last_imsg_id") r = assign(d.last_imsg_id, opt_i32(at, v));
    else if (key == "last_msg_id") r = assign(d.last_msg_id, opt_i32(at, v));
    else if (key == "first_imsg_id") r = assign(d.first_imsg_id, opt_i32(at, v));
    else if (key == "first_msg_id") r = assign(d.first_msg_id, opt_i32(at, v));
    else if (key == "last_wamsg_id") d.last_wamsg_id = opt_any(v);
    else if (key == "first_wamsg_id") d.first_wamsg_id = opt_any(v);
    else if (key == "sync_complete") r = assign(d.sync_complete, opt_bool(at, v));
    else if (key == "historical_sync_complete") r = assign(d.historical_sync_complete, opt_bool(at, v));
    else d.extra[key] = v;
    if (!r) return Failed(std::move(r.error()));
  }
  return d;
}

Read<ExternalSource> read_external_source_at(std::string_view path, const ordered_json& value) {
  if (!value.is_object()) return wrong_type(path, value, "an object");
  ExternalSource s;
  for (const auto& [key, v] : value.items()) {
    const std::string at = child(path, key);
    Read<void> r;
    if (key == "user_id") r = assign(s.user_id, opt_string(at, v));
    else if (key == "source_name") r = assign(s.source_name, opt_string(at, v));
    else if (key == "status") r = assign(s.status, opt_string(at, v));
    else if (key == "extra_data") {
      // Null is allowed and ends up the same as a missing member: no extra data.
      if (v.is_null()) {
        s.extra_data.reset();
      } else {
        // `at` goes down with the value, so a fault inside reads like
        // "external_sources[0].extra_data.last_msg_id".
        auto data = read_extra_data_at(at, v);
        if (!data) return Failed(std::move(data.error()));
        s.extra_data = std::move(*data);
      }
    } else {
      s.extra[key] = v;
    }
    if (!r) return Failed(std::move(r.error()));
  }
  return s;
}

Read<void> read_sources(std::string_view path, const ordered_json& v, UserProfileResponse& p) {
  // Null and an empty array stay distinct: null leaves no list and [] an empty one, and json_form
  // writes each back as it was.
  if (v.is_null()) {
    p.external_sources.reset();
    return {};
  }
  if (!v.is_array()) return wrong_type(path, v, "an array");
  std::vector<ExternalSource> list;
  list.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The index is part of the path, so the third source is reported as "external_sources[2]". One
    // bad source fails the whole list.
    auto s = read_external_source_at(fmt::format("{}[{}]", path, i), v[i]);
    if (!s) return Failed(std::move(s.error()));
    list.push_back(std::move(*s));
  }
  // Set only once every element has been read, so a failure never leaves a partial list in `p`.
  p.external_sources = std::move(list);
  return {};
}

// An empty field becomes an explicit null instead of being left out, so the known members are
// present in every output.
ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json or_null(const std::optional<std::int32_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json or_null(const std::optional<bool>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json or_null(const std::optional<ordered_json>& v) { return v ? *v : ordered_json(nullptr); }

void append_extra(ordered_json& out, const ordered_json& extra) {
  // A record without unknown members may hold something other than an object here, and then
  // nothing is added.
  if (!extra.is_object()) return;
  for (const auto& [key, v] : extra.items()) {
    // A known member that is already written wins over one of the same name in `extra`.
    if (!out.contains(key)) out[key] = v;
  }
}

// Null both when the source is missing and when it has no extra data. The pointer leads into
// `profile`, so it must not outlive it or a change to its source list.
const ExternalSourceExtraData* extra_data_of(const UserProfileResponse& profile, std::string_view source) {
  const ExternalSource* s = find_source(profile, source);
  return s && s->extra_data ? &*s->extra_data : nullptr;
}

std::int64_t imessage_cursor(const std::optional<std::int32_t>& current, const std::optional<std::int32_t>& older) {
  // `older` counts only when `current` is absent. With current 0 and older 50 the answer is 0, and
  // a current at or above the limit gives 0 without trying `older`.
  const std::optional<std::int32_t>& chosen = current ? current : older;
  if (!chosen || *chosen >= kIMessageCursorLimit) return 0;
  return *chosen;
}

}  // namespace

std::expected<ExternalSourceExtraData, std::string> read_extra_data(const ordered_json& value) {
  // The fixed root makes errors read as "extra_data.last_msg_id", although the value arrives on
  // its own.
  return read_extra_data_at("extra_data", value);
}

std::expected<UserProfileResponse, std::string> read_user_profile(const ordered_json& value) {
  if (!value.is_object()) return wrong_type("", value, "an object");
  UserProfileResponse p;
  for (const auto& [key, v] : value.items()) {
    Read<void> r;
    if (key == "id") r = assign(p.id, opt_string(key, v));
    else if (key == "first_name") r = assign(p.first_name, opt_string(key, v));
    else if (key == "last_name") r = assign(p.last_name, opt_string(key, v));
    else if (key == "email") r = assign(p.email, opt_string(key, v));
    else if (key == "onboarding_step") r = assign(p.onboarding_step, opt_string(key, v));
    else if (key == "is_active") {
      // Unlike its neighbours this member is not optional, so null is an error. If it is missing,
      // the record's default stays.
      if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
      p.is_active = v.get<bool>();
    } else if (key == "tz_name") r = assign(p.tz_name, opt_string(key, v));
    else if (key == "created_at") r = assign(p.created_at, opt_time(key, v));
    else if (key == "privacy_consent") p.privacy_consent = opt_any(v);
    else if (key == "external_sources") r = read_sources(key, v, p);
    else p.extra[key] = v;
    if (!r) return Failed(std::move(r.error()));
  }
  return p;
}

std::expected<UserProfileResponse, std::string> parse_user_profile(std::string_view text) {
  auto value = json::parse_strict(text);
  // Syntax errors and wrong members reach the caller through the same error string.
  if (!value) return Failed(std::move(value.error()));
  return read_user_profile(*value);
}

ordered_json json_form(const ExternalSourceExtraData& d) {
  // ordered_json keeps the order of insertion, so the assignments below fix the order of members
  // in the output.
  ordered_json out = ordered_json::object();
  out["last_imsg_id"] = or_null(d.last_imsg_id);
  out["last_msg_id"] = or_null(d.last_msg_id);
  out["first_imsg_id"] = or_null(d.first_imsg_id);
  out["first_msg_id"] = or_null(d.first_msg_id);
  out["last_wamsg_id"] = or_null(d.last_wamsg_id);
  out["first_wamsg_id"] = or_null(d.first_wamsg_id);
  out["sync_complete"] = or_null(d.sync_complete);
  out["historical_sync_complete"] = or_null(d.historical_sync_complete);
  append_extra(out, d.extra);
  return out;
}

ordered_json json_form(const ExternalSource& s) {
  ordered_json out = ordered_json::object();
  out["user_id"] = or_null(s.user_id);
  out["source_name"] = or_null(s.source_name);
  out["status"] = or_null(s.status);
  out["extra_data"] = s.extra_data ? json_form(*s.extra_data) : ordered_json(nullptr);
  append_extra(out, s.extra);
  return out;
}

ordered_json json_form(const UserProfileResponse& p) {
  ordered_json out = ordered_json::object();
  out["id"] = or_null(p.id);
  out["first_name"] = or_null(p.first_name);
  out["last_name"] = or_null(p.last_name);
  out["email"] = or_null(p.email);
  out["onboarding_step"] = or_null(p.onboarding_step);
  out["is_active"] = p.is_active;
  out["tz_name"] = or_null(p.tz_name);
  // Written anew from the parsed time, so the text may differ from the one that was read.
  out["created_at"] = p.created_at ? ordered_json(time::format_rfc3339_utc_auto(*p.created_at)) : ordered_json(nullptr);
  out["privacy_consent"] = or_null(p.privacy_consent);
  // Tests whether there is a list, not whether it has elements; an empty list is written as [].
  if (p.external_sources) {
    ordered_json list = ordered_json::array();
    for (const ExternalSource& s : *p.external_sources) list.push_back(json_form(s));
    out["external_sources"] = std::move(list);
  } else {
    out["external_sources"] = nullptr;
  }
  append_extra(out, p.extra);
  return out;
}

const ExternalSource* find_source(const UserProfileResponse& profile, std::string_view name) {
  if (!profile.external_sources) return nullptr;
  for (const ExternalSource& s : *profile.external_sources) {
    // Sources without a name are passed over, and the first match wins if a name occurs twice. The
    // result points into `profile`.
    if (s.source_name && *s.source_name == name) return &s;
  }
  return nullptr;
}

std::int64_t imessage_forward_anchor(const UserProfileResponse& profile) {
  const ExternalSourceExtraData* d = extra_data_of(profile, kIMessageSource);
  // Prefers last_imsg_id and falls back to last_msg_id; the ceiling below does the same with the
  // first ids.
  return d ? imessage_cursor(d->last_imsg_id, d->last_msg_id) : 0;
}

std::int64_t imessage_backfill_ceiling(const UserProfileResponse& profile) {
  const ExternalSourceExtraData* d = extra_data_of(profile, kIMessageSource);
  return d ? imessage_cursor(d->first_imsg_id, d->first_msg_id) : 0;
}

namespace {

std::int64_t positive_wamsg_id(const std::optional<ordered_json>& value) {
  // The id is stored as arbitrary JSON, so its type is tested only here: a string, a fraction,
  // zero or a negative number all count as no id and give 0.
  if (!value || !value->is_number_integer()) return 0;
  auto n = json::as_int64(*value);
  return n && *n > 0 ? *n : 0;
}

}  // namespace

std::int64_t whatsapp_backfill_ceiling(const UserProfileResponse& profile) {
  const ExternalSourceExtraData* d = extra_data_of(profile, kWhatsAppSource);
  // Takes the first id, where whatsapp_forward_cursor takes the last; neither has an older member
  // to fall back on.
  return d ? positive_wamsg_id(d->first_wamsg_id) : 0;
}

std::int64_t whatsapp_forward_cursor(const UserProfileResponse& profile) {
  const ExternalSourceExtraData* d = extra_data_of(profile, kWhatsAppSource);
  return d ? positive_wamsg_id(d->last_wamsg_id) : 0;
}

std::optional<bool> source_sync_complete(const UserProfileResponse& profile, std::string_view source_name) {
  const ExternalSourceExtraData* d = extra_data_of(profile, source_name);
  if (!d) return std::nullopt;
  // Tests whether the flag is present, not whether it is true: a sync_complete of false is
  // returned even if historical_sync_complete is true. With both absent the answer is nullopt, as
  // for an unknown source.
  return d->sync_complete ? d->sync_complete : d->historical_sync_complete;
}

ordered_json profile_result(const std::optional<UserProfileResponse>& profile) {
  if (!profile) return nullptr;
  // When the record carries a raw form, that is returned as it is; only without one is the JSON
  // rebuilt from the typed fields, with nulls for the empty ones.
  if (profile->raw) return *profile->raw;
  return json_form(*profile);
}

ordered_json session_result(const std::optional<TokenSession>& session) {
  // No session gives a JSON null, in the same way as a missing profile above.
  if (!session) return nullptr;
  return session_frontend_json(*session);
}

}  // namespace qm::auth
