#pragma once
// Classification of transport failures and the texts the user sees for them. Pure functions except
// `network_user_message`, which also logs; all are thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "error/transport_failure.h"

namespace qm::error {

// One of net.timeout, net.connect, net.http_401, net.http_403, net.http_404, net.http_4xx,
// net.http_5xx, net.dns, net.connection_dropped, net.unspecified. `is_decode` plays no part.
std::string_view classify_network_error(const TransportFailure& failure);

// The code of an HTTP status alone: net.http_401, net.http_403, net.http_404, net.http_4xx,
// net.http_5xx, else net.unspecified.
std::string_view classify_status(std::uint16_t status);

// Whether any cause, from the first on, is a reset, abort or loss of the connection: by the OS
// error's kind, else by a marker in the cause's text.
bool is_connection_dropped(std::span<const TransportCause> causes);

// The message for the user. Writes the WARN "network error" on target `net` (with the causes, which
// the returned text never holds) when WARN is enabled for `net`.
std::string network_user_message(std::string_view context, const TransportFailure& failure);

// Whether a `Network` error is an authorisation failure, so a forced token refresh is worth a try.
bool is_unauthorized(const AppError& error);

}  // namespace qm::error
