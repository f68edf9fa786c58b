// The headless bridge's request line.
#include "fuzz/fuzz_input.h"
#include "shell/bridge_request.h"

// The id reader gets at most the first 4096 bytes, the request reader the whole input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qm::fuzz::input_text(data, size);
  (void)qm::shell::readable_request_id(text.substr(0, 4096));
  (void)qm::shell::read_request_text(text);
  return 0;
}
