/*
 * Flattens a failure's causes, outermost first, into one string; a lone cause gets no separator.
 */
#include "error/transport_failure.h"

namespace qm::error {

std::string TransportFailure::source_chain() const {
  std::string out;
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) out += ": ";
    out += causes[i].text;
  }
  return out;
}

}  // namespace qm::error
