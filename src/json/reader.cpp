#include "json/reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
struct ValidatingSax final : DepthBoundSax {
  std::string error;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = without_quoted_input(ex.what());
    return false;
  }
};

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `pos` at an opening quote of valid JSON text; returns the index just past the closing quote.
std::size_t skip_string(std::string_view t, std::size_t pos) {
  const std::size_t end = string_token_end(t, pos);
  return end == std::string_view::npos ? t.size() : end;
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

// Steps over JSON text as the parser reads it, except that from a string's opening quote it goes
// straight to the closing one: the parser sees "" for every string. The contents are checked on the
// way as the parser's lexer checks them; a fault sets `faulty` and ends the text there.
class JsonStringSkipper {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonStringSkipper() = default;
  JsonStringSkipper(const char* at, const char* end, bool* faulty) : at_(at), end_(end), faulty_(faulty) {}

  reference operator*() const { return *at_; }
  JsonStringSkipper& operator++() {
    if (*at_ == '"' && !closing_) {
      at_ = string_end(at_ + 1);
      closing_ = true;
    } else {
      ++at_;
      closing_ = false;
    }
    return *this;
  }
  JsonStringSkipper operator++(int) {
    JsonStringSkipper before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const JsonStringSkipper& a, const JsonStringSkipper& b) { return a.at_ == b.at_; }

 private:
  // The closing quote after `p`, or `end_` (and `faulty`) when the contents are not a JSON string's.
  const char* string_end(const char* p) const {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto* const e = reinterpret_cast<const unsigned char*>(end_);
    const auto hex4 = [&](const unsigned char* h) -> int {
      if (e - h < 4) return -1;
      int v = 0;
      for (int i = 0; i < 4; ++i) {
        const unsigned char c = h[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      return v;
    };
    const auto continuation = [&](const unsigned char* c, unsigned char lo, unsigned char hi, int more) {
      if (e - c < more + 1 || c[1] < lo || c[1] > hi) return false;
      for (int i = 2; i <= more; ++i) {
        if (c[i] < 0x80 || c[i] > 0xBF) return false;
      }
      return true;
    };
    while (u < e) {
      // Eight bytes at a time while none is a control character, a quote, a backslash or above 0x7F.
      while (e - u >= 8) {
        std::uint64_t w;
        std::memcpy(&w, u, 8);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
        const std::uint64_t quote = ((w ^ (kOnes * '"')) - kOnes) & ~(w ^ (kOnes * '"'));
        const std::uint64_t backslash = ((w ^ (kOnes * '\\')) - kOnes) & ~(w ^ (kOnes * '\\'));
        if (((below_space | quote | backslash | w) & kHighs) != 0) break;
        u += 8;
      }
      if (u == e) break;
      const unsigned char c = *u;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++u;
        continue;
      }
      if (c == '"') return reinterpret_cast<const char*>(u);
      int length = 0;
      if (c == '\\') {
        const unsigned char x = u + 1 < e ? u[1] : 0;
        if (x == '"' || x == '\\' || x == '/' || x == 'b' || x == 'f' || x == 'n' || x == 'r' || x == 't') {
          length = 2;
        } else if (x == 'u') {
          const int first = hex4(u + 2);
          if (first >= 0xD800 && first <= 0xDBFF) {
            const bool paired = e - u >= 12 && u[6] == '\\' && u[7] == 'u';
            const int second = paired ? hex4(u + 8) : -1;
            if (second >= 0xDC00 && second <= 0xDFFF) length = 12;
          } else if (first >= 0 && (first < 0xDC00 || first > 0xDFFF)) {
            length = 6;
          }
        }
      } else if (c >= 0xC2 && c <= 0xDF) {
        length = continuation(u, 0x80, 0xBF, 1) ? 2 : 0;
      } else if (c == 0xE0) {
        length = continuation(u, 0xA0, 0xBF, 2) ? 3 : 0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        length = continuation(u, 0x80, 0xBF, 2) ? 3 : 0;
      } else if (c == 0xED) {
        length = continuation(u, 0x80, 0x9F, 2) ? 3 : 0;
      } else if (c == 0xF0) {
        length = continuation(u, 0x90, 0xBF, 3) ? 4 : 0;
      } else if (c >= 0xF1 && c <= 0xF3) {
        length = continuation(u, 0x80, 0xBF, 3) ? 4 : 0;
      } else if (c == 0xF4) {
        length = continuation(u, 0x80, 0x8F, 3) ? 4 : 0;
      }
      if (length == 0) break;  // a control character, a bad escape or a byte UTF-8 does not allow
      u += length;
    }
    *faulty_ = true;
    return end_;
  }

  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool* faulty_ = nullptr;
  bool closing_ = false;
};

}  // namespace

std::size_t string_token_end(std::string_view text, std::size_t pos) {
  const std::size_t first = pos + 1;
  for (std::size_t at = first; at < text.size(); ++at) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (quote == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    // Escaped when an odd run of backslashes stands right before it.
    std::size_t run = 0;
    while (at - run > first && text[at - run - 1] == '\\') ++run;
    if (run % 2 == 0) return at + 1;
  }
  return std::string_view::npos;
}

bool is_valid_json(std::string_view text, std::size_t max_depth) {
  bool faulty = false;
  DepthBoundSax sax(max_depth);
  const char* const end = text.data() + text.size();
  const bool parsed = ordered_json::sax_parse(JsonStringSkipper(text.data(), end, &faulty),
                                              JsonStringSkipper(end, end, &faulty), &sax);
  return parsed && !faulty;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> valid_object_members(std::string_view t) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);  // the parser skips a byte-order mark too
  std::size_t pos = skip_space(t, 0);
  if (t[pos] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> members;
  pos = skip_space(t, pos + 1);
  while (t[pos] != '}') {
    const std::size_t key_end = skip_string(t, pos);
    const std::string_view key_token = t.substr(pos, key_end - pos);
    // The key token is valid JSON on its own; let the library unescape one that needs it.
    std::string key = key_token.find('\\') == std::string_view::npos
                          ? std::string(key_token.substr(1, key_token.size() - 2))
                          : ordered_json::parse(key_token).get<std::string>();
    pos = skip_space(t, key_end);  // at ':'
    pos = skip_space(t, pos + 1);
    const std::size_t value_end = skip_value(t, pos);
    members.emplace_back(std::move(key), t.substr(pos, value_end - pos));
    pos = skip_space(t, value_end);
    if (t[pos] == ',') pos = skip_space(t, pos + 1);
  }
  return members;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> top_level_members(
    std::string_view object_text) {
  if (!is_valid_json(object_text)) {
    ValidatingSax sax;
    if (!ordered_json::sax_parse(object_text.begin(), object_text.end(), &sax)) {
      return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    }
  }
  auto views = valid_object_members(object_text);
  if (!views) return std::unexpected(std::string("expected a JSON object"));
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(views->size());
  for (auto& [key, value] : *views) members.emplace_back(std::move(key), std::string(value));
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
