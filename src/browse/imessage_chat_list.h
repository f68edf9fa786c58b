#pragma once
// The iMessage and SMS half of the chat picker: one `ChatSummary` per conversation of a backup's
// message database or of the Mac's own Messages database, with counts inside the window, activity
// dates, the newest message not yet uploaded, group members and media still missing from earlier
// uploads. Or, names-only, just the chats with activity in the window.
//
// Blocking; runs on one thread and uses its own connection from that thread only. The backup's file
// is opened immutable and never written (the TEMP table and the ledger attachment are private to the
// connection).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/apple_time.h"
#include "browse/chat_summary.h"
#include "error/app_error.h"
#include "imessage/im_checkpoint_store.h"
#include "runtime/cancellation_token.h"

namespace qm::browse {

inline constexpr std::string_view kMacMessagesSource = "mac://messages";
// Mac row ids are reported in their own range, above any backup's.
inline constexpr std::int64_t kMacListingIdOffset = 1'000'000'000;

// `db_path`: the message database the caller located; `source`: the backup folder or
// "mac://messages". The four bounds are Apple time (ns for Modern, s for Legacy); 0 is no bound.
error::Result<std::vector<ChatSummary>> list_imessage_chats(const std::filesystem::path& db_path,
                                                            const std::string& source, std::int64_t from_ns,
                                                            std::int64_t to_ns, std::int64_t from_secs,
                                                            std::int64_t to_secs,
                                                            const std::optional<imessage::GuidLedger>& ledger,
                                                            const runtime::CancellationToken& token, bool names_only);

// The attachment-count statement of a schema, allowlist included (also the media-gap query's base).
std::string imessage_attachment_count_sql(backup::SmsSchema schema);
// The Modern media-gap statement: each distinct (chat, message GUID, attachment, file name) counted.
std::string imessage_missing_media_sql();

}  // namespace qm::browse
