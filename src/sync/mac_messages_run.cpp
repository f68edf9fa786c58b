#include "sync/mac_messages_run.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "auth/account_services.h"
#include "db/cache_db.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "platform/env.h"
#include "sync/api_client.h"
#include "sync/ledger_steps.h"
#include "sync/mac_coverage.h"
#include "sync/owed_completions.h"
#include "sync/range_closing.h"
#include "sync/run_utilities.h"
#include "sync/workspace.h"

namespace qm::sync {

error::Result<SourceResult> run_mac_messages(const MessageRunInputs& in, const MessageRunDeps& deps) {
  const auto app = run_event_sink(in.app);
  if (auto token = require_valid_token(in.state); !token) return error::fail(std::move(token.error()));
  send_owed_before_run(in.state, CompletionFamily::imessage, in.cancel);

  const time::WideInstant from = in.from && *in.from > kMessageFloorDate ? *in.from : kMessageFloorDate;
  const time::WideInstant to = in.to ? *in.to : time::WideInstant::from(platform::env().clock().now_utc());
  const transfer::StoreWindowQuery window{time::format_window_text(from), time::format_window_text(to), false};
  const std::optional<std::vector<std::string>> chat_filter = in.chat_ids;

  transfer::IMessageSyncState server;
  {
    const ApiClient api(in.state);
    auto fetched = api.upload->fetch_sync_state();
    if (!fetched) return error::fail(std::move(fetched.error()));
    server = std::move(*fetched);
  }
  const auto open_windows = collect_in_progress_windows(server.ranges);
  const auto covered = covered_intervals_by_chat(server.ranges);
  const auto synced_through = synced_through_by_chat(server.checkpoints);

  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("Mac Messages: before parse"));
  std::optional<time::SystemTime> parse_end;
  // An end before the floor reads nothing rather than everything.
  if (in.to) parse_end = parse_bound(std::max(one_ms_before(*in.to), one_ms_before(kMessageFloorDate)));
  auto snapshot = run_parse_job<imessage::MacMessagesSnapshot>(
      in.cancel,
      [snap = deps.snapshot, start = parse_bound(from), parse_end, chats = in.chat_ids] {
        return snap(start, parse_end, chats);
      },
      "Mac Messages: during parse", "Mac Messages parse task panicked: ");
  if (!snapshot) return error::fail(std::move(snapshot.error()));
  imessage::ParsedImessage parsed = std::move(snapshot->parsed);
  const std::int64_t max_message_id = snapshot->max_message_id;

  const HistoryFloor floor = collect_history_floors(server.ranges, parsed, from);
  if (floor.chats > 0) {
    log::warn("im_diag", "Mac Messages: history floor — server holds older history than this Mac",
              {{"chats", floor.chats}});
  }

  auto ledger = open_guid_ledger(in.state);
  if (!ledger) return error::fail(std::move(ledger.error()));
  clear_stale_guid_ledger(*ledger, !server.checkpoints.empty());
  std::unordered_set<std::string> server_chats;
  for (const auto& c : server.checkpoints) server_chats.insert(c.chat_id);
  auto applied = apply_guid_ledger(parsed, *ledger, kMacLedgerSource, server_chats);
  if (!applied) return error::fail(std::move(applied.error()));
  const std::int64_t cursor = ledger->read_mac_cursor().value_or(0);

  const std::size_t before = parsed.messages.size();
  {
    const auto chats = imessage::transformer::index_chats(parsed.chats);
    std::erase_if(parsed.messages, [&](const imessage::SmsMessage& m) {
      return !keep_mac_message(applied->refill_ids, cursor, chats, covered, synced_through, m);
    });
  }
  prune_unreferenced_attachments(parsed);
  log::info("im_diag", "Mac Messages: server-coverage date filter applied",
            {{"messages_before", before},
             {"messages_after", parsed.messages.size()},
             {"attachments_after", parsed.attachments.size()}});

  if (auto ready = stage_and_prepare(parsed, in.state, app, in.cancel); !ready)
    return error::fail(std::move(ready.error()));
  if (in.cancel.cancelled()) return error::fail(error::AppError::cancelled("Mac Messages: before transform"));
  const auto conversations = imessage::transformer::transform_imessage(parsed.messages, parsed.handles, parsed.chats,
                                                                       parsed.attachments, parsed.contacts);
  const std::uint64_t visible = visible_message_ids(conversations);

  const auto db_path = db::cache_db_path();
  if (!db_path) return error::fail(db_path.error());
  const std::string label(imessage::kMacMessagesBackupPath);
  std::uint64_t media_uploaded = 0;
  const RunWindow run_window{window.target_from, window.target_to};
  if (!conversations.empty()) {
    const auto with_messages = chat_ids_with_messages(conversations);
    const auto outbox = open_completion_outbox();
    const auto opened = imessage_closing_stubs(parsed.chats, parsed.handles, parsed.contacts, conversations,
                                               {with_messages.begin(), with_messages.end()});
    note_opened_windows({outbox ? &*outbox : nullptr, kMacCompletionPass},
                        window_rows(kMacCompletionPass, run_window.target_from, run_window.target_to,
                                    std::span<const imessage::UploadConversation>(opened)));
    auto service = open_sync_service(in.state, app, deps, *db_path, label, LedgerHook{&*ledger, &parsed, kMacLedgerSource});
    if (!service) return error::fail(std::move(service.error()));
    auto sent = service->forward_sync(conversations, parsed.attachments, 0, false, window, in.cancel);
    cleanup_temp_attachments();
    if (!sent) return error::fail(std::move(sent.error()));
    media_uploaded = *sent;
  } else {
    // Nothing new: only the queue is sent again, and the staged copies it may need stay.
    auto service = open_sync_service(in.state, app, deps, *db_path, label);
    if (!service) return error::fail(std::move(service.error()));
    imessage::AttachmentIdSet uploaded;
    if (auto retried = service->retry_failed(uploaded, in.cancel); !retried)
      return error::fail(std::move(retried.error()));
    media_uploaded = uploaded.size();
  }

  if (const auto rows = photo_only_ledger_rows(parsed, conversations); !rows.empty()) {
    if (auto recorded = ledger->record_guid_ledger(rows); !recorded) {
      log::warn("im_ledger", "Mac Messages: recording photo-only messages failed", {{"error", recorded.error().display()}});
    }
  }
  if (auto written = ledger->write_mac_cursor(max_message_id); !written) {
    log::warn("im_ledger", "Mac Messages: cursor write failed", {{"error", written.error().display()}});
  }
  {
    const auto completion = chat_filter ? unique_in_order(*chat_filter) : chat_ids_with_messages(conversations);
    auto settled = settle_completions(
        in.state, in.cancel, CompletionFamily::imessage, kMacCompletionPass, "Mac Messages",
        completion_scope(chat_filter), [&](const ApiClient& api, const OwedBook& book) {
          return close_imessage_range(*api.upload, in.cancel, parsed.chats, parsed.handles, parsed.contacts,
                                      conversations, {completion.begin(), completion.end()}, open_windows, run_window,
                                      book);
        });
    if (!settled) return error::fail(std::move(settled.error()));
  }
  SourceResult result = upload_path_result(conversations, parsed.attachments, visible, media_uploaded,
                                           failed_queue_count(*db_path, QueueCount::pending_or_failed), 0,
                                           parsed.messages_unreadable);
  result.history_floor_chats = floor.chats;
  if (floor.earliest) result.history_floor = time::format_window_text(*floor.earliest);
  return result;
}

}  // namespace qm::sync
