#pragma once
// How the HTTP client turns what went wrong into a `TransportFailure`: the step that failed names the
// description ("error sending request for url (URL)"), libcurl's result code gives the time-out and
// connect facts, and the causes are libcurl's text followed by the operating-system error it saw.
// Pure, thread-safe.

#include <string>
#include <string_view>

#include "error/transport_failure.h"

namespace qm::net {

enum class Step {
  build,        // the request could not be made (bad URL, header, content type); nothing was sent
  send,         // before a complete reply head arrived: connecting, sending, waiting
  read,         // while the reply body was arriving
  decode,       // the reply body was too large or did not decode
};

// "error building request for url (URL)", "error sending request for url (URL)",
// "error reading response for url (URL)", "error decoding response body for url (URL)".
std::string step_description(Step step, std::string_view url);

// A failure of `step` with one cause of text `cause`; `is_request` for send, `is_decode` for read and
// decode. No time-out, connect or status fact.
error::TransportFailure step_failure(Step step, std::string_view url, std::string cause);

// The failure for a libcurl transfer that ended with `curl_code` (a CURLcode).
//   - CURLE_OPERATION_TIMEDOUT: a time-out;
//   - CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY: a failure to
//     connect (a failed name lookup counts as one);
//   - CURLE_FILESIZE_EXCEEDED: the reply body was too large (decode step);
//   - otherwise the step says what failed: before the reply head (`head_received` false) the request
//     (`is_request`), after it reading the body (`is_decode`).
// Causes: `curl_text` (libcurl's own text for the code when empty), then `OsError::posix(os_errno)`
// when `os_errno` is not 0.
error::TransportFailure failure_from_curl(int curl_code, std::string_view url, bool head_received,
                                          std::string_view curl_text, long os_errno);

}  // namespace qm::net
