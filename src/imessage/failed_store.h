#pragma once
// The failed-attachment queue: every iMessage attachment on its way to the service ('pending') or that
// failed to get there ('failed', with a retry count), in the cache database's `failed_attachments`.
// A row is retryable while pending (whatever its count) or failed below `kRowRetryLimit` (transfer/
// retry.h); a failed row at or past the limit is exhausted and waits for `prune_exhausted`.
//
// The store holds only the database path; every operation opens its own connection ("cache DB"), does
// its work and closes it, so copies of a store, and stores on the same path, are interchangeable and
// may be used from any thread at once (SQLite orders the writes). Batch writes are one deferred
// transaction: written whole or not at all. Failures are Database errors (db.unspecified, operation
// "unknown") whose message is a fixed prefix naming the step followed by SQLite's text; the list reads
// drop rows that do not map (logged on `row_drop`) instead of failing.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace qm::imessage {

inline constexpr std::string_view kFailedAttachmentsTable = "failed_attachments";

struct FailedAttachmentRow {
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::string chat_id;
  std::string file_path;
  std::string filename;
  std::optional<std::string> mime_type;
  std::int32_t retry_count = 0;
  std::string error_message;
  std::string backup_path;
  std::optional<double> latitude;
  std::optional<double> longitude;

  bool operator==(const FailedAttachmentRow&) const = default;
};

class FailedStore {
 public:
  // Creates the table (switching the file to WAL) or adds the columns a legacy table lacks.
  static error::Result<FailedStore> open(std::string cache_db_path);

  const std::string& path() const { return path_; }

  // Upserts each row as 'failed' with its own retry_count; message_id, chat_id, filename, mime_type and
  // created_at_utc of an existing row stay.
  error::Result<void> save_failed(std::span<const FailedAttachmentRow> rows) const;
  // The same, but an existing row keeps its retry_count.
  error::Result<void> save_failed_keep_count(std::span<const FailedAttachmentRow> rows) const;
  // Upserts each row as 'pending' (new rows: count 0, no error); an existing row keeps its retry_count,
  // file_path, filename, mime_type, message_id and chat_id. An empty list opens nothing.
  error::Result<void> seed_pending_batch(std::span<const FailedAttachmentRow> rows) const;
  // Sets the count and makes the row 'failed'; an unknown id changes nothing and succeeds.
  error::Result<void> set_retry_count(std::int64_t attachment_id, std::int32_t count) const;
  // Deletes the rows of these ids, all or none. An empty list opens nothing.
  error::Result<void> remove_succeeded(std::span<const std::int64_t> attachment_ids) const;

  // Rows below the limit, whatever their state.
  error::Result<std::int64_t> count_retryable() const;
  // Pending rows plus failed rows below the limit.
  error::Result<std::int64_t> count_pending_or_failed() const;
  // The same rows, oldest first (ties by attachment_id).
  error::Result<std::vector<FailedAttachmentRow>> load_retryable() const;
  // The same rows counted per chat_id.
  error::Result<std::map<std::string, std::int64_t>> pending_by_chat() const;
  // Deletes every exhausted row and answers their file_paths, in one statement (on a failed delete:
  // the error, no paths, no row gone). The staged files are the caller's to remove.
  error::Result<std::vector<std::string>> prune_exhausted() const;
  // The same for 'pending' rows whose retry_count is at or over the limit: seeded again by a run that
  // then stopped, they are loaded but never counted nor pruned otherwise.
  error::Result<std::vector<std::string>> prune_stuck_pending() const;
  // Removes the staged copy (inside the retry folder only) of every row of `backup_path`, then the rows.
  error::Result<void> delete_by_backup_path(std::string_view backup_path) const;

 private:
  explicit FailedStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qm::imessage
