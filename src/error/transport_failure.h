#pragma once
// The facts the HTTP client reports for a failed request, as the error model needs them. The client
// fills it; nothing here depends on how the client talks to the network.
//
// `description` names the failure itself (the failed step and the request URL), never the texts of its
// causes; `causes` lists the underlying causes, first (outermost) to last. Plain value type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/os_error.h"

namespace qm::error {

struct TransportCause {
  std::string text;                         // this cause's own description
  std::optional<sys::OsError> os_error;  // when the cause is an operating-system error
};

struct TransportFailure {
  bool is_timeout = false;
  bool is_connect = false;
  bool is_request = false;                 // failed while sending the request
  bool is_decode = false;                  // reading or decoding the reply body failed (log only)
  std::optional<std::uint16_t> status;     // HTTP status of an error reply
  std::string description;
  std::vector<TransportCause> causes;

  // The cause texts, first to last, joined with ": " (empty when there are none).
  std::string source_chain() const;
};

}  // namespace qm::error
