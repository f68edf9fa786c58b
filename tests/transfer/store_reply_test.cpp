/*
 * Runs a table of reply bodies through store_reply_shortfall, which returns nullopt when the reply
 * confirms what was sent and otherwise the reason it does not.
 */
#include "transfer/store_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::transfer {
namespace {

// A count at or above the number sent confirms, so 5 for 3 passes and 2 for 3 does not. JSON that
// breaks off early gets a different reason from text that is not JSON, and a count sent as text or
// as 3.0 is refused, not converted.
TEST(StoreReply, OnlyAReplyThatCoversWhatWasSentConfirmsIt) {
  const struct {
    const char* body;
    std::uint64_t sent;
    std::optional<std::string> why;  // nullopt: confirmed
  } cases[] = {
      {R"({"stored":3})", 3, std::nullopt},
      {" {\"stored\":5,\"later\":{\"x\":1}}\n", 3, std::nullopt},  // more than sent, extra keys
      {R"({"stored":0})", 0, std::nullopt},                        // a window's closing stubs
      {"", 3, "was empty"},
      {" \r\n", 3, "was empty"},
      {R"({"stored":3)", 3, "was cut short"},
      {"<!doctype html><p>ok</p>", 3, "was not JSON"},
      {R"({"stored":3} trailing)", 3, "was not JSON"},
      {"[3]", 3, "was not a store reply: invalid type: array, expected the store reply as a JSON object"},
      {R"({"saved":3})", 3, "was not a store reply: missing field `stored`"},
      {R"({"stored":"3"})", 3, "was not a store reply: invalid type for `stored`: string, expected a signed 64-bit integer"},
      {R"({"stored":3.0})", 3,
       "was not a store reply: invalid type for `stored`: floating-point number, expected a signed 64-bit integer"},
      {R"({"stored":-1})", 3, "was not a store reply: `stored` is -1"},
      {R"({"stored":3,"stored":3})", 3, "was not a store reply: duplicate field `stored`"},
      {R"({"stored":2})", 3, "said 2 of 3 messages were stored"},
      {R"({"stored":0})", 1, "said 0 of 1 message was stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Comparing optionals checks both sides at once: a confirmed case fails on any reason, and a
    // refused case must match its wording exactly.
    EXPECT_EQ(store_reply_shortfall(c.body, c.sent), c.why);
  }
}

}  // namespace
}  // namespace qm::transfer
