#include "transfer/store_reply.h"

#include <fmt/format.h>

#include "transfer/record_reader.h"

namespace qm::transfer {

error::Result<json::ParsedWithDuplicates> read_answer(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return error::fail(error::AppError::parse("was empty"));
  }
  auto doc = json::parse_reporting_duplicates(body);
  if (doc) return std::move(*doc);
  // nlohmann says "unexpected end of input" for text that stops inside a value.
  if (doc.error().find("unexpected end of input") != std::string::npos) {
    return error::fail(error::AppError::parse("was cut short"));
  }
  return error::fail(error::AppError::parse("was not JSON"));
}

std::optional<std::string> store_reply_shortfall(std::string_view body, std::uint64_t sent) {
  auto doc = read_answer(body);
  if (!doc) return doc.error().message;
  auto fields = RecordFields::open(doc->value, "", doc->duplicates, "the store reply", {"stored"});
  if (!fields) return "was not a store reply: " + fields.error().message;
  auto stored = fields->required_int("stored");
  if (!stored) return "was not a store reply: " + stored.error().message;
  if (*stored < 0) return fmt::format("was not a store reply: `stored` is {}", *stored);
  if (static_cast<std::uint64_t>(*stored) < sent) {
    return fmt::format("said {} of {} message{} {} stored", *stored, sent, sent == 1 ? "" : "s",
                       sent == 1 ? "was" : "were");
  }
  return std::nullopt;
}

}  // namespace qm::transfer
