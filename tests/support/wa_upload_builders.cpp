/*
 * Builds WhatsApp conversations in memory for upload tests: one function makes the text messages,
 * the other then finds one of them by z_pk and turns it into an image.
 */
#include "support/wa_upload_builders.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::test {

whatsapp::WaConversation wa_conversation(std::string chat_id, whatsapp::WaChatType type, std::int64_t first,
                                         std::int64_t last) {
  whatsapp::WaConversation conv;
  conv.chat_id = std::move(chat_id);
  // Reads conv.chat_id because the parameter has been moved from by now.
  conv.name = "Chat " + conv.chat_id;
  conv.chat_type = type;
  // Both ends count: 3 to 5 gives m3, m4 and m5, and first above last gives no message.
  for (std::int64_t pk = first; pk <= last; ++pk) {
    whatsapp::WaMessage m;
    m.message_id = fmt::format("m{}", pk);
    m.timestamp = "2024-01-01T00:00:00+00:00";
    m.content = "hi";
    m.z_pk = pk;
    conv.messages.push_back(std::move(m));
  }
  return conv;
}

void give_wa_media(whatsapp::WaConversation& conversation, std::int64_t z_pk, const std::string& file_path) {
  for (auto& m : conversation.messages) {
    if (m.z_pk != z_pk) continue;
    m.message_type = whatsapp::WaMessageType::Image;
    m.media_type = whatsapp::WaMediaType::Image;
    m.filename = std::filesystem::path(file_path).filename().string();
    m.file_path = file_path;
    return;
  }
  // Records a non-fatal failure, so the calling test goes on with the conversation unchanged.
  ADD_FAILURE() << "no message with z_pk " << z_pk << " in " << conversation.chat_id;
}

}  // namespace qm::test
