#include "whatsapp/wa_sync_service.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "log/log.h"
#include "whatsapp/wa_events.h"

namespace qm::whatsapp {

Result<WaSyncService> open_wa_failed_store(std::shared_ptr<runtime::EventSink> app,
                                           std::shared_ptr<WaUploadService> upload, std::string cache_db_path) {
  auto store = WaFailedStore::open(std::move(cache_db_path));
  if (!store) return fail(std::move(store.error()));
  return WaSyncService{std::move(app), std::move(upload), std::move(*store)};
}

Result<void> wa_check_cancelled(const runtime::CancellationToken& token, std::string_view point) {
  if (!token.cancelled()) return {};
  log::info(kWaSyncServiceTarget, "WhatsApp sync: cancelled", {{"point", point}});
  return fail(AppError::cancelled(std::string(point)));
}

void emit_wa_chat_synced(runtime::EventSink& events, std::span<const WaConversation> conversations,
                         bool is_backfill) {
  for (const auto& conv : conversations) {
    if (conv.messages.empty()) continue;
    // Byte-wise, as the event compares them.
    const auto [min, max] = std::minmax_element(
        conv.messages.begin(), conv.messages.end(),
        [](const WaMessage& a, const WaMessage& b) { return a.message_id.compare(b.message_id) < 0; });
    log::info("resync", "wa chat synced",
              {{"chat_id", conv.chat_id},
               {"chat_msg_count", conv.messages.size()},
               {"chat_min_id", min->message_id},
               {"chat_max_id", max->message_id},
               {"is_backfill", is_backfill}});
  }
  upload::emit_quietly(events, kWaSyncMessageEvent, WaMessageEventPayload::of(conversations, is_backfill).to_json());
}

std::vector<WaMediaWorkItem> build_wa_media_work_items(std::span<const WaConversation> conversations) {
  std::vector<WaMediaWorkItem> items;
  for (const auto& conv : conversations) {
    for (const auto& m : conv.messages) {
      if (!m.file_path) continue;
      std::string name = std::filesystem::path(*m.file_path).filename().string();
      if (name.empty()) name = m.filename.value_or("wa_media_" + m.message_id);
      items.push_back({m.message_id, conv.chat_id, *m.file_path, std::move(name)});
    }
  }
  return items;
}

}  // namespace qm::whatsapp
