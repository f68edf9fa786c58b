#pragma once
// The WhatsApp half of the chat picker: one `ChatSummary` per individual or group chat of a backup's
// `ChatStorage.sqlite`, with counts inside the window and activity dates, or (names-only) just the
// chats with activity in the window. The store is opened immutable, in place, and never written.
//
// Blocking; owns its connection on the calling thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "browse/chat_summary.h"
#include "error/app_error.h"
#include "runtime/cancellation_token.h"

namespace qm::browse {

// `wa_from`, `wa_to`: Apple seconds, 0 for an open side.
error::Result<std::vector<ChatSummary>> list_whatsapp_chats(const std::filesystem::path& store, std::int64_t wa_from,
                                                            std::int64_t wa_to, const runtime::CancellationToken& token,
                                                            bool names_only);

// The two count statements, as the listing runs them.
std::string whatsapp_message_count_sql();
std::string whatsapp_media_count_sql();

}  // namespace qm::browse
