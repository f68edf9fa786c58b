#include "shell/bridge_request.h"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace qm::shell {

namespace {

using nlohmann::ordered_json;

// The envelope and the `args` object sit above what the caller nests inside an argument.
constexpr std::size_t kEnvelopeLevels = 2;

constexpr bool is_request_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_request_space(std::string_view t, std::size_t pos) {
  while (pos < t.size() && is_request_space(t[pos])) ++pos;
  return pos;
}

// The scan that looks for the id does not judge the text: a string runs to the next unescaped quote
// whatever it holds. npos when the text ends first.
std::size_t loose_string_end(std::string_view t, std::size_t pos) { return json::string_token_end(t, pos); }

// Past the value at `pos`; npos when the text ends inside it, or (for a scalar) at it when the text
// may have been cut.
std::size_t loose_value_end(std::string_view t, std::size_t pos, bool whole) {
  if (pos >= t.size()) return std::string_view::npos;
  const char c = t[pos];
  if (c == '"') return loose_string_end(t, pos);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (pos < t.size()) {
      const char d = t[pos];
      if (d == '"') {
        pos = loose_string_end(t, pos);
        if (pos == std::string_view::npos) return pos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
    return std::string_view::npos;
  }
  while (pos < t.size() && t[pos] != ',' && t[pos] != '}' && t[pos] != ']' && !is_request_space(t[pos])) ++pos;
  return pos < t.size() || whole ? pos : std::string_view::npos;
}

bool is_id_key(std::string_view key_token) {
  if (key_token == R"("id")") return true;
  if (key_token.find('\\') == std::string_view::npos) return false;
  const auto key = json::parse_strict(key_token);
  return key && key->is_string() && key->get_ref<const std::string&>() == "id";
}

// The token must be the value and nothing more: the parser stops at a NUL byte, so "44\0" would pass.
bool is_id_value(std::string_view token) {
  if (token.empty()) return false;
  if (token.front() == '"') {
    if (json::string_token_end(token, 0) != token.size()) return false;
  } else if (token.find_first_not_of("-+.0123456789eE") != std::string_view::npos) {
    return false;
  }
  const auto value = json::parse_strict(token);
  return value && (value->is_number() || value->is_string());
}

// Walks the top-level members as far as they can be told apart and returns the id's text when there
// is exactly one "id" member with a number or a string.
std::optional<std::string> find_request_id(std::string_view t, bool whole) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  std::size_t pos = skip_request_space(t, 0);
  if (pos >= t.size() || t[pos] != '{') return std::nullopt;
  std::optional<std::string_view> id;
  bool ids_seen = false;
  ++pos;
  for (;;) {
    pos = skip_request_space(t, pos);
    if (pos >= t.size() || t[pos] == '}') break;
    if (t[pos] == ',') {
      ++pos;
      continue;
    }
    if (t[pos] != '"') break;
    const std::size_t key_end = loose_string_end(t, pos);
    if (key_end == std::string_view::npos) break;
    const bool is_id = is_id_key(t.substr(pos, key_end - pos));
    pos = skip_request_space(t, key_end);
    if (pos >= t.size() || t[pos] != ':') break;
    pos = skip_request_space(t, pos + 1);
    const std::size_t value_end = loose_value_end(t, pos, whole);
    if (is_id) {
      if (ids_seen) return std::nullopt;  // which one is meant cannot be told
      ids_seen = true;
      if (value_end != std::string_view::npos) id = t.substr(pos, value_end - pos);
    }
    if (value_end == std::string_view::npos) break;
    pos = value_end;
  }
  if (!id || !is_id_value(*id)) return std::nullopt;
  return std::string(*id);
}

// Checks the whole text is JSON and bounds its nesting, without building a tree.
struct RequestLineCheck final : json::DepthBoundSax {
  std::size_t fault_at = 0;  // bytes read when the parser gave up

  RequestLineCheck() : DepthBoundSax(json::kMaxDepth + kEnvelopeLevels) {}
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    fault_at = position;
    return false;
  }
};

}  // namespace

std::optional<std::string> readable_request_id(std::string_view head) { return find_request_id(head, false); }

namespace {

// An argument this long takes over the buffer of a line handed over whole, rather than being copied.
constexpr std::size_t kAdoptedArgumentBytes = std::size_t{64} << 10;

std::expected<RequestText, RequestFault> read_request(std::string_view text, bool needs_id, std::string* line) {
  // The id is looked for only when there is a refusal to carry it.
  const auto refuse = [&](std::string reason) {
    return std::unexpected(
        RequestFault{needs_id ? find_request_id(text, true) : std::nullopt, std::move(reason)});
  };

  // The quick check reads long strings in place; only a line it does not pass goes through the
  // parser's own lexer, for the exact verdict and column.
  if (!json::is_valid_json(text, json::kMaxDepth + kEnvelopeLevels)) {
    RequestLineCheck check;
    if (!ordered_json::sax_parse(text.begin(), text.end(), &check)) {
      if (check.too_deep) return refuse("recursion limit exceeded");
      return refuse(fmt::format("not valid JSON at column {}", check.fault_at));
    }
  }
  auto members = json::valid_object_members(text);
  if (!members) return refuse("expected a JSON object");

  std::optional<std::string_view> id, cmd, args;
  for (auto& [key, raw] : *members) {
    std::optional<std::string_view>* slot = key == "id" && needs_id ? &id
                                            : key == "cmd"          ? &cmd
                                            : key == "args"         ? &args
                                                                    : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return refuse(json::duplicate_field(key));
    *slot = raw;
  }
  RequestText request;
  if (needs_id) {
    if (!id) return refuse(json::missing_field("id"));
    if (!is_id_value(*id)) return refuse("`id` must be a number or a string");
    request.id = std::string(*id);
  }
  if (!cmd) return refuse(json::missing_field("cmd"));
  const auto name = json::parse_strict(*cmd);
  if (!name || !name->is_string()) return refuse("`cmd` must be a string");
  request.cmd = name->get<std::string>();
  if (args) {
    // A value of a valid text is valid text too.
    auto split = json::valid_object_members(*args);
    if (!split) return refuse("`args` must be an object");
    std::size_t longest = 0;
    for (std::size_t i = 1; i < split->size(); ++i) {
      if ((*split)[i].second.size() > (*split)[longest].second.size()) longest = i;
    }
    const bool adopt = line != nullptr && !split->empty() && (*split)[longest].second.size() >= kAdoptedArgumentBytes;
    request.args.reserve(split->size());
    for (std::size_t i = 0; i < split->size(); ++i) {
      auto& [key, value] = (*split)[i];
      request.args.emplace_back(std::move(key), adopt && i == longest ? std::string() : std::string(value));
    }
    if (adopt) {
      // Last, as the move overwrites the text the other views point into. Taking the line's buffer
      // spares a second one of the value's size, which would be faulted in page by page.
      const std::string_view value = (*split)[longest].second;
      const std::size_t offset = static_cast<std::size_t>(value.data() - line->data());
      std::string& taken = request.args[longest].second;
      taken = std::move(*line);
      line->clear();
      std::memmove(taken.data(), taken.data() + offset, value.size());
      taken.resize(value.size());
    }
  }
  return request;
}

}  // namespace

std::expected<RequestText, RequestFault> read_request_text(std::string_view text, bool needs_id) {
  return read_request(text, needs_id, nullptr);
}

std::expected<RequestText, RequestFault> read_request_text(std::string&& line, bool needs_id) {
  return read_request(line, needs_id, &line);
}

}  // namespace qm::shell
