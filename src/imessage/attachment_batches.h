#pragma once
// The iMessage attachment batches: leaving out what this run already confirmed, cutting the rest into
// batches by count and file bytes, the queue rows that mark them pending, the upload file name, and
// sending one batch as a streamed multipart POST with one token recovery after an HTTP 401.
//
// File parts are streamed from disk (never read whole): each file is checked (opened, sized and closed)
// on the blocking pool when its part is built, so a file that is gone is found before anything is
// sent; it is opened again when the client reaches its part and closed after its last byte, so a
// batch in flight holds one file open, not one per item, and read in pieces of at most 65,536 bytes.
// A file that shrinks while it is sent, or is replaced after its check, fails the batch; one that
// grows sends its size at the check.
//
// A content type that the form refuses (control characters, not `type/subtype`) would fail the batch on
// every retry and take good neighbours with it: such an item is sent as "application/octet-stream"
// after a WARN. Other read failures fail the whole batch.
//
// Log lines: `im_diag` for the per-item and per-batch diagnostics, `upload::upload_service` for the
// non-success status and the 401 recovery.
//
// Thread-safety: the planners are pure (the planner reads file sizes); a batch task touches only its
// own items, the shared client, the token access and the atomic counters, so up to five run at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "imessage/failed_store.h"
#include "imessage/media_reply.h"
#include "imessage/sync_service.h"
#include "imessage/upload_service.h"
#include "net/http_client.h"
#include "runtime/cancellation_token.h"
#include "transfer/media_batches.h"
#include "transfer/throughput.h"

namespace qm::imessage {

inline constexpr std::uint64_t kAttachmentBatchBytes = 73'400'320;  // 70 MiB of file data
inline constexpr std::size_t kAttachmentBatchItems = 180;
inline constexpr std::string_view kMediaUploadEndpoint = "/imessages/media_upload/windows";
inline constexpr std::chrono::seconds kAttachmentBatchTimeout{600};


// The items whose id is not in `confirmed`, in input order.
std::vector<const AttachmentUploadItem*> skip_cached_uploads(std::span<const AttachmentUploadItem> items,
                                                             const AttachmentIdSet& confirmed);

// `plan_batches` over the items' file sizes (`kAttachmentBatchBytes`, `kAttachmentBatchItems` from
// the attachment upload).
std::vector<std::vector<const AttachmentUploadItem*>> plan_attachment_batches(
    std::span<const AttachmentUploadItem* const> items, std::uint64_t byte_cap, std::size_t item_cap);

// One pending row per item: the eight shared fields, empty error, no retries, `backup_path`.
std::vector<FailedAttachmentRow> pending_rows_for_items(std::span<const AttachmentUploadItem* const> items,
                                                        std::string_view backup_path);

// Sends one batch (POST `url`, 600 s, Bearer `token`) with the five parts of every file found, in
// batch order. Files missing on disk are left out and come back as `errors` entries after the
// service's own; a batch without any file makes no request. Errors: Io "Read attachment {}: {}",
// Network for no response or a non-2xx status, Parse for a reply that does not read, Cancelled when
// `abort` fired during the transfer. The throughput request ends on every exit.
error::Result<MediaUploadResponse> send_attachment_batch(
    const std::string& url, const std::string& token, std::span<const AttachmentUploadItem> items,
    net::HttpClient& http, transfer::ThroughputCounters& counters,
    std::optional<runtime::CancellationToken> abort = std::nullopt);

struct BatchOutcome {
  std::vector<AttachmentUploadItem> items;  // exactly the task's items, in order
  error::Result<MediaUploadResponse> result;
};

// One batch: a fresh token, the send, and after an unauthorised error one forced refresh of the sent
// token and one more send (a second unauthorised error forces a refresh of that token too, whose
// outcome is dropped). Nothing when `stop` was requested: the transfer in flight is aborted and the
// task ends without a result. The permit is given back on every exit.
std::optional<BatchOutcome> attachment_batch_task(std::string url, std::vector<AttachmentUploadItem> items,
                                                  std::shared_ptr<net::HttpClient> http, transfer::TokenAccess& tokens,
                                                  std::shared_ptr<transfer::ThroughputCounters> counters,
                                                  transfer::BatchPermit permit, std::stop_token stop);
// The same with the auth service bound to `session`.
std::optional<BatchOutcome> attachment_batch_task(std::string url, std::vector<AttachmentUploadItem> items,
                                                  std::shared_ptr<net::HttpClient> http,
                                                  std::shared_ptr<auth::AuthService> auth,
                                                  std::shared_ptr<auth::SessionSlot> session,
                                                  std::shared_ptr<transfer::ThroughputCounters> counters,
                                                  transfer::BatchPermit permit, std::stop_token stop);

}  // namespace qm::imessage
