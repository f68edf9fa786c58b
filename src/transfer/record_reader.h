#pragma once
// The strict field reader behind the service's reply records (sync state, media upload reply). A record
// is a JSON object read from a document parsed with duplicates reported (json::parse_reporting_duplicates);
// the record names its listed keys, and:
//   - a listed key given twice refuses the reply ("duplicate field `x`"); an unlisted one keeps its
//     first position and its last value;
//   - a required key that is missing refuses it ("missing field `x`");
//   - a listed key of another JSON type refuses it; null only where the record allows it, and then it
//     means the same as an absent key;
//   - integers are integer tokens in the signed 64-bit range;
//   - every unlisted key goes into the record's ordered `extra` map.
// A refused reply is a Parse `AppError` whose message is the reason alone ("missing field `x`"): the
// service call that read the reply puts it into its own error's message. Pure; thread-safe.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Unwraps a `Result` into `out`, or returns its error from the enclosing reader.
#define QM_READ(out, expr)                                              \
  do {                                                                  \
    auto qm_read_ = (expr);                                             \
    if (!qm_read_) return std::unexpected(std::move(qm_read_.error())); \
    out = std::move(*qm_read_);                                         \
  } while (false)

#include "error/app_error.h"
#include "time/clock.h"

namespace qm::transfer {

// Unlisted keys in the order they first occur: always a JSON object (never null), so records stay
// plain copyable values.
using JsonExtra = nlohmann::ordered_json;

// The refusal of a reply for `reason`.
inline std::unexpected<error::AppError> refuse(std::string reason) {
  return error::fail(error::AppError::parse(std::move(reason)));
}

class RecordFields {
 public:
  // Checks that `value` (at JSON pointer `path` of a document with `duplicates`) is an object and that
  // none of `listed` is repeated in it. `what` names the record in errors.
  static error::Result<RecordFields> open(const nlohmann::ordered_json& value, std::string path,
                                       const std::map<std::string, std::vector<std::string>>& duplicates,
                                       std::string_view what, std::initializer_list<std::string_view> listed);

  const std::string& path() const { return path_; }

  error::Result<std::string> required_string(std::string_view key) const;
  error::Result<std::optional<std::string>> optional_string(std::string_view key) const;  // null allowed
  error::Result<std::int64_t> required_int(std::string_view key) const;
  error::Result<std::optional<std::int64_t>> optional_int(std::string_view key) const;  // null allowed
  error::Result<bool> bool_or_false(std::string_view key) const;                        // null refused
  // RFC 3339 with an offset or Z, held in UTC; null allowed.
  error::Result<std::optional<time::SystemTime>> optional_instant(std::string_view key) const;
  // The array's elements, empty when absent; null refused.
  error::Result<const nlohmann::ordered_json::array_t*> array_or_empty(std::string_view key) const;

  JsonExtra extra() const;

 private:
  RecordFields(const nlohmann::ordered_json& object, std::string path, std::vector<std::string_view> listed)
      : object_(&object), path_(std::move(path)), listed_(std::move(listed)) {}

  // The member's value; nullptr when absent.
  const nlohmann::ordered_json* find(std::string_view key) const;

  const nlohmann::ordered_json* object_;
  std::string path_;
  std::vector<std::string_view> listed_;
};

}  // namespace qm::transfer
