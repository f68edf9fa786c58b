// Archived message bodies (typedstream blobs of the message table).
#include "fuzz/fuzz_input.h"
#include "imessage/attributed_body.h"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qm::imessage::attributed_body::decode(std::span<const std::uint8_t>(data, size));
  return 0;
}
