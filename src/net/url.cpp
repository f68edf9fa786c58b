/*
 * Percent-encodes text byte by byte for use in URLs. Path segments and query pairs go through the
 * same `encode_into` and differ only in the predicate that says which bytes stay as they are.
 */
#include "net/url.h"

namespace qm::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool is_segment_char(unsigned char c) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

template <class Keep>
void encode_into(std::string& out, std::string_view text, Keep keep) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: "/" is 0x2F and becomes %2F. `c` is unsigned, so both indexes stay within
      // 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  encode_into(out, segment, is_segment_char);
  return out;
}

std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Only the first pair gets "?", so `url` must come without a query or fragment of its own.
  char sep = '?';
  for (const auto& [name, value] : pairs) {
    url += sep;
    sep = '&';
    encode_into(url, name, is_unreserved);
    url += '=';
    encode_into(url, value, is_unreserved);
  }
  return url;
}

}  // namespace qm::net
