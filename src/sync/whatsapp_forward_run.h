#pragma once
// The WhatsApp sources of a sync. The forward run: the device backup's chat store read over the run's
// date window, what the service already holds dropped by its per-chat `syncedThrough`
// cursors (only after a finished previous run and without an end date), the media staged and
// prepared, then the forward upload. Afterwards it clears the started-marker, signals per-chat
// completion and closes the window; with nothing new it drains the failed-media queue instead.
//
// Also what the WhatsApp backfill shares with it: finding the chat store and the parse raced against
// cancellation.
//
// Blocks (network, SQLite, files); call from the driver's worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "sync/message_run_steps.h"
#include "sync/range_closing.h"
#include "sync/sync_all.h"
#include "whatsapp/wa_parser.h"

namespace qm::sync {

inline constexpr std::string_view kWaChatStoreDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
inline constexpr std::string_view kWaChatStorePath = "ChatStorage.sqlite";

// The chat store's blob in the backup, or none when the manifest has no row for it.
error::Result<std::optional<std::filesystem::path>> locate_wa_chat_store(const std::string& backup_path);

// The chat store as the parse reads it: the backup's own blob, or a private copy of it.
struct WaChatStore {
  std::filesystem::path path;
  bool copied = false;
};

// Sweeps leftover copies; then the blob itself when it is a regular file whose write-ahead log holds no
// frames (it reads the same without the log), else `blob` and its log copied to a fresh
// `quillmere_wa_parse_{uuid}.db` in the temp folder through the seam. A failed copy is Io "Copy
// ChatStorage.sqlite" ("io.disk_full" when the disk is full).
error::Result<WaChatStore> wa_chat_store_to_read(const std::filesystem::path& blob, const MessageRunDeps& deps);

// Deletes the store's copy with SQLite's side files; a blob read in place stays as it is.
void release_wa_chat_store(const WaChatStore& store);

// What the parse reads besides the store.
struct WaParseRequest {
  std::string backup_path;
  std::int64_t after_z_pk = 0;  // 0: from the first message
  std::optional<std::int64_t> upper_z_pk;
  std::optional<time::SystemTime> min_date;
  std::optional<std::int64_t> max_apple_secs;
  std::optional<std::vector<std::string>> chats;
};

// The parse on the blocking pool, raced against `cancel`; the job releases the store (a copy goes with
// SQLite's side files) as soon as the parse returns or throws, and a lost race releases it too. Errors
// as `run_parse_job` with the given texts.
error::Result<whatsapp::WaParseResult> run_wa_parse(const runtime::CancellationToken& cancel,
                                                    const MessageRunDeps& deps, const WaChatStore& store,
                                                    WaParseRequest request, std::string cancelled_text,
                                                    std::string_view panic_prefix);

// The sessions as the range close names them.
std::vector<WaClosingChat> wa_closing_chats(std::span<const whatsapp::WaSession> sessions);

// The messages the service holds by its cursors go (see the run's comment), then the media no kept
// message names; INFO on `wa_diag` with the counts.
void apply_wa_floor_filter(whatsapp::WaParseResult& parsed, const std::unordered_map<std::string, time::WideInstant>& cursors,
                           const CompleteWindows& complete);

error::Result<SourceResult> run_whatsapp_forward(const MessageRunInputs& in,
                                                 const MessageRunDeps& deps = MessageRunDeps::defaults());

// The WhatsApp source of a backfill: the history at or below the service's first known message
// (a row qualifies by a lower Z_PK or a date not after that row's), over the fixed window from 1980
// to now. The account's `sync_complete` flag goes false at the start (unless already true) and true
// once nothing is left queued. After an upload it probes the sync state, closes the window and
// signals per-chat completion; an empty slice only drains the failed-media queue.
error::Result<SourceResult> run_whatsapp_backfill(const MessageRunInputs& in,
                                                  const MessageRunDeps& deps = MessageRunDeps::defaults());

}  // namespace qm::sync
