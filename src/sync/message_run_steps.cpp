/*
 * Supplies the shared steps of a run over a message database, from the token check to the final
 * counts. Attachments are staged and their images prepared, an upload service is opened with or
 * without a ledger, the retry queue is drained, and the conversations and staged list are turned
 * into a SourceResult. Nothing here keeps state between calls; what lasts is the queue behind
 * `db_path` and the ledger. Staging has to come before the result builders, because they count
 * entries left without a resolved path. An unreadable queue or ledger becomes 0 or none, while
 * token, staging and upload-service failures are returned to the caller.
 */
#include "sync/message_run_steps.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "auth/account_services.h"
#include "backup/backup_file.h"
#include "backup/database_log.h"
#include "imessage/failed_store.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "runtime/blocking_pool.h"
#include "sync/api_client.h"
#include "sync/image_step.h"
#include "sync/ledger_steps.h"
#include "sync/run_outcomes.h"
#include "sync/run_utilities.h"
#include "sync/workspace.h"

namespace qm::sync {

namespace {

// Seconds either side of the epoch that `SystemTime` (nanoseconds in 64 bits) holds with room.
constexpr std::int64_t kSystemTimeSpanSeconds = 9'000'000'000;

// Reports success for each event, so a step that checks the result of `emit` carries on as if the
// event had been delivered.
class DroppingSink final : public runtime::EventSink {
 public:
  error::Result<void> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

}  // namespace

std::shared_ptr<runtime::EventSink> run_event_sink(std::shared_ptr<runtime::EventSink> app) {
  if (app) return app;
  return std::make_shared<DroppingSink>();
}

MessageRunDeps MessageRunDeps::defaults() {
  MessageRunDeps d;
  d.parse = [](const std::filesystem::path& backup, std::optional<std::int64_t> first_known_id,
               std::optional<time::SystemTime> window_start, std::optional<time::SystemTime> window_end,
               const std::optional<std::vector<std::string>>& chats, std::int64_t after_rowid) {
    return imessage::parse_imessage_backup(backup, first_known_id, window_start, window_end, chats, after_rowid);
  };
  d.snapshot = [](std::optional<time::SystemTime> window_start, std::optional<time::SystemTime> window_end,
                  const std::optional<std::vector<std::string>>& chats) {
    return imessage::mac_messages_snapshot(window_start, window_end, chats);
  };
  d.wa_parse = [](std::string_view backup_dir, std::string_view chat_store_path, std::int64_t anchor_z_pk,
                  std::optional<std::int64_t> upper_z_pk, std::optional<time::SystemTime> min_date,
                  std::optional<std::int64_t> max_apple_secs, const std::optional<std::vector<std::string>>& jids) {
    return whatsapp::wa_parser::parse(backup_dir, chat_store_path, anchor_z_pk, upper_z_pk, min_date, max_apple_secs,
                                      jids);
  };
  d.copy_file = backup::copy_backup_db;
  // `ticker` is left empty on purpose: `open_sync_service` then skips `with_ticker_options`.
  return d;
}

error::Result<void> require_valid_token(const auth::AccountServices& state) {
  // Both pointers are dereferenced below, so a state without them has to end here with an auth
  // error.
  if (!state.auth || !state.session)
    return error::fail(error::AppError::auth(error::codes::auth_unspecified, "Auth: No active session"));
  if (auto token = state.auth->ensure_valid_token(*state.session); !token) {
    return error::fail(error::AppError::token_step("Auth", token.error()));
  }
  return {};
}

std::optional<std::string> post_sync_complete(const auth::AccountServices& state, auth::SyncCompleteSource source,
                                              bool is_complete) {
  // Without a profile service the caller gets the no-session text, so an empty result means that
  // the update was really posted and accepted.
  if (!state.profile) return error::AuthError::NoSession().text();
  auto posted = state.profile->update_sync_complete(source, is_complete);
  if (!posted) return posted.error().text();
  return std::nullopt;
}

std::int64_t profile_imessage_id(const auth::UserProfileResponse& profile, ProfileCursor which) {
  const auth::ExternalSource* source = find_imessages_source(profile.external_sources);
  if (source == nullptr || !source->extra_data) return 0;
  const auto& extra = *source->extra_data;
  // The fallback depends on presence and not on value: a `last_imsg_id` of 0 beside a
  // `last_msg_id` of 500 gives 0, not 500.
  const std::optional<std::int32_t> value = which == ProfileCursor::last
                                                ? (extra.last_imsg_id ? extra.last_imsg_id : extra.last_msg_id)
                                                : (extra.first_imsg_id ? extra.first_imsg_id : extra.first_msg_id);
  // A 32-bit id can reach 2,147,483,647, so values over the ceiling do fit the field. That range
  // is where the Mac snapshot's shifted ROWIDs lie; 999,999,999 passes and 1,000,000,000 reads as
  // 0.
  if (!value || *value >= kProfileIdCeiling) return 0;
  return *value;
}

time::SystemTime parse_bound(time::WideInstant t) {
  if (auto held = t.to_system_time()) return *held;
  // Only the side of 1970 matters once the instant does not fit. A bound in year 9999 becomes one
  // in 2255 and a bound in year 1 becomes one in 1684; 9,000,000,000 seconds are 9e18 nanoseconds,
  // just under the 64-bit limit of about 9.22e18.
  const bool late = t.seconds.time_since_epoch().count() > 0;
  return time::SystemTime{std::chrono::seconds{late ? kSystemTimeSpanSeconds : -kSystemTimeSpanSeconds}};
}

time::WideInstant one_ms_before(time::WideInstant t) {
  constexpr std::uint32_t kMs = 1'000'000;
  if (t.nanos >= kMs) return time::WideInstant{t.seconds, t.nanos - kMs};
  // Borrows a second, since the unsigned nanoseconds would wrap below zero. Second 10 with 500,000
  // ns becomes second 9 with 999,500,000 ns.
  return time::WideInstant{t.seconds - std::chrono::seconds{1}, t.nanos + 1'000'000'000 - kMs};
}

// Keeping the kind matters to callers that branch on it: a Cancelled error from the image step
// stays Cancelled, only its code changes.
error::AppError image_step_error(const error::AppError& error) {
  return error::AppError::make(error.kind, error::codes::internal_unspecified, error.message);
}

error::Result<imessage::SyncService> open_sync_service(const auth::AccountServices& state,
                                                       std::shared_ptr<runtime::EventSink> app,
                                                       const MessageRunDeps& deps, const std::string& db_path,
                                                       const std::string& backup_path, const LedgerHook& hook) {
  // The ApiClient is a temporary that ends with this statement, so its `upload` member is taken by
  // value first.
  auto upload = ApiClient(state).upload;
  auto service = imessage::SyncService::create(std::move(app), std::move(upload), db_path, backup_path);
  if (!service) return error::fail(std::move(service.error()));
  if (deps.ticker) service->with_ticker_options(deps.ticker);
  // Rows built beforehand win over the parse and are moved out, so the caller must not count on
  // its map afterwards. A ledger with neither rows nor a parse is not attached at all.
  if (hook.ledger != nullptr && hook.rows != nullptr) {
    service->with_guid_ledger(*hook.ledger, std::move(*hook.rows));
  } else if (hook.ledger != nullptr && hook.parsed != nullptr) {
    service->with_guid_ledger(*hook.ledger, build_ledger_rows(*hook.parsed, hook.source));
  }
  return service;
}

// Failing to open the ledger is no error at this level. The caller decides what an empty result
// means: the Mac Messages run, for one, does not run without a ledger.
std::optional<imessage::GuidLedger> open_run_ledger(const auth::AccountServices& state, std::string_view warning) {
  auto opened = open_guid_ledger(state);
  if (opened) return std::move(*opened);
  log::warn("im_ledger", warning, {{"error", opened.error().display()}});
  return std::nullopt;
}

error::Result<void> stage_and_prepare(imessage::SmsParseResult& parsed, const auth::AccountServices& state,
                                      const std::shared_ptr<runtime::EventSink>& app,
                                      const runtime::CancellationToken& cancel) {
  // The list is given away here. After a failed staging, or a cancel during it, treat
  // `parsed.attachments` as spent.
  auto staged = stage_imessage_attachments(std::move(parsed.attachments), cancel);
  if (!staged) return error::fail(std::move(staged.error()));
  // The image step below works from this list, so the staged entries have to be back in place
  // before it starts.
  parsed.attachments = std::move(*staged);
  // Declared outside the expression so that the reference below stays valid for the image step;
  // the default store is built only when the state has none.
  std::optional<settings::SettingsStore> fallback;
  const settings::SettingsStore& settings = state.settings ? *state.settings : fallback.emplace();
  if (auto prepared = prepare_imessage_attachments(app, parsed.attachments, settings, cancel); !prepared) {
    return error::fail(image_step_error(prepared.error()));
  }
  return {};
}

error::Result<imessage::AttachmentIdSet> drain_retry_queue(const auth::AccountServices& state,
                                                           std::shared_ptr<runtime::EventSink> app,
                                                           const MessageRunDeps& deps, const std::string& db_path,
                                                           const std::string& backup_path,
                                                           const runtime::CancellationToken& cancel,
                                                           std::string_view line) {
  imessage::AttachmentIdSet uploaded;
  // A queue that cannot be read also counts as 0, so it ends in an empty set and success, without
  // a service being opened.
  const std::uint64_t pending = failed_queue_count(db_path, QueueCount::retryable);
  if (pending == 0) return uploaded;
  log::info("resync", line, {{"pending", pending}});
  // No ledger hook is passed, so this service gets no ledger and the retry pass records no rows in
  // one.
  auto service = open_sync_service(state, std::move(app), deps, db_path, backup_path);
  if (!service) return error::fail(std::move(service.error()));
  // The set is filled through the reference. When the pass fails, the ids gathered so far are
  // dropped and only the error is returned.
  if (auto drained = service->retry_failed(uploaded, cancel); !drained) return error::fail(std::move(drained.error()));
  return uploaded;
}

SourceResult upload_path_result(std::span<const imessage::UploadConversation> conversations,
                                std::span<const imessage::AttachmentDto> staged, std::uint64_t visible,
                                std::uint64_t media_uploaded, std::uint64_t queued, std::uint64_t photos_not_in_backup,
                                std::uint64_t messages_unreadable) {
  SourceResult r;
  r.attempted = r.success = true;
  r.messages_synced = r.messages_new = visible;
  // The whole staged list counts, with or without a resolved path: 10 entries of which 2 have none
  // give 10 synced and 2 unresolved.
  r.media_synced = r.media_new = staged.size();
  r.chats_synced = chats_with_messages(conversations);
  r.media_unresolved = unresolved_attachments(staged);
  r.media_uploaded = media_uploaded;
  r.media_pending_retry = queued;
  r.photos_not_in_backup = photos_not_in_backup;
  r.messages_unreadable = messages_unreadable;
  r.oldest_message_at = oldest_message_at(conversations);
  return r;
}

SourceResult empty_path_result(std::span<const imessage::AttachmentDto> staged, std::uint64_t drained,
                               std::uint64_t queued, std::uint64_t photos_not_in_backup,
                               std::uint64_t messages_unreadable) {
  SourceResult r;
  r.attempted = r.success = true;
  r.media_uploaded = drained;
  // The media count comes from the drained queue and not from `staged`, which is read only for its
  // unresolved entries. Messages, chats and the oldest time keep their defaults.
  r.media_new = drained;
  r.media_unresolved = unresolved_attachments(staged);
  r.media_pending_retry = queued;
  r.photos_not_in_backup = photos_not_in_backup;
  r.messages_unreadable = messages_unreadable;
  return r;
}

std::uint64_t failed_queue_count(const std::string& db_path, QueueCount which) {
  const auto store = imessage::FailedStore::open(db_path);
  if (!store) return 0;
  const auto n = which == QueueCount::retryable ? store->count_retryable() : store->count_pending_or_failed();
  // The sign is tested before the cast, because a negative count would turn into a huge unsigned
  // number.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::uint64_t visible_message_ids(std::span<const imessage::UploadConversation> conversations) {
  // A message id can occur in several conversations, and the set counts it once: visible ids 5, 5
  // and 7 give 2. A copy without visible text neither adds the id nor removes it.
  std::unordered_set<std::int64_t> ids;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      if (has_visible_text(m.content)) ids.insert(m.message_id);
    }
  }
  return ids.size();
}

std::uint64_t chats_with_messages(std::span<const imessage::UploadConversation> conversations) {
  // Entries are counted, not chat ids, so a chat split over two entries with messages counts twice
  // here but appears once in `chat_ids_with_messages`.
  return static_cast<std::uint64_t>(
      std::count_if(conversations.begin(), conversations.end(), [](const auto& c) { return !c.messages.empty(); }));
}

std::uint64_t unresolved_attachments(std::span<const imessage::AttachmentDto> attachments) {
  return static_cast<std::uint64_t>(
      std::count_if(attachments.begin(), attachments.end(), [](const auto& a) { return !a.resolved_path; }));
}

namespace {

std::optional<time::WideInstant> message_instant(std::string_view text) {
  auto t = time::parse_wide_instant(text);
  return t ? std::optional(*t) : std::nullopt;
}

// An instant counts where its text would read back: in years 0001 to 9999.
std::optional<time::WideInstant> message_instant(const imessage::MessageTime& stamp) {
  const auto t = stamp.instant();
  // Relies on a stamp without an instant carrying the text it was given, and parses that text
  // instead.
  if (!t) return message_instant(*stamp.given_text());
  const time::WideInstant at{*t};
  if (at < time::WideInstant::earliest() || at > time::WideInstant::latest()) return std::nullopt;
  return at;
}

// One scan serves both conversation types. Times are compared as instants, and a message whose
// time cannot be read is passed over, so one bad stamp does not spoil the result.
template <class Conversation>
std::optional<std::string> oldest_timestamp_in(std::span<const Conversation> conversations) {
  std::optional<time::WideInstant> oldest;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      std::optional<time::WideInstant> t;
      // Chosen at compile time, so the string conversion in the other branch need not exist for a
      // MessageTime.
      if constexpr (std::is_same_v<std::decay_t<decltype(m.timestamp)>, imessage::MessageTime>) {
        t = message_instant(m.timestamp);
      } else {
        t = message_instant(std::string_view(m.timestamp));
      }
      if (t && (!oldest || *t < *oldest)) oldest = *t;
    }
  }
  // With no conversations, or no readable time among them, the answer is none and not a
  // placeholder date.
  if (!oldest) return std::nullopt;
  return time::format_utc_seconds_z(*oldest);
}

}  // namespace

std::optional<std::string> oldest_message_at(std::span<const imessage::UploadConversation> conversations) {
  return oldest_timestamp_in(conversations);
}

std::optional<std::string> oldest_message_at(std::span<const whatsapp::WaConversation> conversations) {
  return oldest_timestamp_in(conversations);
}

std::vector<std::string> unique_in_order(std::span<const std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // `insert` reports true just for the first sighting, so b, a, b gives b, a.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::string> chat_ids_with_messages(std::span<const imessage::UploadConversation> conversations) {
  std::vector<std::string> ids;
  for (const auto& c : conversations) {
    // A chat is listed if at least one of its conversations holds a message, at the place of the
    // first that does.
    if (!c.messages.empty()) ids.push_back(c.chat_id);
  }
  return unique_in_order(ids);
}

}  // namespace qm::sync
