/*
 * Uploads the older part of a backup's iMessage history in one pass. The parsed messages are
 * thinned by the GUID ledger, staged, turned into conversations and uploaded; then the chats'
 * windows are closed and marked complete. When no conversation is left, the run drains the retry
 * queue and settles completions instead. Ledger, probe and outbox trouble is logged and the run
 * goes on, while a failed parse, staging, upload or settlement ends it.
 */
#include "sync/imessage_backfill_run.h"

#include <utility>

#include "auth/account_services.h"
#include "db/cache_db.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "platform/env.h"
#include "sync/api_client.h"
#include "sync/ledger_steps.h"
#include "sync/owed_completions.h"
#include "sync/range_closing.h"
#include "sync/run_outcomes.h"
#include "sync/run_utilities.h"
#include "sync/workspace.h"
#include "transfer/run_events.h"

namespace qm::sync {

error::Result<SourceResult> run_imessage_backfill(const MessageRunInputs& in, const MessageRunDeps& deps) {
  const auto app = run_event_sink(in.app);
  if (auto token = require_valid_token(in.state); !token) return error::fail(std::move(token.error()));
  send_owed_before_run(in.state, CompletionFamily::imessage, in.cancel);

  const auth::ExternalSource* source = find_imessages_source(in.profile.external_sources);
  // A missing source or flag counts as not complete, so false is posted. A failure of that post is
  // only logged, because the backfill can go on without it.
  if (server_completion_flag(source).value_or(false)) {
    log::info("sync_complete",
              "iMessage backfill: server already reports sync_complete=true — skipping start-of-run false-post",
              {{"source", "imessages"}});
  } else if (auto error = post_sync_complete(in.state, auth::SyncCompleteSource::IMessage, false)) {
    log::warn(kSyncAllTarget, "iMessage backfill: failed to post sync_complete=false at start", {{"error", *error}});
  }

  const std::int64_t first_known_id = profile_imessage_id(in.profile, ProfileCursor::first);
  // A first known id of 5,000 becomes the parser's upper bound. Zero or less means that no id is
  // known, so no bound is passed and the backup is read without one.
  const std::optional<std::int64_t> max_message_id =
      first_known_id > 0 ? std::optional(first_known_id) : std::nullopt;
  const auto now = time::WideInstant::from(platform::env().clock().now_utc());
  // The end is fixed here once, and the same two texts serve the upload, the noted windows and the
  // closing, so all three name an identical window.
  const transfer::StoreWindowQuery window{time::format_window_text(kMessageFloorDate), time::format_window_text(now),
                                          false};
  const std::optional<std::vector<std::string>> chat_filter = in.chat_ids;
  log::info(kSyncAllTarget, "orchestrator: iMessage backfill starting (max_message_id pushed to SQL)",
            {{"first_known_id", first_known_id}, {"allowed_from_date", time::format_window_text(kMessageFloorDate)}});

  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("iMessage backfill: before parse"));
  auto parsed_or = run_parse_job<imessage::ParsedImessage>(
      in.cancel,
      [parse = deps.parse, backup = std::filesystem::path(in.backup_path), max_message_id, chats = in.chat_ids] {
        return parse(backup, max_message_id, parse_bound(kMessageFloorDate), std::nullopt, chats, 0);
      },
      "iMessage backfill: during parse", "iMessage backfill parse panicked: ");
  if (!parsed_or) return error::fail(std::move(parsed_or.error()));
  imessage::ParsedImessage parsed = std::move(*parsed_or);
  log::info(kSyncAllTarget, "orchestrator: iMessage backfill parse complete",
            {{"messages", parsed.messages.size()}, {"attachments", parsed.attachments.size()}});

  const auto ledger = open_run_ledger(in.state, "iMessage backfill: GUID ledger unavailable — continuing without it");
  // Stays empty when the probe fails, so the closing step then knows of no window left open by an
  // earlier run.
  std::vector<InProgressWindow> open_ranges;
  {
    const ApiClient api(in.state);
    auto probed = api.upload->fetch_sync_state();
    if (!probed) {
      log::warn("im_ledger", "iMessage backfill: sync-state probe failed — ledger and open ranges kept as-is",
                {{"error", probed.error().display()}});
    } else {
      // Done only after a successful probe: a failed one also yields no checkpoints, and that must
      // not be taken as a sign that the service is empty.
      if (ledger) clear_stale_guid_ledger(*ledger, !probed->checkpoints.empty());
      open_ranges = collect_in_progress_windows(probed->ranges);
    }
  }
  // Counted before the ledger removes messages, because the gap check at the end needs the media
  // of the whole read, not just of what is uploaded.
  const auto backup_index = count_backup_media_by_guid(parsed);
  const std::size_t read_messages = parsed.messages.size();
  if (ledger) {
    if (auto applied = apply_guid_ledger(parsed, *ledger, kBackupLedgerSource, std::nullopt); !applied) {
      log::warn("im_ledger", "iMessage backfill: GUID ledger lookup failed — continuing without it",
                {{"error", applied.error().display()}});
    }
  }
  // With 1,000 messages read and 940 left after the ledger, 60 are reported as already sent.
  transfer::emit_already_sent(*app, "imessage", read_messages - parsed.messages.size());

  if (auto ready = stage_and_prepare(parsed, in.state, app, in.cancel); !ready)
    return error::fail(std::move(ready.error()));
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("iMessage backfill: before transform"));

  // The messages are not moved from here, because the ledger hook of the upload below still points
  // at parsed.
  const auto conversations = imessage::transformer::transform_imessage(parsed.messages, parsed.handles, parsed.chats,
                                                                       parsed.attachments, parsed.contacts);
  const std::uint64_t visible = count_visible_messages(conversations);

  const auto db_path = db::cache_db_path();
  if (!db_path) return error::fail(db_path.error());
  // Points into the local optional, so ledger must neither be reset nor reassigned from here on.
  const imessage::GuidLedger* ledger_ptr = ledger ? &*ledger : nullptr;

  if (conversations.empty()) {
    // The drain comes before the queue is counted, so attachments it manages to send no longer
    // hold back the completion flag.
    auto drained = drain_retry_queue(in.state, app, deps, *db_path, in.backup_path, in.cancel,
                                     "iMessage backfill: empty slice but retry queue non-empty — draining before completing");
    if (!drained) return error::fail(std::move(drained.error()));
    cleanup_temp_attachments();
    // Nothing below the first known id is left to store: what an interrupted backfill opened can be closed.
    if (auto settled =
            settle_completions(in.state, in.cancel, CompletionFamily::imessage, kImessageBackfillCompletionPass,
                               "iMessage backfill", completion_scope(chat_filter),
                               [](const ApiClient&, const OwedBook&) { return CompletionOutcome{}; });
        !settled) {
      return error::fail(std::move(settled.error()));
    }
    const std::uint64_t queued = failed_queue_count(*db_path, QueueCount::pending_or_failed);
    if (queued == 0) {
      // Unlike the false post at the start, a failure here fails the run; otherwise the backfill
      // would be reported as done while the service still reads it as unfinished.
      if (auto error = post_sync_complete(in.state, auth::SyncCompleteSource::IMessage, true)) {
        log::warn(kSyncAllTarget, "iMessage backfill: failed to post sync_complete=true on empty-slice no-op",
                  {{"error", *error}});
        return error::fail(
            error::AppError::network(error::codes::net_unspecified,
                                     "iMessage backfill: the service did not confirm sync_complete=true; it is sent "
                                     "again at the next backfill: " +
                                         *error));
      }
    } else {
      log::warn("sync_complete", "iMessage backfill: empty slice but media still queued — leaving sync_complete=false",
                {{"media_pending_retry", queued}});
    }
    return empty_path_result(parsed.attachments, drained->size(), queued, apply_backup_gaps(ledger_ptr, backup_index),
                             parsed.messages_unreadable);
  }

  const RunWindow run_window{window.target_from, window.target_to};
  {
    const auto with_messages = chat_ids_with_messages(conversations);
    const auto outbox = open_completion_outbox();
    const auto opened = imessage_closing_stubs(parsed.chats, parsed.handles, parsed.contacts, conversations,
                                               {with_messages.begin(), with_messages.end()});
    // Noted before the upload begins, so that a run cut short during it leaves a record of the
    // windows it opened. Without an outbox a null pointer is passed and the upload still goes
    // ahead.
    note_opened_windows({outbox ? &*outbox : nullptr, kImessageBackfillCompletionPass},
                        with_chat_signals(window_rows(kImessageBackfillCompletionPass, run_window.target_from,
                                                      run_window.target_to,
                                                      std::span<const imessage::UploadConversation>(opened))));
  }
  std::uint64_t media_uploaded = 0;
  {
    auto service = open_sync_service(in.state, app, deps, *db_path, in.backup_path, LedgerHook{ledger_ptr, &parsed, kBackupLedgerSource});
    if (!service) return error::fail(std::move(service.error()));
    auto sent = imessage::backfill_sync(conversations, parsed.attachments, 0, *service, window, in.cancel);
    // Placed before the error test so that the temporary files are removed after a failed upload
    // too.
    cleanup_temp_attachments();
    if (!sent) return error::fail(std::move(sent.error()));
    media_uploaded = *sent;
  }
  {
    // With a filter, each chosen chat is completed even if it had nothing to send; otherwise just
    // those with messages are. If A and B are chosen and only A has messages, both are closed and
    // marked.
    const auto completion = chat_filter ? unique_in_order(*chat_filter) : chat_ids_with_messages(conversations);
    auto settled = settle_completions(
        in.state, in.cancel, CompletionFamily::imessage, kImessageBackfillCompletionPass, "iMessage backfill",
        completion_scope(chat_filter), [&](const ApiClient& api, const OwedBook& book) {
          CompletionOutcome outcome =
              close_imessage_range(*api.upload, in.cancel, parsed.chats, parsed.handles, parsed.contacts, conversations,
                                   {completion.begin(), completion.end()}, open_ranges, run_window, book);
          // The signals are sent whatever the closing step returned, and both outcomes are merged,
          // so trouble with a window does not keep the chats from being signalled.
          outcome.add(mark_chats_complete(*api.upload, completion,
                                          "iMessage backfill: per-chat sync-complete failed (re-signalled next run)",
                                          book));
          return outcome;
        });
    if (!settled) return error::fail(std::move(settled.error()));
  }
  // The queue is counted after the upload, so attachments that the upload itself left for a retry
  // are included in the result.
  return upload_path_result(conversations, parsed.attachments, visible, media_uploaded,
                            failed_queue_count(*db_path, QueueCount::pending_or_failed),
                            apply_backup_gaps(ledger_ptr, backup_index), parsed.messages_unreadable);
}

}  // namespace qm::sync
