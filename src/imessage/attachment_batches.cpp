/*
 * Turns the attachment items of a run into batches and sends each batch as one request. The
 * planning steps filter and group pointers to the items, so the item list has to outlive the plan.
 * `attachment_batch_task` runs one batch: it gets a token, calls `send_attachment_batch` and,
 * after an unauthorised answer, refreshes the token and calls it again. The send builds a new form
 * on each call and hands the reply to `attachment_batch_reply`, which separates a readable answer
 * from an error. Files missing on disk travel back inside the answer, other failures as the error
 * of the whole batch.
 */
#include "imessage/attachment_batches.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/error_body.h"
#include "auth/service_text.h"
#include "error/network_error.h"
#include "imessage/upload_records.h"
#include "log/log.h"
#include "net/multipart.h"
#include "net/reason_phrase.h"
#include "runtime/blocking_pool.h"
#include "sys/os_error.h"
#include "sys/unique_fd.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "transfer/upload_file.h"

namespace qm::imessage {
namespace {

constexpr std::string_view kBatchImDiag = "im_diag";
constexpr std::string_view kMediaUploadLabel = "imessages/media_upload";
constexpr std::size_t kResponsePreviewChars = 500;
constexpr std::size_t kErrorPreviewChars = 512;

// Gives empty text for an absent coordinate, and for one that `coordinate_text` has no text for,
// so the form part is still sent and the coordinate lists keep one entry per file.
std::string coordinate_part(const std::optional<double>& value) {
  if (!value) return "";
  return transfer::coordinate_text(*value).value_or("");
}

std::string id_list(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace

// The result points into `items` and copies nothing; it is valid only as long as the caller keeps
// that storage in place.
std::vector<const AttachmentUploadItem*> skip_cached_uploads(std::span<const AttachmentUploadItem> items,
                                                             const AttachmentIdSet& confirmed) {
  std::vector<const AttachmentUploadItem*> out;
  for (const auto& item : items) {
    if (!confirmed.contains(item.attachment_id)) out.push_back(&item);
  }
  return out;
}

// The planner sees sizes alone and answers with positions, so `sizes[i]` must stay the size of
// `items[i]`. If it returns {0, 1} and {2}, the first batch refers to the first two items and the
// second to the third.
std::vector<std::vector<const AttachmentUploadItem*>> plan_attachment_batches(
    std::span<const AttachmentUploadItem* const> items, std::uint64_t byte_cap, std::size_t item_cap) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(items.size());
  for (const auto* item : items) sizes.push_back(transfer::file_size_or_zero(item->file_path));
  std::vector<std::vector<const AttachmentUploadItem*>> out;
  for (const auto& batch : transfer::plan_batches(sizes, byte_cap, item_cap)) {
    auto& refs = out.emplace_back();
    refs.reserve(batch.size());
    for (const std::size_t i : batch) refs.push_back(items[i]);
  }
  return out;
}

// The rows name each item's own file path; nothing is copied to the retry folder at this point,
// unlike the rows written after a failure.
std::vector<FailedAttachmentRow> pending_rows_for_items(std::span<const AttachmentUploadItem* const> items,
                                                        std::string_view backup_path) {
  std::vector<FailedAttachmentRow> rows;
  rows.reserve(items.size());
  for (const auto* item : items) {
    FailedAttachmentRow row;
    row.attachment_id = item->attachment_id;
    row.message_id = item->message_id;
    row.chat_id = item->chat_id;
    row.file_path = item->file_path;
    row.filename = item->filename;
    row.mime_type = item->mime_type;
    row.retry_count = 0;
    row.error_message = "";
    row.backup_path = std::string(backup_path);
    row.latitude = item->latitude;
    row.longitude = item->longitude;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// What the service answered to a batch: its parsed reply with the missing files added, or the error.
error::Result<MediaUploadResponse> attachment_batch_reply(const net::Response& reply,
                                                          const std::vector<std::int64_t>& included,
                                                          const std::vector<std::int64_t>& missing,
                                                          std::uint64_t total_bytes) {
  const std::uint16_t status = reply.status;
  const std::string body_text = reply.text();
  // What the service sent back is read as it came; only the texts for people are masked.
  const std::string shown = auth::mask_service_text(body_text);
  if (status >= 200 && status <= 299) {
    log::info(kBatchImDiag, "iMessage media_upload: server response",
              {{"status", status},
               {"body_len", reply.body.size()},
               {"body_preview", text::utf8_prefix(shown, kResponsePreviewChars)}});
    auto parsed = read_media_upload_response(body_text);
    // A 2xx status with an unreadable body is an error for the whole batch, so no item is taken as
    // uploaded on the strength of the status alone.
    if (!parsed)
      return error::fail(error::AppError::parse(
          fmt::format("Media upload response: {} — body: {}", parsed.error().message, auth::error_body_text(reply))));
    // Files left out of the request are reported here, so a caller that goes through its batch
    // item by item finds an entry for them too.
    for (auto& entry : missing_file_entries(missing)) parsed->errors.push_back(std::move(entry));
    return std::move(*parsed);
  }

  log::warn(transfer::kUploadServiceTarget, "iMessage media_upload: server returned non-success status",
            {{"method", "POST"},
             {"endpoint", kMediaUploadEndpoint},
             {"status", status},
             {"items_in_batch", included.size()},
             {"bytes_in_batch", total_bytes},
             {"body_preview", text::utf8_prefix(shown, kErrorPreviewChars)}});
  // The status stays in the error because `attachment_batch_task` has only this error to go by
  // when it decides whether the token was refused.
  return error::fail(error::AppError::network(error::classify_status(status),
                                              fmt::format("Attachment batch HTTP {}: {}", net::reason_phrase(status),
                                                          auth::error_body_text(reply)),
                                              status, std::string(kMediaUploadLabel)));
}

}  // namespace

// Works in two phases: the loop checks each file and adds its parts to the form, and only then is
// the request sent, so a file that fails its check stops the batch before any traffic. The call
// keeps nothing between runs, which is what lets the task repeat it with another token.
error::Result<MediaUploadResponse> send_attachment_batch(const std::string& url, const std::string& token,
                                                         std::span<const AttachmentUploadItem> items,
                                                         net::HttpClient& http, transfer::ThroughputCounters& counters,
                                                         std::optional<runtime::CancellationToken> abort) {
  // Begun before the loop because each file body is wrapped against this request.
  transfer::ThroughputRequest request = counters.begin_request();
  net::MultipartForm form;
  std::vector<std::int64_t> included;
  std::vector<std::int64_t> missing;
  // Keeps each body next to its item, so that after a failed send the read error can be traced to
  // the file that caused it.
  std::vector<std::pair<const AttachmentUploadItem*, transfer::ThroughputBody>> bodies;
  std::uint64_t total_bytes = 0;

  for (const AttachmentUploadItem& item : items) {
    // The job owns a copy of the path. Waiting for it at once means the files are checked one
    // after another, in item order.
    auto job = runtime::blocking_pool().spawn([path = item.file_path] { return transfer::check_for_upload(path); });
    auto checked_or = job.get();
    // There are two layers of result: this one says whether the background job ran at all, the
    // inner one what the check found.
    if (!checked_or) {
      return error::fail(
          error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                fmt::format("Read attachment {}: background task failed", item.filename)));
    }
    auto checked = std::move(*checked_or);
    if (!checked) {
      // Only a file that is gone is skipped. Any other check error ends the batch, because the
      // file may still exist and its item has to stay queued.
      if (checked.error().not_found) {
        log::warn(kBatchImDiag,
                  "iMessage media_upload: file gone from disk — skipping; entry will be pruned from failed_store",
                  {{"attachment_id", item.attachment_id}, {"file_path", item.file_path}});
        missing.push_back(item.attachment_id);
        continue;
      }
      return error::fail(
          error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                fmt::format("Read attachment {}: {}", item.filename, checked.error().text)));
    }
    // The size is read here, before `checked` is moved into the body below.
    total_bytes += checked->size;
    log::debug(kBatchImDiag, "iMessage media_upload: queued part",
               {{"attachment_id", item.attachment_id},
                {"file_path", item.file_path},
                {"bytes", checked->size},
                {"mime", item.mime_type.value_or("(unset)")}});

    // An item without a MIME type keeps this default silently; one whose type the form refuses
    // keeps it after a warning.
    std::string content_type(transfer::kOctetStream);
    if (item.mime_type) {
      if (net::is_valid_content_type(*item.mime_type)) {
        content_type = *item.mime_type;
      } else {
        log::warn(kBatchImDiag, "iMessage media_upload: content type refused; sending as application/octet-stream",
                  {{"attachment_id", item.attachment_id}, {"mime", *item.mime_type}});
      }
    }
    const std::string file_name =
        transfer::upload_file_name(item.filename, item.file_path, std::to_string(item.attachment_id));
    transfer::ThroughputBody body = transfer::ThroughputBody::wrap_checked_file(request, std::move(*checked));
    // The form takes its stream before `body` is moved into `bodies`; the order matters because
    // the moved-from object must not be asked for one.
    if (auto added = form.add_file("files", file_name, content_type, body.stream()); !added) {
      return error::fail(error::AppError::parse(fmt::format("MIME `{}`: {}", content_type, added.error().message)));
    }
    // The text parts are parallel lists matched by position, so each file must add exactly one
    // value to each of them. With items 7, 8 and 9 and the file of 8 gone, the form carries 7 and
    // 9 in every list and `missing` holds 8.
    form.add_text("attachment_ids", std::to_string(item.attachment_id));
    form.add_text("filenames", file_name);
    form.add_text("latitudes", coordinate_part(item.latitude));
    form.add_text("longitudes", coordinate_part(item.longitude));
    included.push_back(item.attachment_id);
    bodies.emplace_back(&item, std::move(body));
  }

  // Returned as an answer and not as an error, so the caller handles the items one by one instead
  // of queueing the batch for retry. It also guarantees that `front()` and `back()` below have an
  // element.
  if (included.empty()) {
    MediaUploadResponse reply;
    reply.success = false;
    reply.message = "All files in batch missing on disk";
    reply.errors = missing_file_entries(missing);
    return reply;
  }

  log::info(kBatchImDiag, "iMessage media_upload: sending batch",
            {{"url", url},
             {"items", included.size()},
             {"skipped_missing", missing.size()},
             {"total_bytes", total_bytes},
             {"min_id", included.front()},
             {"max_id", included.back()}});
  log::debug(kBatchImDiag, "iMessage media_upload: full attachment id list for batch",
             {{"attachment_ids", log::Display{id_list(included)}}});

  net::Request req;
  req.method = net::Method::Post;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}};
  // The form is used up here; a second attempt needs a new call.
  req.body = std::move(form).into_body();
  req.timeout = kAttachmentBatchTimeout;
  req.abort = std::move(abort);
  auto reply = http.send(req);

  if (!reply) {
    // An abort is looked for first, so a transfer that was stopped on purpose is reported as
    // cancelled and not as a network or file error.
    if (reply.error().aborted) return error::fail(error::AppError::cancelled("attachment batch aborted"));
    // A file that fails while it is streamed also ends the request. Asking the bodies before
    // blaming the transport names the real cause, and the first item in batch order with an error
    // is the one reported.
    for (const auto& [item, body] : bodies) {
      if (auto why = body.error()) {
        return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                                 fmt::format("Read attachment {}: {}", item->filename, *why)));
      }
    }
    const error::TransportFailure& f = reply.error().failure;
    return error::fail(error::AppError::network(f.is_decode ? "media_upload read body" : "attachment batch send", f));
  }

  return attachment_batch_reply(*reply, included, missing, total_bytes);
}

// Every way out goes through `outcome` or returns nothing, so a caller can tell a finished batch,
// good or bad, from one that was stopped.
std::optional<BatchOutcome> attachment_batch_task(std::string url, std::vector<AttachmentUploadItem> items,
                                                  std::shared_ptr<net::HttpClient> http, transfer::TokenAccess& tokens,
                                                  std::shared_ptr<transfer::ThroughputCounters> counters,
                                                  transfer::BatchPermit permit, std::stop_token stop) {
  // Moved into the first local so that it is destroyed last: the slot is released after the stop
  // callback below has been unregistered.
  const transfer::BatchPermit held = std::move(permit);
  if (stop.stop_requested()) return std::nullopt;
  runtime::CancellationToken abort;
  // If the stop arrives between the check above and this line, the callback runs at once during
  // construction, so the request is not missed.
  const std::stop_callback on_stop(stop, [abort]() mutable { abort.cancel(); });

  // May be called only once, in a return statement, because it moves the items out. It looks at
  // `stop` again, so even a good reply is dropped when the stop came during the transfer.
  auto outcome = [&](error::Result<MediaUploadResponse> result) -> std::optional<BatchOutcome> {
    if (stop.stop_requested()) return std::nullopt;
    return BatchOutcome{std::move(items), std::move(result)};
  };

  auto token = tokens.ensure_valid_token();
  if (!token) return outcome(error::fail(transfer::token_step_error(token.error())));
  auto result = send_attachment_batch(url, *token, items, *http, *counters, abort);
  // The stop check keeps a batch that is being abandoned from forcing a token refresh.
  if (!result && !stop.stop_requested() && error::is_unauthorized(result.error())) {
    log::info(transfer::kUploadServiceTarget, "attachment batch hit 401 — forcing token refresh and retrying once");
    // Passes the token that was refused, not merely a wish for a new one.
    auto refreshed = tokens.refresh_locked(*token, true);
    if (!refreshed) return outcome(error::fail(transfer::refresh_step_error(refreshed.error())));
    // Sends the whole batch again: the files are checked anew, so one that vanished since the
    // first attempt now counts as missing.
    result = send_attachment_batch(url, refreshed->access_token, items, *http, *counters, abort);
    if (!result && !stop.stop_requested() && error::is_unauthorized(result.error())) {
      // Its own rules decide whether the session ends; the batch keeps the second error.
      (void)tokens.force_refresh_token(refreshed->access_token);
    }
  }
  return outcome(std::move(result));
}

std::optional<BatchOutcome> attachment_batch_task(std::string url, std::vector<AttachmentUploadItem> items,
                                                  std::shared_ptr<net::HttpClient> http,
                                                  std::shared_ptr<auth::AuthService> auth,
                                                  std::shared_ptr<auth::SessionSlot> session,
                                                  std::shared_ptr<transfer::ThroughputCounters> counters,
                                                  transfer::BatchPermit permit, std::stop_token stop) {
  // A local is enough, since the call below blocks until the batch is over and takes the object by
  // reference.
  transfer::SessionTokenAccess tokens(std::move(auth), std::move(session));
  return attachment_batch_task(std::move(url), std::move(items), std::move(http), tokens, std::move(counters),
                               std::move(permit), std::move(stop));
}

}  // namespace qm::imessage
