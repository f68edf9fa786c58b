#pragma once
// The service's answers that confirm what was sent. A store call (POST "imessages/store/windows",
// POST "whatsapp/store") is answered {"stored": N}, N the messages it took from the body, new or
// already held; a 2xx answer counts as done only when it reads as that reply and N covers what was
// sent. Anything else confirms nothing, and what was sent counts as not sent.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "json/reader.h"

namespace qm::transfer {

// The answer's JSON, or a Parse error saying why it has none, worded to follow "its answer": "was
// empty", "was cut short", "was not JSON".
error::Result<json::ParsedWithDuplicates> read_answer(std::string_view body);

// Why the answer `body` to a store of `sent` messages confirms nothing, worded as above ("was not a
// store reply: …", "said 0 of 12 messages were stored"); nothing when it confirms them all.
std::optional<std::string> store_reply_shortfall(std::string_view body, std::uint64_t sent);

}  // namespace qm::transfer
