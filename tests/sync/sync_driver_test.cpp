#include "sync/sync_all.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/auth_service.h"
#include "auth/user_profile_service.h"
#include "media/image_format.h"
#include "state/app_state.h"
#include "support/backup_fixture.h"
#include "support/event_capture.h"
#include "support/fake_env.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/photos_db_builder.h"
#include "support/service_fixture.h"
#include "support/temp_folder.h"

namespace qm::sync {
namespace {

// A progress event reduced to its three fields. The defaulted equality lets a test compare a whole
// run's sequence at once, order included.
struct Stage {
  std::string stage;
  std::optional<std::string> source;
  std::string message;
  bool operator==(const Stage&) const = default;
};

// Shows a missing source as null, so a failed comparison can be read next to the event's JSON.
std::ostream& operator<<(std::ostream& os, const Stage& s) {
  return os << s.stage << "/" << s.source.value_or("null") << "/" << s.message;
}

// A failure that has a status, meaning the service did answer. The driver's choice between a
// server error and a sign-out rests on that number.
error::TransportFailure driver_http_failure(std::uint16_t status) {
  error::TransportFailure f;
  f.status = status;
  f.description = "GET users/profile answered " + std::to_string(status);
  return f;
}

// A failure with no status set, since no answer came back. It must be reported as a network
// problem rather than a server one.
error::TransportFailure driver_connect_failure() {
  error::TransportFailure f;
  f.is_connect = true;
  f.description = "GET users/profile: could not connect";
  return f;
}

// Events go to two captures: progress_ is handed to sync_all and receives the stages, while
// events_ from the base fixture receives the session events. Tests change the members before
// run(), and the scripted runners read them when called.
class SyncDriver : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    // The state shares these objects with the fixture, so a session changed or cleared by a test
    // is the one the driver sees.
    state_.session = session_;
    state_.auth = auth_;
    state_.auth_coordinator = coordinator_;
    state_.http = http_;
    state_.settings = std::make_shared<settings::SettingsStore>(temp_.root() / "settings.json");
    // The gallery source refuses to start without a user id. The lambda dereferences the session
    // unchecked, so the base SetUp must have signed in before this line.
    session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = "user-1"; });

    // Reads profile_ at the time of the call, so a test can set its answer after SetUp. The
    // counter shows that the fetch happens even when nothing is selected or the run is already
    // cancelled.
    runners_.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome {
      ++profile_fetches_;
      return profile_;
    };
    // Builds a runner that notes its name and returns the ending scripted under that name. The
    // lock guards the records that the runners share.
    const auto message_run = [this](const char* name) {
      return [this, name](const MessageRunInputs& in) -> error::Result<SourceResult> {
        std::lock_guard lock(mu_);
        calls_.push_back(name);
        // True as soon as one of the two dates is given; the backfill test relies on this to show
        // that its bounds were dropped.
        bounded_[name] = in.from.has_value() || in.to.has_value();
        const auto it = scripted_.find(name);
        // A run with no script ends well with an empty result. A scripted ending is copied out and
        // stays in the map, so a second run in the same test gets it again.
        return it == scripted_.end() ? error::Result<SourceResult>(SourceResult{}) : it->second;
      };
    };
    runners_.imessage_forward = message_run("imessage_forward");
    runners_.imessage_backfill = message_run("imessage_backfill");
    runners_.mac_messages = message_run("mac_messages");
    runners_.whatsapp_forward = message_run("whatsapp_forward");
    runners_.whatsapp_backfill = message_run("whatsapp_backfill");
    runners_.gallery = [this](GalleryRunInputs in) -> error::Result<gallery::GallerySyncOutcome> {
      std::lock_guard lock(mu_);
      calls_.push_back("gallery");
      // Copies the optional whole, which keeps "no choice made" apart from "an empty choice".
      gallery_assets_ = in.asset_ids;
      return gallery_outcome_;
    };
  }

  // The path need not exist, because the scripted runners do not open it. A test that uses a real
  // backup calls sync_all itself.
  SourceResults run(SyncMode mode = SyncMode::forward) {
    return sync_all(progress_, "/backups/device", selection_, state_, cancel_, mode, runners_);
  }

  // Turns the recorded payloads into comparable values. The source is null in the opening and
  // closing events, and asking a JSON null for a string would throw, so it is tested first.
  std::vector<Stage> stages() const {
    std::vector<Stage> out;
    for (const auto& e : progress_->named("orchestrator-progress")) {
      const auto& p = e.payload;
      out.push_back({p["stage"].get<std::string>(),
                     p["currentSource"].is_null() ? std::nullopt : std::optional(p["currentSource"].get<std::string>()),
                     p["message"].get<std::string>()});
    }
    return out;
  }

  // Counts since the last clear of events_, so a test with several runs has to clear between them.
  std::size_t sign_outs() const { return events_->named("auth://session-expired").size(); }

  void select_all() {
    selection_.imessage = selection_.whatsapp = selection_.gallery = selection_.mac_messages = true;
  }

  test::TempFolder temp_;
  state::AppState state_;
  SourceRunners runners_;
  SyncSourceSelection selection_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<test::EventCapture> progress_ = std::make_shared<test::EventCapture>();
  // Holds one of three answers: a profile, an empty optional when there is none, or an error. The
  // driver treats the last two differently, and the tests cover both.
  ProfileOutcome profile_ = std::optional<auth::UserProfileResponse>(auth::UserProfileResponse{});
  int profile_fetches_ = 0;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> bounded_;
  std::map<std::string, error::Result<SourceResult>> scripted_;
  error::Result<gallery::GallerySyncOutcome> gallery_outcome_ = gallery::GallerySyncOutcome{};
  // Empty when the run got no list of assets, which is not the same as a list with nothing in it.
  std::optional<std::unordered_set<std::string>> gallery_assets_;
};

TEST_F(SyncDriver, NothingSelected) {
  const auto results = run();
  EXPECT_EQ(progress_->named("orchestrator-progress").size(), 2u);
  const auto events = progress_->named("orchestrator-progress");
  // Compares the serialized text, so the order of the keys is pinned along with their values.
  EXPECT_EQ(events[0].payload.dump(), R"({"stage":"starting","currentSource":null,"message":"Starting sync"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"stage":"all_complete","currentSource":null,"message":"Sync finished"})");
  EXPECT_EQ(profile_fetches_, 1);
  EXPECT_EQ(results, SourceResults{});
  const auto j = nlohmann::ordered_json::parse(source_results_text(results));
  // Twelve keys are written for a source even when it did not run. Optional ones such as
  // alreadySent are left out here and would raise the count.
  for (const auto& [key, value] : j.items()) EXPECT_EQ(value.size(), 12u) << key;
}

// A fetch that succeeds but brings no profile ends the session. The message goes into the selected
// slots, and the unselected ones must stay equal to a default result.
TEST_F(SyncDriver, NoProfileSignsOutAndStampsTheSelection) {
  selection_.whatsapp = selection_.mac_messages = true;
  // An engaged expected around an empty optional: the call worked and found no profile. The error
  // cases use std::unexpected instead.
  profile_ = std::optional<auth::UserProfileResponse>{};
  test::LogCapture logs;
  const auto results = run(SyncMode::backfill);
  const auto* line = logs.find("orchestrator: profile fetch returned None — signing user out", kSyncAllTarget);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::error);
  ASSERT_EQ(sign_outs(), 1u);
  EXPECT_EQ(events_->named("auth://session-expired")[0].payload.dump(), R"({"reason":"expired"})");
  for (const SourceResult* slot : {&results.whatsapp, &results.mac_messages}) {
    EXPECT_TRUE(slot->attempted);
    EXPECT_FALSE(slot->success);
    EXPECT_EQ(slot->error, "Could not load your account profile. Please check your connection and sign in again.");
    EXPECT_FALSE(slot->error_kind);
  }
  EXPECT_EQ(results.imessage, SourceResult{});
  EXPECT_EQ(results.gallery, SourceResult{});
  // The opening event follows the mode, and no source event stands between the two, since the
  // sources are not started.
  EXPECT_EQ(stages(), (std::vector<Stage>{{"starting", std::nullopt, "Starting historical backfill"},
                                          {"all_complete", std::nullopt, "Sync finished"}}));
  EXPECT_TRUE(calls_.empty());
}

// Walks through the errors a profile fetch can end with while a session is still held, and checks
// for each whether the user is signed out, which kind the slot gets and what the page is told.
TEST_F(SyncDriver, ProfileErrorsWithASessionHeld) {
  struct Case {
    error::AuthError error;
    std::size_t sign_outs;
    std::optional<SyncErrorKind> kind;
    bool warn_line;  // every sign-out after an error writes it
    const char* text;  // what the page is told
  };
  // A 429 is worded like a 502 and keeps the session; a 401 or a missing user ends it. The two
  // TokenStore rows differ only in their text: the one containing kBackoffText counts as a server
  // problem, while "keyring locked" gets no kind.
  const Case cases[] = {
      {error::AuthError::Http(driver_http_failure(502)), 0, SyncErrorKind::server, false,
       "The service is unavailable right now (HTTP 502). Your messages are safe; please try again in a few minutes."},
      {error::AuthError::Http(driver_http_failure(429)), 0, SyncErrorKind::server, false,
       "The service is unavailable right now (HTTP 429). Your messages are safe; please try again in a few minutes."},
      {error::AuthError::Http(driver_connect_failure()), 0, SyncErrorKind::network, false,
       "Could not reach the service. Check your internet connection and try again."},
      {error::AuthError::Http(driver_http_failure(401)), 1, std::nullopt, true,
       "The service refused your sign-in (HTTP 401). Please sign in again."},
      {error::AuthError::UserNotFound(), 1, std::nullopt, true,
       "This account no longer exists. Sign in with another account to sync."},
      {error::AuthError::TokenStore("keyring locked"), 0, std::nullopt, false,
       "Your saved sign-in could not be used. Please try again or sign in again."},
      {error::AuthError::TokenStore("refresh_locked on profile 401: Token store error: " +
                                    std::string(auth::kBackoffText)),
       0, SyncErrorKind::server, false,
       "The service could not renew your sign-in just now. Your messages are safe; please try again in a few "
       "minutes."},
  };
  selection_.imessage = true;
  for (const auto& c : cases) {
    // The 401 and missing-user rows end the session, and the row after them needs one to start
    // from.
    if (!session_->has_session()) sign_in_afresh();
    // Without these clears the sign-outs and stages of earlier rows would be added to this one's.
    events_->clear();
    progress_->clear();
    profile_ = std::unexpected(c.error);
    test::LogCapture logs;
    const auto results = run();
    EXPECT_EQ(sign_outs(), c.sign_outs) << c.error.text();
    EXPECT_EQ(results.imessage.error, c.text);
    EXPECT_EQ(results.imessage.error_kind, c.kind) << c.error.text();
    // The chain stays in the log, and only there.
    EXPECT_NE(logs.find("orchestrator: profile fetch failed: " + c.error.text()), nullptr);
    EXPECT_EQ(logs.count("orchestrator: profile fetch returned a 4xx-class auth error — signing user out"),
              c.warn_line ? 1u : 0u);
    // The start and the end alone: the selected iMessage source was not begun.
    EXPECT_EQ(stages().size(), 2u);
  }
  EXPECT_TRUE(calls_.empty());
}

// The real profile fetch against the stand-in, its waits taken on the manual clock.
TEST_F(SyncDriver, ProfileFetchRetriesServerErrorsAndWaitsOutTheRefreshBackoff) {
  // The backoff is measured on this clock, so it can run out without the test waiting.
  const auto clock = std::make_shared<time::ManualClock>();
  const test::ScopedClock scoped_clock(clock);
  // The real service, in place of the scripted answer, so that its requests meet the faults queued
  // below.
  state_.profile = std::make_shared<auth::UserProfileService>(service_.base_url(), http_, session_, auth_);
  std::vector<std::int64_t> waits;
  transfer::RetryPolicy policy;
  // Notes the wait and moves the manual clock by the same amount. Recording without advancing
  // would leave the refresh backoff in force after its wait.
  policy.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    clock->advance(d);
  };
  runners_.fetch_profile = [&](const auth::AccountServices& s) { return fetch_profile_with_retry(s, policy); };
  selection_.imessage = selection_.whatsapp = true;
  using nlohmann::ordered_json;
  constexpr std::string_view kRefresh = "v2/users/refresh";
  // Counts since the last clear_requests, so each stage of the test clears before its run.
  const auto profile_gets = [&] { return requests_to("/users/profile", "GET").size(); };

  // One 503: the next attempt gets the profile and the sources run.
  ASSERT_TRUE(service_.push_faults("users/profile", ordered_json::array({{{"status", 503}}})));
  auto results = run();
  // One refused attempt and one that got the profile, with a single wait of 500 ms between them.
  EXPECT_EQ(profile_gets(), 2u);
  EXPECT_EQ(waits, std::vector<std::int64_t>{500});
  EXPECT_TRUE(results.imessage.success);
  EXPECT_FALSE(results.imessage.error);

  // A service that stays down: four attempts, then the page is told it is unavailable, not offline.
  service_.clear_requests();
  waits.clear();
  ordered_json down = ordered_json::array();
  // One fault for each attempt. Four attempts have three gaps, and the wait doubles in each: 500,
  // 1000, then 2000 ms.
  for (int i = 0; i < 4; ++i) down.push_back({{"status", 503}, {"body", "upstream down"}});
  ASSERT_TRUE(service_.push_faults("users/profile", down));
  {
    test::LogCapture logs;
    results = run();
    EXPECT_EQ(profile_gets(), 4u);
    EXPECT_EQ(waits, (std::vector<std::int64_t>{500, 1000, 2000}));
    for (const SourceResult* slot : {&results.imessage, &results.whatsapp}) {
      EXPECT_FALSE(slot->success);
      EXPECT_EQ(slot->error, "The service is unavailable right now (HTTP 503). Your messages are safe; please try "
                             "again in a few minutes.");
      EXPECT_EQ(slot->error_kind, SyncErrorKind::server);
    }
    EXPECT_TRUE(logs.any_line_contains("orchestrator: profile fetch failed: HTTP error: "));
    EXPECT_EQ(sign_outs(), 0u);
  }

  // A refresh answered 503 leaves refreshes backing off; a sync started then waits that out once.
  ASSERT_TRUE(service_.push_faults("users/profile", ordered_json::array({{{"status", 401}}})));
  ASSERT_TRUE(service_.push_faults(kRefresh, ordered_json::array({{{"status", 503}}})));
  // Opens the backoff before the sync begins: the profile answers 401, the refresh it leads to
  // answers 503, and the fetch fails.
  ASSERT_FALSE(state_.profile->fetch_profile());
  ASSERT_TRUE(service_.push_faults("users/profile", ordered_json::array({{{"status", 401}}})));
  // Drops the refresh request made while setting up, which would otherwise spoil the check that
  // the sync sent none.
  service_.clear_requests();
  waits.clear();
  results = run();
  // One wait of ten seconds outlasts the backoff. The single queued 401 has been used up by then,
  // so the next fetch succeeds with no refresh at all.
  EXPECT_EQ(waits, std::vector<std::int64_t>{10'000});
  EXPECT_TRUE(results.imessage.success) << results.imessage.error.value_or("");
  EXPECT_TRUE(results.whatsapp.success);
  EXPECT_TRUE(requests_to("/v2/users/refresh", "POST").empty());
  EXPECT_EQ(sign_outs(), 0u);
}

// Here the session is already gone when the error reaches the driver. It must log that and send no
// session-expired event of its own.
TEST_F(SyncDriver, ProfileFetchThatEndedTheSession) {
  selection_.gallery = true;
  runners_.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome {
    session_->clear();
    return std::unexpected(error::AuthError::SessionExpired("gone"));
  };
  test::LogCapture logs;
  const auto results = run();
  EXPECT_NE(logs.find("orchestrator: profile fetch ended the session — leaving it to the sign-in screen"), nullptr);
  EXPECT_EQ(sign_outs(), 0u);
  EXPECT_FALSE(results.gallery.error_kind);
}

// Cancelling Mac Messages also cancels the shared token. iMessage has finished by then and keeps
// its success, while WhatsApp and the gallery are marked as cancelled without being called.
TEST_F(SyncDriver, MacCancelledStopsTheLaterSources) {
  select_all();
  scripted_.emplace("mac_messages", error::fail(error::AppError::cancelled("Mac Messages: before parse")));
  test::LogCapture logs;
  const auto results = run();
  // Mac Messages reports its stages under the source name imessage; the message text is what tells
  // the two apart.
  EXPECT_EQ(stages(), (std::vector<Stage>{{"starting", std::nullopt, "Starting sync"},
                                          {"source_starting", "imessage", "Starting iMessage sync"},
                                          {"source_complete", "imessage", "iMessage sync complete"},
                                          {"source_starting", "imessage", "Starting Mac Messages sync"},
                                          {"source_failed", "imessage", "Mac Messages sync cancelled"},
                                          {"source_failed", "whatsapp", "WhatsApp sync cancelled before start"},
                                          {"source_failed", "gallery", "Gallery sync cancelled before start"},
                                          {"all_complete", std::nullopt, "Sync finished"}}));
  EXPECT_TRUE(cancel_.cancelled());
  EXPECT_EQ(calls_, (std::vector<std::string>{"imessage_forward", "mac_messages"}));
  for (const SourceResult* slot : {&results.whatsapp, &results.gallery, &results.mac_messages}) {
    EXPECT_TRUE(slot->attempted);
    EXPECT_FALSE(slot->success);
    EXPECT_EQ(slot->error, "cancelled");
    EXPECT_FALSE(slot->error_kind);
  }
  EXPECT_TRUE(results.imessage.success);
  EXPECT_NE(logs.find("orchestrator: cancelled before WhatsApp source — skipping", kSyncAllTarget), nullptr);
  EXPECT_NE(logs.find("orchestrator: cancelled before gallery source — skipping", kSyncAllTarget), nullptr);
  EXPECT_NE(logs.find("imessage forward summary — messages: 0 found / 0 synced · attachments: 0 found / 0 synced, 0 "
                      "unresolved, 0 queued-retry"),
            nullptr);
}

// The profile is still fetched once with the token already cancelled; after that the selected
// sources are failed without a source_starting event.
TEST_F(SyncDriver, CancelledBeforeTheStart) {
  selection_.mac_messages = selection_.gallery = true;
  cancel_.cancel();
  test::LogCapture logs;
  const auto results = run();
  EXPECT_EQ(profile_fetches_, 1);
  EXPECT_EQ(stages(), (std::vector<Stage>{{"starting", std::nullopt, "Starting sync"},
                                          {"source_failed", "imessage", "Mac Messages sync cancelled before start"},
                                          {"source_failed", "gallery", "Gallery sync cancelled before start"},
                                          {"all_complete", std::nullopt, "Sync finished"}}));
  // Two sources are skipped, yet one line with this prefix is expected.
  EXPECT_EQ(logs.with_prefix("orchestrator: cancelled before").size(), 1u);
  EXPECT_EQ(results.mac_messages.error, "cancelled");
  EXPECT_TRUE(calls_.empty());
}

// Unlike Mac Messages, a WhatsApp run that ends as cancelled does not touch the token, so the
// gallery after it runs and succeeds.
TEST_F(SyncDriver, CancelledWhatsAppLeavesTheTokenAlone) {
  selection_.whatsapp = selection_.gallery = true;
  scripted_.emplace("whatsapp_forward", error::fail(error::AppError::cancelled("wa forward: before media phase")));
  test::LogCapture logs;
  const auto results = run();
  EXPECT_FALSE(cancel_.cancelled());
  EXPECT_EQ(calls_, (std::vector<std::string>{"whatsapp_forward", "gallery"}));
  EXPECT_EQ(results.whatsapp.error, "cancelled");
  EXPECT_NE(logs.find("WhatsApp sync cancelled by user: cancelled: wa forward: before media phase"), nullptr);
  // The timing line has the same subject as the ordinary one and is found by its own log target.
  const auto* timing = logs.find("WhatsApp sync cancelled", "sync_timing");
  ASSERT_NE(timing, nullptr);
  EXPECT_EQ(timing->field("mode"), "Forward");
  EXPECT_TRUE(results.gallery.success);
}

// However a message run ends, its slot keeps what the service confirmed (messages, and the
// attachments it answered for, not those only tried) and what it held from earlier runs.
TEST_F(SyncDriver, ARunEndedEarlyKeepsWhatWasConfirmedAndWhatWasAlreadySent) {
  // Three ways to end without a result. The driver has no SourceResult to read the figures from,
  // so they must come from the events sent before the ending.
  const std::vector<std::pair<std::string, error::Result<SourceResult>>> endings = {
      {"cancelled", error::fail(error::AppError::cancelled("iMessage: between batches"))},
      {"failed", error::fail(error::AppError::internal("store went away"))},
      {"network",
       error::fail(error::AppError::network(error::codes::net_lost, "Network lost: 1 consecutive transport failures"))},
  };
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE(name);
    SourceResults results;
    {
      // A fresh token for each pass, so that nothing a pass did to it can carry over into the
      // next.
      cancel_ = runtime::CancellationToken{};
      selection_ = SyncSourceSelection{};
      selection_.imessage = true;
      // Holds the ending by reference, which is sound because the runner is replaced in each pass
      // and run() returns before the loop variable goes away.
      runners_.imessage_forward = [&ending](const MessageRunInputs& in) -> error::Result<SourceResult> {
        // Sends through in.app, the path on which the driver can see progress. Events written
        // straight to progress_ would bypass it.
        auto sent = [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
          (void)in.app->emit("sync-progress", {{"phase", phase}, {"done", done}, {"total", total}, {"phaseText", ""}});
        };
        (void)in.app->emit("sync-already-sent", {{"source", "imessage"}, {"alreadySent", 10000}});
        // The first report has done at 0 and the next at 3000, so 3000 messages count as
        // confirmed; the total of 9687 must not show up as synced.
        sent("uploading_messages", 0, 9687);
        sent("uploading_messages", 3000, 9687);
        // Four attachments went up in batches, three of them confirmed.
        sent("uploading_attachments", 0, 4);
        // Three of four are confirmed, so media_uploaded has to be 3 and not the 4 that were
        // tried.
        sent("uploading_attachments", 3, 4);
        return ending;
      };
      results = run();
    }
    EXPECT_FALSE(results.imessage.success);
    EXPECT_EQ(results.imessage.messages_synced, 3000u);
    EXPECT_EQ(results.imessage.media_uploaded, std::optional<std::uint64_t>(3));
    EXPECT_EQ(results.imessage.already_sent, 10000u);
    EXPECT_EQ(to_json(results.imessage)["alreadySent"], 10000);
  }
}

TEST_F(SyncDriver, AFinishedRunSaysWhatWasAlreadySentAndAFreshOneSaysNothing) {
  selection_.imessage = selection_.whatsapp = true;
  runners_.whatsapp_forward = [](const MessageRunInputs& in) -> error::Result<SourceResult> {
    (void)in.app->emit("sync-already-sent", {{"source", "whatsapp"}, {"alreadySent", 40}});
    return SourceResult{};
  };
  const auto results = run();
  EXPECT_EQ(results.whatsapp.already_sent, 40u);
  // Each source starts from nothing: WhatsApp's figure is not iMessage's.
  EXPECT_EQ(results.imessage.already_sent, 0u);
  // A figure of zero leaves the key out of the JSON instead of writing 0.
  EXPECT_FALSE(to_json(results.imessage).contains("alreadySent"));
}

// A lost network is a failure of one source and not a cancellation: the slot gets the network
// kind, and the other three sources still run.
TEST_F(SyncDriver, LostNetworkFailsOnlyItsSource) {
  select_all();
  scripted_.emplace("imessage_forward", error::fail(error::AppError::network(error::codes::net_lost,
                                                                             "Network lost: 3 consecutive failures")));
  test::LogCapture logs;
  const auto results = run();
  EXPECT_EQ(results.imessage.error_kind, SyncErrorKind::network);
  EXPECT_EQ(results.imessage.error, "Network lost: 3 consecutive failures");
  EXPECT_EQ(results.imessage.messages_synced, 0u);
  EXPECT_FALSE(results.imessage.success);
  // Index 2 follows the opening event and iMessage's source_starting. The stage message puts the
  // source's name before the raw error.
  EXPECT_EQ(stages()[2], (Stage{"source_failed", "imessage", "iMessage sync failed: Network lost: 3 consecutive failures"}));
  // Both lines have the same text and differ in target, so each has to be looked up by its own.
  const auto module = logs.find("iMessage sync failed", kSyncAllTarget);
  const auto timing = logs.find("iMessage sync failed", "sync_timing");
  ASSERT_NE(module, nullptr);
  ASSERT_NE(timing, nullptr);
  for (const auto* line : {module, timing}) {
    EXPECT_EQ(line->level, log::Level::error);
    EXPECT_EQ(line->field("mode"), "Forward");
    EXPECT_EQ(line->field("error_code"), "net.lost");
  }
  EXPECT_TRUE(timing->has_field("duration_ms"));
  // Also fixes the order in which the sources run.
  EXPECT_EQ(calls_, (std::vector<std::string>{"imessage_forward", "mac_messages", "whatsapp_forward", "gallery"}));
  // The summary belongs to a finished run; with zeros it would read as if the source had found
  // nothing.
  EXPECT_EQ(logs.count("imessage forward summary — messages: 0 found / 0 synced · attachments: 0 found / 0 synced, 0 "
                       "unresolved, 0 queued-retry"),
            0u);
}

// A backfill covers the whole history, so dates in the selection must not reach its runner.
TEST_F(SyncDriver, BackfillRunsWithoutBounds) {
  selection_.imessage = true;
  selection_.from_date = "2024-01-01T00:00:00Z";
  selection_.to_date = "2024-02-01T00:00:00Z";
  test::LogCapture logs;
  const auto results = run(SyncMode::backfill);
  EXPECT_EQ(calls_, (std::vector<std::string>{"imessage_backfill"}));
  EXPECT_FALSE(bounded_["imessage_backfill"]);
  EXPECT_EQ(stages()[1], (Stage{"source_starting", "imessage", "Starting iMessage historical backfill"}));
  const auto* done = logs.find("iMessage sync completed", "sync_timing");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("mode"), "Backfill");
  EXPECT_EQ(logs.with_prefix("imessage backfill summary — ").size(), 1u);
  EXPECT_TRUE(results.imessage.success);

  // Runs the same selection forward as a control: the dates do arrive there, so it is the mode
  // that drops them.
  calls_.clear();
  run(SyncMode::forward);
  EXPECT_TRUE(bounded_["imessage_forward"]);
}

TEST_F(SyncDriver, Gallery) {
  selection_.gallery = true;
  // An empty list is a choice of no assets and has to arrive as such. The reset further down means
  // no choice, and arrives as an empty optional.
  selection_.gallery_asset_ids = std::vector<std::string>{};
  run();
  ASSERT_TRUE(gallery_assets_.has_value());
  EXPECT_TRUE(gallery_assets_->empty());

  selection_.gallery_asset_ids.reset();
  // The 2 comes out as both mediaUploaded and mediaNew, the 9 as mediaUnresolved and the 1 as
  // mediaPendingRetry.
  gallery_outcome_ = gallery::GallerySyncOutcome{2, 4, 9, 1, 0};
  test::LogCapture logs;
  auto results = run();
  EXPECT_FALSE(gallery_assets_.has_value());
  const auto j = to_json(results.gallery);
  EXPECT_EQ(j["mediaUploaded"], 2);
  EXPECT_EQ(j["mediaNew"], 2);
  EXPECT_EQ(j["mediaSynced"], 0);
  EXPECT_EQ(j["mediaUnresolved"], 9);
  EXPECT_EQ(j["mediaPendingRetry"], 1);
  EXPECT_FALSE(j.contains("mediaDuplicateContent"));
  EXPECT_EQ(logs.with_prefix("gallery full summary — ").size(), 1u);
  EXPECT_NE(logs.find("sync_complete read-before — no server flag for gallery (local state is source of truth)"), nullptr);

  gallery_outcome_ =
      error::fail(error::AppError::network(error::codes::net_http_403, "gallery upload refused (403)", 403));
  progress_->clear();
  results = run();
  EXPECT_EQ(results.gallery.error, std::string(kGallery403Text));
  EXPECT_FALSE(results.gallery.error_kind);
  EXPECT_EQ(stages()[2], (Stage{"source_failed", "gallery", "Gallery sync failed: gallery upload refused (403)"}));

  // Takes away the user id and leaves the session in place, so the profile step passes and the
  // gallery's own check has to stop the run.
  session_->write([](std::optional<auth::TokenSession>& s) { s->user_id.reset(); });
  calls_.clear();
  logs.clear();
  results = run();
  EXPECT_TRUE(calls_.empty());
  const auto* diag = logs.find(
      "Gallery sync: session has no user_id despite a valid token — aborting. Investigate session/profile wiring (this "
      "invariant should never fail).",
      "gallery_diag");
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->level, log::Level::error);
  EXPECT_EQ(results.gallery.error, "Gallery sync: no user_id in session");
  EXPECT_FALSE(results.gallery.error_kind);
}

// The cache database lives in the data folder. Without one the gallery fails before its runner is
// called, and the slot has the reason.
TEST_F(SyncDriver, GalleryWithoutACacheDatabase) {
  selection_.gallery = true;
  temp_.env().roaming_data = std::nullopt;
  const auto results = run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(results.gallery.success);
  EXPECT_EQ(results.gallery.error, "no data dir on this platform");
}

TEST_F(SyncDriver, ImageStepCancellation) {
  selection_.imessage = true;
  // A cancellation raised inside the image step is reported like any other: the slot says just
  // "cancelled", and the log names the step.
  scripted_.emplace("imessage_forward", error::fail(error::AppError::cancelled("image processing")));
  test::LogCapture logs;
  const auto results = run();
  EXPECT_EQ(results.imessage.error, "cancelled");
  EXPECT_NE(logs.find("iMessage sync cancelled by user: cancelled: image processing", kSyncAllTarget), nullptr);
}

TEST_F(SyncDriver, AMissingRunFailsOnlyItsSource) {
  select_all();
  // Calling an empty std::function would throw, so the driver has to test for it and fail this
  // slot alone.
  runners_.whatsapp_forward = nullptr;
  const auto results = run();
  EXPECT_FALSE(results.whatsapp.success);
  EXPECT_EQ(results.whatsapp.error, "this run is not built yet");
  EXPECT_TRUE(results.imessage.success);
}

TEST_F(SyncDriver, FailedEmitDoesNotChangeTheRun) {
  selection_.imessage = true;
  progress_->fail_with("window closed");
  test::LogCapture logs;
  const auto results = run();
  EXPECT_TRUE(results.imessage.success);
  // One line for each of the four events of a single-source run: starting, source_starting,
  // source_complete and all_complete.
  EXPECT_EQ(logs.with_prefix("failed to emit orchestrator-progress: window closed").size(), 4u);
}

}  // namespace
}  // namespace qm::sync

namespace qm::sync {
namespace {

// Sends a small camera roll through the real gallery run, from the backup's files to the upload
// requests.
TEST_F(SyncDriver, DefaultGalleryRunUploadsTheBackupsCameraRoll) {
  test::BackupFixture backup;
  test::PhotosDbBuilder library;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    library.asset({.uuid = "P-" + std::to_string(i), .created = 100.0 + i, .filename = name, .directory = "DCIM/100APPLE"});
    // The file's path repeats the directory and name given to the asset, which is how a library
    // row finds its picture.
    backup.add_file(test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name,
                    test::media::encode(test::media::noise_grey(64, 48, static_cast<std::uint32_t>(i)),
                                        media::ImageFormat::Jpeg, 90));
  }
  backup.place_photos(library.write(temp_.root() / "Photos.sqlite"));
  selection_.gallery = true;
  // Replaces the gallery runner alone; the profile still comes from the script.
  runners_.gallery = SourceRunners::defaults().gallery;

  const auto results = sync_all(progress_, backup.folder().string(), selection_, state_, cancel_, SyncMode::forward, runners_);
  EXPECT_TRUE(results.gallery.success) << results.gallery.error.value_or("");
  EXPECT_EQ(results.gallery.media_uploaded, std::optional<std::uint64_t>(3));
  // Counts the image parts and not the requests, because one upload can hold several photos.
  std::size_t photos_sent = 0;
  for (const auto& r : requests_to("/gallery/upload_with_status", "POST")) {
    for (const auto& p : r["parts"]) photos_sent += p["name"] == "upload_images" ? 1 : 0;
  }
  EXPECT_EQ(photos_sent, 3u);
  EXPECT_FALSE(progress_->named("gallery-progress").empty());
}

}  // namespace
}  // namespace qm::sync
