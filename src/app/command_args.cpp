/*
 * Turns the raw JSON text of a command's arguments into typed values, or into a refusal. `raw`
 * finds the member and catches repeats, `value` parses what `raw` found, and the typed readers
 * build on one or both. Required readers look at the raw text first, because `value` gives the
 * same empty result for a missing key and for null, and these need different reasons. Optional
 * readers accept both as absent.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include "json/reader.h"

namespace qm::app {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kMissing = "missing required key";
constexpr std::string_view kNull = "null for a required key";

// Thrown from the parser callback to abandon the parse at once; it is caught in parse_lenient and
// does not leave it.
struct TooDeep {};

// A member text is valid JSON (the bridge split it out of a parsed request). Repeated keys deep
// inside a value the command takes as it is are kept as JSON readers usually do (the last one wins);
// only the nesting depth is bounded, because printing a value recurses.
std::optional<ordered_json> parse_lenient(std::string_view text) {
  // The outermost container is reported at depth 0, so kMaxDepth nested levels pass and the next
  // one is refused. Scalars do not count towards the depth.
  const ordered_json::parser_callback_t bound = [](int depth, ordered_json::parse_event_t event, ordered_json&) {
    using E = ordered_json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && static_cast<std::size_t>(depth) >= json::kMaxDepth) {
      throw TooDeep{};
    }
    // Returning false would make the parser silently drop the element.
    return true;
  };
  try {
    return ordered_json::parse(text.begin(), text.end(), bound);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

shell::Refusal ArgReader::refuse(std::string_view key, std::string_view reason) const {
  return shell::Refusal{invalid_args_text(key, command_, reason)};
}

// The returned view points into the member list given to the constructor, so it is valid only
// while that list lives unchanged.
ArgResult<std::optional<std::string_view>> ArgReader::raw(std::string_view key) const {
  std::optional<std::string_view> found;
  // The scan goes on after a match, since stopping at the first one would miss a repeat. With
  // members a, b, a, reading `a` is refused while reading `b` succeeds.
  for (const auto& [name, text] : members_) {
    if (name != key) continue;
    if (found) return std::unexpected(refuse(key, "duplicate key"));
    found = text;
  }
  return found;
}

ArgResult<std::optional<ordered_json>> ArgReader::value(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  // An empty optional inside a successful result means absent; the error side is kept for
  // refusals.
  if (!*text) return std::optional<ordered_json>{};
  auto parsed = parse_lenient(**text);
  if (!parsed) return std::unexpected(refuse(key, "nested too deeply"));
  if (parsed->is_null()) return std::optional<ordered_json>{};
  return std::optional<ordered_json>(std::move(*parsed));
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(refuse(key, kMissing));
  if (**text == "null") return std::unexpected(refuse(key, kNull));
  // Missing and null are already ruled out, so a successful result holds a value and can be
  // dereferenced twice below.
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(refuse(key, "expected a string"));
  return (*v)->get<std::string>();
}

// An empty string is still a present value; only a missing key or null gives an empty optional.
ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  if (!(*v)->is_string()) return std::unexpected(refuse(key, "expected a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

ArgResult<bool> ArgReader::boolean(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(refuse(key, kMissing));
  if (**text == "null") return std::unexpected(refuse(key, kNull));
  // JSON has just one spelling for each boolean, so the raw text can be compared without parsing.
  // The string "true" keeps its quotes in the raw text and is refused.
  if (**text == "true") return true;
  if (**text == "false") return false;
  return std::unexpected(refuse(key, "expected true or false"));
}

ArgResult<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  if (!*text || **text == "null") return std::optional<bool>{};
  if (**text == "true") return std::optional<bool>(true);
  if (**text == "false") return std::optional<bool>(false);
  return std::unexpected(refuse(key, "expected true or false"));
}

ArgResult<std::optional<std::uint64_t>> ArgReader::optional_count(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>{};
  const auto n = json::as_uint64(**v);
  if (!n) return std::unexpected(refuse(key, "expected a non-negative integer"));
  return std::optional<std::uint64_t>(*n);
}

ArgResult<std::optional<ordered_json>> ArgReader::optional_json(std::string_view key) const { return value(key); }

// Checks only the first character and copies the text unparsed. The copy is needed because the
// view from `raw` belongs to the member list, while the result may outlive it.
ArgResult<RawObject> ArgReader::object(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(refuse(key, kMissing));
  if (**text == "null") return std::unexpected(refuse(key, kNull));
  // Raw member texts start at the value's first character.
  if (!(*text)->starts_with('{')) return std::unexpected(refuse(key, "expected an object"));
  return RawObject{std::string(**text)};
}

ArgResult<SyncMode> ArgReader::sync_mode(std::string_view key) const {
  auto text = raw(key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(refuse(key, kMissing));
  if (**text == "null") return std::unexpected(refuse(key, kNull));
  // Compared after unescaping, so "forw\u0061rd" is "forward" as any JSON reader sees it.
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_string()) {
    const auto& s = (*v)->get_ref<const std::string&>();
    if (s == "forward") return SyncMode::forward;
    if (s == "backfill") return SyncMode::backfill;
  }
  // Reached both by a value that is not a string and by an unknown word. The comparison is
  // case-sensitive, so "Forward" ends here too.
  return std::unexpected(refuse(key, R"(expected one of "forward", "backfill")"));
}

}  // namespace qm::app
