#pragma once
// One bridge request, `{"id":…,"cmd":"…","args":{…}}`, as the headless lines and the page's messages
// carry it ("args" may be left out; other members are ignored). `args` is split with
// `json::top_level_members`, so each argument keeps its raw text.
//
// The id is a number or a string, kept as its JSON text so it is echoed as written. A refusal carries
// it whenever it could be read: the one top-level "id" member, with a well-formed value, even when
// the text around it is not JSON (trailing text, a raw control character, invalid UTF-8, a lone
// surrogate) or another member is refused (a repeated `cmd`).
//
// Refusal reasons, our own words (a parser's text can quote the input):
//   "not valid JSON at column N"                 N counts bytes from 1
//   "expected a JSON object"
//   "missing field `KEY`", "duplicate field `KEY`"  for id, cmd and args
//   "`id` must be a number or a string", "`cmd` must be a string", "`args` must be an object"
//   "recursion limit exceeded"                   an argument's value nested deeper than
//                                                `json::kMaxDepth` (the envelope and the `args`
//                                                object itself do not count)
//
// Pure functions; thread-safe. Each reads its text a fixed number of times (linear in its size).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::shell {

struct RequestText {
  std::string id;  // the id's JSON text as sent
  std::string cmd;
  std::vector<std::pair<std::string, std::string>> args;
};

struct RequestFault {
  std::optional<std::string> id;  // the id's JSON text, when it could be read
  std::string reason;
};

// `needs_id` false: the loopback bridge's body {"cmd":…,"args":…}, where an "id" member is ignored and
// the answer's `id` is left empty.
std::expected<RequestText, RequestFault> read_request_text(std::string_view text, bool needs_id = true);
// The same for a line handed over whole: a long argument takes over its buffer instead of a copy.
// `line` is left empty or unchanged.
std::expected<RequestText, RequestFault> read_request_text(std::string&& line, bool needs_id = true);

// The id of a request of which only the first part is at hand (a line too long to keep): absent when
// that part holds no complete, well-formed, single "id" member.
std::optional<std::string> readable_request_id(std::string_view head);

}  // namespace qm::shell
