#pragma once
// Builders for the WhatsApp upload tests: conversations whose messages carry given z_pk ranges
// ("m{z_pk}" ids, text messages), media files attached to chosen messages.

#include <cstdint>
#include <string>

#include "whatsapp/wa_records.h"

namespace qm::test {

// A conversation `chat_id` with one text message per z_pk first..last (ascending), ids "m{z_pk}".
whatsapp::WaConversation wa_conversation(std::string chat_id, whatsapp::WaChatType type, std::int64_t first,
                                         std::int64_t last);

// Points the message with `z_pk` (which must exist) at the staged file `file_path`, as an image.
void give_wa_media(whatsapp::WaConversation& conversation, std::int64_t z_pk, const std::string& file_path);

}  // namespace qm::test
