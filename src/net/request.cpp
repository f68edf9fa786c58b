/*
 * Maps methods to their names on the wire and finds header fields by scanning them in order.
 */
#include "net/request.h"

#include "text/ascii.h"

namespace qm::net {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  return "GET";
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    // The answered view points into `headers`, so it is valid only until that field is changed or
    // destroyed.
    if (n.size() == wanted.size() && text::ascii_lower(n) == wanted) return std::string_view{v};
  }
  return std::nullopt;
}

}  // namespace qm::net
