/*
 * Uploads new iMessage messages from a backup, using what the service and earlier runs already
 * know to avoid repeated work. A stored read mark may shorten the parse, then the GUID ledger and
 * the per-chat cursors remove messages already held. What remains is staged, converted, uploaded
 * and completed, or, if nothing remains, the retry queue is drained. The started marker is set
 * before the parse and cleared after a successful upload or drain, so a run that fails in between
 * makes the next one skip the cursor filter. The read mark is saved last, on success.
 */
#include "sync/imessage_forward_run.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "auth/account_services.h"
#include "db/cache_db.h"
#include "imessage/im_checkpoint_store.h"
#include "imessage/transformer.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/huge_pages.h"
#include "sync/api_client.h"
#include "sync/forward_filter.h"
#include "sync/ledger_steps.h"
#include "sync/owed_completions.h"
#include "sync/range_closing.h"
#include "sync/run_outcomes.h"
#include "sync/run_utilities.h"
#include "sync/workspace.h"
#include "transfer/run_events.h"

namespace qm::sync {

namespace {

constexpr std::string_view kForwardIdentityUnavailable =
    "iMessage chat identity: /imessages/sync-state unavailable this run —              cannot tell NEW from "
    "EXISTING (not reporting them as new)";

// What the service's sync state tells this run; all empty when it could not be read.
struct ServerView {
  // Tells a service that could not be asked from one that answered with no chats. Both leave the
  // containers empty, but only the second may clear the ledger or have its chats reported as new.
  bool read = false;
  std::unordered_set<std::string> chats;
  CursorMap cursors;
  CompleteWindows complete;
  std::vector<InProgressWindow> in_progress;
};

// A failed fetch returns the default view rather than an error. The empty cursor map then switches
// off the cursor filter, so the run sends more instead of stopping.
ServerView fetch_server_view(const auth::AccountServices& state) {
  ServerView view;
  const ApiClient api(state);
  auto fetched = api.upload->fetch_sync_state();
  if (!fetched) {
    log::warn("resync", "iMessage forward: /imessages/sync-state fetch failed — uploading full window (server dedups)",
              {{"error", fetched.error().display()}});
    return view;
  }
  view.read = true;
  // Checkpoints without a last id are included here but not in cursors, so a chat can be known to
  // the service and still have no cursor.
  for (const auto& c : fetched->checkpoints) view.chats.insert(c.chat_id);
  view.cursors = cursor_map_from_checkpoints(fetched->checkpoints);
  view.complete = complete_windows_by_chat(fetched->ranges);
  view.in_progress = collect_in_progress_windows(fetched->ranges);
  return view;
}

// Only logs; nothing here changes what is uploaded. With five conversations of which two have an
// unknown chat id, the summary shows 2 new and 3 existing.
void report_chat_identity(const ServerView& server, std::span<const imessage::UploadConversation> conversations) {
  if (!server.read) {
    log::warn("im_chat_id", kForwardIdentityUnavailable, {{"total", conversations.size()}});
    return;
  }
  std::uint64_t fresh = 0;
  for (const auto& c : conversations) {
    const bool existing = !server.chats.empty() && server.chats.contains(c.chat_id);
    if (existing) {
      const auto cursor = server.cursors.find(c.chat_id);
      log::info("im_chat_id", "iMessage chat EXISTING — server already has this chatId",
                {{"chat_id", c.chat_id},
                 {"name", c.name},
                 {"chat_type", c.chat_type},
                 {"server_last_id", cursor == server.cursors.end() ? std::int64_t{0} : cursor->second},
                 {"messages", c.messages.size()}});
    } else {
      ++fresh;
      log::info("im_chat_id", "iMessage chat NEW — first upload under this chatId",
                {{"chat_id", c.chat_id}, {"name", c.name}, {"chat_type", c.chat_type}, {"messages", c.messages.size()}});
    }
  }
  log::info("im_chat_id", "iMessage chat identity summary",
            {{"total", conversations.size()},
             {"new", fresh},
             {"existing", conversations.size() - fresh},
             {"server_known_chats", server.chats.size()}});
}

// Without a store there is nothing to clear. If clearing fails, the mark stays and the next run
// takes this one for interrupted, which costs a wider upload but loses no messages.
void clear_marker(const std::optional<imessage::ImCheckpointStore>& marker, std::string_view warning) {
  if (!marker) return;
  if (auto cleared = marker->clear_forward_run(); !cleared) {
    log::warn("resync", warning, {{"error", cleared.error().display()}});
  }
}

using ImForwardMarker = ForwardRunMarker<imessage::ImCheckpointStore>;

// Reads whether the last run finished, then marks this one started.
ImForwardMarker start_im_forward_marker(const std::string& db_path, std::int64_t server_last_id) {
  // The old mark has to be read before the new one is written; in the other order each run would
  // find its own mark and count as resumed.
  ImForwardMarker marker = read_forward_run_marker(imessage::ImCheckpointStore::init(db_path), kIMessageSourceLabel);
  if (marker.resumed) {
    log::warn(
        "resync",
        "iMessage forward: previous run did not finish — re-uploading the window (server re-dedupes by message_id)",
        {{"server_last_imsg_id", server_last_id}});
  }
  if (marker.store) {
    if (auto marked = marker.store->mark_forward_run_started(); !marked) {
      log::warn("resync", "iMessage forward: mark_forward_run_started failed (non-fatal)",
                {{"error", marked.error().display()}});
    }
  }
  return marker;
}

// An earlier clean run's mark stands in for reading its rows again only while the window starts no
// earlier and no Mac row waits for a backup to supply its files (the caller checks that the service
// still holds what the mark covered and that the window names neither chats nor an end).
std::optional<imessage::ReadMark> usable_read_mark(const imessage::GuidLedger& ledger, const std::string& backup,
                                                   std::int64_t from_seconds) {
  auto mark = stored_read_mark(ledger, kBackupLedgerSource, backup, from_seconds, "im_ledger");
  if (!mark) return std::nullopt;
  const auto incomplete = ledger.guid_ledger_incomplete();
  // If the rows cannot be read, the mark is refused, since a full read costs time while a wrongly
  // shortened one could miss files.
  if (!incomplete) return std::nullopt;
  // A single row with backup_seen false is enough to refuse the mark: its message may lie before
  // the mark, where a shortened read would not reach it.
  if (std::any_of(incomplete->begin(), incomplete->end(), [](const auto& row) { return !row.second.backup_seen; })) {
    return std::nullopt;
  }
  return mark;
}

// The read began at the mark's own row, so a backup that is not the one the mark was taken of (or
// whose row changed) shows itself.
bool read_starts_at(const imessage::SmsParseResult& parsed, const imessage::ReadMark& mark) {
  // The row number alone is not enough, because another backup can use the same number for a
  // different message; the GUID has to agree as well.
  return std::any_of(parsed.messages.begin(), parsed.messages.end(),
                     [&](const imessage::SmsMessage& m) { return m.rowid == mark.rowid && m.guid == mark.guid; });
}

// Before staging a file counts as present if it has a source path, afterwards if it has a resolved
// one, so the flag must match the stage the run has reached. Attachments of types that are not
// uploaded are ignored, as their absence can never be made good.
bool refers_to_missing_media(std::span<const imessage::AttachmentDto> attachments, bool staged) {
  return std::any_of(attachments.begin(), attachments.end(), [&](const imessage::AttachmentDto& a) {
    return imessage::transformer::is_allowed_media(a.mime_type, a.filename) &&
           !(staged ? a.resolved_path.has_value() : a.source_path.has_value());
  });
}

// Where the next run may start: the last message read with a GUID, unless a file of a message read
// was missing (a later backup may supply it, and only a whole read finds it again).
std::optional<imessage::ReadMark> next_read_mark(const imessage::SmsParseResult& parsed, std::int64_t from_seconds) {
  if (refers_to_missing_media(parsed.attachments, false)) return std::nullopt;
  std::optional<imessage::ReadMark> top;
  for (const auto& m : parsed.messages) {
    // Takes the highest row number, not the last in the list, and passes over rows without a GUID,
    // which could not be checked later. Rows 10, 12 and 11, where 12 has no GUID, give 11. With no
    // usable row the result is empty.
    if (m.guid && (!top || m.rowid > top->rowid)) top = imessage::ReadMark{m.rowid, *m.guid, from_seconds};
  }
  return top;
}

// Passes the known chats only if the service answered, so that an unread state is not mistaken for
// a service without chats. A failed lookup returns an empty outcome, which gives the cursor filter
// no refill ids and no Mac chats.
LedgerApplyOutcome apply_im_forward_ledger(imessage::SmsParseResult& parsed, const imessage::GuidLedger& ledger,
                                           const ServerView& server) {
  auto applied =
      apply_guid_ledger(parsed, ledger, kBackupLedgerSource, server.read ? std::optional(server.chats) : std::nullopt);
  if (applied) return std::move(*applied);
  log::warn("im_ledger", "iMessage forward: GUID ledger lookup failed — continuing without it",
            {{"error", applied.error().display()}});
  return {};
}

// Nothing new to send: the retry queue is drained, the selected chats' window closed and marked complete.
error::Result<SourceResult> finish_im_empty_delta(
    const MessageRunInputs& in, const MessageRunDeps& deps, const std::shared_ptr<runtime::EventSink>& app,
    const std::string& db_path, const std::optional<imessage::ImCheckpointStore>& marker,
    const imessage::ParsedImessage& parsed, std::span<const imessage::UploadConversation> conversations,
    const std::vector<std::string>& selected, const ServerView& server, const RunWindow& run_window,
    const imessage::GuidLedger* ledger, const std::unordered_map<std::string, std::int64_t>& backup_index) {
  auto drained =
      drain_retry_queue(in.state, app, deps, db_path, in.backup_path, in.cancel,
                        "iMessage forward: empty delta but retry queue non-empty — draining before completing");
  if (!drained) return error::fail(std::move(drained.error()));
  // Cleared once the drain has succeeded and before the completions are settled, so a failure to
  // settle does not make the next run count as resumed.
  clear_marker(marker, "iMessage forward: clear_forward_run failed on empty delta (non-fatal)");
  auto settled = settle_completions(
      in.state, in.cancel, CompletionFamily::imessage, kImessageCompletionPass, kIMessageSourceLabel,
      completion_scope(in.chat_ids), [&](const ApiClient& api, const OwedBook& book) {
        // Without a chat filter selected is empty, so neither this call nor the next names a chat
        // for the current window.
        CompletionOutcome outcome =
            close_imessage_range(*api.upload, in.cancel, parsed.chats, parsed.handles, parsed.contacts, conversations,
                                 {selected.begin(), selected.end()}, server.in_progress, run_window, book);
        outcome.add(mark_chats_complete(
            *api.upload, selected,
            "iMessage forward (empty delta): per-chat sync-complete failed (re-signalled next run)", book));
        return outcome;
      });
  // Runs before the settlement is tested, so the temporary files go even if it failed.
  cleanup_temp_attachments();
  if (!settled) return error::fail(std::move(settled.error()));
  return empty_path_result(parsed.attachments, drained->size(),
                           failed_queue_count(db_path, QueueCount::pending_or_failed),
                           apply_backup_gaps(ledger, backup_index), parsed.messages_unreadable);
}

}  // namespace

error::Result<SourceResult> run_imessage_forward(const MessageRunInputs& in, const MessageRunDeps& deps) {
  const auto app = run_event_sink(in.app);
  if (auto token = require_valid_token(in.state); !token) return error::fail(std::move(token.error()));
  send_owed_before_run(in.state, CompletionFamily::imessage, in.cancel);
  const std::int64_t server_last_id = profile_imessage_id(in.profile, ProfileCursor::last);

  // A start before the floor is raised to it, and a missing start becomes the floor.
  const time::WideInstant from = in.from && *in.from > kMessageFloorDate ? *in.from : kMessageFloorDate;
  const time::WideInstant to = in.to ? *in.to : time::WideInstant::from(platform::env().clock().now_utc());
  const transfer::StoreWindowQuery window{time::format_window_text(from), time::format_window_text(to), false};
  const RunWindow run_window{window.target_from, window.target_to};
  const bool has_end = in.to.has_value();
  // Stays empty when no end was chosen. Otherwise it is the millisecond before the end, as the end
  // itself is outside the window: 12:00:00.000 becomes 11:59:59.999.
  std::optional<time::SystemTime> parse_end;
  // An end before the floor reads nothing rather than everything.
  if (has_end) parse_end = parse_bound(std::max(one_ms_before(*in.to), one_ms_before(kMessageFloorDate)));
  const std::optional<std::vector<std::string>> chat_filter = in.chat_ids;

  const auto db_path = db::cache_db_path();
  if (!db_path) return error::fail(db_path.error());

  // From here on, an early return leaves the started mark in place until one of the clear_marker
  // calls is reached. A run cancelled during the parse therefore makes the next one count as
  // resumed.
  auto [marker, resumed] = start_im_forward_marker(*db_path, server_last_id);

  const ServerView server = fetch_server_view(in.state);
  log::info(kSyncAllTarget, "orchestrator: iMessage forward sync starting (per-chat lastId cursor)",
            {{"server_last_imsg_id", server_last_id},
             {"resumed", resumed},
             {"chats_with_cursor", server.cursors.size()},
             {"allowed_from_date", time::format_window_text(kMessageFloorDate)},
             {"user_to", has_end ? time::format_window_text(*in.to) : std::string()}});

  constexpr std::string_view kNoLedger = "iMessage forward: GUID ledger unavailable — continuing without it";
  const std::int64_t from_seconds = from.seconds.time_since_epoch().count();
  // A read mark speaks for the whole backup from its start date. A run limited by an end or by
  // chats sees just part of that, so it neither uses a mark nor leaves one.
  const bool narrowed = has_end || chat_filter.has_value();
  std::optional<imessage::GuidLedger> ledger;
  std::optional<imessage::ReadMark> start_mark;
  // A mark counts only while the service's checkpoints are there and the last run finished; otherwise
  // the ledger waits for the parse.
  if (server.read && !server.chats.empty() && !resumed && !narrowed) {
    ledger = open_run_ledger(in.state, kNoLedger);
    if (ledger) start_mark = usable_read_mark(*ledger, in.backup_path, from_seconds);
  }

  // May be called twice, so the job copies its inputs on each call instead of moving them out of
  // this frame.
  const auto parse_after = [&](std::int64_t after_rowid) {
    return run_parse_job<imessage::ParsedImessage>(
        in.cancel,
        [parse = deps.parse, backup = std::filesystem::path(in.backup_path), start = parse_bound(from), parse_end,
         chats = in.chat_ids,
         after_rowid] { return parse(backup, std::nullopt, start, parse_end, chats, after_rowid); },
        "iMessage: during parse", "iMessage parse task panicked: ");
  };
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("iMessage: before parse"));
  // One is subtracted so that the marked row is read again and can be checked: a mark at row 8,200
  // reads after 8,199. Zero reads from the first row.
  auto parsed_or = parse_after(start_mark ? start_mark->rowid - 1 : 0);
  if (parsed_or && start_mark && !read_starts_at(*parsed_or, *start_mark)) {
    log::info("im_ledger", "iMessage forward: read mark does not match this backup — reading the whole window",
              {{"mark_rowid", start_mark->rowid}});
    parsed_or = parse_after(0);
  } else if (parsed_or && start_mark) {
    log::info("im_ledger", "iMessage forward: reading after the last clean run's mark",
              {{"mark_rowid", start_mark->rowid}, {"messages_read", parsed_or->messages.size()}});
  }
  // Tested after both possible reads, so an error from the second parse is caught as well as one
  // from the first.
  if (!parsed_or) return error::fail(std::move(parsed_or.error()));
  imessage::ParsedImessage parsed = std::move(*parsed_or);
  // Opens the ledger for runs that skipped it before the parse, and tries once more if the earlier
  // attempt failed.
  if (!ledger) ledger = open_run_ledger(in.state, kNoLedger);
  if (ledger && server.read) clear_stale_guid_ledger(*ledger, !server.chats.empty());
  std::optional<imessage::ReadMark> end_mark;
  // Has to be taken before the ledger and the cursor filter remove messages and before the GUIDs
  // are moved out, as it needs the highest row that was read, whether or not it is sent.
  if (ledger && !narrowed) end_mark = next_read_mark(parsed, from_seconds);

  const auto outgoing = static_cast<std::uint64_t>(
      std::count_if(parsed.messages.begin(), parsed.messages.end(), [](const auto& m) { return m.is_from_me; }));
  log::info(kSyncAllTarget, "orchestrator: iMessage parse complete",
            {{"messages", parsed.messages.size()},
             {"outgoing", outgoing},
             {"incoming", parsed.messages.size() - outgoing},
             {"attachments", parsed.attachments.size()}});

  // Only a Mac row no backup has seen can be a gap, and this run adds none: the other GUIDs would
  // sit in memory through the upload for nothing.
  std::unordered_map<std::string, std::int64_t> backup_index;
  if (ledger) {
    const auto unseen = ledger->guid_ledger_unseen_mac();
    // If the unseen rows could not be read, a null pointer is passed and the count is not narrowed
    // to them.
    backup_index = count_backup_media_by_guid(parsed, unseen ? &*unseen : nullptr);
  }
  // Taken before both filters, so the number reported as already sent covers the two together: 500
  // read, 30 dropped by the ledger and 450 by the cursors gives 480.
  const std::size_t read_messages = parsed.messages.size();
  const LedgerApplyOutcome ledger_outcome =
      ledger ? apply_im_forward_ledger(parsed, *ledger, server) : LedgerApplyOutcome{};
  // A cursor is the highest id held, not proof that everything below it arrived. After an
  // interrupted run rows below it may be missing, and a window with a chosen end may lie wholly
  // below it, so in both cases the filter is skipped and the messages are sent.
  if (!server.cursors.empty() && !resumed && !has_end) {
    apply_last_id_filter(parsed, server.cursors, server.complete, ledger_outcome.refill_ids,
                         ledger_outcome.mac_chat_ids);
  }
  transfer::emit_already_sent(*app, "imessage", read_messages - parsed.messages.size());

  if (auto ready = stage_and_prepare(parsed, in.state, app, in.cancel); !ready)
    return error::fail(std::move(ready.error()));
  // Checked again because a file that had a source path at the parse may still have failed to
  // stage. Dropping the mark makes a later run read those rows again.
  if (refers_to_missing_media(parsed.attachments, true)) end_mark.reset();
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("iMessage: before transform"));

  // The upload needs only the conversations and the ledger rows: the rows are a few words a message
  // and take the GUIDs from the parsed messages, which then go as they are converted, so neither the
  // parse and its conversion nor two forms of the rows sit side by side whole.
  imessage::GuidMap ledger_rows;
  // Must follow the steps that read a message's GUID and come before the move below, which leaves
  // parsed.messages with nothing to take.
  if (ledger) ledger_rows = take_ledger_rows(parsed, kBackupLedgerSource);
  // Counted now because the vector is moved away in the next statement.
  const std::size_t parser_messages = parsed.messages.size();
  const auto conversations =
      imessage::transformer::transform_imessage(std::move(parsed.messages), parsed.handles, parsed.chats,
                                                parsed.attachments, parsed.contacts);
  platform::return_freed_heap();
  const std::uint64_t visible = visible_message_ids(conversations);
  log::info("im_diag", "iMessage orchestrator: pipeline counts (this number = stats-page MESSAGES)",
            {{"parser_messages", parser_messages},
             {"transformer_conversations", conversations.size()},
             {"transformer_messages_out", visible}});
  report_chat_identity(server, conversations);
  const auto selected = chat_filter ? unique_in_order(*chat_filter) : std::vector<std::string>{};
  const imessage::GuidLedger* ledger_ptr = ledger ? &*ledger : nullptr;

  // Also reached when messages were parsed but the filters removed them all.
  if (conversations.empty()) {
    auto finished = finish_im_empty_delta(in, deps, app, *db_path, marker, parsed, conversations, selected, server,
                                          run_window, ledger_ptr, backup_index);
    // An error leaves the stored read mark untouched. On success the number of attachments still
    // waiting is passed along with the new mark.
    if (finished) {
      keep_read_mark(ledger_ptr, kBackupLedgerSource, in.backup_path, end_mark, finished->media_pending_retry,
                     "im_ledger");
    }
    return finished;
  }

  const auto with_messages = chat_ids_with_messages(conversations);
  {
    const auto outbox = open_completion_outbox();
    const auto opened = imessage_closing_stubs(parsed.chats, parsed.handles, parsed.contacts, conversations,
                                               {with_messages.begin(), with_messages.end()});
    // Written before the upload, under the forward pass rather than the backfill's, so an
    // interrupted run leaves its opened windows on record.
    note_opened_windows({outbox ? &*outbox : nullptr, kImessageCompletionPass},
                        with_chat_signals(window_rows(kImessageCompletionPass, run_window.target_from,
                                                      run_window.target_to,
                                                      std::span<const imessage::UploadConversation>(opened))));
  }
  std::uint64_t media_uploaded = 0;
  {
    // The hook gets the rows taken earlier instead of the parsed result, whose messages are gone
    // by now. Both ledger_rows and the ledger must outlive the service, which ends with this
    // block.
    auto service = open_sync_service(in.state, app, deps, *db_path, in.backup_path, LedgerHook{ledger_ptr, nullptr, kBackupLedgerSource, &ledger_rows});
    if (!service) return error::fail(std::move(service.error()));
    auto sent = service->forward_sync(conversations, parsed.attachments, server_last_id, false, window, in.cancel);
    // Comes before the error test, so a failed upload leaves no temporary files behind either.
    cleanup_temp_attachments();
    if (!sent) return error::fail(std::move(sent.error()));
    media_uploaded = *sent;
  }
  // Reached only after a successful upload; the error returns above keep the mark, so the next run
  // sends its window without the cursor filter. A failed settlement below no longer counts as an
  // interrupted run.
  clear_marker(marker, "iMessage forward: clear_forward_run failed (non-fatal)");
  if (auto settled = settle_completions(
          in.state, in.cancel, CompletionFamily::imessage, kImessageCompletionPass, kIMessageSourceLabel,
          completion_scope(in.chat_ids),
          [&](const ApiClient& api, const OwedBook& book) {
            CompletionOutcome outcome = mark_chats_complete(
                *api.upload, with_messages, "iMessage: per-chat sync-complete failed (re-signalled next run)", book);
            // Signals go to chats that had messages, while windows are closed for all the chosen
            // chats. If A and B are chosen and only A has messages, A alone is signalled but the
            // windows of both are closed.
            const auto& completion = chat_filter ? selected : with_messages;
            outcome.add(close_imessage_range(*api.upload, in.cancel, parsed.chats, parsed.handles, parsed.contacts,
                                             conversations, {completion.begin(), completion.end()}, server.in_progress,
                                             run_window, book));
            return outcome;
          });
      !settled) {
    return error::fail(std::move(settled.error()));
  }
  SourceResult result = upload_path_result(conversations, parsed.attachments, visible, media_uploaded,
                                           failed_queue_count(*db_path, QueueCount::pending_or_failed),
                                           apply_backup_gaps(ledger_ptr, backup_index), parsed.messages_unreadable);
  // Kept until the upload and the completions have succeeded, because the mark lets the next run
  // skip the rows before it. end_mark is empty if the run was narrowed, had no ledger or lacked a
  // file.
  keep_read_mark(ledger_ptr, kBackupLedgerSource, in.backup_path, end_mark, result.media_pending_retry, "im_ledger");
  return result;
}

}  // namespace qm::sync
