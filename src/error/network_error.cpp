/*
 * Sorts a failed HTTP exchange into a stable code and a sentence for the user, using the client's
 * flags first and marker words in the error texts after them. The code and the sentence are chosen
 * by separate chains of tests, so a new case needs a place in both; the status counts only for the
 * code.
 */
#include "error/network_error.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "log/log.h"
#include "text/ascii.h"

namespace qm::error {
namespace {

// Markers must be lower case, since they are searched in lowered text. The array size must match
// the entries: a leftover element would be an empty string, which is found in every text.
constexpr std::array<std::string_view, 6> kDnsMarkers = {
    "dns", "name resolution", "failed to lookup", "no such host", "name or service not known",
    "getaddrinfo",
};

// Texts of dropped connections across platforms and clients; searched in lower case.
constexpr std::array<std::string_view, 18> kDroppedMarkers = {
    "os error 10049",
    "os error 10050",
    "os error 10051",
    "os error 10053",
    "os error 10054",
    "os error 10065",
    "can't assign requested address",
    "requested address is not valid",
    "connection reset",
    "connection aborted",
    "connection was aborted",
    "software caused connection abort",
    "forcibly closed",
    "broken pipe",
    "network is down",
    "network is unreachable",
    "host is unreachable",
    "no route to host",
};

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lowered.find(m) != std::string_view::npos; });
}

bool has_dns_marker(const TransportFailure& failure) {
  return contains_any(text::ascii_lower(failure.description), kDnsMarkers);
}

}  // namespace

std::string_view classify_status(std::uint16_t status) {
  // The exact codes come before the range that contains them: 404 has its own, 418 falls to
  // `net.http_4xx`. Anything below 400, such as 302, ends as `net.unspecified`.
  if (status == 401) return codes::net_http_401;
  if (status == 403) return codes::net_http_403;
  if (status == 404) return codes::net_http_404;
  if (status >= 400 && status <= 499) return codes::net_http_4xx;
  if (status >= 500) return codes::net_http_5xx;
  return codes::net_unspecified;
}

std::string_view classify_network_error(const TransportFailure& failure) {
  // The first match wins, so a connect attempt that timed out, with both flags set, is
  // `net.timeout`.
  if (failure.is_timeout) return codes::net_timeout;
  if (failure.is_connect) return codes::net_connect;
  // Any status settles the code, so the texts are searched only when no reply came.
  if (failure.status) return classify_status(*failure.status);
  if (has_dns_marker(failure)) return codes::net_dns;
  if (is_connection_dropped(failure.causes)) return codes::net_connection_dropped;
  return codes::net_unspecified;
}

bool is_connection_dropped(std::span<const TransportCause> causes) {
  // One matching cause at any depth is enough, by its OS error or, where that is absent or of
  // another kind, by its words: "Connection reset by peer" matches "connection reset". An empty
  // chain gives false.
  for (const TransportCause& cause : causes) {
    if (cause.os_error && cause.os_error->is_connection_dropped_kind()) return true;
    if (contains_any(text::ascii_lower(cause.text), kDroppedMarkers)) return true;
  }
  return false;
}

std::string network_user_message(std::string_view context, const TransportFailure& failure) {
  // Asked first so that the source chain is not built for a line nobody would see.
  if (log::enabled(log::Level::warn, "net")) {
    log::warn("net", "network error",
              {{"context", context},
               {"error", failure.description},
               {"is_connect", failure.is_connect},
               {"is_timeout", failure.is_timeout},
               {"is_request", failure.is_request},
               {"code", classify_network_error(failure)},
               {"source_chain", failure.source_chain()}});
  }
  if (failure.is_timeout) return "The connection timed out. Check your internet and try again.";
  if (failure.is_connect || has_dns_marker(failure)) {
    return "Couldn't reach the server. Check your internet connection.";
  }
  if (is_connection_dropped(failure.causes)) {
    return "The connection dropped. Check your internet connection.";
  }
  return fmt::format("{}: {}", context, failure.description);
}

bool is_unauthorized(const AppError& error) {
  if (error.kind != ErrorKind::Network) return false;
  // The code is tested beside the status because `from_auth` leaves the status out.
  if (error.status == 401 || error.code == codes::net_http_401) return true;
  if (error.message.find("HTTP 401") != std::string::npos) return true;
  return text::ascii_lower(error.message).find("unauthorized") != std::string::npos;
}

}  // namespace qm::error
