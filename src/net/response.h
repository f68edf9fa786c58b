#pragma once
// A reply the HTTP client received in full: status, head fields in arrival order, body (at most
// `kMaxReplyBody` bytes), and the URL it was asked for (for failure descriptions). Any status counts
// as a reply; `error_for_status` turns an error status into a failure. Plain value, thread-compatible.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/transport_failure.h"
#include "net/request.h"

namespace qm::net {

// Replies with a larger body fail as a decode failure without status. A power of two (see the reply
// buffer's growth in http_client.cpp).
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} * 1024 * 1024;
static_assert((kMaxReplyBody & (kMaxReplyBody - 1)) == 0);

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  std::string url;

  // The first head field named `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }

  // Nothing for 1xx-3xx; for 400-599 the failure with `status` and the description
  // "HTTP status 503 Service Unavailable for url (URL)" (no causes).
  std::expected<void, error::TransportFailure> error_for_status() const;

  // The body as text, each invalid UTF-8 sequence replaced by U+FFFD.
  std::string text() const;

  // The body through the strict JSON reader (a repeated key is refused). A body that does not parse
  // is a decode failure ("error decoding response body for url (URL)", `is_decode`, no status) whose
  // cause is the reader's text.
  std::expected<nlohmann::ordered_json, error::TransportFailure> json() const;
};

}  // namespace qm::net
