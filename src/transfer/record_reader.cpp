#include "transfer/record_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/reader.h"
#include "time/rfc3339.h"

namespace qm::transfer {

namespace {

using nlohmann::ordered_json;

std::string_view type_name(const ordered_json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating-point number";
  return v.type_name();
}

std::string invalid_type(std::string_view key, const ordered_json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(v), expected);
}

}  // namespace

error::Result<RecordFields> RecordFields::open(const ordered_json& value, std::string path,
                                               const std::map<std::string, std::vector<std::string>>& duplicates,
                                               std::string_view what, std::initializer_list<std::string_view> listed) {
  if (!value.is_object()) {
    return refuse(fmt::format("invalid type: {}, expected {} as a JSON object", type_name(value), what));
  }
  if (const auto it = duplicates.find(path); it != duplicates.end()) {
    for (const auto& key : it->second) {
      if (std::find(listed.begin(), listed.end(), key) != listed.end()) {
        return refuse(json::duplicate_field(key));
      }
    }
  }
  return RecordFields(value, std::move(path), std::vector<std::string_view>(listed));
}

const ordered_json* RecordFields::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

error::Result<std::string> RecordFields::required_string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return refuse(json::missing_field(key));
  if (!v->is_string()) return refuse(invalid_type(key, *v, "a string"));
  return v->get<std::string>();
}

error::Result<std::optional<std::string>> RecordFields::optional_string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return refuse(invalid_type(key, *v, "a string or null"));
  return v->get<std::string>();
}

error::Result<std::int64_t> RecordFields::required_int(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return refuse(json::missing_field(key));
  const auto n = json::as_int64(*v);
  if (!n) return refuse(invalid_type(key, *v, "a signed 64-bit integer"));
  return *n;
}

error::Result<std::optional<std::int64_t>> RecordFields::optional_int(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  const auto n = json::as_int64(*v);
  if (!n) return refuse(invalid_type(key, *v, "a signed 64-bit integer or null"));
  return n;
}

error::Result<bool> RecordFields::bool_or_false(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return refuse(invalid_type(key, *v, "a boolean"));
  return v->get<bool>();
}

error::Result<std::optional<time::SystemTime>> RecordFields::optional_instant(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<time::SystemTime>{};
  if (!v->is_string()) return refuse(invalid_type(key, *v, "an RFC 3339 date-time or null"));
  const auto t = time::parse_rfc3339(v->get_ref<const std::string&>());
  if (!t) return refuse(fmt::format("invalid value for `{}`: expected an RFC 3339 date-time with an offset", key));
  return t;
}

error::Result<const ordered_json::array_t*> RecordFields::array_or_empty(std::string_view key) const {
  static const ordered_json::array_t kEmpty;
  const auto* v = find(key);
  if (v == nullptr) return &kEmpty;
  if (!v->is_array()) return refuse(invalid_type(key, *v, "an array"));
  return &v->get_ref<const ordered_json::array_t&>();
}

JsonExtra RecordFields::extra() const {
  JsonExtra out = JsonExtra::object();
  for (const auto& member : object_->items()) {
    if (std::find(listed_.begin(), listed_.end(), member.key()) == listed_.end()) out[member.key()] = member.value();
  }
  return out;
}

}  // namespace qm::transfer
