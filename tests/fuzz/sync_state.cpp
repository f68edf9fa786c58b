// The service's sync-state replies, both sources.
#include "fuzz/fuzz_input.h"
#include "transfer/sync_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qm::fuzz::input_text(data, size);
  if (auto state = qm::upload::read_imessage_sync_state(text)) {
    (void)qm::upload::write_range_entries(state->ranges);
    for (const auto& status : qm::upload::imessage_chat_statuses(state->checkpoints)) {
      (void)qm::upload::chat_status_json(status);
    }
  }
  if (auto state = qm::upload::read_wa_sync_state(text)) {
    (void)qm::upload::write_range_entries(state->ranges);
    (void)qm::upload::whatsapp_chat_statuses(state->checkpoints);
  }
  return 0;
}
