#pragma once
// The strict JSON reader every record reader shares.
//
// `parse_strict` accepts exactly one JSON value (white space around it allowed, nothing else), keeps
// object members in text order, and refuses:
//   - a key repeated within one object, at any depth: "duplicate field `KEY`";
//   - nesting deeper than `kMaxDepth` arrays/objects: "recursion limit exceeded" (deep input would
//     otherwise overflow the stack in the recursive copy and dump routines);
//   - anything else that is not JSON (nlohmann's parse error text).
//
// Numbers keep their written kind: a number with no fraction and no exponent is an integer
// (`is_number_integer()`; held unsigned when positive, `is_number_unsigned()`), anything else is a
// float (`is_number_float()`), so 1 and 1.0 differ. An integer beyond the unsigned 64-bit range is
// read as a float. Use `as_int64` / `as_uint64` to take an integer with its range checked.
//
// Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::json {

inline constexpr std::size_t kMaxDepth = 128;

std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text);

// "missing field `KEY`" / "duplicate field `KEY`".
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// The members of the top-level object in `object_text` as (key, raw value text) pairs, in text order,
// repeated keys included. Keys are unescaped; each value's text is exactly as written (without the
// white space around it), ready for a stricter reader. Error: the parse error text for text that is
// not JSON, "expected a JSON object" for any other JSON value.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> top_level_members(
    std::string_view object_text);

// Like `parse_strict`, but a key repeated within one object is reported instead of refused: the member
// keeps the position of its first occurrence and takes the value of its last. `duplicates` maps the
// JSON pointer of every object that repeated a key ("" for the top level, "/checkpoints/0", see
// `pointer_append`) to the repeated keys, each once, in the order of their first repetition. Entries
// below a replaced value describe text that is no longer in the tree and are left out.
struct ParsedWithDuplicates {
  nlohmann::ordered_json value;
  std::map<std::string, std::vector<std::string>> duplicates;
};
std::expected<ParsedWithDuplicates, std::string> parse_reporting_duplicates(std::string_view text);

// `parent` extended by one step, a member key (with "~" and "/" escaped) or an array index.
std::string pointer_append(std::string_view parent, std::string_view key);
std::string pointer_append(std::string_view parent, std::size_t index);

// The value when `j` is an integer (signed or unsigned) that fits the type; absent otherwise (floats,
// even 1.0, included).
std::optional<std::int64_t> as_int64(const nlohmann::ordered_json& j);
std::optional<std::uint64_t> as_uint64(const nlohmann::ordered_json& j);

}  // namespace qm::json
