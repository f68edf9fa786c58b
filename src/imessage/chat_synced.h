#pragma once
// The iMessage run's report of one stored batch of conversations: the "chat synced" log lines and
// the "sync-message-event" event (payload as `transfer::SyncMessageEventPayload`). Safe from any thread.

#include <span>

#include "imessage/transformer.h"
#include "runtime/event_sink.h"

namespace qm::imessage {

// After one stored batch: INFO on `resync` "chat synced" per conversation that holds messages (first
// and last id in list order), then "message batch uploaded", then "sync-message-event". A batch
// without any message logs and emits nothing.
void emit_chat_synced(runtime::EventSink& events, std::span<const UploadConversation> conversations, bool force_full);

}  // namespace qm::imessage
