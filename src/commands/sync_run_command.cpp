#include "commands/sync_run_command.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "db/cache_db.h"
#include "history/run_history.h"
#include "ids/uuid.h"
#include "log/log.h"
#include "platform/env.h"
#include "power/wake_lock.h"
#include "runtime/panic.h"
#include "runtime/worker_pool.h"
#include "state/app_state.h"
#include "sync/sync_all.h"
#include "time/clock.h"
#include "time/rfc3339.h"

namespace qm::commands {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kDefaultRangeStart = "1980-01-01T00:00:00+00:00";

// The state's stand-in when a test set one, else the real run.
sync::SourceResults drive(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                    const sync::SyncSourceSelection& selection, const state::AppState& state,
                    runtime::CancellationToken cancel, sync::SyncMode mode) {
  if (state.sync_driver) {
    return state.sync_driver(std::move(app), backup_path, selection, state, std::move(cancel), mode);
  }
  return sync::sync_all(std::move(app), backup_path, selection, state, std::move(cancel), mode);
}

// Holds the run's token in `sync_cancel` and empties the slot on every way out, but only while the
// slot still holds this run's token (a later run's token is never dropped).
class CancelSlotGuard {
 public:
  CancelSlotGuard(std::shared_ptr<state::CancelSlot> slot, std::shared_ptr<runtime::CancellationToken> token)
      : slot_(std::move(slot)), token_(std::move(token)) {
    std::lock_guard lock(slot_->mu);
    slot_->token = token_;  // an earlier run's token is dropped without being cancelled
  }
  ~CancelSlotGuard() { release(); }
  CancelSlotGuard(const CancelSlotGuard&) = delete;
  CancelSlotGuard& operator=(const CancelSlotGuard&) = delete;

  void release() {
    if (!token_) return;
    std::lock_guard lock(slot_->mu);
    if (slot_->token && *slot_->token == token_) slot_->token.reset();
    token_.reset();
  }

 private:
  std::shared_ptr<state::CancelSlot> slot_;
  std::shared_ptr<runtime::CancellationToken> token_;
};

// Sets the in-flight flag and publishes the run under one lock, so a page asking between the two
// never sees a run going on without its facts; on every way out clears both and wakes a start that
// waits for this run to wind down.
class RunningSyncGuard {
 public:
  RunningSyncGuard(const state::AppState& state, std::unique_lock<std::mutex>& held, ordered_json run)
      : slot_(state.running_sync), flag_(state.sync_in_flight) {
    (void)held;
    flag_->store(true);
    slot_->run = std::move(run);
  }
  ~RunningSyncGuard() {
    {
      std::lock_guard lock(slot_->mu);
      slot_->run.reset();
      flag_->store(false);
    }
    slot_->ended.notify_all();
  }
  RunningSyncGuard(const RunningSyncGuard&) = delete;
  RunningSyncGuard& operator=(const RunningSyncGuard&) = delete;

 private:
  std::shared_ptr<state::RunningSync> slot_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Names the run in every event it sends, so a page tells its own run from an earlier one that
// still winds down.
class RunEventSink final : public runtime::EventSink {
 public:
  RunEventSink(std::shared_ptr<runtime::EventSink> inner, std::string run_id)
      : inner_(std::move(inner)), run_id_(std::move(run_id)) {}
  error::Result<void> emit(std::string_view name, const ordered_json& payload) override {
    if (!payload.is_object()) return inner_->emit(name, payload);
    ordered_json tagged = payload;
    tagged["runId"] = run_id_;
    return inner_->emit(name, tagged);
  }

 private:
  std::shared_ptr<runtime::EventSink> inner_;
  std::string run_id_;
};

// Whether the run in flight was asked to stop (cancel_sync, a sign-out, its own cancelled source).
bool asked_to_stop(const state::AppState& state) {
  std::lock_guard lock(state.sync_cancel->mu);
  const auto& token = state.sync_cancel->token;
  return token && *token && (*token)->cancelled();
}

ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

std::string utc_now_text() { return time::format_rfc3339_utc(platform::env().clock().now_utc(), 0, "Z"); }

ordered_json chat_ids_json(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& id : *ids) out.push_back(id);
  return out;
}

ordered_json selection_json(const sync::SyncSourceSelection& selection) {
  return ordered_json{
      {"imessage", selection.imessage},
      {"whatsapp", selection.whatsapp},
      {"gallery", selection.gallery},
      {"macMessages", selection.mac_messages},
      {"imessageChatIds", chat_ids_json(selection.imessage_chat_ids)},
      {"whatsappChatIds", chat_ids_json(selection.whatsapp_chat_ids)},
      {"galleryAssetIds", chat_ids_json(selection.gallery_asset_ids)},
      {"fromDate", optional_text_json(selection.from_date)},
      {"toDate", optional_text_json(selection.to_date)},
  };
}

RunOwner copy_owner(const auth::SessionSlot& session) {
  return session.read([](const std::optional<auth::TokenSession>& s) {
    return s ? RunOwner{s->user_id, s->session_id} : RunOwner{};
  });
}

struct RunFacts {
  std::string run_id;
  std::string started_at;
  std::string finished_at;
  sync::SyncMode mode;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::optional<std::vector<std::string>> imessage_chat_ids;
  std::optional<std::vector<std::string>> whatsapp_chat_ids;
};

void record_run(const state::AppState& state, const RunOwner& owner, const RunFacts& facts,
                const sync::SourceResults& results) {
  const auto now = state.session->get();
  auto user = should_record(owner, now);
  if (!user) {
    if (user.error() == NotRecorded::no_user) {
      log::warn(kCommandsTarget, "run-history: no user_id in session — run not recorded");
    } else {
      log::warn(kCommandsTarget, "run-history: session user changed during the run — run not recorded",
                {{"run_id", facts.run_id}});
    }
    return;
  }

  auto sources = record_sources(results, facts.imessage_chat_ids, facts.whatsapp_chat_ids);
  if (sources.empty()) return;

  history::SyncRunRecord record{
      .run_id = facts.run_id,
      .started_at = facts.started_at,
      .finished_at = facts.finished_at,
      .mode = std::string(sync::mode_text(facts.mode)),
      .date_from = record_date_from(facts.from_date, results),
      .date_to = record_date_to(facts.to_date),
      .sources = std::move(sources),
  };

  auto path = db::cache_db_path();
  auto store = path ? history::RunHistoryStore::open(*path) : error::Result<history::RunHistoryStore>(error::fail(path.error()));
  if (!store) {
    log::warn(kCommandsTarget, "run-history: store open failed — run not recorded",
              {{"error", store.error().display()}});
    return;
  }
  if (auto inserted = store->insert(*user, record); !inserted) {
    log::warn(kCommandsTarget, "run-history: insert failed — run not recorded",
              {{"error", inserted.error().display()}, {"run_id", record.run_id}});
    return;
  }
  log::info(kCommandsTarget, "run-history: run recorded locally", {{"run_id", record.run_id}});

  // Detached: owns copies of all it uses; at exit it may be abandoned and its row stays pending.
  history::RunHistoryService service{
      .store = std::move(*store),
      .client = state.http,
      .base_url = state.auth->base_url,
      .auth = state.auth,
      .session = state.session,
  };
  (void)runtime::worker_pool().spawn(
      [service = std::move(service), record = std::move(record), user_id = std::move(*user)] {
        runtime::run_caught([&] { service.push_after_run(record, user_id); });
      });
}

constexpr std::string_view kAlreadyRunningText = "a sync is already running";
// How long a start waits for a stopped run to send its last batch and record itself.
constexpr auto kWindDownBound = std::chrono::seconds(60);

// What a call refused while another run is in flight answers: nothing attempted, each slot saying why.
sync::SourceResults already_running_results() {
  sync::SourceResults results;
  for (auto* slot : {&results.imessage, &results.whatsapp, &results.gallery, &results.mac_messages}) {
    slot->error = std::string(kAlreadyRunningText);
  }
  return results;
}

}  // namespace

std::optional<std::string> date_bound_to_utc(std::string_view text, bool end) {
  using namespace std::chrono;
  const auto instant = time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  // A process without a zone reads as UTC.
  const auto offset = time::zone_offset_at(*instant).value_or(seconds{0});
  auto local = *instant + offset;
  if (end && local == floor<days>(local)) local -= milliseconds{1};
  const year_month_day ymd{floor<days>(local)};
  return fmt::format("{:04}-{:02}-{:02}T00:00:00Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string record_date_from(const std::optional<std::string>& from_date, const sync::SourceResults& results) {
  std::string start;
  if (from_date) {
    start = *from_date;
  } else {
    const std::optional<std::string>* smallest = nullptr;
    for (const auto* r : {&results.imessage, &results.whatsapp, &results.gallery, &results.mac_messages}) {
      if (!r->oldest_message_at) continue;
      // std::string compares bytes, a prefix before its extensions; `<` keeps the earlier slot on ties.
      if (smallest == nullptr || *r->oldest_message_at < **smallest) smallest = &r->oldest_message_at;
    }
    start = smallest != nullptr ? **smallest : std::string(kDefaultRangeStart);
  }
  return date_bound_to_utc(start, false).value_or(start);
}

std::optional<std::string> record_date_to(const std::optional<std::string>& to_date) {
  if (!to_date) return std::nullopt;
  return date_bound_to_utc(*to_date, true).value_or(*to_date);
}

std::vector<ordered_json> record_sources(const sync::SourceResults& results,
                                         const std::optional<std::vector<std::string>>& imessage_chat_ids,
                                         const std::optional<std::vector<std::string>>& whatsapp_chat_ids) {
  struct Slot {
    const sync::SourceResult* result;
    std::string_view source;
    const std::optional<std::vector<std::string>>* chat_ids;  // null: no "chatIds" key
  };
  const Slot slots[] = {
      {&results.imessage, "imessage", &imessage_chat_ids},
      {&results.whatsapp, "whatsapp", &whatsapp_chat_ids},
      {&results.gallery, "gallery", nullptr},
      {&results.mac_messages, "imessage", &imessage_chat_ids},
  };
  std::vector<ordered_json> out;
  for (const auto& slot : slots) {
    if (!slot.result->attempted) continue;
    ordered_json entry = to_json(*slot.result);
    entry["source"] = slot.source;
    if (slot.chat_ids != nullptr) entry["chatIds"] = chat_ids_json(*slot.chat_ids);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::string, NotRecorded> should_record(const RunOwner& owner,
                                                      const std::optional<auth::TokenSession>& now) {
  // What the run sent is the starter's, however the session ended: a sign-out keeps the record.
  if (owner.user_id) return *owner.user_id;
  if (!now || !now->user_id) return std::unexpected(NotRecorded::no_user);
  // The first run after a sign-in: the driver's profile step filled the user of that same sign-in.
  if (owner.session_id && !owner.session_id->empty() && now->session_id == owner.session_id) return *now->user_id;
  return std::unexpected(NotRecorded::user_changed);
}

error::Result<ordered_json> sync_all_sources(state::AppState& state, std::string backup_path, sync::SyncSourceSelection selection,
                                      sync::SyncMode mode) {
  RunFacts facts{
      .run_id = ids::uuid_v4(),
      .started_at = {},
      .finished_at = {},
      .mode = mode,
      .from_date = selection.from_date,
      .to_date = selection.to_date,
      .imessage_chat_ids = selection.imessage_chat_ids,
      .whatsapp_chat_ids = selection.whatsapp_chat_ids,
  };
  auto token = std::make_shared<runtime::CancellationToken>();
  std::unique_lock lock(state.running_sync->mu);
  if (state.sync_in_flight->load()) {
    // A run asked to stop still sends what it holds and records itself; the new start waits for
    // that instead of being refused and left watching the old run's events. A live run refuses.
    bool ended = false;
    if (asked_to_stop(state)) {
      log::info(kCommandsTarget, "sync_all_sources: waiting for the stopped run to wind down");
      ended = state.running_sync->ended.wait_for(lock, kWindDownBound, [&] { return !state.sync_in_flight->load(); });
    }
    if (!ended) {
      log::info(kCommandsTarget, "sync already in flight; ignoring duplicate sync_all_sources");
      return to_json(already_running_results());
    }
  }
  facts.started_at = utc_now_text();
  const RunningSyncGuard published(state, lock, ordered_json{
                                                    {"runId", facts.run_id},
                                                    {"startedAt", facts.started_at},
                                                    {"backupPath", backup_path},
                                                    {"mode", sync::mode_text(mode)},
                                                    {"selection", selection_json(selection)},
                                                });
  CancelSlotGuard slot(state.sync_cancel, token);
  lock.unlock();
  const RunOwner owner = copy_owner(*state.session);
  std::optional<power::WakeLock> awake(power::acquire_wake_lock());

  auto events = state.app ? std::make_shared<RunEventSink>(state.app, facts.run_id) : nullptr;
  const sync::SourceResults results = drive(std::move(events), backup_path, selection, state, *token, mode);
  slot.release();

  {
    std::lock_guard lock(state.chat_list_cache->mu);
    state.chat_list_cache->entries.clear();
  }
  facts.finished_at = utc_now_text();
  record_run(state, owner, facts, results);
  awake.reset();  // before the in-flight flag
  return to_json(results);
}

error::Result<ordered_json> cancel_sync(state::AppState& state) {
  std::lock_guard lock(state.sync_cancel->mu);
  auto& token = state.sync_cancel->token;
  if (token && *token && !(*token)->cancelled()) {
    log::info(kCommandsTarget, "cancel_sync: flipping cancel token for in-flight orchestrator run");
    (*token)->cancel();
    return true;
  }
  return false;
}

error::Result<ordered_json> get_running_sync(state::AppState& state) {
  std::lock_guard lock(state.running_sync->mu);
  // A run asked to stop only winds down: a reloaded page has nothing of it to show or resume.
  if (asked_to_stop(state)) return ordered_json(nullptr);
  return state.running_sync->run.value_or(ordered_json(nullptr));
}

}  // namespace qm::commands
