/*
 * Drives one sync across the selected sources, one after another: iMessage, Mac Messages,
 * WhatsApp, gallery. The account profile is loaded first, and a failure there stamps the selected
 * sources and ends the run. After that, each source passes through the same wrapper, which emits
 * progress, calls the source's runner, and writes the outcome into its slot. The driver's cancel
 * token, the signed-out text and the tally of confirmed uploads are shared between sources: the
 * first two keep later sources from starting, and the tally is restarted before each run.
 */
#include "sync/sync_all.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "auth/account_services.h"
#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "auth/user_profile_service.h"
#include "db/cache_db.h"
#include "error/network_error.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/huge_pages.h"
#include "sync/confirmed_tally.h"
#include "sync/imessage_backfill_run.h"
#include "sync/imessage_forward_run.h"
#include "sync/mac_messages_run.h"
#include "sync/run_utilities.h"
#include "sync/whatsapp_forward_run.h"
#include "time/clock.h"

namespace qm::sync {

namespace {

// Stamped when the profile fetch succeeds but brings no profile; a failed fetch gets its text from
// describe_profile_failure.
constexpr std::string_view kProfileStampText =
    "Could not load your account profile. Please check your connection and sign in again.";
constexpr std::string_view kSignedOutText =
    "You were signed out during the sync. Sign in again and sync to send the rest.";

// Everything the wrapper writes for one source.
struct SourceTexts {
  // The name in progress events and in the read-before line, while log_source names the source in
  // the other log lines. They differ for Mac Messages, which shows as "imessage" in events and
  // "mac_messages" in logs.
  std::string_view current_source;
  std::string_view log_source;
  std::string_view skip_line;  // empty: none
  std::string_view cancelled_before_start;
  std::string_view start_forward;
  std::string_view start_backfill;
  std::string_view completion_line;  // on sync_timing; empty: none
  std::string_view complete_message;
  std::string_view failed_line;
  std::string_view failed_message;
  std::string_view cancelled_by_user;  // empty: none
  std::string_view cancelled_timing;   // on sync_timing; empty: none
  std::string_view cancelled_message;
  bool mode_in_lines;  // iMessage and WhatsApp carry `mode` and a timing failure line
  bool timed;
};

// The wrapper recognises a source by the address of its text table, so these objects must be
// passed by reference; a copy with equal contents would miss the special cases. The initialisers
// are positional and must follow the field order.
constexpr SourceTexts kIMessageTexts{
    "imessage", "imessage", "orchestrator: cancelled before iMessage source — skipping",
    "iMessage sync cancelled before start", "Starting iMessage sync", "Starting iMessage historical backfill",
    "iMessage sync completed", "iMessage sync complete", "iMessage sync failed", "iMessage sync failed: ",
    "iMessage sync cancelled by user: ", "iMessage sync cancelled", "iMessage sync cancelled", true, true};

// The empty texts switch off the matching log lines: a Mac Messages run writes no skip line, no
// timing line and no line for a cancel by the user. Its events are still emitted.
constexpr SourceTexts kMacTexts{
    "imessage", "mac_messages", "", "Mac Messages sync cancelled before start", "Starting Mac Messages sync",
    "Starting Mac Messages sync", "", "Mac Messages sync complete", "Mac Messages sync failed",
    "Mac Messages sync failed: ", "", "", "Mac Messages sync cancelled", false, false};

constexpr SourceTexts kWhatsAppTexts{
    "whatsapp", "whatsapp", "orchestrator: cancelled before WhatsApp source — skipping",
    "WhatsApp sync cancelled before start", "Starting WhatsApp sync", "Starting WhatsApp historical backfill",
    "WhatsApp sync completed", "WhatsApp sync complete", "WhatsApp sync failed", "WhatsApp sync failed: ",
    "WhatsApp sync cancelled by user: ", "WhatsApp sync cancelled", "WhatsApp sync cancelled", true, true};

constexpr SourceTexts kGalleryTexts{
    "gallery", "gallery", "orchestrator: cancelled before gallery source — skipping",
    "Gallery sync cancelled before start", "Starting gallery sync", "Starting gallery sync",
    "Gallery sync completed", "Gallery sync complete", "Gallery sync failed", "Gallery sync failed: ",
    "Gallery sync cancelled by user: ", "", "Gallery sync cancelled", false, true};

std::string code_of(const error::AppError& e) { return e.code.empty() ? std::string("unknown") : e.code; }

// A time-out or a rate limit is the service asking for a pause, not a refusal of the sign-in.
bool service_pause_status(std::uint16_t status) { return status == 408 || status == 429; }

// Decides whether a failed profile fetch signs the user out. A status of 401 or 404 does, while
// 408, 429, 503 or an HTTP failure without a status does not. Kinds that fall to the default, such
// as a token store or file error, keep the session too.
bool authentication_class(const error::AuthError& e) {
  switch (e.kind()) {
    case error::AuthError::Kind::Http: {
      const auto& t = e.transport();
      return t && t->status && *t->status >= 400 && *t->status <= 499 && !service_pause_status(*t->status);
    }
    case error::AuthError::Kind::Json:
    case error::AuthError::Kind::UserNotFound:
    case error::AuthError::Kind::EmptyField:
    case error::AuthError::Kind::SessionExpired: return true;
    default:
      return false;
  }
}

// The placeholder is filled at run time with the HTTP status, so an edited text must keep its
// braces valid for one argument.
constexpr std::string_view kServiceUnavailableText =
    "The service is unavailable right now (HTTP {}). Your messages are safe; please try again in a few minutes.";
constexpr std::string_view kServiceAnswerText =
    "The service sent an answer that was not understood. Your messages are safe; please try again in a few minutes.";
constexpr std::string_view kUnreachableText =
    "Could not reach the service. Check your internet connection and try again.";
constexpr std::string_view kRenewalText =
    "The service could not renew your sign-in just now. Your messages are safe; please try again in a few minutes.";
constexpr std::string_view kSavedSignInText = "Your saved sign-in could not be used. Please try again or sign in again.";
constexpr std::string_view kRefusedText = "The service refused your sign-in (HTTP {}). Please sign in again.";
constexpr std::string_view kProfileNotUnderstoodText =
    "The service sent an account profile that was not understood. Please sign in again.";
constexpr std::string_view kAccountGoneText = "This account no longer exists. Sign in with another account to sync.";
constexpr std::string_view kSignInExpiredText = "Your sign-in has expired. Please sign in again.";

const transfer::RetrySide& profile_retry_side() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid for the whole retry loop.
  static const transfer::RetrySide side{
      "profile",
      kSyncAllTarget,
      {"profile fetch: giving up — 401 again after token refresh: ", "profile fetch: giving up — endpoint missing: ",
       "profile fetch: giving up — account deleted: ", "profile fetch: giving up — request rejected: ",
       "profile fetch: giving up — permanent client error: ", "profile fetch: giving up — signed out: "},
      "profile fetch: attempt failed; retrying after backoff"};
  return side;
}

// The retry loop tells errors apart by status, which `AppError::from_auth` leaves out.
error::AppError profile_attempt_error(const error::AuthError& e) {
  // The status is passed on both as a classified code and as a number. Without a status there is
  // nothing to classify, and the plain conversion below is used.
  if (e.kind() == error::AuthError::Kind::Http && e.transport()->status) {
    const std::uint16_t status = *e.transport()->status;
    return error::AppError::network(error::classify_status(status), e.text(), status,
                                    std::string(auth::kProfileEndpoint));
  }
  return error::AppError::from_auth(e);
}

// Only a table without that source's runner reaches this; `defaults()` fills every slot.
error::Result<SourceResult> missing_runner(std::string_view run) {
  return error::fail(error::AppError::internal(fmt::format("{} run is not built yet", run)));
}

// Removes the whole run of slashes, so "base//" becomes "base"; a text of slashes alone becomes
// empty.
std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Holds the state of a single run. The path, selection, account services and runners are kept as
// references, so the caller's objects must outlive the driver; sync_all builds and runs it in one
// expression for that reason.
class Driver {
 public:
  Driver(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path, const SyncSourceSelection& selection,
         const auth::AccountServices& state, runtime::CancellationToken cancel, SyncMode mode, const SourceRunners& runners)
      : tally_(std::make_shared<ConfirmedTally>(std::move(app))),
        app_(tally_),
        backup_path_(backup_path),
        selection_(selection),
        state_(state),
        cancel_(std::move(cancel)),
        mode_(mode),
        runners_(runners) {}

  SourceResults run() {
    // Both bounds are read once, before any source starts, so a bad date gives one warning per run
    // and not one per source.
    from_ = parse_date_bound("fromDate", selection_.from_date);
    to_ = parse_date_bound("toDate", selection_.to_date);
    emit(OrchestratorStage::starting, std::nullopt,
         mode_ == SyncMode::forward ? "Starting sync" : "Starting historical backfill");
    if (!load_profile()) {
      // The closing event is sent on this path too, so a listener waiting for the end of the sync
      // is released even when no source ran.
      emit(OrchestratorStage::all_complete, std::nullopt, "Sync finished");
      return results_;
    }
    // Forward runs get the date bounds and backfills do not. Mac Messages has a single runner for
    // both modes; it uses the iMessage chat selection and is bounded in either mode.
    const bool forward = mode_ == SyncMode::forward;
    if (selection_.imessage) {
      run_source(results_.imessage, kIMessageTexts, imessage_flag(), [&] {
        return message_run(forward ? runners_.imessage_forward : runners_.imessage_backfill, selection_.imessage_chat_ids,
                           forward);
      });
    }
    if (selection_.mac_messages) {
      run_source(results_.mac_messages, kMacTexts, std::nullopt,
                 [&] { return message_run(runners_.mac_messages, selection_.imessage_chat_ids, true); });
    }
    if (selection_.whatsapp) {
      run_source(results_.whatsapp, kWhatsAppTexts, whatsapp_flag(), [&] {
        return message_run(forward ? runners_.whatsapp_forward : runners_.whatsapp_backfill, selection_.whatsapp_chat_ids,
                           forward);
      });
    }
    // Gallery also has one runner for both modes. It has no server flag to show, so the
    // read-before line reports local state.
    if (selection_.gallery) run_source(results_.gallery, kGalleryTexts, std::optional<bool>{}, [&] { return gallery_run(); });
    emit(OrchestratorStage::all_complete, std::nullopt, "Sync finished");
    return results_;
  }

 private:
  void emit(OrchestratorStage stage, std::optional<std::string_view> source, std::string_view message) {
    if (app_) emit_orchestrator_progress(*app_, stage, source, message);
  }

  void end_session() {
    // Without a coordinator or a session there is nothing to end, and the run goes on to stamp its
    // sources.
    if (state_.auth_coordinator && state_.session) {
      state_.auth_coordinator->end_session(*state_.session, auth::SessionExpiredReason::Expired);
    }
  }

  // False when the run ends here, with every selected source stamped.
  bool load_profile() {
    // Three outcomes are possible: a profile, a success without a profile, and an error. A missing
    // fetcher is treated as having no session.
    ProfileOutcome outcome = runners_.fetch_profile ? runners_.fetch_profile(state_)
                                                    : ProfileOutcome(std::unexpected(error::AuthError::NoSession()));
    if (outcome && *outcome) {
      profile_ = std::move(**outcome);
      return true;
    }
    // fetch_profile_with_retry gives either a profile or an error, so this case arises only from
    // another fetcher. It signs the user out and sets no error kind.
    if (outcome) {
      log::error(kSyncAllTarget, "orchestrator: profile fetch returned None — signing user out");
      end_session();
      fail_selected_sources(results_, selection_, kProfileStampText, std::nullopt);
      return false;
    }
    const error::AuthError& e = outcome.error();
    const std::string text = e.text();
    log::error(kSyncAllTarget, "orchestrator: profile fetch failed: " + text);
    const ProfileFailure said = describe_profile_failure(e);
    const std::string& stamp = said.text;
    const bool auth_class = authentication_class(e);
    // Read after the fetch, because the fetch itself may have ended the session. In that case the
    // session is not ended a second time here, and the sources are stamped without an error kind.
    const bool held = state_.session && state_.session->has_session();
    if (!held) {
      log::warn(kSyncAllTarget, "orchestrator: profile fetch ended the session — leaving it to the sign-in screen",
                {{"error", text}});
      fail_selected_sources(results_, selection_, stamp, std::nullopt);
    } else if (!auth_class) {
      fail_selected_sources(results_, selection_, stamp, said.kind);
    } else {
      log::warn(kSyncAllTarget, "orchestrator: profile fetch returned a 4xx-class auth error — signing user out",
                {{"error", text}});
      end_session();
      fail_selected_sources(results_, selection_, stamp, std::nullopt);
    }
    return false;
  }

  // Reads the profile, so it has a meaning only after load_profile has returned true; the same
  // holds for the WhatsApp flag.
  std::optional<bool> imessage_flag() const {
    return server_completion_flag(find_imessages_source(profile_.external_sources));
  }
  std::optional<bool> whatsapp_flag() const {
    return server_completion_flag(find_named_source(profile_.external_sources, auth::kWhatsAppSource));
  }

  error::Result<SourceResult> message_run(
      const std::function<error::Result<SourceResult>(const MessageRunInputs&)>& runner,
      const std::optional<std::vector<std::string>>& chat_ids, bool bounded) {
    const MessageRunInputs inputs{chat_ids, app_, state_, backup_path_, profile_, cancel_,
                                  bounded ? from_ : std::nullopt, bounded ? to_ : std::nullopt};
    // An empty function object would throw when called, so a missing runner is turned into an
    // ordinary error that the wrapper reports like other failures.
    if (!runner) return missing_runner("this");
    return runner(inputs);
  }

  error::Result<SourceResult> gallery_run() {
    // An absent selection stays absent and is not the same as an empty set. Duplicate ids collapse
    // when the set is filled.
    std::optional<std::unordered_set<std::string>> assets;
    if (selection_.gallery_asset_ids) {
      assets.emplace(selection_.gallery_asset_ids->begin(), selection_.gallery_asset_ids->end());
    }
    // The checks run from cheap to costly: token, cancel, user id, then the database path and the
    // stores. An early return therefore leaves no store opened by this method.
    if (auto valid = require_valid_token(state_); !valid) return error::fail(std::move(valid.error()));
    if (cancel_.cancelled()) return error::fail(error::AppError::cancelled("gallery: before start"));
    // The id is copied out inside the read callback, so what follows works on its own copy and not
    // on the live session.
    const auto user_id = state_.session->read([](const std::optional<auth::TokenSession>& s) -> std::optional<std::string> {
      return s ? s->user_id : std::nullopt;
    });
    if (!user_id) {
      log::error("gallery_diag",
                 "Gallery sync: session has no user_id despite a valid token — aborting. Investigate session/profile "
                 "wiring (this invariant should never fail).");
      return error::fail(error::AppError::auth(error::codes::auth_unspecified, "Gallery sync: no user_id in session"));
    }
    auto db_path = db::cache_db_path();
    if (!db_path) return error::fail(std::move(db_path.error()));
    auto client = std::make_shared<gallery::GalleryUploadService>(
        state_.http, trim_trailing_slashes(state_.auth->base_url), state_.auth, state_.session);
    auto services = build_gallery_sync_service(app_, std::move(client), *db_path, *user_id);
    if (!services) return error::fail(std::move(services.error()));
    // Without settings the image switch is off.
    const bool image_switch = state_.settings && state_.settings->image_processing_enabled();
    if (!runners_.gallery) return missing_runner("Gallery");
    // The service is moved into the inputs and belongs to the runner from here on, so it must not
    // be used again in this method.
    auto summary =
        runners_.gallery(GalleryRunInputs{std::move(*services), backup_path_, std::move(assets), from_, to_, cancel_, image_switch});
    if (!summary) return error::fail(std::move(summary.error()));
    SourceResult slot;
    apply_gallery_success(slot, *summary);
    return slot;
  }

  // A source that ended early still went part of the way: its slot gets what the service confirmed.
  void keep_confirmed(SourceResult& slot) const {
    // The counts cover the time since the last restart, which is this source's run. With 12
    // messages, 3 photos and 2 attachments confirmed, the message counts become 12 and the media
    // counts 5.
    const ConfirmedTally::Counts sent = tally_->counts();
    slot.messages_synced = slot.messages_new = sent.messages;
    const std::uint64_t media = sent.photos + sent.attachments;
    // With no confirmed media the fields are left alone, so media_uploaded does not turn from
    // absent into an explicit zero.
    if (media != 0) slot.media_uploaded = slot.media_new = slot.media_synced = media;
  }

  // What the service held before the run, however the run ended.
  void keep_already_sent(SourceResult& slot) const { slot.already_sent = tally_->counts().already_sent; }

  template <class Run>
  void run_source(SourceResult& slot, const SourceTexts& t, std::optional<bool> read_before, Run&& run) {
    const std::string_view mode = mode_debug_name(mode_);
    // Set before the early exits, so a source skipped through a cancel or a sign-out still counts
    // as attempted.
    slot.attempted = true;
    if (cancel_.cancelled()) {
      if (!t.skip_line.empty()) log::info(kSyncAllTarget, t.skip_line);
      apply_cancelled(slot);
      emit(OrchestratorStage::source_failed, t.current_source, t.cancelled_before_start);
      return;
    }
    // Filled by an earlier source that found the session gone. This source fails with the same
    // text and its runner is not called, since it would need the same session.
    if (signed_out_) {
      log::warn(kSyncAllTarget, "orchestrator: signed out during the sync — not starting this source",
                {{"source", t.log_source}});
      slot.error = *signed_out_;
      emit(OrchestratorStage::source_failed, t.current_source, std::string(t.failed_message) + *signed_out_);
      return;
    }
    emit(OrchestratorStage::source_starting, t.current_source,
         mode_ == SyncMode::forward ? t.start_forward : t.start_backfill);
    // Mac Messages is left out: it shares the "imessage" name and passes no flag, so its line
    // would wrongly say that the server has none for iMessage.
    if (&t != &kMacTexts) log_sync_complete_read_before(t.current_source, read_before);
    const time::MonoTime start = platform::env().clock().now_mono();

    // Must come before the run. Without it, this source's slot would also be credited with what
    // earlier sources had confirmed.
    tally_->restart();
    error::Result<SourceResult> outcome = run();
    platform::return_freed_heap();

    if (outcome) {
      apply_run_success(slot, std::move(*outcome));
      // Follows apply_run_success because that call replaces the whole slot and would wipe the
      // count.
      keep_already_sent(slot);
      // Gallery is summarised as "full" in both modes, matching its single runner.
      log_sync_summary(t.log_source, &t == &kGalleryTexts ? "full" : mode_text(mode_), slot);
      if (!t.completion_line.empty()) {
        if (t.mode_in_lines) {
          log::info("sync_timing", t.completion_line,
                    {{"source", t.log_source},
                     {"mode", log::Display{std::string(mode)}},
                     {"duration_ms", time::millis_since(start, platform::env().clock())}});
        } else {
          log::info("sync_timing", t.completion_line,
                    {{"source", t.log_source}, {"duration_ms", time::millis_since(start, platform::env().clock())}});
        }
      }
      emit(OrchestratorStage::source_complete, t.current_source, t.complete_message);
      return;
    }

    const error::AppError& err = outcome.error();
    // A cancel is not logged as an error. The slot still keeps what the service confirmed before
    // the stop.
    if (err.kind == error::ErrorKind::Cancelled) {
      if (!t.cancelled_by_user.empty()) log::info(kSyncAllTarget, std::string(t.cancelled_by_user) + err.display());
      if (!t.cancelled_timing.empty()) {
        log::info("sync_timing", t.cancelled_timing,
                  {{"source", t.log_source},
                   {"mode", log::Display{std::string(mode)}},
                   {"duration_ms", time::millis_since(start, platform::env().clock())}});
      }
      apply_cancelled(slot);
      keep_confirmed(slot);
      keep_already_sent(slot);
      emit(OrchestratorStage::source_failed, t.current_source, t.cancelled_message);
      // A runner can report a cancel without this token being set. Setting it here makes the
      // sources after iMessage or Mac Messages take the cancelled exit at the top of the wrapper.
      if (&t == &kIMessageTexts || &t == &kMacTexts) cancel_.cancel();
      return;
    }

    // Taken once, so the log lines, the event and a possible signed-out text carry the same
    // wording.
    const std::string display = err.display();
    if (t.mode_in_lines) {
      log::error(kSyncAllTarget, t.failed_line,
                 {{"source", t.log_source}, {"mode", log::Display{std::string(mode)}}, {"error_code", code_of(err)},
                  {"error", display}});
      log::error("sync_timing", t.failed_line,
                 {{"source", t.log_source},
                  {"mode", log::Display{std::string(mode)}},
                  {"duration_ms", time::millis_since(start, platform::env().clock())},
                  {"error_code", code_of(err)},
                  {"error", display}});
    } else {
      log::error(kSyncAllTarget, t.failed_line, {{"source", t.log_source}, {"error_code", code_of(err)}, {"error", display}});
    }
    if (error::is_session_gone(err)) {
      // The account-deleted text says more than a plain sign-out; the sources after this one get it too.
      signed_out_ = err.code == error::codes::auth_user_not_found ? display : std::string(kSignedOutText);
      slot.error = *signed_out_;
      keep_confirmed(slot);
      keep_already_sent(slot);
      emit(OrchestratorStage::source_failed, t.current_source, std::string(t.failed_message) + *signed_out_);
      return;
    }
    // Reached by failures that leave the session in place, so the next source still gets its turn.
    apply_failure(slot, err, &t == &kGalleryTexts);
    keep_confirmed(slot);
    keep_already_sent(slot);
    emit(OrchestratorStage::source_failed, t.current_source, std::string(t.failed_message) + display);
  }

  // Declared before app_, which is initialised from it: members are initialised in declaration
  // order, so swapping the two would copy a pointer that is not yet set.
  std::shared_ptr<ConfirmedTally> tally_;
  std::shared_ptr<runtime::EventSink> app_;  // the tally, which passes every event on
  const std::string& backup_path_;
  const SyncSourceSelection& selection_;
  const auth::AccountServices& state_;
  runtime::CancellationToken cancel_;
  SyncMode mode_;
  const SourceRunners& runners_;
  std::optional<time::WideInstant> from_;
  std::optional<time::WideInstant> to_;
  auth::UserProfileResponse profile_;
  SourceResults results_;
  std::optional<std::string> signed_out_;  // the text of a source that found the session gone
};

}  // namespace

// An absent bound passes silently, while an unreadable one is logged. Both return nothing, which
// leaves that side of the range open, so a mistyped date widens the sync instead of failing it.
std::optional<time::WideInstant> parse_date_bound(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bound = time::parse_wide_instant(*text);
  if (bound) return *bound;
  log::warn(kSyncAllTarget, "sync_all: unparseable date-range bound — ignoring",
            {{"error", bound.error()}, {"value", *text}, {"field", field}});
  return std::nullopt;
}

ProfileOutcome fetch_profile_with_retry(const auth::AccountServices& state, const transfer::RetryPolicy& policy) {
  if (!state.profile) return std::unexpected(error::AuthError::NoSession());
  // The retry loop hands back an AppError, while callers need the AuthError with its kind. The
  // error of the latest attempt is kept here and returned at the end.
  std::optional<error::AuthError> last;
  // Lives outside the attempt, so the wait for a token refresh happens at most once per call,
  // however many attempts follow.
  bool backoff_waited = false;
  auto fetched =
      transfer::with_retry(profile_retry_side(), policy, nullptr, [&]() -> error::Result<auth::UserProfileResponse> {
        for (;;) {
          auto profile = state.profile->fetch_profile();
          if (profile) return std::move(*profile);
          // The continue stays inside the current attempt, so this wait uses up none of the
          // policy's retries. A second back-off error falls through and is treated like other
          // failures.
          if (!backoff_waited && state.auth && auth::is_refresh_backoff(profile.error())) {
            backoff_waited = true;
            // The wait is the remaining back-off, capped at the full back-off length. A policy
            // without a sleep function tries again at once.
            const auto left = std::min(state.auth->refresh_backoff_left(),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(auth::kRefreshBackoff));
            log::info(kSyncAllTarget, "orchestrator: token refresh is backing off — waiting before the profile fetch",
                      {{"wait_ms", static_cast<std::int64_t>(left.count())}});
            if (policy.sleep) policy.sleep(left);
            continue;
          }
          last = profile.error();
          return error::fail(profile_attempt_error(profile.error()));
        }
      });
  if (fetched) return std::optional<auth::UserProfileResponse>(std::move(*fetched));
  return std::unexpected(std::move(*last));
}

// Chooses the wording and error kind for the user; whether to sign out is decided separately by
// authentication_class. The kind is set only for service or connection trouble and stays empty
// where the text concerns the sign-in or the account.
ProfileFailure describe_profile_failure(const error::AuthError& e) {
  using K = error::AuthError::Kind;
  switch (e.kind()) {
    case K::Http: {
      const error::TransportFailure& t = *e.transport();
      if (t.status) {
        const std::uint16_t status = *t.status;
        // A 503 or 429 gives the unavailable text with the kind server. A 404 falls through to the
        // refusal text, which has no kind.
        if (status >= 500 || service_pause_status(status)) {
          return {fmt::format(fmt::runtime(kServiceUnavailableText), status), SyncErrorKind::server};
        }
        return {fmt::format(fmt::runtime(kRefusedText), status), std::nullopt};
      }
      // An answer arrived but could not be read, which points to the service. Without a status or
      // a decode failure, the service counts as unreachable.
      if (t.is_decode) return {std::string(kServiceAnswerText), SyncErrorKind::server};
      return {std::string(kUnreachableText), SyncErrorKind::network};
    }
    case K::TokenStore:
      // A refresh the service failed, or the pause after one.
      if (auth::is_refresh_backoff(e) || e.detail().find("Refresh failed (") != std::string::npos) {
        return {std::string(kRenewalText), SyncErrorKind::server};
      }
      return {std::string(kSavedSignInText), std::nullopt};
    case K::Io: return {std::string(kSavedSignInText), std::nullopt};
    case K::Json:
    case K::EmptyField: return {std::string(kProfileNotUnderstoodText), std::nullopt};
    case K::UserNotFound: return {std::string(kAccountGoneText), std::nullopt};
    case K::NoSession:
    case K::InvalidCredentials:
    case K::SessionExpired: return {std::string(kSignInExpiredText), std::nullopt};
  }
  return {std::string(kSignInExpiredText), std::nullopt};
}

SourceRunners SourceRunners::defaults() {
  // Fills every slot of the table, so missing_runner is not reached with these defaults. The
  // profile fetcher is the one entry that adds a policy of its own, retries with random jitter.
  SourceRunners r;
  r.fetch_profile = [](const auth::AccountServices& state) {
    return fetch_profile_with_retry(state, transfer::RetryPolicy::with_jitter(&transfer::random_jitter_ms));
  };
  r.imessage_forward = [](const MessageRunInputs& in) { return run_imessage_forward(in); };
  r.imessage_backfill = [](const MessageRunInputs& in) { return run_imessage_backfill(in); };
  r.mac_messages = [](const MessageRunInputs& in) { return run_mac_messages(in); };
  r.whatsapp_forward = [](const MessageRunInputs& in) { return run_whatsapp_forward(in); };
  r.whatsapp_backfill = [](const MessageRunInputs& in) { return run_whatsapp_backfill(in); };
  // Takes its inputs by value, so the service lives in this call until the gallery run returns.
  r.gallery = [](GalleryRunInputs in) {
    // Bounds the clock cannot hold (years before 1678 or after 2261) leave that side open.
    const auto bound = [](const std::optional<time::WideInstant>& w) -> std::optional<gallery::GalleryTime> {
      if (!w) return std::nullopt;
      return w->to_system_time();
    };
    return gallery::run_gallery_sync(in.services, in.backup_path, in.asset_ids, bound(in.from), bound(in.to),
                                     in.image_processing_enabled, in.cancel);
  };
  return r;
}

error::Result<gallery::GallerySyncService> build_gallery_sync_service(
    std::shared_ptr<runtime::EventSink> app, std::shared_ptr<gallery::GalleryUploadService> client,
    const std::string& db_path, const std::string& user_id) {
  // The stores are opened one by one and the first failure is returned; those already open are
  // released as their locals go out of scope. The failed and synced stores are tied to the user,
  // while the checkpoint store is opened by path alone.
  auto failed = gallery::GalleryFailedStore::open(db_path, user_id);
  if (!failed) return error::fail(std::move(failed.error()));
  auto checkpoint = gallery::GalleryCheckpointStore::open(db_path);
  if (!checkpoint) return error::fail(std::move(checkpoint.error()));
  auto synced = gallery::GallerySyncedStore::open(db_path, user_id);
  if (!synced) return error::fail(std::move(synced.error()));
  return gallery::GallerySyncService(std::move(app), std::move(client), std::move(*failed), std::move(*synced),
                                     std::move(*checkpoint));
}

SourceResults sync_all(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                       const SyncSourceSelection& selection, const auth::AccountServices& state,
                       runtime::CancellationToken cancel, SyncMode mode) {
  // Built once and shared by later calls. The driver keeps a reference to the table, and a static
  // outlives the run.
  static const SourceRunners runners = SourceRunners::defaults();
  return sync_all(std::move(app), backup_path, selection, state, std::move(cancel), mode, runners);
}

SourceResults sync_all(std::shared_ptr<runtime::EventSink> app, const std::string& backup_path,
                       const SyncSourceSelection& selection, const auth::AccountServices& state,
                       runtime::CancellationToken cancel, SyncMode mode, const SourceRunners& runners) {
  // The stores open and close their own connections many times a run; see hold_cache_db_open.
  const auto held = db::hold_cache_db_open();
  return Driver(std::move(app), backup_path, selection, state, std::move(cancel), mode, runners).run();
}

}  // namespace qm::sync
