#pragma once
// What the runs over a message database (a device backup's sms.db, a Mac's chat.db) share: the
// seams a test may replace, the token precondition, the profile's iMessage ids, the parse raced
// against cancellation, the per-run upload service, the retry-queue counts and the pieces of their
// results.
//
// Call from the run's own thread; the parse job runs on the blocking pool and may outlive the call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account_services.h"
#include "auth/profile_record.h"
#include "auth/user_profile_service.h"
#include "error/app_error.h"
#include "imessage/attachments.h"
#include "imessage/mac_snapshot.h"
#include "imessage/sms_backup_parse.h"
#include "imessage/sync_service.h"
#include "imessage/transformer.h"
#include "imessage/upload_records.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "sync/sync_types.h"
#include "time/clock.h"
#include "time/wide_instant.h"
#include "transfer/throughput.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_records.h"

namespace qm::sync {

inline constexpr std::string_view kIMessageSourceLabel = "iMessage";
// No message before this instant is read: "1980-01-01T00:00:00+00:00".
inline constexpr time::WideInstant kMessageFloorDate{std::chrono::sys_seconds{std::chrono::seconds{315'532'800}}};
// Profile ids at or above this are not backup row numbers and read as 0.
inline constexpr std::int64_t kProfileIdCeiling = 1'000'000'000;

// The backup parse as the runs call it (the arguments of `imessage::parse_imessage_backup`).
using ImessageParseFn = std::function<error::Result<imessage::ParsedImessage>(
    const std::filesystem::path& backup, std::optional<std::int64_t> first_known_id,
    std::optional<time::SystemTime> window_start, std::optional<time::SystemTime> window_end,
    const std::optional<std::vector<std::string>>& chats, std::int64_t after_rowid)>;

// The Mac snapshot as the Mac Messages run calls it (the arguments of `imessage::mac_messages_snapshot`).
using MacSnapshotFn =
    std::function<error::Result<imessage::MacMessagesSnapshot>(std::optional<time::SystemTime> window_start,
                                                               std::optional<time::SystemTime> window_end,
                                                               const std::optional<std::vector<std::string>>& chats)>;

// The chat store read as the WhatsApp runs call it (the arguments of `whatsapp::wa_parser::parse`).
using WaParseFn = std::function<error::Result<whatsapp::WaParseResult>(
    std::string_view backup_dir, std::string_view chat_store_path, std::int64_t anchor_z_pk,
    std::optional<std::int64_t> upper_z_pk, std::optional<time::SystemTime> min_date,
    std::optional<std::int64_t> max_apple_secs, const std::optional<std::vector<std::string>>& selected_jids)>;

// What a run reaches through seams; `defaults()` is the real parses, snapshot and file copy and the
// standard ticker.
struct MessageRunDeps {
  ImessageParseFn parse;
  MacSnapshotFn snapshot;
  WaParseFn wa_parse;
  imessage::sms_parser::CopyFileFn copy_file;  // the chat store's private copy with its log, out of the backup
  std::function<transfer::TickerOptions()> ticker;  // empty: the upload's default ticker

  static MessageRunDeps defaults();
};

// `app`, or a sink that drops every event when the run was given none.
std::shared_ptr<runtime::EventSink> run_event_sink(std::shared_ptr<runtime::EventSink> app);

// Auth "Auth: …" unless a valid access token can be had (the token is dropped): `AppError::token_step`,
// so a session that is gone is told by its code; "auth.unspecified" when the state has no auth wiring.
error::Result<void> require_valid_token(const auth::AccountServices& state);

// The account-level completion flag of one source; the account service's error text, or none.
std::optional<std::string> post_sync_complete(const auth::AccountServices& state, auth::SyncCompleteSource source,
                                              bool is_complete);

enum class ProfileCursor { last, first };

// `last_imsg_id` else `last_msg_id` (or the `first_` pair) of the first "imessages" source; 0 when
// absent or at or above 1,000,000,000. Negative values pass.
std::int64_t profile_imessage_id(const auth::UserProfileResponse& profile, ProfileCursor which);

// `job` (returning `Result<T>`) on the blocking pool, raced against `cancel`. The token winning gives
// Cancelled `cancelled_text` (the job runs on, its result dropped); a job that threw gives Internal
// `panic_prefix` + the pool's text; the job's own error passes unchanged. The job must own what it reads.
template <class T, class Job>
error::Result<T> run_parse_job(const runtime::CancellationToken& cancel, Job job, std::string cancelled_text,
                               std::string_view panic_prefix) {
  // Keeps the job's own result apart from the pool's report of a job that threw.
  struct Outcome {
    error::Result<T> value;
  };
  auto outcome = runtime::blocking_pool().run_until_cancelled(
      cancel, [job = std::move(job)]() mutable { return Outcome{job()}; }, std::move(cancelled_text));
  if (!outcome) {
    if (outcome.error().kind == error::ErrorKind::Cancelled) return error::fail(std::move(outcome.error()));
    return error::fail(error::AppError::internal(std::string(panic_prefix) + outcome.error().display()));
  }
  return std::move(outcome->value);
}

// A window bound as the parse takes it: the instant, or the nearest one `SystemTime` holds.
time::SystemTime parse_bound(time::WideInstant t);
// The instant 1 ms earlier.
time::WideInstant one_ms_before(time::WideInstant t);

// The image step's failure as the runs report it: its kind and message, code "internal.unspecified".
error::AppError image_step_error(const error::AppError& error);

// The ledger rows a run's upload records: the open ledger, the parse and the rows' source label.
struct LedgerHook {
  const imessage::GuidLedger* ledger = nullptr;  // null: nothing is recorded
  const imessage::SmsParseResult* parsed = nullptr;
  std::string_view source;
  imessage::GuidMap* rows = nullptr;  // rows built already (taken instead of reading `parsed`)
};

// A fresh client with the run's upload service over it (the failed-attachment queue opened on
// `db_path`), with the seam's ticker and, with a ledger, the ledger and the rows of the parse attached.
error::Result<imessage::SyncService> open_sync_service(const auth::AccountServices& state,
                                                       std::shared_ptr<runtime::EventSink> app,
                                                       const MessageRunDeps& deps, const std::string& db_path,
                                                       const std::string& backup_path, const LedgerHook& hook = {});

// The signed-in user's ledger, or none after `warning` (WARN on `im_ledger` with the error).
std::optional<imessage::GuidLedger> open_run_ledger(const auth::AccountServices& state, std::string_view warning);

// Copies the parse's attachments out of the backup (the staged list replaces them), then prepares
// the images. Errors: the staging's unchanged, the image step's as `image_step_error`.
error::Result<void> stage_and_prepare(imessage::SmsParseResult& parsed, const auth::AccountServices& state,
                                      const std::shared_ptr<runtime::EventSink>& app,
                                      const runtime::CancellationToken& cancel);

// With retryable rows queued: INFO `line` on `resync` {pending}, then the retry pass; the ids it
// uploaded (none without rows). Errors: the upload service's or the pass's.
error::Result<imessage::AttachmentIdSet> drain_retry_queue(const auth::AccountServices& state,
                                                           std::shared_ptr<runtime::EventSink> app,
                                                           const MessageRunDeps& deps, const std::string& db_path,
                                                           const std::string& backup_path,
                                                           const runtime::CancellationToken& cancel,
                                                           std::string_view line);

// The success of an upload: the counts of the conversations and the staged list, the media the pass
// uploaded, what the queue still holds and the photos the backup cannot supply.
SourceResult upload_path_result(std::span<const imessage::UploadConversation> conversations,
                                std::span<const imessage::AttachmentDto> staged, std::uint64_t visible,
                                std::uint64_t media_uploaded, std::uint64_t queued, std::uint64_t photos_not_in_backup,
                                std::uint64_t messages_unreadable);
// The success of a run with nothing new: only the drained media and the queue's counts.
SourceResult empty_path_result(std::span<const imessage::AttachmentDto> staged, std::uint64_t drained,
                               std::uint64_t queued, std::uint64_t photos_not_in_backup,
                               std::uint64_t messages_unreadable);

enum class QueueCount { retryable, pending_or_failed };
// The failed-attachment queue's count; 0 when the store cannot be opened or counted.
std::uint64_t failed_queue_count(const std::string& db_path, QueueCount which);

// Distinct message ids whose text shows something: the statistics page's message count.
std::uint64_t visible_message_ids(std::span<const imessage::UploadConversation> conversations);
// Conversations holding at least one message.
std::uint64_t chats_with_messages(std::span<const imessage::UploadConversation> conversations);
// Staged entries without a staged file.
std::uint64_t unresolved_attachments(std::span<const imessage::AttachmentDto> attachments);
// The earliest message time that parses, "YYYY-MM-DDThh:mm:ssZ".
std::optional<std::string> oldest_message_at(std::span<const imessage::UploadConversation> conversations);
std::optional<std::string> oldest_message_at(std::span<const whatsapp::WaConversation> conversations);
// `ids` in their order, each once.
std::vector<std::string> unique_in_order(std::span<const std::string> ids);
// The chat ids of the conversations with messages, in conversation order.
std::vector<std::string> chat_ids_with_messages(std::span<const imessage::UploadConversation> conversations);

}  // namespace qm::sync
