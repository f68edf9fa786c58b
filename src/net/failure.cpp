/*
 * Builds `TransportFailure` values for the HTTP client. `failure_from_curl` picks the step from
 * libcurl's code and the progress of the reply, lets `step_failure` fill in the description and
 * first cause, then adds the time-out, connect and operating-system details.
 */
#include "net/failure.h"

#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "sys/os_error.h"
#include "text/utf8.h"

namespace qm::net {

std::string step_description(Step step, std::string_view url) {
  std::string_view what = "error sending request";
  switch (step) {
    case Step::build: what = "error building request"; break;
    case Step::send: what = "error sending request"; break;
    case Step::read: what = "error reading response"; break;
    case Step::decode: what = "error decoding response body"; break;
  }
  return fmt::format("{} for url ({})", what, text::to_valid_utf8(url));
}

error::TransportFailure step_failure(Step step, std::string_view url, std::string cause) {
  error::TransportFailure f;
  f.is_request = step == Step::send;
  // A broken read and a failed decode share this flag; only the description tells them apart.
  f.is_decode = step == Step::read || step == Step::decode;
  f.description = step_description(step, url);
  f.causes.push_back({text::to_valid_utf8(cause), std::nullopt});
  return f;
}

error::TransportFailure failure_from_curl(int curl_code, std::string_view url, bool head_received,
                                          std::string_view curl_text, long os_errno) {
  const auto code = static_cast<CURLcode>(curl_code);
  Step step = head_received ? Step::read : Step::send;
  // The size limit outranks the head test, so it counts as a decode failure either way.
  if (code == CURLE_FILESIZE_EXCEEDED) step = Step::decode;

  std::string text{curl_text};
  if (text.empty()) text = curl_easy_strerror(code);
  error::TransportFailure f = step_failure(step, url, std::move(text));
  f.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
  f.is_connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                 code == CURLE_COULDNT_RESOLVE_PROXY;
  if (os_errno != 0) {
    auto os = sys::OsError::posix(static_cast<int>(os_errno));
    // Braces evaluate left to right, so the text is copied before `os` is moved from.
    f.causes.push_back({os.text, std::move(os)});
  }
  return f;
}

}  // namespace qm::net
