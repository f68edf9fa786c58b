/*
 * Derives a status failure, readable text or parsed JSON from a stored reply, working from its
 * fields on each call and leaving them unchanged.
 */
#include "net/response.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "net/failure.h"
#include "net/reason_phrase.h"
#include "text/utf8.h"

namespace qm::net {

std::expected<void, error::TransportFailure> Response::error_for_status() const {
  // Both ends are inclusive: 400 and 599 fail, while 399 and 600 pass.
  if (status < 400 || status > 599) return {};
  error::TransportFailure f;
  f.status = status;
  f.description = fmt::format("HTTP status {} for url ({})", reason_phrase(status), text::to_valid_utf8(url));
  return std::unexpected(std::move(f));
}

std::string Response::text() const { return text::to_valid_utf8(body); }

std::expected<nlohmann::ordered_json, error::TransportFailure> Response::json() const {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(step_failure(Step::decode, url, std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace qm::net
