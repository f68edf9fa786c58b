/*
 * Runs the historical WhatsApp upload against a fake service and checks what it posts, reports,
 * logs and returns. The pass cases build conversations, script the service's answers, call run and
 * then read back the requests and events. Token requests serve as the hook into a running pass: a
 * test can look at the ticker or cancel at a known request. The last two tests call
 * mark_sync_complete directly, to pin down which answers are retried and which end the call at
 * once.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_env.h"
#include "support/hooked_tokens.h"
#include "support/log_capture.h"
#include "support/manual_ticks.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
#include "support/upload_builders.h"
#include "support/wa_upload_builders.h"
#include "sync/api_client.h"
#include "time/clock.h"
#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const WaSyncRange kBackfillRange{"2023-01-01T00:00:00+00:00", "2024-02-04T00:00:00+00:00", false};
// The suffix tells the kinds of chat apart: @s.whatsapp.net is a person, @g.us a group.
constexpr const char* kP = "4915112345678@s.whatsapp.net";
constexpr const char* kQ = "120363041234567890@g.us";

// The stand-in, a failed-media store and retry folder of the test's own, and a run record whose
// ticker runs on ticks the test holds.
class WaBackfillPass : public test::ServiceTest {
 protected:
  // The base SetUp has to come first, since api_client() and events_ are inherited from it. The
  // rest builds upwards: client, token hook, failed-media store, then the service that takes the
  // store over.
  void SetUp() override {
    test::ServiceTest::SetUp();
    fs::create_directories(files_dir());
    api_ = std::make_unique<sync::ApiClient>(api_client());
    // The hook is built around the client's own token source and put in its place, so requests
    // still get tokens while a test can count them or act on them.
    tokens_ = std::make_shared<test::HookedTokens>(api_->whatsapp->tokens);
    api_->whatsapp->tokens = tokens_;
    auto opened = open_wa_failed_store(events_, api_->whatsapp, db().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    svc_ = std::make_unique<WaSyncService>(std::move(*opened));
    // The lambda keeps its own shared pointer to the tick state, so a ticker made later in the
    // pass works on the same state that ticker_waiting() reads.
    svc_->make_ticker_options = [ticks = ticks_] {
      return transfer::TickerOptions{std::make_unique<test::ManualTicks>(ticks), nullptr};
    };
  }

  fs::path db() const { return temp_.root() / "cache" / "quillmere.db"; }
  fs::path files_dir() const { return temp_.root() / "files"; }
  // The sparse file has the wanted length without its bytes being written, which keeps the 20 MiB
  // files of the transport test cheap.
  std::string media_file(const std::string& name, std::uint64_t size = 4) {
    const auto path = files_dir() / name;
    test::make_sparse_file(path, size);
    return path.string();
  }
  // P (individual) with z_pk 1–800 and Q (group) with 801–1203.
  std::vector<WaConversation> p_and_q() {
    // 800 and 403 messages make 1203, which batches of 500 split into 500, 500 and 203. The
    // boundary between P and Q falls inside the first batch, so one body has to carry both chats.
    return {test::wa_conversation(kP, WaChatType::Individual, 1, 800),
            test::wa_conversation(kQ, WaChatType::Group, 801, 1203)};
  }
  // A ceiling of 0 sets no limit: all 1203 messages go out with it. The returned pair holds the
  // messages stored and the media items delivered, including those drained from the retry queue.
  error::Result<std::pair<std::uint64_t, std::uint64_t>> run(std::span<const WaConversation> convs,
                                                             std::int64_t ceiling = 0,
                                                             const runtime::CancellationToken& token = {}) {
    return run_wa_backfill_upload(convs, ceiling, *svc_, kBackfillRange, token);
  }
  std::vector<std::string> progress_texts() {
    std::vector<std::string> texts;
    for (const auto& e : events_->named("wa-sync-progress")) texts.push_back(e.payload["phaseText"]);
    return texts;
  }
  bool ticker_waiting() {
    // The tick state is shared with the ticker, so the flag is read under the state's mutex.
    std::lock_guard lock(ticks_->mu);
    return ticks_->waiting;
  }
  // "{first}-{last}" per conversation of a logged store POST, in body order.
  static std::vector<std::string> spans_of(const Json& post) {
    std::vector<std::string> out;
    // front() and back() need at least one message per chat. A span shows only the two ends, so a
    // gap in between would not be noticed here.
    for (const auto& c : post["body"]["conversations"]) {
      out.push_back(c["chat_id"].get<std::string>() + " " + c["messages"].front()["message_id"].get<std::string>() +
                    "-" + c["messages"].back()["message_id"].get<std::string>());
    }
    return out;
  }

  // Members are destroyed in reverse order: svc_ goes first and temp_ last, so the service is gone
  // before the folder that holds its database.
  test::TempFolder temp_;
  std::unique_ptr<sync::ApiClient> api_;
  std::shared_ptr<test::HookedTokens> tokens_;
  std::shared_ptr<test::ManualTickState> ticks_ = std::make_shared<test::ManualTickState>();
  std::unique_ptr<WaSyncService> svc_;
};

TEST_F(WaBackfillPass, NewestFirstInBatchesWithTheirMediaThenTheCompletionFlag) {
  auto convs = p_and_q();
  const std::string shared = media_file("p-shared.jpg");
  test::give_wa_media(convs[0], 5, shared);
  test::give_wa_media(convs[0], 6, shared);
  test::give_wa_media(convs[1], 900, media_file("q900.jpg"));
  bool ticking = false;
  // Runs whenever the pass asks for a token, that is, in the middle of its uploads. One sighting
  // of a waiting ticker is enough, so the flag is only ever raised.
  tokens_->on_token = [&](std::size_t) { ticking = ticking || ticker_waiting(); };

  const auto result = run(convs);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The 3 counts messages with media, not files: messages 5 and 6 share one file and 900 has its
  // own.
  EXPECT_EQ(*result, (std::pair<std::uint64_t, std::uint64_t>{1203, 3}));
  EXPECT_TRUE(ticking);
  EXPECT_FALSE(ticker_waiting());  // the ticker ended with the pass

  const auto stores = requests_to("/whatsapp/store", "POST");
  ASSERT_EQ(stores.size(), 3u);
  // The newest 500 are all 403 of Q plus the last 97 of P (704 to 800). Batches are picked newest
  // first, yet inside a body the chats keep their input order and the messages ascend.
  EXPECT_EQ(spans_of(stores[0]), (std::vector<std::string>{std::string(kP) + " m704-m800", std::string(kQ) + " m801-m1203"}));
  EXPECT_EQ(spans_of(stores[1]), (std::vector<std::string>{std::string(kP) + " m204-m703"}));
  EXPECT_EQ(spans_of(stores[2]), (std::vector<std::string>{std::string(kP) + " m1-m203"}));
  for (const auto& s : stores) {
    EXPECT_EQ(s["body"]["source"], "windows");
    EXPECT_EQ(s["body"]["sync_range"].dump(), sync_range_json(kBackfillRange));
  }
  // One POST belongs to batch 1 (message 900) and one to batch 3 (messages 5 and 6).
  EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), 2u);  // batch 2 has no media
  const auto completes = requests_to("/whatsapp/sync_complete", "POST");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["body"].dump(), R"({"source":"whatsapp","is_complete":true})");

  const auto progress = events_->named("wa-sync-progress");
  ASSERT_FALSE(progress.empty());
  // The total is that of the whole run, known before the first upload, and counts the two files,
  // not the three messages that carry them.
  EXPECT_EQ(progress.front().payload.dump(),
            R"({"phase":"uploading_media","done":0,"total":2,"phaseText":"Uploading 2 WhatsApp media files"})");
  // Each line names as many messages as the service holds by then, which the page counts from the
  // message events.
  std::vector<std::string> lines;
  for (const auto& line : test::progress_beside_stored(*events_, "wa-sync-progress", "backfill_messages",
                                                       "wa-sync-message-event")) {
    EXPECT_EQ(line.done, line.stored) << line.text;
    lines.push_back(line.text);
  }
  // A batch reports twice, before and after its messages are stored, so the total only moves
  // between the two lines of a pair: 0 to 500, 500 to 1000, 1000 to 1203.
  EXPECT_EQ(lines, (std::vector<std::string>{"WhatsApp backfill batch 1 (500 messages, total: 0/1203)",
                                             "WhatsApp backfill batch 1 (500 messages, total: 500/1203)",
                                             "WhatsApp backfill batch 2 (500 messages, total: 500/1203)",
                                             "WhatsApp backfill batch 2 (500 messages, total: 1000/1203)",
                                             "WhatsApp backfill batch 3 (203 messages, total: 1000/1203)",
                                             "WhatsApp backfill batch 3 (203 messages, total: 1203/1203)"}));
  EXPECT_EQ(progress.back().payload.dump(),
            R"({"phase":"complete","done":1203,"total":1203,"phaseText":"WhatsApp historical sync complete!"})");
  const auto batches = events_->named("wa-sync-message-event");
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& e : batches) EXPECT_EQ(e.payload["isBackfill"], true);
}

TEST_F(WaBackfillPass, CeilingKeepsOnlyOlderMessages) {
  const auto convs = p_and_q();
  // The ceiling is exclusive: 1000 leaves messages 1 to 999, which are 800 of P and 199 of Q.
  ASSERT_TRUE(run(convs, 1000).has_value());
  const auto stores = requests_to("/whatsapp/store", "POST");
  ASSERT_EQ(stores.size(), 2u);
  std::vector<std::size_t> sizes;
  for (const auto& s : stores) {
    std::size_t n = 0;
    // A batch may span both chats, so its size is the sum over the conversations in the body.
    for (const auto& c : s["body"]["conversations"]) n += c["messages"].size();
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 499}));
  // Q gives its 199 remaining messages and P fills up with 301 (500 to 800), together 500. The
  // other 499 make the second batch.
  EXPECT_EQ(spans_of(stores[0]), (std::vector<std::string>{std::string(kP) + " m500-m800", std::string(kQ) + " m801-m999"}));
}

TEST_F(WaBackfillPass, TransportFailuresGiveUpTheRun) {
  auto convs = p_and_q();
  // Messages 300 to 303 lie in the second message batch (204 to 703), so the loss must be reported
  // for batch 2, after one batch has gone through whole.
  for (std::int64_t pk = 300; pk < 304; ++pk) {
    test::give_wa_media(convs[0], pk, media_file("p" + std::to_string(pk) + ".jpg", 20u << 20));
  }
  // Four batches of one file, in dispatch order: confirmed, then three dropped.
  ASSERT_TRUE(service_.set_wa_media_upload_script(
      {{"drop_batch_with", Json::array({"m301|" + std::string(kP), "m302|" + std::string(kP), "m303|" + std::string(kP)})}}));
  test::LogCapture logs;
  auto media_lost = run(convs);
  ASSERT_FALSE(media_lost.has_value());
  EXPECT_EQ(media_lost.error().code, "net.lost");
  EXPECT_EQ(media_lost.error().message, "Network lost: 1 consecutive transport failures during WhatsApp backfill media upload");
  const auto lost = events_->named("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  // With a threshold of 1 a single dropped upload is enough to give up. The count still reads 3,
  // because all three dropped files were tallied before the run ended.
  EXPECT_EQ(lost[0].payload.dump(), R"({"source":"whatsapp","consecutiveTransportFailures":3,"threshold":1})");
  const auto* line = logs.find("WhatsApp backfill: aborting run — network appears lost (media phase)", "wa_diag");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::error);
  EXPECT_EQ(line->field("batch_num"), "2");
  EXPECT_EQ(line->field("consecutive"), "3");
  // A batch stores its messages before its media, so batch 2 has already posted when its files
  // fail. Batch 3 is never started.
  EXPECT_EQ(requests_to("/whatsapp/store", "POST").size(), 2u);
  EXPECT_TRUE(requests_to("/whatsapp/sync_complete").empty());
  // The media progress counts the one file the service confirmed, not the four tried.
  std::optional<Json> media;
  // Later events overwrite earlier ones, which leaves the last state of the media phase.
  for (const auto& e : events_->named("wa-sync-progress")) {
    if (e.payload["phase"] == "uploading_media") media = e.payload;
  }
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ((*media)["done"], 1);
  EXPECT_EQ((*media)["total"], 4);

  // Every store POST dropped: the first batch's messages end the run.
  ASSERT_TRUE(service_.clear_requests());
  // Both the request list and the events are emptied, so that the counts below belong to the
  // second run alone.
  events_->clear();
  // Ten resets outnumber the tries, since retrying stops after attempt 3, so the service never
  // gets to answer normally.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/store", {{"reset", true}, {"times", 10}}));
  auto messages_lost = run(convs);
  ASSERT_FALSE(messages_lost.has_value());
  EXPECT_EQ(messages_lost.error().code, "net.lost");
  EXPECT_TRUE(messages_lost.error().message.starts_with(
      "Network lost: WhatsApp backfill message upload failed with a transport error (last error: "))
      << messages_lost.error().message;
  const auto lost_again = events_->named("network-lost");
  ASSERT_EQ(lost_again.size(), 1u);
  // The count is 1 although several POSTs were dropped: an upload counts as one failure once its
  // retries are used up.
  EXPECT_EQ(lost_again[0].payload.dump(), R"({"source":"whatsapp","consecutiveTransportFailures":1,"threshold":1})");
  // The page hears of the retries before the loss (a burst may reach it as its newest notice).
  const auto heard = test::names_in_order(*events_, {"sync-retry", "network-lost"});
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), "sync-retry");
  EXPECT_EQ(heard.back(), "network-lost");
  EXPECT_EQ(events_->named("sync-retry").back().payload.dump(),
            R"({"source":"whatsapp","phase":"uploading_messages","attempt":3,"maxAttempts":3})");
  const auto* messages_line = logs.find("WhatsApp backfill: aborting run — network appears lost (messages phase)");
  ASSERT_NE(messages_line, nullptr);
  EXPECT_EQ(messages_line->field("batch_num"), "1");
  // The files belong to batch 2, and the run ends with the messages of batch 1.
  EXPECT_TRUE(requests_to("/whatsapp/media_upload").empty());
}

TEST_F(WaBackfillPass, CancellationStopsAtTheNextPoint) {
  auto convs = p_and_q();
  test::give_wa_media(convs[1], 900, media_file("q900.jpg"));
  struct Case {
    std::size_t cancel_at;  // token request: 1 the first store POST, 3 the second
    const char* point;
    std::size_t stores;
    std::size_t media;
  };
  // Cancelling during a store POST doesn't undo it; the pass stops at its next check. At request 1
  // that is the check before the media, so nothing but one store is seen. Request 2 is the upload
  // of q900.jpg. Request 3 is the second store, and as batch 2 has no media, the next check is the
  // one between batches.
  for (const Case c : {Case{1, "wa backfill: before media batch", 1, 0}, Case{3, "wa backfill: between batches", 2, 1}}) {
    SCOPED_TRACE(c.point);
    ASSERT_TRUE(service_.clear_requests());
    events_->clear();
    // A cancelled token stays cancelled, so the second case needs one of its own.
    runtime::CancellationToken token;
    tokens_->on_token = [&](std::size_t n) {
      if (n == c.cancel_at) token.cancel();
    };
    // The hook lives as long as the fixture and keeps counting over both cases, so a request's
    // place within a case is the difference. If the first case asked once, request 4 is the third
    // of the second case.
    const std::size_t asked_before = tokens_->asked();
    tokens_->on_token = [&, asked_before](std::size_t n) {
      if (n - asked_before == c.cancel_at) token.cancel();
    };
    auto result = run(convs, 0, token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, error::ErrorKind::Cancelled);
    EXPECT_EQ(result.error().message, c.point);
    EXPECT_EQ(requests_to("/whatsapp/store", "POST").size(), c.stores);
    EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), c.media);
    EXPECT_TRUE(requests_to("/whatsapp/sync_complete").empty());
    const auto texts = progress_texts();
    // A cancelled run must end without starting the retry pass for failed media.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying failed WhatsApp media"), 0);
  }
}

TEST_F(WaBackfillPass, MediaStillQueuedLeavesTheFlagUnposted) {
  const test::ScopedClock scoped_clock(std::make_shared<time::ManualClock>());  // the retry pass's waits pass at once
  auto convs = std::vector<WaConversation>{test::wa_conversation(kP, WaChatType::Individual, 1, 10)};
  test::give_wa_media(convs[0], 5, media_file("p5.jpg"));
  // The key joins message id and chat id, as in the transport test, but here the service answers
  // 503. That is a failure of the item, not of the network, so the run goes on and the file stays
  // queued.
  ASSERT_TRUE(service_.set_wa_media_upload_script({{"status_batch_with", {{"m5|" + std::string(kP), 503}}}}));
  test::LogCapture logs;
  const auto result = run(convs);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The run counts as a success: all 10 messages are stored and the one file is merely put off.
  EXPECT_EQ(*result, (std::pair<std::uint64_t, std::uint64_t>{10, 0}));
  EXPECT_EQ(progress_texts().back(), "WhatsApp historical sync complete — 1 media items will retry on next sync");
  EXPECT_NE(logs.find("WA backfill done with 1 media items deferred to next sync", "whatsapp::wa_sync_service"), nullptr);
  const auto* summary = logs.find("wa sync complete", "resync");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("sync_complete_marked"), "false");
  EXPECT_EQ(summary->field("media_still_failed"), "1");
  EXPECT_EQ(summary->field("backfill_messages"), "10");
  // The flag would tell the service that the history is complete, so it waits while a file is
  // still owed.
  EXPECT_TRUE(requests_to("/whatsapp/sync_complete").empty());
}

TEST_F(WaBackfillPass, NothingToBackfillStillDrainsTheQueue) {
  // The range 1 to 0 is empty: the chat is there but has no messages.
  const std::vector<WaConversation> empty{test::wa_conversation(kP, WaChatType::Individual, 1, 0)};
  // A second handle on the database file the service already uses. Rows saved here before the run
  // are what its retry pass finds.
  auto store = WaFailedStore::open(db().string()).value();
  for (const char* id : {"A", "B"}) {
    ASSERT_TRUE(store.save_failed_keep_count({id, kP, media_file(std::string(id) + ".jpg"), "x.jpg", 0, "earlier"}));
  }
  test::LogCapture logs;
  const auto result = run(empty);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // No message was stored, but both queued files were delivered and count as media.
  EXPECT_EQ(*result, (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_NE(logs.find("WA backfill: nothing to do", "whatsapp::wa_sync_service"), nullptr);
  const auto* summary = logs.find("wa sync complete", "resync");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("backfill_messages"), "0");
  // The delimiter j is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(events_->named("wa-sync-progress").back().payload.dump(),
            R"j({"phase":"complete","done":0,"total":0,"phaseText":"WhatsApp historical sync complete (nothing to backfill)"})j");
  EXPECT_TRUE(requests_to("/whatsapp/store").empty());
  // An emptied queue alone is not enough for the flag: a run that had no messages to backfill
  // doesn't post it.
  EXPECT_TRUE(requests_to("/whatsapp/sync_complete").empty());
  EXPECT_EQ(test::query_int(db(), "SELECT COUNT(*) FROM wa_failed_media"), 0);
}

class WaSyncComplete : public test::ServiceTest {
 protected:
  static constexpr std::string_view kPath = "/whatsapp/sync_complete";
};

TEST_F(WaSyncComplete, AnswersOfTheService) {
  test::LogCapture logs;
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  api.whatsapp->tokens = tokens;

  // A fault answers one request unless "times" says otherwise. An empty 204 must count as success
  // just as a normal answer does.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/sync_complete", {{"status", 204}, {"body", ""}}));
  ASSERT_TRUE(api.whatsapp->mark_sync_complete().has_value());
  const auto* ok = logs.find("sync_complete POST ok — whatsapp sync_complete set to true (backfill end, HTTP 204)",
                             "sync_complete");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->field("status"), "204");
  EXPECT_EQ(ok->field("phase"), "post_after");
  EXPECT_EQ(requests_to(kPath, "POST").size(), 1u);

  ASSERT_TRUE(service_.clear_requests());
  // Only the first POST meets the 401. The call then forces one token refresh and posts again,
  // which gets the service's normal answer.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/sync_complete", {{"status", 401}, {"body", {{"detail", "expired"}}}}));
  ASSERT_TRUE(api.whatsapp->mark_sync_complete().has_value());
  EXPECT_EQ(requests_to(kPath, "POST").size(), 2u);
  EXPECT_EQ(tokens->forced(), 1u);
  EXPECT_NE(logs.find("WA sync_complete got 401 — forcing token refresh for retry", "whatsapp::wa_upload_service"),
            nullptr);

  ASSERT_TRUE(service_.clear_requests());
  // Four answers cover the first try and its three retries, so the call runs out of tries on a 503
  // and returns that one as its error.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/sync_complete", {{"status", 503}, {"body", "busy"}, {"times", 4}}));
  auto busy = api.whatsapp->mark_sync_complete();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(requests_to(kPath, "POST").size(), 4u);
  EXPECT_EQ(busy.error().message, "WA sync_complete HTTP 503 Service Unavailable: busy");
  EXPECT_EQ(busy.error().endpoint, "whatsapp/sync_complete");

  ASSERT_TRUE(service_.clear_requests());
  // A missing route won't appear by asking again, so a 404 ends the call after a single POST.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/sync_complete", {{"status", 404}, {"body", "no such route"}}));
  auto missing = api.whatsapp->mark_sync_complete();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(requests_to(kPath, "POST").size(), 1u);
  // The expected message joins base and path with one slash, so trailing slashes of the base must
  // go first.
  std::string base = service_.base_url();
  while (base.ends_with('/')) base.pop_back();
  EXPECT_EQ(missing.error().message, "WA sync_complete HTTP 404 Not Found: the endpoint " + base +
                                         "/whatsapp/sync_complete is not deployed on this server. Server response: "
                                         "no such route");
  EXPECT_EQ(missing.error().code, "net.http_404");
  EXPECT_NE(logs.find("WA sync_complete: endpoint not deployed (404)", "whatsapp::wa_upload_service"), nullptr);
}

TEST_F(WaSyncComplete, DeletedAccountEndsTheSession) {
  test::LogCapture logs;
  auto api = api_client();
  auto tokens = std::make_shared<test::HookedTokens>(api.whatsapp->tokens);
  api.whatsapp->tokens = tokens;
  // The detail is written in another case than the log line below, so it has to be recognised
  // regardless of case. This 401 differs from an expired token: a refresh can't bring the account
  // back, hence one POST, no forced token and a session-expired event.
  ASSERT_TRUE(service_.push_fault("POST whatsapp/sync_complete",
                                  {{"status", 401}, {"body", {{"detail", "User Not Found"}}}}));
  auto gone = api.whatsapp->mark_sync_complete();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "auth.user_not_found");
  EXPECT_EQ(requests_to(kPath, "POST").size(), 1u);
  EXPECT_EQ(tokens->forced(), 0u);
  const auto expired = events_->named("auth://session-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload.value("reason", ""), "account_deleted");
  const auto* line = logs.find(
      "WA sync_complete got 401 with detail=User not found — account deleted; bouncing to sign-in");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("endpoint"), "whatsapp/sync_complete");
}

}  // namespace
}  // namespace qm::whatsapp
