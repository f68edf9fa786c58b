// The service's sync-state replies, both sources.
#include "fuzz/fuzz_input.h"
#include "transfer/sync_state.h"

// Tries the same text as both kinds of sync state, independently, so input refused by one reader
// still reaches the other. What parses is carried on into range entries and per-chat statuses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qm::fuzz::input_text(data, size);
  if (auto state = qm::transfer::read_imessage_sync_state(text)) {
    (void)qm::transfer::write_range_entries(state->ranges);
    for (const auto& status : qm::transfer::imessage_chat_statuses(state->checkpoints)) {
      (void)qm::transfer::chat_status_json(status);
    }
  }
  if (auto state = qm::transfer::read_wa_sync_state(text)) {
    (void)qm::transfer::write_range_entries(state->ranges);
    (void)qm::transfer::whatsapp_chat_statuses(state->checkpoints);
  }
  return 0;
}
