#pragma once
// The per-run iMessage sync service: what the upload passes need beyond the records themselves (the
// application handle, the service client, the failed-attachment queue, the backup path filed with
// queued attachments and, when the run could open it, the message ledger with the run's GUID map),
// plus the attachment items the attachment upload sends and the backfill's message order.
//
// A service lives for one run and is shared by reference between the run and its passes, which use it
// one after another; it is not copyable. The ledger hooks never fail: their problems are logged on
// `im_ledger`. The free functions are pure apart from log lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "imessage/attachments.h"
#include "imessage/failed_store.h"
#include "imessage/im_checkpoint_store.h"
#include "imessage/transformer.h"
#include "imessage/upload_records.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "transfer/backfill_order.h"
#include "transfer/throughput.h"

namespace qm::imessage {

class UploadService;  // imessage/upload_service.h

inline constexpr std::string_view kMacMessagesBackupPath = "mac:chat.db";

// What the run knows of one message with a GUID.
struct GuidInfo {
  std::string message_guid;
  std::string source;  // "backup" or "mac_messages"
  std::int64_t message_id = 0;
  std::int64_t attachments_total = 0;
  std::int64_t attachments_found = 0;  // files the run found; not used by the ledger hook
};

// The run's `GuidInfo` by message_id. One row each, a few words and the GUID's bytes, because a run
// of 10^6 messages holds every row through its whole upload.
class GuidMap {
 public:
  // Adds the row of `info.message_id`, replacing one added before.
  void insert_or_assign(const GuidInfo& info);
  std::optional<GuidInfo> find(std::int64_t message_id) const;
  // The same row without copies: where it lies, valid until the map changes, and its fields there.
  std::optional<std::size_t> position(std::int64_t message_id) const;
  std::string_view guid_at(std::size_t at) const { return {guids_.data() + rows_[at].guid_at, rows_[at].guid_size}; }
  const std::string& source_at(std::size_t at) const { return sources_[rows_[at].source]; }
  std::int64_t message_id_at(std::size_t at) const { return rows_[at].message_id; }
  std::int64_t attachments_total_at(std::size_t at) const { return rows_[at].attachments_total; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Room for `rows` rows of `guid_bytes` GUID bytes in all.
  void reserve(std::size_t rows, std::size_t guid_bytes);
  // Puts rows added out of order in place, so that `find` searches instead of scanning.
  void settle();

 private:
  struct Row {
    std::int64_t message_id = 0;
    std::int64_t attachments_total = 0;
    std::int64_t attachments_found = 0;
    std::uint64_t guid_at = 0;
    std::uint32_t guid_size = 0;
    std::uint32_t source = 0;  // index into `sources_`
  };
  std::vector<Row> rows_;
  std::string guids_;
  std::vector<std::string> sources_;
  bool in_order_ = true;  // ascending message_id, each once
};

// Ledger rows `SyncService::record_in_ledger` builds at a time.
inline constexpr std::size_t kLedgerBatchRows = 4096;

using AttachmentIdSet = std::unordered_set<std::int64_t>;

// One attachment to send.
struct AttachmentUploadItem {
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::string chat_id;
  std::string file_path;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::int64_t total_bytes = 0;

  bool operator==(const AttachmentUploadItem&) const = default;
};

// The item of a queued row; the queue keeps no byte count, so `total_bytes` is 0.
AttachmentUploadItem item_from_failed_row(const FailedAttachmentRow& row);

class SyncService {
 public:
  // Opens the failed-attachment queue on `cache_db_path`; its error is the result when that fails.
  static error::Result<SyncService> create(std::shared_ptr<runtime::EventSink> app,
                                           std::shared_ptr<UploadService> upload, std::string cache_db_path,
                                           std::string backup_path);

  SyncService(SyncService&&) = default;
  SyncService& operator=(SyncService&&) = default;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Attaches the ledger and the run's GUID map, replacing any attached before.
  SyncService& with_guid_ledger(GuidLedger ledger, GuidMap guids);

  // Which messages a ledger record takes, by whether their first occurrence refers to files: a
  // pass records those without files as their chunk is confirmed (nothing later changes their row)
  // and the others once their files are done, so each row is written once.
  enum class LedgerRows { all, without_files, with_files };

  // One ledger row per message with a GUID (first occurrence of a message_id wins), resolved = its
  // references found in `accounted` (0 without a set), all in one `record_guid_ledger` call that
  // takes them `kLedgerBatchRows` at a time, so a run of 10^6 messages never holds all its rows at
  // once. Without a ledger nothing happens. A failure is logged, never returned.
  void record_in_ledger(std::span<const UploadConversation> conversations, const AttachmentIdSet* accounted = nullptr,
                        LedgerRows which = LedgerRows::all) const;

  // Sends the queued attachments again, with waits of 3 s doubling to 30 s between attempts, for
  // about two minutes; rejections count against a row's retries, lost batches do not, and exhausted
  // rows go with their staged copies. Errors: Cancelled ("forward retry loop" / "forward retry
  // backoff"), the store error that stopped an attempt, or the error of a batch that found the
  // session gone (the queue then stays as it is); an empty or unreadable queue is success.
  error::Result<void> retry_failed(AttachmentIdSet& dedup, const runtime::CancellationToken& token) const;

  // A forward run's upload: the conversations, then their attachments, then the retry pass and the
  // ledger record, with "sync-progress" along the way and the throughput ticker running throughout.
  // A transport failure of the conversations, or any of the attachments, ends it with `net.lost`; a
  // session found gone ends it with that error, the attachments not sent left in the queue.
  // Answers the number of attachments the service confirmed in the pass.
  error::Result<std::uint64_t> forward_sync(std::span<const UploadConversation> conversations,
                                            std::span<const AttachmentDto> attachments,
                                            std::optional<std::int64_t> last_id, bool force_full,
                                            const transfer::StoreWindowQuery& window,
                                            const runtime::CancellationToken& token) const;

  // What paces each pass's throughput ticker; unset gives the defaults (ticks on the environment's
  // clock).
  SyncService& with_ticker_options(std::function<transfer::TickerOptions()> make);
  transfer::TickerOptions ticker_options() const;

  const std::shared_ptr<runtime::EventSink>& app() const { return app_; }
  const std::shared_ptr<UploadService>& upload() const { return upload_; }
  const FailedStore& failed_store() const { return failed_store_; }
  const std::string& backup_path() const { return backup_path_; }
  bool has_guid_ledger() const { return ledger_.has_value(); }

 private:
  SyncService(std::shared_ptr<runtime::EventSink> app, std::shared_ptr<UploadService> upload, FailedStore store, std::string backup_path)
      : app_(std::move(app)),
        upload_(std::move(upload)),
        failed_store_(std::move(store)),
        backup_path_(std::move(backup_path)) {}

  std::shared_ptr<runtime::EventSink> app_;
  std::shared_ptr<UploadService> upload_;
  FailedStore failed_store_;
  std::string backup_path_;
  std::optional<GuidLedger> ledger_;
  GuidMap guids_;
  std::function<transfer::TickerOptions()> ticker_options_;
};

// The rows without files of a pass's confirmed chunks, written together: the ledger's GUIDs are
// random, so every commit rewrites nearly all of its key index, and a commit per chunk wrote it
// again and again. They go in once `kLedgerRowsPerCommit` messages wait, when a chunk does not
// follow the last one, and when this goes; a kill before that only has the next run send those
// messages again, for the service to drop.
inline constexpr std::size_t kLedgerRowsPerCommit = std::size_t{1} << 18;

class ConfirmedLedgerRows {
 public:
  explicit ConfirmedLedgerRows(const SyncService& service) : service_(service) {}
  ~ConfirmedLedgerRows() { flush(); }
  ConfirmedLedgerRows(const ConfirmedLedgerRows&) = delete;
  ConfirmedLedgerRows& operator=(const ConfirmedLedgerRows&) = delete;

  // A confirmed chunk, which must stay alive until the next flush.
  void add(std::span<const UploadConversation> chunk);
  void flush();

 private:
  const SyncService& service_;
  std::span<const UploadConversation> pending_;
  std::size_t messages_ = 0;
};

// Records the stored messages that refer to files (the others went in with their chunk) with
// resolved = confirmed ids plus the ids still queued for a retry (those count as accounted for). A
// queue that cannot be read is logged and leaves the confirmed ids.
void record_uploaded_guids(const SyncService& service, std::span<const UploadConversation> conversations,
                           const AttachmentIdSet& confirmed);

// One item per attachment reference, in reference order, from the run's DTOs (a reference given twice
// gives two items). References without a DTO or whose DTO has no staged file are logged and left out.
std::vector<AttachmentUploadItem> build_attachment_items(std::span<const UploadConversation> conversations,
                                                         std::span<const AttachmentDto> dtos);

// The backfill's comparison: by the message_id each ref names (equal ids are not ordered).
bool backfill_before(const transfer::MessageRef& a, const transfer::MessageRef& b,
                     std::span<const UploadConversation> conversations);

// Every message as a ref, stably sorted by message_id, keeping ids below `limit` (no limit below 1).
std::vector<transfer::MessageRef> backfill_order(std::span<const UploadConversation> conversations, std::int64_t limit);

// The batch as conversations: those with refs in ascending index, each with copies of its referenced
// messages stably sorted by message_id.
std::vector<UploadConversation> regroup_backfill_batch(std::span<const UploadConversation> conversations,
                                                       std::span<const transfer::MessageRef> batch);

// The older history, newest first in batches of 500 messages (ids below `ceiling` when it is 1 or
// more), each batch's attachments after its messages; then the retry pass, and the whole-source
// completion flag once no queued attachment has retries left. Answers the attachments confirmed. A
// session found gone ends it with that error, as in `forward_sync`.
error::Result<std::uint64_t> backfill_sync(std::span<const UploadConversation> conversations,
                                           std::span<const AttachmentDto> attachments, std::int64_t ceiling,
                                           SyncService& service, const transfer::StoreWindowQuery& window,
                                           const runtime::CancellationToken& token);

}  // namespace qm::imessage
