#include "json/reader.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace qm::json {

using nlohmann::ordered_json;

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// Thrown from the parser callback to stop at the first refusal; never leaves this file.
struct Refusal {
  std::string text;
};

}  // namespace

namespace {
// The parser's error text ends with "; last read: '...'", a copy of the input near the fault. Replies
// can hold tokens, and these texts reach logs and error messages, so the quote is dropped.
std::string without_quoted_input(std::string text) {
  if (const auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}
}  // namespace

std::expected<ordered_json, std::string> parse_strict(std::string_view text) {
  // One key set per open object; arrays need none.
  std::vector<std::unordered_set<std::string>> open_objects;
  const ordered_json::parser_callback_t callback = [&](int depth, ordered_json::parse_event_t event,
                                                       ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxDepth) throw Refusal{"recursion limit exceeded"};
        if (event == E::object_start) open_objects.emplace_back();
        break;
      case E::object_end:
        open_objects.pop_back();
        break;
      case E::key: {
        auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw Refusal{duplicate_field(key)};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return ordered_json::parse(text.begin(), text.end(), callback);
  } catch (Refusal& r) {
    return std::unexpected(std::move(r.text));
  } catch (const ordered_json::exception& e) {
    return std::unexpected(without_quoted_input(e.what()));
  }
}

namespace {

// Validates without building a tree, keeping the parser's error text.
struct ValidatingSax final : nlohmann::json_sax<ordered_json> {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = without_quoted_input(ex.what());
    return false;
  }
};

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `pos` at an opening quote of valid JSON text; returns the index just past the closing quote.
std::size_t skip_string(std::string_view t, std::size_t pos) {
  for (++pos; t[pos] != '"'; ++pos) {
    if (t[pos] == '\\') ++pos;  // the escaped character (for \u, the four digits follow harmlessly)
  }
  return pos + 1;
}

// `pos` at the first character of a value in valid JSON text; returns the index just past the value.
std::size_t skip_value(std::string_view t, std::size_t pos) {
  const char c = t[pos];
  if (c == '"') return skip_string(t, pos);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (true) {
      const char d = t[pos];
      if (d == '"') {
        pos = skip_string(t, pos);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
  }
  // A number or a literal runs to the next structural character or white space.
  while (pos < t.size() && t[pos] != ',' && t[pos] != '}' && t[pos] != ']' && !is_json_space(t[pos])) ++pos;
  return pos;
}

std::size_t skip_space(std::string_view t, std::size_t pos) {
  while (pos < t.size() && is_json_space(t[pos])) ++pos;
  return pos;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> top_level_members(
    std::string_view object_text) {
  ValidatingSax sax;
  if (!ordered_json::sax_parse(object_text.begin(), object_text.end(), &sax)) {
    return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  }
  std::string_view t = object_text;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);  // the parser skips a byte-order mark too
  std::size_t pos = skip_space(t, 0);
  if (t[pos] != '{') return std::unexpected(std::string("expected a JSON object"));
  std::vector<std::pair<std::string, std::string>> members;
  pos = skip_space(t, pos + 1);
  while (t[pos] != '}') {
    const std::size_t key_end = skip_string(t, pos);
    // The key token is valid JSON on its own; let the library unescape it.
    std::string key = ordered_json::parse(t.substr(pos, key_end - pos)).get<std::string>();
    pos = skip_space(t, key_end);  // at ':'
    pos = skip_space(t, pos + 1);
    const std::size_t value_end = skip_value(t, pos);
    members.emplace_back(std::move(key), std::string(t.substr(pos, value_end - pos)));
    pos = skip_space(t, value_end);
    if (t[pos] == ',') pos = skip_space(t, pos + 1);
  }
  return members;
}

std::string pointer_append(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out.push_back('/');
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pointer_append(std::string_view parent, std::size_t index) {
  return fmt::format("{}/{}", parent, index);
}

std::expected<ParsedWithDuplicates, std::string> parse_reporting_duplicates(std::string_view text) {
  struct Frame {
    bool is_object = false;
    std::string path;
    std::unordered_set<std::string> keys;  // objects: keys seen so far
    std::string key;                       // objects: the member being read
    std::size_t index = 0;                 // arrays: the element being read
  };
  std::vector<Frame> open;
  std::map<std::string, std::vector<std::string>> duplicates;

  // A later value replaces the earlier one, so what was reported inside the earlier one is void.
  auto forget_below = [&](const std::string& member_path) {
    for (auto it = duplicates.lower_bound(member_path); it != duplicates.end();) {
      const std::string& p = it->first;
      if (p.compare(0, member_path.size(), member_path) != 0) break;
      if (p.size() == member_path.size() || p[member_path.size()] == '/') {
        it = duplicates.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto child_path = [&]() -> std::string {
    if (open.empty()) return {};
    const Frame& parent = open.back();
    return parent.is_object ? pointer_append(parent.path, parent.key) : pointer_append(parent.path, parent.index);
  };
  auto element_done = [&]() {
    if (!open.empty() && !open.back().is_object) ++open.back().index;
  };

  const ordered_json::parser_callback_t callback = [&](int depth, ordered_json::parse_event_t event,
                                                       ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        if (static_cast<std::size_t>(depth) >= kMaxDepth) throw Refusal{"recursion limit exceeded"};
        Frame f;
        f.is_object = event == E::object_start;
        f.path = child_path();
        open.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        open.pop_back();
        element_done();
        break;
      case E::key: {
        Frame& f = open.back();
        f.key = parsed.get_ref<const std::string&>();
        if (!f.keys.insert(f.key).second) {
          auto& listed = duplicates[f.path];
          if (std::find(listed.begin(), listed.end(), f.key) == listed.end()) listed.push_back(f.key);
          forget_below(pointer_append(f.path, f.key));
        }
        break;
      }
      case E::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    ParsedWithDuplicates out;
    out.value = ordered_json::parse(text.begin(), text.end(), callback);
    out.duplicates = std::move(duplicates);
    return out;
  } catch (Refusal& r) {
    return std::unexpected(std::move(r.text));
  } catch (const ordered_json::exception& e) {
    return std::unexpected(without_quoted_input(e.what()));
  }
}

std::optional<std::int64_t> as_int64(const ordered_json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const ordered_json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace qm::json
