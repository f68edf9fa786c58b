#include "imessage/chat_synced.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "transfer/run_events.h"

namespace qm::imessage {

namespace {
constexpr std::string_view kResync = "resync";
}  // namespace

void emit_chat_synced(runtime::EventSink& events, std::span<const UploadConversation> conversations, bool force_full) {
  std::vector<std::string> chat_ids;
  std::vector<std::int64_t> ids;  // distinct and ascending once sorted below
  std::size_t messages = 0;
  for (const auto& conv : conversations) messages += conv.messages.size();
  ids.reserve(messages);
  for (const auto& conv : conversations) {
    if (conv.messages.empty()) continue;
    log::info(kResync, "chat synced",
              {{"force_full", force_full},
               {"chat_id", conv.chat_id},
               {"message_count", conv.messages.size()},
               {"first_message_id", conv.messages.front().message_id},
               {"last_message_id", conv.messages.back().message_id}});
    chat_ids.push_back(conv.chat_id);
    for (const auto& m : conv.messages) ids.push_back(m.message_id);
  }
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  transfer::SyncMessageEventPayload payload;
  payload.force_full = force_full;
  payload.total_messages = ids.size();
  payload.chat_count = chat_ids.size();
  payload.chat_ids = std::move(chat_ids);
  payload.min_message_id = ids.front();
  payload.max_message_id = ids.back();
  log::info(kResync, "message batch uploaded",
            {{"force_full", force_full},
             {"total_messages", payload.total_messages},
             {"chat_count", payload.chat_count},
             {"min_message_id", payload.min_message_id},
             {"max_message_id", payload.max_message_id}});
  if (ids.size() <= transfer::kMaxListedMessageIds) payload.message_ids.emplace(ids.begin(), ids.end());
  transfer::emit_quietly(events, transfer::kSyncMessageEvent, payload.to_json());
}

}  // namespace qm::imessage
