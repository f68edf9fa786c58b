#pragma once
// The runs' working folders in the private temp folder: staging of attachment and media copies as
// one timed blocking job, the clean-up that keeps a folder while its retry queue still needs the
// copies, and the names of the temporary database copies swept by `remove_stale_temp_copies`
// (temp_copies.h).
//
// The clean-up never follows a link: a link under a folder's name is removed as a link, its target
// stays. Call from the run's own thread; one sync runs at a time, so two runs never share a folder
// at once.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "imessage/attachments.h"
#include "runtime/cancellation_token.h"
#include "whatsapp/wa_media_item.h"

namespace qm::sync {

inline constexpr std::string_view kAttachmentsFolder = "quillmere_attachments";
inline constexpr std::string_view kWaMediaFolder = "quillmere_wa_media";
inline constexpr std::string_view kSmsParseCopyPrefix = "quillmere_sms_parse_";
inline constexpr std::string_view kWaParseCopyPrefix = "quillmere_wa_parse_";

// The temp folder joined with `name`; the temp folder's error when there is none.
error::Result<std::filesystem::path> workspace_folder(std::string_view name);

// Copies the attachments with a backup file into `quillmere_attachments` (see
// `sms_parser::stage_attachments`) on the blocking pool, then INFO "[PERF] iMessage attachment
// staging" {ms, ok}. The routine's result unchanged; a job that did not complete is Internal
// "iMessage attachment staging task: …".
error::Result<std::vector<imessage::AttachmentDto>> stage_imessage_attachments(
    std::vector<imessage::AttachmentDto> attachments, const runtime::CancellationToken& cancel);

// The same for WhatsApp media (`wa_parser::stage_wa_media` into `quillmere_wa_media`): INFO "[PERF] WA
// media staging" {ms, ok}; a job that did not complete is Internal "WhatsApp media staging task: …".
error::Result<std::vector<whatsapp::WaMediaItem>> stage_wa_media(std::vector<whatsapp::WaMediaItem> items,
                                                                 const runtime::CancellationToken& cancel);

// Remove the folder unless its retry queue (failed attachments / WhatsApp failed media) still holds
// rows; an unreadable queue counts as empty. Never fail.
void cleanup_temp_attachments();
void cleanup_temp_wa_media();

}  // namespace qm::sync
