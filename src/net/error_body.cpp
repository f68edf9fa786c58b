/*
 * Cuts a reply's text to at most kMaxErrorBodyText bytes, stepping back over UTF-8 continuation
 * bytes so no character is split.
 */
#include "net/error_body.h"

namespace qm::net {

std::string error_body_text(const Response& reply) {
  std::string out = reply.text();
  if (out.size() <= kMaxErrorBodyText) return out;
  std::size_t cut = kMaxErrorBodyText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace qm::net
