#pragma once
// The form in which an error reply's body enters error messages: `Response::text()` cut to its first
// `kMaxErrorBodyText` bytes at a code-point boundary. Messages are logged again on every retry, and
// the body is outside input of any size. Secrets a service may echo are masked (auth/service_text.h).

#include <cstddef>
#include <string>

#include "net/response.h"

namespace qm::auth {

inline constexpr std::size_t kMaxErrorBodyText = 65'536;

std::string error_body_text(const net::Response& reply);

}  // namespace qm::auth
