/*
 * Runs the two WhatsApp syncs from a device backup: a forward run for what the service lacks, and
 * a backfill for what lies around and below the first message it knows. Both find the chat store,
 * read it in place or from a temporary copy, parse it, stage media, build conversations, upload
 * them and settle the completion signals. The forward run also narrows its work with per-chat
 * cursors, a stored read mark and a marker that outlives an unfinished run. Order matters: windows
 * are noted before the upload, the marker is cleared after it, and the read mark is kept last.
 */
#include "sync/whatsapp_forward_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "auth/account_services.h"
#include "auth/profile_record.h"
#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "backup/database_log.h"
#include "backup/temp_copies.h"
#include "db/cache_db.h"
#include "db/store_shape.h"
#include "ids/uuid.h"
#include "imessage/im_checkpoint_store.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/huge_pages.h"
#include "sync/api_client.h"
#include "sync/image_step.h"
#include "sync/ledger_steps.h"
#include "sync/owed_completions.h"
#include "sync/run_outcomes.h"
#include "sync/run_utilities.h"
#include "sync/workspace.h"
#include "transfer/run_events.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_store_shape.h"
#include "whatsapp/wa_sync_service.h"
#include "whatsapp/wa_transformer.h"

namespace qm::sync {

namespace {

// Apple seconds of an instant: Unix seconds minus this, so the ceiling sits one second before `to`.
constexpr std::int64_t kWaUpperAppleOffset = 978'307'201;

// What the service's WhatsApp sync state tells this run; all empty when it could not be read.
struct WaServerView {
  // JID to the instant up to which the service holds the chat. A checkpoint without such an
  // instant adds no entry, so the chat counts as having no cursor.
  std::unordered_map<std::string, time::WideInstant> cursors;
  CompleteWindows complete;
  std::vector<InProgressWindow> in_progress;
};

// A failed fetch is logged and not returned as an error. The empty view turns off the floor filter
// and the read mark, since both need cursors, so the run sends more than needed rather than too
// little.
WaServerView fetch_wa_server_view(const auth::AccountServices& state) {
  WaServerView view;
  const ApiClient api(state);
  auto fetched = api.whatsapp->fetch_wa_sync_state();
  if (!fetched) {
    log::warn("wa_diag",
              "WA forward: /whatsapp/sync-state fetch failed — flooring every chat on the eligibility window (server "
              "dedups the overlap)",
              {{"error", fetched.error().display()}});
    return view;
  }
  for (const auto& c : fetched->checkpoints) {
    if (c.synced_through) view.cursors[c.chat_jid] = time::WideInstant::from(*c.synced_through);
  }
  view.complete = complete_windows_by_chat(fetched->ranges);
  view.in_progress = collect_in_progress_windows(fetched->ranges);
  return view;
}

// Decides whether one row is sent. A row is kept when its chat has no floor or it is later than
// the floor. At or below the floor it is dropped if the chat has no complete window, and otherwise
// kept only when it lies in none of them. With floor 100 and window [20, 60), the rows at 101,
// 100, 60 and 19 stay and those at 59 and 20 go; without the window, 100, 60 and 19 go as well.
bool wa_keep_row(const CompleteWindows& complete, const ChatFloors& floors, const std::string& jid,
                 time::WideInstant at) {
  const auto floor = floors.find(jid);
  if (floor == floors.end() || at > floor->second) return true;
  const auto windows = complete.find(jid);
  if (windows == complete.end() || windows->second.empty()) return false;
  return std::none_of(windows->second.begin(), windows->second.end(),
                      [&](const auto& w) { return w.first <= at && at < w.second; });
}

// A failed clear is logged and the run goes on. If the marker then stays, the next forward run
// counts as resumed and sends its window again.
void clear_wa_marker(const std::optional<whatsapp::WaCheckpointStore>& marker, std::string_view warning) {
  if (!marker) return;
  if (auto cleared = marker->clear_forward_run(); !cleared) {
    log::warn("wa_diag", warning, {{"error", cleared.error().display()}});
  }
}

// A store that cannot be opened or counted reads as 0, so asking for the count never fails a run.
std::uint64_t wa_pending_media(const std::string& db_path) {
  auto store = whatsapp::WaFailedStore::open(db_path);
  if (!store) return 0;
  const auto n = store->pending_count();
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Opens the service used for one upload or one retry pass. A ticker given in `deps` replaces the
// service's own; an empty one leaves it as opened.
error::Result<whatsapp::WaSyncService> open_wa_run_service(const auth::AccountServices& state,
                                                           std::shared_ptr<runtime::EventSink> app,
                                                           const MessageRunDeps& deps, const std::string& db_path) {
  const ApiClient api(state);
  auto service = whatsapp::open_wa_failed_store(std::move(app), api.whatsapp, db_path);
  if (!service) return error::fail(std::move(service.error()));
  if (deps.ticker) service->make_ticker_options = deps.ticker;
  return service;
}

// Counts media without a staged file. The number means something only after staging, when the
// staged list has replaced the parsed one.
std::uint64_t wa_unresolved(std::span<const whatsapp::WaMediaItem> items) {
  return static_cast<std::uint64_t>(
      std::count_if(items.begin(), items.end(), [](const auto& m) { return !m.staged_path; }));
}

// Stages the media out of the backup (the staged list replaces them), then prepares the images. A
// cancelled fan-out keeps its own error, so the driver reports a cancelled source.
error::Result<void> stage_and_prepare_wa_media(whatsapp::WaParseResult& parsed, const auth::AccountServices& state,
                                               const std::shared_ptr<runtime::EventSink>& app,
                                               const runtime::CancellationToken& cancel) {
  // The list is moved out of `parsed`, so after an error its media must not be used. Both callers
  // end their run in that case.
  auto staged = stage_wa_media(std::move(parsed.media_items), cancel);
  if (!staged) return error::fail(std::move(staged.error()));
  parsed.media_items = std::move(*staged);
  // Declared outside the conditional so that a store built for want of `state.settings` lives
  // until the images are prepared. `emplace` runs only when it is needed.
  std::optional<settings::SettingsStore> fallback;
  const settings::SettingsStore& settings = state.settings ? *state.settings : fallback.emplace();
  return prepare_wa_media(app, parsed.media_items, settings, cancel);
}

// The JIDs of the conversations with messages, in order, each once.
std::vector<std::string> wa_chats_with_messages(std::span<const whatsapp::WaConversation> conversations) {
  std::vector<std::string> ids;
  for (const auto& c : conversations) {
    if (!c.messages.empty()) ids.push_back(c.chat_id);
  }
  return unique_in_order(ids);
}

// A backup without WhatsApp counts as an attempted and successful run with all counters at zero,
// not as a failure.
SourceResult wa_not_in_backup() {
  SourceResult r;
  r.attempted = r.success = true;
  return r;
}

}  // namespace

// Has three outcomes: the lookup's error, an empty optional when the manifest does not list the
// chat store, or the blob's path. Callers must test both levels before they use the path.
error::Result<std::optional<std::filesystem::path>> locate_wa_chat_store(const std::string& backup_path) {
  auto id = backup::manifest::lookup_file_id(std::filesystem::path(backup_path + "/Manifest.db"), kWaChatStoreDomain,
                                             kWaChatStorePath);
  if (!id) return error::fail(std::move(id.error()));
  if (!*id) return std::optional<std::filesystem::path>{};
  return std::optional(backup::manifest::blob_path(backup_path, **id));
}

// Chooses between the backup's own file and a temporary copy. `copied` in the result records
// ownership: when it is true, the holder has to remove the file through `release_wa_chat_store`.
error::Result<WaChatStore> wa_chat_store_to_read(const std::filesystem::path& blob, const MessageRunDeps& deps) {
  auto temp = platform::env().temp_dir();
  if (!temp) return error::fail(std::move(temp.error()));
  // Runs before the new copy exists, because that copy's name carries the same prefix as the
  // leftovers being removed.
  backup::remove_stale_temp_copies(*temp, kWaParseCopyPrefix);
  // As sms.db: only rows the phone had written to its log alone need a copy that SQLite replays the
  // log into. Anything the in-place read cannot vouch for goes the copy's way, which reports it.
  if (auto st = backup::stat_backup_file(blob); st && S_ISREG(st->st_mode)) {
    if (auto log = backup::find_database_log(blob); log && !log->has_frames()) return WaChatStore{blob, false};
  }
  // A fresh UUID gives each copy its own name, so a new one does not overwrite a copy that an
  // overtaken parse job may still be reading.
  const auto copy = *temp / (std::string(kWaParseCopyPrefix) + ids::uuid_v4() + ".db");
  const auto& copy_file = deps.copy_file ? deps.copy_file : imessage::sms_parser::CopyFileFn(backup::copy_backup_db);
  if (auto copied = copy_file(blob, copy); !copied) {
    // A copy that failed midway can leave part of a file behind, so the target is removed before
    // the error is looked at.
    backup::remove_db_copy(copy);
    // A blob that the manifest lists but the disk lacks is told as an unreadable store, under the
    // Parse kind. Other copy failures stay Io errors and carry their cause.
    if (copied.error().kind() == sys::OsErrorKind::not_found) {
      log::warn(kSyncAllTarget, "WhatsApp: ChatStorage.sqlite listed but not in the backup folder",
                {{"error", copied.error().text}});
      return error::fail(error::AppError::parse(whatsapp::wa_store_unreadable(db::kStoreFileMissing)));
    }
    return error::fail(error::AppError::io("Copy ChatStorage.sqlite", copied.error()));
  }
  return WaChatStore{copy, true};
}

// Does nothing for a store read in place, since that file belongs to the backup and must not be
// deleted. `run_wa_parse` can release the same copy twice, so a second removal has to be harmless.
void release_wa_chat_store(const WaChatStore& store) {
  if (store.copied) backup::remove_db_copy(store.path);
}

// Runs the parse as a job that a cancellation can overtake, then puts its failure into words for
// the person. A copied store is gone after this call whatever the outcome, so lookups that need
// `store.path` have to come before it.
error::Result<whatsapp::WaParseResult> run_wa_parse(const runtime::CancellationToken& cancel,
                                                    const MessageRunDeps& deps, const WaChatStore& store,
                                                    WaParseRequest request, std::string cancelled_text,
                                                    std::string_view panic_prefix) {
  auto parsed = run_parse_job<whatsapp::WaParseResult>(
      cancel,
      [parse = deps.wa_parse, store, request = std::move(request)] {
        // A copy goes as soon as the parse is over, however it ended.
        struct StoreReleaser {
          const WaChatStore& store;
          ~StoreReleaser() { release_wa_chat_store(store); }
        } releaser{store};
        return parse(request.backup_path, store.path.string(), request.after_z_pk, request.upper_z_pk,
                     request.min_date, request.max_apple_secs, request.chats);
      },
      std::move(cancelled_text), panic_prefix);
  // The job may still run after a lost race; its own removal then comes later.
  release_wa_chat_store(store);
  // The person is told what they can act on; the statement and SQLite's text are for the log. The
  // manifest is another file, with errors of its own.
  if (!parsed &&
      (parsed.error().kind == error::ErrorKind::Database || parsed.error().kind == error::ErrorKind::Parse) &&
      parsed.error().message.find("Manifest") == std::string::npos) {
    // Reached only for Database and Parse errors whose text does not name the manifest. Others, a
    // cancellation among them, are returned below unchanged, which lets the caller still recognise
    // them by kind.
    log::warn(kSyncAllTarget, "WhatsApp: the chat store could not be read", {{"error", parsed.error().message}});
    return error::fail(error::AppError::parse(whatsapp::wa_store_unreadable(parsed.error())));
  }
  return parsed;
}

// Copies the three session fields that closing a window needs, one entry per session in the same
// order. Sessions without messages are included.
std::vector<WaClosingChat> wa_closing_chats(std::span<const whatsapp::WaSession> sessions) {
  std::vector<WaClosingChat> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back({s.contact_jid, s.partner_name, s.session_type});
  return out;
}

// Drops the messages the service already holds, then the media that no remaining message refers
// to. The floors are worked out before anything is erased, because the times of the parsed
// messages are part of their input.
void apply_wa_floor_filter(whatsapp::WaParseResult& parsed,
                           const std::unordered_map<std::string, time::WideInstant>& cursors,
                           const CompleteWindows& complete) {
  const auto chat_pks = wa_chat_pks(parsed.sessions);
  const ChatFloors floors = wa_forward_floors(parsed.sessions, cursors, wa_message_times(parsed.messages));
  const std::size_t before = parsed.messages.size();
  std::erase_if(parsed.messages, [&](const whatsapp::WaMessageRow& m) {
    const auto jid = chat_pks.find(m.chat_session);
    // A message whose session is not in the parsed list has no JID to look up a floor with, so it
    // is kept rather than lost.
    if (jid == chat_pks.end()) return false;
    return !wa_keep_row(complete, floors, jid->second, time::WideInstant{m.timestamp});
  });
  // Media follow their message through the link the transformer reads.
  std::unordered_set<std::int64_t> named;
  // Built from the messages that survived. If message A with media 7 stays and message B with
  // media 8 was dropped, only item 7 is left in the list; an item no message links to goes too.
  for (const auto& m : parsed.messages) {
    if (m.media_item) named.insert(*m.media_item);
  }
  std::erase_if(parsed.media_items, [&](const whatsapp::WaMediaItem& item) { return !named.contains(item.z_pk); });
  log::info("wa_diag", "WA forward: per-chat syncedThrough filter applied (dropped already-synced messages)",
            {{"messages_before", before}, {"messages_after", parsed.messages.size()}, {"chats_with_cursor", floors.size()}});
}

namespace {

using WaForwardMarker = ForwardRunMarker<whatsapp::WaCheckpointStore>;

// Notes the run's window for the chats it is about to store, before the first store call.
void note_wa_opened(std::string_view pass, const RunWindow& window, std::span<const WaClosingChat> sessions,
                    std::span<const whatsapp::WaConversation> conversations, const std::vector<std::string>& jids) {
  // An outbox that is not available is passed on as null, so it does not stop the run.
  const auto outbox = open_completion_outbox();
  const auto opened = wa_closing_stubs(sessions, conversations, {jids.begin(), jids.end()});
  note_opened_windows({outbox ? &*outbox : nullptr, pass},
                      with_chat_signals(window_rows(pass, window.target_from, window.target_to,
                                                    std::span<const whatsapp::WaConversation>(opened))));
}

// Tells whether the previous forward run left its marker behind. `server_last_wa_pk` is used for
// the log line alone and has no part in the answer.
WaForwardMarker read_wa_forward_marker(const std::string& db_path, std::int64_t server_last_wa_pk) {
  WaForwardMarker marker = read_forward_run_marker(whatsapp::WaCheckpointStore::open(db_path), "WhatsApp");
  if (marker.resumed) {
    log::warn("wa_diag",
              "WA forward: previous run did not finish — re-uploading the window (server re-dedupes by stanza_id)",
              {{"server_last_wa_pk", server_last_wa_pk}});
  }
  return marker;
}

// With media queued for retry: INFO `line` on `target` {pending}, then the retry pass; the media it
// uploaded (none without a queue).
error::Result<whatsapp::WaMediaKeySet> drain_wa_retry_queue(const MessageRunInputs& in, const MessageRunDeps& deps,
                                                            const std::shared_ptr<runtime::EventSink>& app,
                                                            const std::string& db_path, std::string_view target,
                                                            std::string_view line) {
  whatsapp::WaMediaKeySet uploaded;
  // The service is opened only when something is waiting. An error here makes both callers return
  // before they settle completions, so no chat is reported complete after a failed retry pass.
  if (const std::uint64_t pending = wa_pending_media(db_path); pending > 0) {
    log::info(target, line, {{"pending", pending}});
    auto service = open_wa_run_service(in.state, app, deps, db_path);
    if (!service) return error::fail(std::move(service.error()));
    if (auto retried = whatsapp::retry_failed(*service, uploaded, in.cancel); !retried) {
      return error::fail(std::move(retried.error()));
    }
  }
  return uploaded;
}

// Nothing new to send: the retry queue is drained, the selected chats' window closed and marked complete.
error::Result<SourceResult> finish_wa_empty_delta(
    const MessageRunInputs& in, const MessageRunDeps& deps, const std::shared_ptr<runtime::EventSink>& app,
    const std::string& db_path, const std::optional<whatsapp::WaCheckpointStore>& marker,
    std::span<const WaClosingChat> sessions, std::span<const whatsapp::WaConversation> conversations,
    const std::vector<std::string>& selected, const WaServerView& server, const RunWindow& run_window, SourceResult r) {
  // Draining comes first: if it fails, the marker stays set and no chat is closed or marked, and
  // the next forward run starts as a resumed one.
  auto drained = drain_wa_retry_queue(in, deps, app, db_path, "wa_diag",
                                      "WA forward: empty delta but retry queue non-empty — draining before completing");
  if (!drained) return error::fail(std::move(drained.error()));
  clear_wa_marker(marker, "WA forward: clear_forward_run failed on empty delta (non-fatal)");
  auto settled = settle_completions(
      in.state, in.cancel, CompletionFamily::whatsapp, kWhatsAppCompletionPass, "WhatsApp",
      completion_scope(in.chat_ids), [&](const ApiClient& api, const OwedBook& book) {
        // `selected` is empty when the user named no chats, and both calls are then handed an
        // empty list.
        CompletionOutcome outcome = close_whatsapp_range(*api.whatsapp, in.cancel, sessions, conversations,
                                                         {selected.begin(), selected.end()}, server.in_progress,
                                                         run_window, book);
        outcome.add(mark_wa_chats_complete(
            *api.whatsapp, selected,
            "WhatsApp forward (empty delta): per-chat sync-complete failed (re-signalled next run)", book));
        return outcome;
      });
  // Runs before the settle result is checked, so a failure there does not leave staged files
  // behind.
  cleanup_temp_wa_media();
  if (!settled) return error::fail(std::move(settled.error()));
  // The delta itself was empty, so the only new media are those the retry pass got through.
  r.media_new = drained->size();
  r.media_pending_retry = wa_pending_media(db_path);
  return r;
}

// The key under which the read mark is looked up and kept. Both sides have to use the same text,
// or a kept mark would not be found again.
constexpr std::string_view kWaMarkSource = "whatsapp";

// Where the read may start: after the last clean run's mark, when the service still holds what it
// covered (the last run finished and every chat with a message up to the mark has its cursor: a
// chat without one would have all its messages sent again), the window starts no earlier and names
// neither chats nor an end, and the store still holds the mark's own message.
std::optional<imessage::ReadMark> wa_start_mark(const imessage::GuidLedger& ledger, const std::string& backup,
                                                const std::filesystem::path& store, std::int64_t from_seconds,
                                                const WaServerView& server) {
  auto mark = stored_read_mark(ledger, kWaMarkSource, backup, from_seconds, "wa_diag");
  if (!mark) return std::nullopt;
  const auto stanza = whatsapp::wa_parser::stanza_id_for_pk(store.string(), mark->rowid);
  // A Z_PK is just a row number, and in another copy of the chat store the same number may belong
  // to another message. The stanza id has to agree as well before the mark is used.
  if (!stanza || *stanza != mark->guid) {
    log::info("wa_diag", "WA forward: read mark does not match this chat store — reading the whole window",
              {{"mark_z_pk", mark->rowid}});
    return std::nullopt;
  }
  const auto chats = whatsapp::wa_parser::jids_up_to_pk(store.string(), mark->rowid);
  // One chat without a cursor is enough to give the mark up, and so is a failed lookup. With mark
  // 500, chats A and B below it and a cursor for A alone, starting after 500 would skip the rows
  // of B that the service may lack.
  if (!chats || std::any_of(chats->begin(), chats->end(), [&](const std::string& jid) {
        return !server.cursors.contains(jid);
      })) {
    return std::nullopt;
  }
  return mark;
}

// The last message read with a stanza id: where the next run may start.
std::optional<imessage::ReadMark> wa_next_mark(std::span<const whatsapp::WaMessageRow> messages,
                                               std::int64_t from_seconds) {
  // Picks the highest Z_PK rather than the last element, so row order does not matter. Rows
  // without a stanza id are passed over because `wa_start_mark` could not check them later: rows
  // 10 "a", 12 without an id and 11 "b" give mark 11.
  std::optional<imessage::ReadMark> top;
  for (const auto& m : messages) {
    if (m.stanza_id && (!top || m.z_pk > top->rowid)) top = imessage::ReadMark{m.z_pk, *m.stanza_id, from_seconds};
  }
  return top;
}

// The backfill's scope below the first message the service knows: its Z_PK and Apple seconds, when
// the store can date it.
std::optional<std::pair<std::int64_t, std::int64_t>> wa_backfill_ceiling(const std::filesystem::path& store,
                                                                         std::int64_t first_known_pk) {
  // Zero or less means that no first message is known; there is then no ceiling and the backfill
  // reads the whole archive.
  if (first_known_pk <= 0) return std::nullopt;
  auto secs = whatsapp::wa_parser::apple_secs_for_pk(store.string(), first_known_pk);
  if (!secs) {
    log::warn("wa_diag", "WA backfill: date lookup for first_known_pk failed — falling back to full-archive backfill",
              {{"error", secs.error().display()}, {"first_known_pk", first_known_pk}});
    return std::nullopt;
  }
  // A row without a date gives no ceiling either, just as a failed lookup does, but without a
  // warning.
  if (!*secs) return std::nullopt;
  return std::pair{first_known_pk, **secs};
}

// An empty slice: the retry queue is drained, and the backfill reports itself complete once nothing
// stays queued.
error::Result<SourceResult> finish_wa_empty_slice(const MessageRunInputs& in, const MessageRunDeps& deps,
                                                  const std::shared_ptr<runtime::EventSink>& app,
                                                  const std::string& db_path, SourceResult r) {
  auto uploaded = drain_wa_retry_queue(in, deps, app, db_path, "resync",
                                       "WhatsApp backfill: empty slice but retry queue non-empty — draining before "
                                       "completing");
  if (!uploaded) return error::fail(std::move(uploaded.error()));
  cleanup_temp_wa_media();
  // Nothing below the ceiling is left to store: what an interrupted backfill opened can be closed.
  if (auto settled =
          settle_completions(in.state, in.cancel, CompletionFamily::whatsapp, kWhatsAppBackfillCompletionPass,
                             "WhatsApp backfill", completion_scope(in.chat_ids),
                             [](const ApiClient&, const OwedBook&) { return CompletionOutcome{}; });
      !settled) {
    return error::fail(std::move(settled.error()));
  }
  // Counted after the drain, because media that failed once more are still queued and hold back
  // the completion.
  const std::uint64_t queued = wa_pending_media(db_path);
  if (queued == 0) {
    // A returned text means the post failed. It ends the run here, while the false-post at the
    // start of a backfill is merely logged: a completion the service did not confirm must not be
    // shown as a success.
    if (auto error = post_sync_complete(in.state, auth::SyncCompleteSource::WhatsApp, true)) {
      log::warn(kSyncAllTarget, "WhatsApp backfill: failed to post sync_complete=true on empty-slice no-op",
                {{"error", *error}});
      return error::fail(
          error::AppError::network(error::codes::net_unspecified,
                                   "WhatsApp backfill: the service did not confirm sync_complete=true; it is sent "
                                   "again at the next backfill: " +
                                       *error));
    }
  } else {
    log::warn("sync_complete", "WhatsApp backfill: empty slice but media still queued — leaving sync_complete=false",
              {{"wa_media_pending_retry", queued}});
  }
  // Nothing was sent apart from the retried media, so the uploaded and the new count are the same
  // number.
  r.media_uploaded = uploaded->size();
  r.media_new = uploaded->size();
  r.media_pending_retry = queued;
  return r;
}

}  // namespace

// Sends the messages of the window that the service does not hold yet. Once the marker is set, an
// error or cancellation return leaves it set; the next forward run then reads without the read
// mark and skips the floor filter, so the whole window goes out again and the service drops the
// repeats.
error::Result<SourceResult> run_whatsapp_forward(const MessageRunInputs& in, const MessageRunDeps& deps) {
  const auto app = run_event_sink(in.app);
  if (auto token = require_valid_token(in.state); !token) return error::fail(std::move(token.error()));
  send_owed_before_run(in.state, CompletionFamily::whatsapp, in.cancel);
  // Goes into log lines only. What is sent is decided by the per-chat cursors, not by this number.
  const std::int64_t server_last_wa_pk = auth::whatsapp_forward_cursor(in.profile);

  // The floor date is the lower limit whatever was selected: an absent `from`, or one at or before
  // the floor, gives the floor itself.
  const time::WideInstant from = in.from && *in.from > kMessageFloorDate ? *in.from : kMessageFloorDate;
  const time::WideInstant to = in.to ? *in.to : time::WideInstant::from(platform::env().clock().now_utc());
  const whatsapp::WaSyncRange window{time::format_window_text(from), time::format_window_text(to), false};
  const RunWindow run_window{window.target_from, window.target_to};
  const bool has_end = in.to.has_value();
  std::optional<std::int64_t> upper_apple_secs;
  // Set only when the user chose an end; an open run is not cut off at the current time. For
  // example, a `to` at Unix second 978307300 is Apple second 100, and the bound becomes 99.
  if (has_end) upper_apple_secs = in.to->seconds.time_since_epoch().count() - kWaUpperAppleOffset;

  const auto db_path = db::cache_db_path();
  if (!db_path) return error::fail(db_path.error());

  // Read before this run sets the marker further down. After that, an earlier unfinished run could
  // no longer be told from the present one.
  auto [marker, resumed] = read_wa_forward_marker(*db_path, server_last_wa_pk);

  auto blob = locate_wa_chat_store(in.backup_path);
  if (!blob) return error::fail(std::move(blob.error()));
  if (!*blob) {
    // Found out before the marker is set, so a backup without WhatsApp leaves no marker of this
    // run behind.
    log::info(kSyncAllTarget, "orchestrator: WhatsApp not in backup (ChatStorage.sqlite missing)");
    return wa_not_in_backup();
  }
  auto store = wa_chat_store_to_read(**blob, deps);
  if (!store) return error::fail(std::move(store.error()));

  // From here until `run_wa_parse` takes the store over, an early return has to release it, as the
  // cancel check below does. Otherwise a temporary copy of the chats would stay on disk.
  const WaServerView server = fetch_wa_server_view(in.state);
  log::info(kSyncAllTarget, "orchestrator: WhatsApp forward sync starting (per-chat syncedThrough cursor)",
            {{"server_last_wa_pk", server_last_wa_pk},
             {"resumed", resumed},
             {"chats_with_cursor", server.cursors.size()},
             {"allowed_from_date", time::format_window_text(kMessageFloorDate)}});
  if (marker) {
    // Set before anything is uploaded. If it cannot be written the run still goes on, but the next
    // one may not notice an interruption.
    if (auto marked = marker->mark_forward_run(); !marked) {
      log::warn("wa_diag", "WA forward: mark_forward_run_started failed (non-fatal)",
                {{"error", marked.error().display()}});
    }
  }
  if (in.cancel.cancelled()) {
    release_wa_chat_store(*store);
    return error::fail(error::AppError::cancelled("WhatsApp: before parse"));
  }

  const std::int64_t from_seconds = from.seconds.time_since_epoch().count();
  // A run with an end date or a chat list does not read every message. It opens no ledger, and so
  // neither uses nor keeps a read mark; one taken from it would make later runs skip the messages
  // it left out.
  const bool narrowed = has_end || in.chat_ids.has_value();
  std::optional<imessage::GuidLedger> ledger;
  std::optional<imessage::ReadMark> start_mark;
  if (!narrowed) {
    if (auto opened = open_guid_ledger(in.state)) ledger = std::move(*opened);
  }
  // A resumed run, or one without cursors, reads its whole window. The mark is checked against the
  // store's file here because the parse below removes a copied store.
  if (ledger && !server.cursors.empty() && !resumed) {
    start_mark = wa_start_mark(*ledger, in.backup_path, store->path, from_seconds, server);
  }
  // With mark 500 the read begins after Z_PK 500; without a mark it begins after 0. There is no
  // upper key, so the top of a forward read is limited by date alone, and only when an end was
  // chosen.
  auto parsed_or = run_wa_parse(in.cancel, deps, *store,
                                WaParseRequest{in.backup_path, start_mark ? start_mark->rowid : 0, std::nullopt,
                                               parse_bound(from), upper_apple_secs, in.chat_ids},
                                "WhatsApp: during parse", "WhatsApp parse task panicked: ");
  if (!parsed_or) return error::fail(std::move(parsed_or.error()));
  whatsapp::WaParseResult parsed = std::move(*parsed_or);
  if (start_mark) {
    log::info("wa_diag", "WA forward: reading after the last clean run's mark",
              {{"mark_z_pk", start_mark->rowid}, {"messages_read", parsed.messages.size()}});
  }
  // Taken before the filter erases rows, so that the mark covers everything that was read. When no
  // row read has a stanza id, the mark the run started from is carried on.
  std::optional<imessage::ReadMark> end_mark = ledger ? wa_next_mark(parsed.messages, from_seconds) : std::nullopt;
  if (!end_mark) end_mark = start_mark;

  const auto outgoing = static_cast<std::uint64_t>(
      std::count_if(parsed.messages.begin(), parsed.messages.end(), [](const auto& m) { return m.is_from_me; }));
  log::info(kSyncAllTarget, "orchestrator: WhatsApp parse complete",
            {{"sessions", parsed.sessions.size()},
             {"messages", parsed.messages.size()},
             {"outgoing", outgoing},
             {"incoming", parsed.messages.size() - outgoing},
             {"media_items", parsed.media_items.size()}});

  // Kept from before the filter so that the difference can be reported as already sent: 120 read
  // and 45 left gives 75.
  const std::size_t read_messages = parsed.messages.size();
  // Left out when there are no cursors, on a resumed run and when an end was chosen. Nothing is
  // dropped then, and the number reported as already sent is 0.
  if (!server.cursors.empty() && !resumed && !has_end) apply_wa_floor_filter(parsed, server.cursors, server.complete);
  transfer::emit_already_sent(*app, "whatsapp", read_messages - parsed.messages.size());

  // Comes after the filter, so no work is spent on staging media whose messages were dropped.
  if (auto ready = stage_and_prepare_wa_media(parsed, in.state, app, in.cancel); !ready) {
    return error::fail(std::move(ready.error()));
  }
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("WhatsApp: before transform"));

  // Counted before the transform, which is handed `parsed` to take its rows from.
  const std::size_t parser_messages = parsed.messages.size();
  const auto conversations = whatsapp::wa_transformer::transform_taking_rows(parsed);
  platform::return_freed_heap();
  const std::uint64_t visible = count_visible_messages(conversations);
  log::info("wa_diag", "WA orchestrator: pipeline counts (anchor pushed to SQL; parser output == upload set)",
            {{"parser_messages", parser_messages},
             {"parser_sessions", parsed.sessions.size()},
             {"transformer_conversations", conversations.size()},
             {"transformer_messages_out", visible}});
  const std::uint64_t media_count = parsed.media_items.size();
  const std::uint64_t unresolved = wa_unresolved(parsed.media_items);
  log::info("wa_diag", "WhatsApp media-resolution status: unresolved count drives the Stats unresolved-banner",
            {{"wa_media_unresolved", unresolved}, {"wa_media_total", media_count}});
  const auto sessions = wa_closing_chats(parsed.sessions);
  // Empty both when no chats were named and when the list given was empty. Where that difference
  // matters, the code asks `in.chat_ids` instead.
  const auto selected = in.chat_ids ? unique_in_order(*in.chat_ids) : std::vector<std::string>{};

  SourceResult r;
  r.attempted = r.success = true;
  r.media_synced = media_count;
  r.media_unresolved = unresolved;
  r.messages_unreadable = parsed.messages_unreadable;

  if (conversations.empty()) {
    auto finished = finish_wa_empty_delta(in, deps, app, *db_path, marker, sessions, conversations, selected, server,
                                          run_window, std::move(r));
    // The mark is kept only after a successful finish. On an error it is left alone, and the next
    // run does not start beyond messages this one failed to deal with.
    if (finished) {
      keep_read_mark(ledger ? &*ledger : nullptr, kWaMarkSource, in.backup_path, end_mark,
                     finished->media_pending_retry, "wa_diag");
    }
    return finished;
  }

  const auto with_messages = wa_chats_with_messages(conversations);
  // Noted ahead of the upload so that a run that breaks off leaves a record of the windows it may
  // have opened at the service. Later runs can then settle them.
  note_wa_opened(kWhatsAppCompletionPass, run_window, sessions, conversations, with_messages);
  std::uint64_t total_messages = 0;
  std::uint64_t media_uploaded = 0;
  {
    auto service = open_wa_run_service(in.state, app, deps, *db_path);
    if (!service) return error::fail(std::move(service.error()));
    auto sent = whatsapp::wa_forward_sync(conversations, *service, window, in.cancel);
    // Runs before the upload's result is checked, so the staged files go after a failure as well.
    cleanup_temp_wa_media();
    if (!sent) return error::fail(std::move(sent.error()));
    std::tie(total_messages, media_uploaded) = *sent;
  }
  // Cleared only once the upload has gone through; a failed or cancelled one has already returned
  // with the marker still set. A failure while settling does not bring the marker back.
  clear_wa_marker(marker, "WA forward: clear_forward_run failed (non-fatal)");
  if (auto settled = settle_completions(
          in.state, in.cancel, CompletionFamily::whatsapp, kWhatsAppCompletionPass, "WhatsApp",
          completion_scope(in.chat_ids),
          [&](const ApiClient& api, const OwedBook& book) {
            CompletionOutcome outcome = mark_wa_chats_complete(
                *api.whatsapp, with_messages, "WhatsApp: per-chat sync-complete failed (re-signalled next run)", book);
            // With a selection, the close is given every selected chat, also those with nothing to
            // send; without one, only the chats just sent. If A and B are selected and only A has
            // messages, A alone is marked complete above, while A and B are handed to the close.
            const auto& completion = in.chat_ids ? selected : with_messages;
            outcome.add(close_whatsapp_range(*api.whatsapp, in.cancel, sessions, conversations,
                                             {completion.begin(), completion.end()}, server.in_progress, run_window,
                                             book));
            return outcome;
          });
      !settled) {
    return error::fail(std::move(settled.error()));
  }
  // This is the transform's count of visible messages. `messages_uploaded` below is the number the
  // upload gave back, so the two need not agree.
  r.messages_synced = r.messages_new = visible;
  r.media_new = media_count;
  r.chats_synced = conversations.size();
  // Read after the upload, so that media queued during it are part of the count.
  r.media_pending_retry = wa_pending_media(*db_path);
  r.media_uploaded = media_uploaded;
  r.messages_uploaded = total_messages;
  r.oldest_message_at = oldest_message_at(conversations);
  // Reached only when both the upload and the settling succeeded. Keeping the mark any earlier
  // would let the next run start after messages that were never sent. For a narrowed run the
  // ledger is null.
  keep_read_mark(ledger ? &*ledger : nullptr, kWaMarkSource, in.backup_path, end_mark, r.media_pending_retry,
                 "wa_diag");
  return r;
}

// Sends the older part of the archive through the same stages as the forward run, but without
// cursors, read mark or forward marker. What it reads is limited from above by the first message
// the service knows, and by a date floor from below.
error::Result<SourceResult> run_whatsapp_backfill(const MessageRunInputs& in, const MessageRunDeps& deps) {
  const auto app = run_event_sink(in.app);
  if (auto token = require_valid_token(in.state); !token) return error::fail(std::move(token.error()));
  send_owed_before_run(in.state, CompletionFamily::whatsapp, in.cancel);

  // A flag the profile does not give counts as false, so the false-post is then sent. If that post
  // fails, the backfill still goes on.
  if (server_completion_flag(find_named_source(in.profile.external_sources, auth::kWhatsAppSource)).value_or(false)) {
    log::info("sync_complete",
              "WhatsApp backfill: server already reports sync_complete=true — skipping start-of-run false-post",
              {{"source", "whatsapp"}});
  } else if (auto error = post_sync_complete(in.state, auth::SyncCompleteSource::WhatsApp, false)) {
    log::warn(kSyncAllTarget, "WhatsApp backfill: failed to post sync_complete=false at start", {{"error", *error}});
  }

  const std::int64_t first_known_pk = auth::whatsapp_backfill_ceiling(in.profile);
  // The window named to the service reaches up to now, although the parse itself stops at the
  // ceiling worked out below.
  const auto now = time::WideInstant::from(platform::env().clock().now_utc());
  const whatsapp::WaSyncRange window{time::format_window_text(kMessageFloorDate), time::format_window_text(now), false};
  const RunWindow run_window{window.target_from, window.target_to};
  log::info(kSyncAllTarget, "orchestrator: WhatsApp backfill starting (date ceiling from first_known_pk pushed to SQL)",
            {{"first_known_wa_pk", first_known_pk},
             {"allowed_from_date", time::format_window_text(kMessageFloorDate)}});

  auto blob = locate_wa_chat_store(in.backup_path);
  if (!blob) return error::fail(std::move(blob.error()));
  if (!*blob) {
    log::info(kSyncAllTarget, "orchestrator: WhatsApp backfill — ChatStorage.sqlite missing in backup");
    return wa_not_in_backup();
  }
  auto store = wa_chat_store_to_read(**blob, deps);
  if (!store) return error::fail(std::move(store.error()));

  // Looked up before the parse, which removes a copied store. Key and date widen the scope
  // together: with a first known row 500 dated 1000, a row 620 dated 900 is still read because of
  // its date, and a row 480 dated 1100 because of its key.
  const auto ceiling = wa_backfill_ceiling(store->path, first_known_pk);
  log::info("wa_diag", "WA backfill: union scope (Z_PK below first_known_pk OR date at-or-before its date)",
            {{"first_known_pk", first_known_pk},
             {"max_pk", ceiling ? ceiling->first : 0},
             {"max_apple_secs", ceiling ? ceiling->second : 0}});
  if (in.cancel.cancelled()) {
    release_wa_chat_store(*store);
    return error::fail(error::AppError::cancelled("WhatsApp backfill: before parse"));
  }

  // Without a ceiling both upper limits are absent, and everything from the floor date on is read.
  auto parsed_or =
      run_wa_parse(in.cancel, deps, *store,
                   WaParseRequest{in.backup_path, 0, ceiling ? std::optional(ceiling->first) : std::nullopt,
                                  parse_bound(kMessageFloorDate),
                                  ceiling ? std::optional(ceiling->second) : std::nullopt, in.chat_ids},
                   "WhatsApp backfill: during parse", "WhatsApp backfill parse panicked: ");
  if (!parsed_or) return error::fail(std::move(parsed_or.error()));
  whatsapp::WaParseResult parsed = std::move(*parsed_or);
  log::info(kSyncAllTarget, "orchestrator: WhatsApp backfill parse complete",
            {{"sessions", parsed.sessions.size()},
             {"messages", parsed.messages.size()},
             {"media_items", parsed.media_items.size()}});

  if (auto ready = stage_and_prepare_wa_media(parsed, in.state, app, in.cancel); !ready) {
    return error::fail(std::move(ready.error()));
  }
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("WhatsApp backfill: before transform"));

  const auto conversations = whatsapp::wa_transformer::transform_taking_rows(parsed);
  platform::return_freed_heap();
  const std::uint64_t media_count = parsed.media_items.size();
  const std::uint64_t unresolved = wa_unresolved(parsed.media_items);
  const auto db_path = db::cache_db_path();
  if (!db_path) return error::fail(db_path.error());

  SourceResult r;
  r.attempted = r.success = true;
  r.media_unresolved = unresolved;
  r.messages_unreadable = parsed.messages_unreadable;

  // Leaves before any window is noted as opened, so an empty slice adds nothing that would have to
  // be closed later.
  if (conversations.empty()) return finish_wa_empty_slice(in, deps, app, *db_path, std::move(r));

  const auto backfill_sessions = wa_closing_chats(parsed.sessions);
  note_wa_opened(kWhatsAppBackfillCompletionPass, run_window, backfill_sessions, conversations,
                 wa_chats_with_messages(conversations));
  std::uint64_t sent_messages = 0;
  std::uint64_t confirmed_media = 0;
  {
    auto service = open_wa_run_service(in.state, app, deps, *db_path);
    if (!service) return error::fail(std::move(service.error()));
    auto sent = whatsapp::run_wa_backfill_upload(conversations, 0, *service, window, in.cancel);
    // As in the forward run, the staged files are removed before the upload's result is checked.
    cleanup_temp_wa_media();
    if (!sent) return error::fail(std::move(sent.error()));
    std::tie(sent_messages, confirmed_media) = *sent;
  }
  // The selected chats, also those without older messages, or else the chats just sent. This one
  // list serves both the closing and the completion marks below.
  const auto completion = in.chat_ids ? unique_in_order(*in.chat_ids) : wa_chats_with_messages(conversations);
  if (auto settled = settle_completions(
          in.state, in.cancel, CompletionFamily::whatsapp, kWhatsAppBackfillCompletionPass, "WhatsApp backfill",
          completion_scope(in.chat_ids),
          [&](const ApiClient& api, const OwedBook& book) {
            // Fetched anew after the upload, since the backfill did not read the service's state
            // earlier. If the probe fails the list stays empty, and the closing goes on with this
            // run's own window.
            std::vector<InProgressWindow> open_ranges;
            if (auto probed = api.whatsapp->fetch_wa_sync_state(); !probed) {
              log::warn("wa_diag", "WhatsApp backfill: sync-state probe failed — stale open ranges left as-is",
                        {{"error", probed.error().display()}});
            } else {
              open_ranges = collect_in_progress_windows(probed->ranges);
            }
            CompletionOutcome outcome =
                close_whatsapp_range(*api.whatsapp, in.cancel, backfill_sessions, conversations,
                                     {completion.begin(), completion.end()}, open_ranges, run_window, book);
            outcome.add(mark_wa_chats_complete(
                *api.whatsapp, completion, "WhatsApp backfill: per-chat sync-complete failed (re-signalled next run)",
                book));
            return outcome;
          });
      !settled) {
    return error::fail(std::move(settled.error()));
  }
  r.messages_synced = r.messages_new = count_visible_messages(conversations);
  r.media_synced = r.media_new = media_count;
  r.chats_synced = conversations.size();
  r.media_uploaded = confirmed_media;
  r.messages_uploaded = sent_messages;
  // Counted last, after upload and settling, so the number shown is what is still waiting when the
  // run ends.
  r.media_pending_retry = wa_pending_media(*db_path);
  r.oldest_message_at = oldest_message_at(conversations);
  return r;
}

}  // namespace qm::sync
