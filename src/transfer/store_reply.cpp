#include "transfer/store_reply.h"

#include <fmt/format.h>

#include "transfer/record_reader.h"

namespace qm::transfer {

std::expected<json::ParsedWithDuplicates, std::string> read_answer(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected("was empty");
  auto doc = json::parse_reporting_duplicates(body);
  if (doc) return std::move(*doc);
  // nlohmann says "unexpected end of input" for text that stops inside a value.
  if (doc.error().find("unexpected end of input") != std::string::npos) return std::unexpected("was cut short");
  return std::unexpected("was not JSON");
}

std::optional<std::string> store_reply_shortfall(std::string_view body, std::uint64_t sent) {
  auto doc = read_answer(body);
  if (!doc) return doc.error();
  auto fields = RecordFields::open(doc->value, "", doc->duplicates, "the store reply", {"stored"});
  if (!fields) return "was not a store reply: " + fields.error();
  auto stored = fields->required_int("stored");
  if (!stored) return "was not a store reply: " + stored.error();
  if (*stored < 0) return fmt::format("was not a store reply: `stored` is {}", *stored);
  if (static_cast<std::uint64_t>(*stored) < sent) {
    return fmt::format("said {} of {} message{} {} stored", *stored, sent, sent == 1 ? "" : "s",
                       sent == 1 ? "was" : "were");
  }
  return std::nullopt;
}

}  // namespace qm::transfer
