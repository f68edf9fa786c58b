#include "auth/error_body.h"

#include "auth/service_text.h"

namespace qm::auth {

std::string error_body_text(const net::Response& reply) {
  // Masked before the cut, so a secret that straddles the cut cannot leave a readable head behind.
  std::string out = mask_service_text(reply.text());
  if (out.size() <= kMaxErrorBodyText) return out;
  std::size_t cut = kMaxErrorBodyText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace qm::auth
