#pragma once
// JSON text out. Objects keep their member order (use `ordered_json`). Never throws: text that is not
// valid UTF-8 is written with U+FFFD in place of each invalid sequence. Non-ASCII is written as UTF-8,
// not escaped. Pure functions, thread-safe.

#include <string>

#include <nlohmann/json.hpp>

namespace qm::json {

// A value already written as compact JSON text (valid UTF-8), passed on as it stands: a large answer
// is written once instead of built as a tree and printed.
struct PrintedJson {
  std::string text;
};

// No white space: {"a":1,"b":[true,null]}
std::string dump_compact(const nlohmann::ordered_json& j);

// One member or element per line, `indent` spaces per level, ": " after keys, no final line break.
std::string dump_pretty(const nlohmann::ordered_json& j, int indent = 2);

}  // namespace qm::json
