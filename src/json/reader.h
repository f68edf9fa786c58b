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

// A SAX reader that keeps nothing and fails past `max_depth` nested arrays and objects (`too_deep`
// then says so): the base of readers that check text without building a tree.
struct DepthBoundSax : nlohmann::json_sax<nlohmann::ordered_json> {
  explicit DepthBoundSax(std::size_t bound = SIZE_MAX) : max_depth(bound) {}

  std::size_t max_depth;
  std::size_t depth = 0;
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    if (++depth > max_depth) too_deep = true;
    return !too_deep;
  }
  bool close() {
    --depth;
    return true;
  }
};

// `pos` at a string's opening quote: the index just past its closing quote, the first quote after it
// not escaped by a backslash (any text: the contents are not judged); npos when the text ends first.
std::size_t string_token_end(std::string_view text, std::size_t pos);

// Whether `text` is one JSON value the parser accepts, nested at most `max_depth` arrays and objects
// deep. Strings are checked in place, not copied into the parser's token buffer byte by byte, so a
// long string costs a plain scan. False says nothing of why: the parser itself gives the reason.
bool is_valid_json(std::string_view text, std::size_t max_depth = SIZE_MAX);

// `top_level_members` of text already known to be valid JSON (not read again), each value a view
// into it; nullopt when the value is not an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> valid_object_members(std::string_view valid_text);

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
