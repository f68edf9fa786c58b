// The page bridge's messages, as the window shell reads them.
#include "fuzz/fuzz_input.h"
#include "shell/gtk/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qm::shell::gtk::read_bridge_message(qm::fuzz::input_text(data, size));
  return 0;
}
