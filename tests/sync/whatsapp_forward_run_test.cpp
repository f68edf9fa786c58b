/*
 * Runs the WhatsApp forward and backfill syncs against a built chat store and a local test
 * service, then checks the requests sent, the events shown, the result and what stays in the local
 * database. A test places a store in the backup, scripts the service's sync state or faults, calls
 * wa_forward or wa_backfill, and reads the outcome through the fixture's helpers. The
 * run_in_progress marker and the read mark live in one database across the runs of a test, so the
 * order of runs matters. WhatsappBackfillRun builds on the forward fixture and adds the first
 * known message and the retry queue.
 */
#include "sync/whatsapp_forward_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/database_log.h"
#include "media/retry_stage.h"
#include "support/files.h"
#include "support/backup_fixture.h"
#include "support/imessage_run_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"
#include "support/wa_chat_store_builder.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;
using test::WaChatStoreBuilder;

constexpr std::string_view kMia = "15550001@s.whatsapp.net";
constexpr std::string_view kTeam = "120363000000000001@g.us";
// 2023-11-20T08:00:00Z in Apple seconds.
constexpr double kCursorApple = 722'160'000;

// Ticks every millisecond until stopped, so a short run still yields throughput samples.
class FreeRunningTicks final : public transfer::TickSource {
 public:
  // Returning false ends the ticking. The stop request is looked at after the sleep, so a stop is
  // noticed about a millisecond late at most, scheduling aside.
  bool wait(std::stop_token stop) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop.stop_requested();
  }
};

class WhatsappForwardRun : public test::ImessageRunTest {
 protected:
  // Two chats, seven messages, three of them with a JPEG or PNG in the backup.
  void place_two_chats() {
    WaChatStoreBuilder wa;
    const auto mia = wa.session({.jid = std::string(kMia), .partner_name = "Mia"});
    const auto team = wa.session({.type = std::int64_t{1}, .jid = std::string(kTeam), .partner_name = "Team"});
    const auto p1 = wa.media({.local_path = "Media/a.jpg", .blob = WaChatStoreBuilder::blob("jpeg-one")});
    const auto p2 = wa.media({.local_path = "Media/b.png", .blob = WaChatStoreBuilder::blob("png-two")});
    const auto p3 = wa.media({.local_path = "Media/c.jpg", .blob = WaChatStoreBuilder::blob("jpeg-three")});
    double at = 700'000'000;
    // Braced initializers are evaluated left to right, so at += 60 in .date takes effect before
    // .stanza_id reads at. The first message is thus dated 700,000,060 and named s700000060;
    // moving the step elsewhere would shift ids against dates.
    const auto text = [&](std::int64_t session, std::string body, std::optional<std::int64_t> media = {}) {
      wa.message({.session = session, .date = at += 60, .text = std::move(body),
                  .type = std::int64_t{media ? 1 : 0}, .media = media,
                  .stanza_id = "s" + std::to_string(static_cast<std::int64_t>(at))});
    };
    text(mia, "hi");
    text(mia, "photo", p1);
    text(mia, "later");
    text(team, "all");
    text(team, "png", p2);
    text(team, "jpg", p3);
    text(team, "bye");
    wa.place(*backup_);
  }

  // One chat with messages around 2023-11-20T08:00:00Z; the 08:00:01Z one carries a JPEG.
  void place_cursor_chat(bool with_exact) {
    WaChatStoreBuilder wa;
    const auto j = wa.session({.jid = std::string(kMia), .partner_name = "J"});
    const auto photo = wa.media({.local_path = "Media/j.jpg", .blob = WaChatStoreBuilder::blob("jpeg-j")});
    // The offset in seconds from the cursor instant becomes the message id, so the rows are id-1,
    // id0, id1, id18000 and id18001. FloorFilterInTheRun names its expected uploads this way.
    const auto add = [&](double offset, std::optional<std::int64_t> media = {}) {
      wa.message({.session = j, .date = kCursorApple + offset, .text = "t" + std::to_string(offset),
                  .type = std::int64_t{media ? 1 : 0}, .media = media,
                  .stanza_id = "id" + std::to_string(static_cast<std::int64_t>(offset))});
    };
    add(-1);
    // Whether a message sits exactly on the cursor instant is the one difference between the two
    // cases of FloorFilterInTheRun, and it changes which messages are sent.
    if (with_exact) add(0);
    add(1, photo);
    add(5 * 3600);
    add(5 * 3600 + 1);
    wa.place(*backup_);
  }

  // 401 media in one chat, "p0" to "p400": batches of 200, 200 and 1.
  void place_photo_chat() {
    WaChatStoreBuilder wa;
    const auto mia = wa.session({.jid = std::string(kMia)});
    // The index runs through file name, blob, date and stanza id alike, so a test can aim at one
    // medium: p7 in the first batch of 200, or p400, which is alone in the last.
    for (int i = 0; i < 401; ++i) {
      const auto photo = wa.media({.local_path = fmt::format("Media/{}.jpg", i),
                                   .blob = WaChatStoreBuilder::blob(fmt::format("jpeg-{}", i))});
      wa.message({.session = mia, .date = 700'000'000.0 + i, .text = "p", .type = std::int64_t{1}, .media = photo,
                  .stanza_id = fmt::format("p{}", i)});
    }
    wa.place(*backup_);
  }

  // Two chats, four messages; the newest two and the second chat only in the store's write-ahead log.
  void place_logged_store() {
    WaChatStoreBuilder wa;
    const auto mia = wa.session({.jid = std::string(kMia), .partner_name = "Mia"});
    wa.message({.session = mia, .date = 700'000'060, .text = "hi", .stanza_id = "s1"});
    wa.message({.session = mia, .date = 700'000'120, .text = "later", .stanza_id = "s2"});
    // The builder keeps what it has been given, so the older file must be written at this point,
    // while it holds just s1 and s2. The newer file written below has all four messages, and the
    // difference between the two becomes the log.
    const auto older = wa.write(files_.path() / "older.sqlite");
    const auto team = wa.session({.type = std::int64_t{1}, .jid = std::string(kTeam), .partner_name = "Team"});
    wa.message({.session = mia, .date = 700'000'180, .text = "newest", .stanza_id = "s3"});
    wa.message({.session = team, .date = 700'000'240, .text = "all", .stanza_id = "s4"});
    backup_->add_db_with_wal(test::BackupFixture::kWhatsAppDomain, test::BackupFixture::kWhatsAppPath, older,
                             wa.write(files_.path() / "newer.sqlite"));
  }

  // The real copy, counted.
  void count_copies() {
    // Wraps the real copy instead of replacing it, so the run still gets a readable store while
    // copies_ tells whether it made a copy or read the backup's file in place.
    deps_.copy_file = [this](const std::filesystem::path& from, const std::filesystem::path& to) {
      ++copies_;
      return backup::copy_backup_db(from, to);
    };
  }

  error::Result<SourceResult> wa_forward(std::optional<std::vector<std::string>> chats = std::nullopt,
                                         std::optional<time::WideInstant> to = std::nullopt) {
    // Taken afresh on each call, because FloorFilterInTheRun replaces backup_ between runs and a
    // path kept from before would point to the earlier backup.
    backup_text_ = backup_->folder().string();
    return run_whatsapp_forward(inputs(backup_text_, std::move(chats), to), deps_);
  }

  // Needs the wa_checkpoint table and its row, so it suits tests in which a run got as far as
  // setting the marker. 1 means the last run did not finish, 0 that it did.
  std::int64_t wa_marker() const { return test::query_int(db_, "SELECT run_in_progress FROM wa_checkpoint WHERE id = 1"); }
  // A run that finds no chat store may never create the table, and counting rows in a missing
  // table is an SQL error. The table's name is looked up first and its absence counts as zero.
  std::int64_t wa_marker_rows() const {
    return test::query_int(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'wa_checkpoint'") == 0
               ? 0
               : test::query_int(db_, "SELECT COUNT(*) FROM wa_checkpoint");
  }

  // Message ids of every "/whatsapp/store" body, in order.
  std::vector<std::string> stored_ids() {
    // Requests, conversations and messages are flattened in the order sent. The closing store
    // request carries conversations with empty message lists and so adds nothing, and a message
    // sent twice would show up twice.
    std::vector<std::string> ids;
    for (const auto& call : requests_to("/whatsapp/store", "POST")) {
      for (const auto& c : call["body"]["conversations"]) {
        for (const auto& m : c["messages"]) ids.push_back(m["message_id"].get<std::string>());
      }
    }
    return ids;
  }

  void expect_no_copy_left() {
    for (const auto& e : std::filesystem::directory_iterator(temp_.tmp())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("quillmere_wa_parse_")) << e.path();
    }
  }

  // Held by pointer so that a test can swap in an empty backup between runs, as
  // FloorFilterInTheRun does.
  std::unique_ptr<test::BackupFixture> backup_ = std::make_unique<test::BackupFixture>();
  test::ScratchDir files_;
  int copies_ = 0;
};

TEST_F(WhatsappForwardRun, NotInBackup) {
  const auto result = wa_forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // A backup without WhatsApp counts as a success with nothing in it. Comparing with a default
  // result also fixes that the optional upload counts stay unset, which is why their keys are
  // missing from the JSON below.
  SourceResult nothing;
  nothing.attempted = nothing.success = true;
  EXPECT_EQ(*result, nothing);
  const auto json = to_json(*result);
  EXPECT_FALSE(json.contains("mediaUploaded"));
  EXPECT_FALSE(json.contains("messagesUploaded"));
  for (const auto& line : request_lines()) EXPECT_EQ(line.find("whatsapp"), std::string::npos) << line;
  EXPECT_EQ(wa_marker_rows(), 0);
  expect_no_copy_left();
}

TEST_F(WhatsappForwardRun, FirstRunOfTwoChats) {
  place_two_chats();
  // The millisecond ticks are needed for the sync-throughput check further down; this run is short
  // and could end before a slower ticker took a sample.
  deps_.ticker = [] { return transfer::TickerOptions{std::make_unique<FreeRunningTicks>(), nullptr}; };
  const auto result = wa_forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto lines = request_lines();
  // The full order of a first run: read the state, store the messages, upload the media, complete
  // each chat, then close the window. Stopping on a wrong size keeps the fixed indexes below
  // within the list.
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "GET /whatsapp/sync-state");
  EXPECT_EQ(lines[1], "POST /whatsapp/store");
  EXPECT_EQ(lines[2], "POST /whatsapp/media_upload");
  EXPECT_EQ(lines[3], "POST /whatsapp/chats/" + std::string(kMia) + "/sync-complete");
  EXPECT_EQ(lines[4], "POST /whatsapp/chats/" + std::string(kTeam) + "/sync-complete");
  EXPECT_EQ(lines[5], "POST /whatsapp/store");
  const auto stores = requests_to("/whatsapp/store", "POST");
  ASSERT_EQ(stores.size(), 2u);
  const auto& range = stores[0]["body"]["sync_range"];
  EXPECT_EQ(range["target_from"], "1980-01-01T00:00:00+00:00");
  // The window is opened as incomplete and declared complete by the last request alone, with the
  // same target_to and no messages. If the first store claimed completeness, a run broken off
  // afterwards would leave a gap the service took for filled.
  EXPECT_FALSE(range["range_complete"].get<bool>());
  EXPECT_EQ(stores[1]["body"]["sync_range"]["target_to"], range["target_to"]);
  EXPECT_TRUE(stores[1]["body"]["sync_range"]["range_complete"].get<bool>());
  for (const auto& c : stores[1]["body"]["conversations"]) EXPECT_TRUE(c["messages"].empty());
  EXPECT_EQ(stored_ids().size(), 7u);

  std::vector<std::string> rows;
  for (const auto& e : app_->named("wa-sync-progress")) {
    // The image step's own texts are not this run's business.
    const auto phase = e.payload.at("phase").get<std::string>();
    const auto text = e.payload.find("phaseText");
    // Each event becomes one string of phase, done/total and text, so order and content can be
    // checked together. The text is looked up with find because an event may lack phaseText or
    // hold something other than a string there.
    rows.push_back(fmt::format("{} {}/{} {}", phase, e.payload.at("done").get<std::uint64_t>(),
                               e.payload.at("total").get<std::uint64_t>(),
                               phase != "processing_media" && text != e.payload.end() && text->is_string()
                                   ? text->get<std::string>()
                                   : ""));
  }
  const auto at = [&](std::string_view row) {
    // A row that is not found gives rows.size(), which is past the last valid index. The assertion
    // on media + 1 below relies on this before rows[media + 1] is read.
    return static_cast<std::size_t>(std::find(rows.begin(), rows.end(), row) - rows.begin());
  };
  ASSERT_EQ(rows.front(), "processing_media 0/3 ") << testing::PrintToString(rows);
  const auto first_message = at("uploading_messages 0/7 Uploading 7 WhatsApp messages");
  const auto uploaded = at("uploading_messages 7/7 WhatsApp conversations uploaded");
  const auto media = at("uploading_media 0/3 Uploading 3 WhatsApp media files");
  const auto retrying = at("retrying_failed 0/0 Retrying failed WhatsApp media");
  ASSERT_LT(media + 1, rows.size()) << testing::PrintToString(rows);
  EXPECT_LT(first_message, uploaded);
  EXPECT_LT(uploaded, media);
  // The opening media row is expected twice in a row, and the opening processing row twice in the
  // whole list. Dropping either repeat changes the event stream that the app receives.
  EXPECT_EQ(rows[media + 1], rows[media]);
  EXPECT_LT(media, retrying);
  EXPECT_EQ(rows.back(), "complete 7/7 WhatsApp sync complete!");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "processing_media 0/3 "), 2);
  bool message_progress = false;
  // Looks strictly before the closing 7/7 row, so at least one progress text must have been sent
  // while messages were still going up.
  for (auto i = first_message; i < uploaded; ++i) message_progress |= rows[i].find("WhatsApp messages: ") != std::string::npos;
  EXPECT_TRUE(message_progress) << testing::PrintToString(rows);
  EXPECT_FALSE(app_->named("sync-throughput").empty());

  EXPECT_EQ(wa_marker(), 0);
  expect_no_copy_left();
  EXPECT_EQ(result->messages_uploaded, std::optional<std::uint64_t>(7));
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(3));
  EXPECT_EQ(result->chats_synced, 2u);
  EXPECT_EQ(result->messages_synced, 7u);
  EXPECT_EQ(result->media_synced, 3u);
  EXPECT_EQ(result->media_pending_retry, 0u);
}

// The phone was writing to its chat store while it was backed up: the newest messages and a chat of
// their own are only in the store's write-ahead log, and are sent with the rest.
TEST_F(WhatsappForwardRun, MessagesOnlyInTheWriteAheadLogAreSent) {
  place_logged_store();
  count_copies();

  const auto result = wa_forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto ids = stored_ids();
  // The service may be sent the chats in either order, so the ids are sorted; the test is about
  // which messages arrive, not about their sequence.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(result->messages_synced, 4u);
  EXPECT_EQ(result->chats_synced, 2u);
  // Applying the log means writing to the store, which must not happen to the backup's own file.
  // One copy is made for that and removed by the end of the run.
  EXPECT_EQ(copies_, 1);
  expect_no_copy_left();
}

// A store whose log is only a header reads the same without it: it is read where it lies, and the
// backup's file is left as it was.
TEST_F(WhatsappForwardRun, AStoreWithoutLoggedFramesIsReadInPlace) {
  place_two_chats();
  const std::string id =
      test::BackupFixture::file_id_for(test::BackupFixture::kWhatsAppDomain, test::BackupFixture::kWhatsAppPath);
  // A log of exactly kWalHeaderBytes bytes has room for the header and no frame, so there is
  // nothing to apply and the bytes' values do not matter here.
  backup_->add_file(test::BackupFixture::kWhatsAppDomain, std::string(test::BackupFixture::kWhatsAppPath) + "-wal",
                    std::string(backup::kWalHeaderBytes, '\x01'));
  const std::string before = test::read_file(backup_->blob(id));
  count_copies();

  const auto result = wa_forward();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->messages_synced, 7u);
  EXPECT_EQ(result->media_synced, 3u);
  EXPECT_EQ(copies_, 0);
  // Compares the whole content with the bytes taken before the run, so even a change that kept the
  // file's size would be caught.
  EXPECT_EQ(test::read_file(backup_->blob(id)), before);
  expect_no_copy_left();
}

TEST_F(WhatsappForwardRun, NothingNewTakesTheEmptyDeltaPath) {
  place_two_chats();
  // Both cursors lie in 2030, later than the messages from place_two_chats, so the filter leaves
  // nothing to send. The run then stops after reading the state: no store request and no
  // completion.
  ASSERT_TRUE(service_.set_sync_state(kEmail, "whatsapp",
                                      {{"checkpoints",
                                        {{{"chatJid", kMia}, {"syncedThrough", "2030-01-01T00:00:00Z"}},
                                         {{"chatJid", kTeam}, {"syncedThrough", "2030-01-01T00:00:00Z"}}}},
                                       {"ranges", Json::array()}}));
  const auto all = wa_forward();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  SourceResult nothing;
  nothing.attempted = nothing.success = true;
  EXPECT_EQ(*all, nothing);
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /whatsapp/sync-state"});
  EXPECT_EQ(wa_marker(), 0);

  ASSERT_TRUE(service_.clear_requests());
  // Naming chats changes the empty path: each named chat is completed and the window is closed,
  // though no message is sent. The repeated name leads to one completion, and the name that is not
  // in the store still gets its own.
  const auto named = wa_forward(std::vector<std::string>{std::string(kMia), "ghost@s.whatsapp.net", std::string(kMia)});
  ASSERT_TRUE(named.has_value()) << named.error().display();
  const auto lines = request_lines();
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "POST /whatsapp/store");
  EXPECT_EQ(lines[2], "POST /whatsapp/chats/" + std::string(kMia) + "/sync-complete");
  EXPECT_EQ(lines[3], "POST /whatsapp/chats/ghost@s.whatsapp.net/sync-complete");
  const auto stores = requests_to("/whatsapp/store", "POST");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_TRUE(stores[0]["body"]["sync_range"]["range_complete"].get<bool>());
  EXPECT_TRUE(stored_ids().empty());
}

TEST_F(WhatsappForwardRun, MessagePhaseNetworkLossThenAResumedRun) {
  place_two_chats();
  // Fifty resets outlast the run's retries, so the store request cannot get through by
  // persistence. The event reports one failure against a threshold of one: a single failed upload
  // is enough to end the run as network lost.
  ASSERT_TRUE(service_.push_faults("whatsapp/store", Json::array({{{"reset", true}, {"times", 50}}})));
  const auto lost = wa_forward();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, error::codes::net_lost);
  EXPECT_TRUE(lost.error().message.starts_with(
      "Network lost: WhatsApp message upload failed with a transport error (last error: "))
      << lost.error().message;
  const auto events = app_->named("network-lost");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"source", "whatsapp"}, {"consecutiveTransportFailures", 1}, {"threshold", 1}}));
  EXPECT_TRUE(requests_to("/whatsapp/media_upload", "POST").empty());
  // The marker stays at 1 because the run never reached its end. The resumed run below reads it to
  // decide that the whole window must go again.
  EXPECT_EQ(wa_marker(), 1);
  expect_no_copy_left();

  restart_service();
  // The service now claims that the first chat is synced through 2030, which would normally drop
  // its three messages. After an unfinished run that claim must be ignored, so all seven are sent
  // and the filter's log line does not appear.
  ASSERT_TRUE(service_.set_sync_state(kEmail, "whatsapp",
                                      {{"checkpoints", {{{"chatJid", kMia}, {"syncedThrough", "2030-01-01T00:00:00Z"}}}},
                                       {"ranges", Json::array()}}));
  test::LogCapture logs;
  const auto again = wa_forward();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_NE(logs.find("WA forward: previous run did not finish — re-uploading the window (server re-dedupes by "
                      "stanza_id)",
                      "wa_diag"),
            nullptr);
  EXPECT_EQ(logs.count("WA forward: per-chat syncedThrough filter applied (dropped already-synced messages)"), 0u);
  EXPECT_EQ(stored_ids().size(), 7u);
  EXPECT_EQ(wa_marker(), 0);
}

TEST_F(WhatsappForwardRun, MediaPhaseNetworkLoss) {
  place_photo_chat();
  ASSERT_TRUE(service_.push_faults("whatsapp/media_upload", Json::array({{{"reset", true}, {"times", 50}}})));
  test::LogCapture logs;
  const auto lost = wa_forward();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, error::codes::net_lost);
  // The sentence and the event carry different numbers on purpose of this check: the message says
  // 1, while the event and the log line report 3 consecutive failures. The threshold is 1 in both
  // of the latter.
  EXPECT_EQ(lost.error().message, "Network lost: 1 consecutive transport failures during WhatsApp media upload");
  const auto events = app_->named("network-lost");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"source", "whatsapp"}, {"consecutiveTransportFailures", 3}, {"threshold", 1}}));
  const auto* line = logs.find("WhatsApp: aborting run — network appears lost (media phase)", "wa_diag");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("consecutive"), "3");
  EXPECT_EQ(line->field("threshold"), "1");
  // After a lost network the queue of failed media must not be tried, as those uploads would meet
  // the same dead connection. The run ends before that phase is announced.
  for (const auto& e : app_->named("wa-sync-progress")) EXPECT_NE(e.payload.at("phase"), "retrying_failed");
  EXPECT_EQ(wa_marker(), 1);
}

// A run that ends early records the media the service confirmed: not those of the batch that was
// dropped, nor one it refused.
TEST_F(WhatsappForwardRun, ARunEndedEarlyRecordsTheMediaTheServiceConfirmed) {
  place_photo_chat();
  const std::string mia(kMia);
  // Media are addressed as message id, a bar and the chat's jid. The batch holding p400 loses its
  // connection and p7 is refused by itself, so of 401 media one is dropped and one rejected, which
  // leaves 399.
  ASSERT_TRUE(service_.set_wa_media_upload_script(
      {{"drop_batch_with", Json::array({"p400|" + mia})}, {"fail", {{"p7|" + mia, "unsupported media"}}}}));
  SourceRunners runners;
  runners.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
  runners.whatsapp_forward = [this](const MessageRunInputs& in) { return run_whatsapp_forward(in, deps_); };
  SyncSourceSelection selection;
  selection.whatsapp = true;

  // Goes through sync_all instead of calling the run directly, because the check concerns the
  // SourceResult built for a failed source, including its error_kind and the counts reached before
  // the failure.
  const auto results = sync_all(app_, backup_->folder().string(), selection, state_, cancel_, SyncMode::forward, runners);

  EXPECT_FALSE(results.whatsapp.success);
  EXPECT_EQ(results.whatsapp.error_kind, SyncErrorKind::network);
  const Json records = service_.records();
  std::size_t held = 0;
  for (const auto& [email, account] : records["accounts"].items()) held += account["whatsapp"]["media"].size();
  EXPECT_EQ(held, 399u);
  // Compared with what the service holds, not with the number tried: counting dropped or refused
  // media would claim uploads that never arrived. The messages were all stored before the media
  // phase, hence 401.
  EXPECT_EQ(results.whatsapp.media_uploaded, std::optional<std::uint64_t>(held));
  EXPECT_EQ(results.whatsapp.messages_synced, 401u);
}

TEST_F(WhatsappForwardRun, FloorFilterInTheRun) {
  struct Case {
    bool with_exact;
    std::vector<std::string> uploaded;
    std::uint64_t before;
    bool medium;
  };
  // With a message exactly at 08:00:00 the floor is that instant, and the three later messages go.
  // Without one, the floor lies five hours later, New York's offset in November: id1 and id18000
  // are dropped and id18001, one second beyond, is sent.
  const Case cases[] = {
      {true, {"id1", "id18000", "id18001"}, 5, true},
      {false, {"id18001"}, 4, false},
  };
  test::ScopedTz tz("America/New_York");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_exact);
    // Service and backup are both renewed for each case, so that requests, cursors and messages of
    // the first case cannot leak into the second.
    restart_service();
    backup_ = std::make_unique<test::BackupFixture>();
    place_cursor_chat(c.with_exact);
    ASSERT_TRUE(service_.set_sync_state(kEmail, "whatsapp",
                                        {{"checkpoints", {{{"chatJid", kMia}, {"syncedThrough", "2023-11-20T08:00:00Z"}}}},
                                         {"ranges", Json::array()}}));
    test::LogCapture logs;
    const auto result = wa_forward();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(stored_ids(), c.uploaded);
    const auto* filter = logs.find("WA forward: per-chat syncedThrough filter applied (dropped already-synced messages)");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->field("messages_before"), std::to_string(c.before));
    EXPECT_EQ(filter->field("messages_after"), std::to_string(c.uploaded.size()));
    // The photo belongs to id1, so media follow the filter: one upload when id1 is sent, none when
    // it is dropped.
    EXPECT_EQ(requests_to("/whatsapp/media_upload", "POST").size(), c.medium ? 1u : 0u);
  }
}

// A clean run leaves a mark; the next reads only the messages after it. An unfinished run, or a
// store whose marked message is another, sends the read back to the whole window.
TEST_F(WhatsappForwardRun, ALaterRunReadsOnlyWhatCameAfterTheLastCleanRun) {
  constexpr std::string_view kAfterMark = "WA forward: reading after the last clean run's mark";
  WaChatStoreBuilder wa;
  const auto mia = wa.session({.jid = std::string(kMia), .partner_name = "Mia"});
  const auto photo = wa.media({.local_path = "Media/a.jpg", .blob = WaChatStoreBuilder::blob("jpeg-one")});
  double at = 700'000'000;
  // The text is built from stanza before the move in the last initializer, so the order of these
  // fields matters. at lives outside the lambda, which keeps the message added for the second run
  // later than those of the first.
  const auto add = [&](std::string stanza, std::optional<std::int64_t> media = {}) {
    wa.message({.session = mia, .date = at += 60, .text = "text " + stanza, .type = std::int64_t{media ? 1 : 0},
                .media = media, .stanza_id = std::move(stanza)});
  };
  add("first");
  add("second", photo);
  wa.place(*backup_);
  ASSERT_TRUE(wa_forward().has_value());
  // The mark names the newest message of the clean run, here second. A later run can then tell
  // whether the store still holds the same message at that point.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_read_mark WHERE source = 'whatsapp' AND last_guid = 'second'"), 1);

  add("third");
  // Places the same builder again, so the store now has first, second and third. The log field
  // messages_read being 1 shows that the earlier two were not even read, instead of being read and
  // filtered out.
  wa.place(*backup_);
  ASSERT_TRUE(service_.clear_requests());
  {
    test::LogCapture logs;
    ASSERT_TRUE(wa_forward().has_value());
    const auto* read = logs.find(kAfterMark, "wa_diag");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->field("messages_read"), "1");
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"third"});
  }

  const MarkTamper tampers[] = {
      {"a mark of another store", "UPDATE im_read_mark SET last_guid = 'elsewhere' WHERE source = 'whatsapp'"},
      {"an unfinished run", "UPDATE wa_checkpoint SET run_in_progress = 1"},
  };
  // Each statement breaks one condition for trusting the mark, and each must lead to a read of the
  // whole window without the after-mark log line. The last callback checks that the clean run
  // which follows sets the mark to third again.
  expect_whole_reads(
      tampers, kAfterMark, [&] { return wa_forward().has_value(); },
      [&] { EXPECT_EQ(rows("SELECT COUNT(*) FROM im_read_mark WHERE source = 'whatsapp' AND last_guid = 'third'"), 1); });

  // A chat the service holds no cursor for has all its messages sent again, as without a mark.
  ASSERT_TRUE(service_.set_sync_state(
      kEmail, "whatsapp",
      {{"checkpoints", {{{"chatJid", "other@s.whatsapp.net"}, {"syncedThrough", "2030-01-01T00:00:00Z"}}}},
       {"ranges", Json::array()}}));
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(wa_forward().has_value());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WhatsappForwardRun, AnEndDateReadsUpToTheSecondBefore) {
  WaChatStoreBuilder wa;
  const auto j = wa.session({.jid = std::string(kMia)});
  // 694,224,000 Apple seconds is 2023-01-01T00:00:00Z, the end date itself. The message a tenth of
  // a second earlier is still inside the range, while the one exactly on the end date is outside
  // it.
  wa.message({.session = j, .date = 694'223'999.9, .text = "in", .stanza_id = "in"});
  wa.message({.session = j, .date = 694'224'000.0, .text = "out", .stanza_id = "out"});
  wa.place(*backup_);
  ASSERT_TRUE(service_.set_sync_state(kEmail, "whatsapp",
                                      {{"checkpoints", {{{"chatJid", kMia}, {"syncedThrough", "2020-01-01T00:00:00Z"}}}},
                                       {"ranges", Json::array()}}));
  test::LogCapture logs;
  const auto to = time::parse_wide_instant("2023-01-01T00:00:00Z");
  ASSERT_TRUE(to);
  const auto result = wa_forward(std::nullopt, *to);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"in"});
  // A cursor exists for this chat, yet the filter's log line must not appear in a run with an end
  // date.
  EXPECT_EQ(logs.count("WA forward: per-chat syncedThrough filter applied (dropped already-synced messages)"), 0u);
}

WaParseFn gated_wa_parse(std::shared_ptr<test::SeamGate> gate) {
  // Capturing the shared pointer by value keeps the gate alive for as long as the parse function
  // exists. The arguments are ignored and the result is empty, so what the tests see comes from
  // the cancellation and not from parsed data.
  return [gate](std::string_view, std::string_view, std::int64_t, std::optional<std::int64_t>,
                std::optional<time::SystemTime>, std::optional<std::int64_t>,
                const std::optional<std::vector<std::string>>&) -> error::Result<whatsapp::WaParseResult> {
    gate->pass();
    return whatsapp::WaParseResult{};
  };
}

TEST_F(WhatsappForwardRun, CancelDuringTheParseAndAParseThatThrows) {
  place_two_chats();
  auto gate = std::make_shared<test::SeamGate>();
  deps_.wa_parse = gated_wa_parse(gate);
  // The cancel arrives while the fake parse is at the gate. The parse itself returns success, so
  // the run has to notice the token on its own and must still clean up.
  const auto cancelled = gate->cancel_inside(cancel_, [this] { return wa_forward(); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "WhatsApp: during parse");
  expect_no_copy_left();

  // A cancelled token does not become usable again, so the second run needs a new one; otherwise
  // it would end as cancelled before the throwing parse could be tested.
  cancel_ = runtime::CancellationToken{};
  deps_.wa_parse = [](std::string_view, std::string_view, std::int64_t, std::optional<std::int64_t>,
                      std::optional<time::SystemTime>, std::optional<std::int64_t>,
                      const std::optional<std::vector<std::string>>&) -> error::Result<whatsapp::WaParseResult> {
    // An exception from the reader must not escape the run. It is turned into an Internal error
    // with a fixed lead, which the caller handles like any other failed result.
    throw std::runtime_error("reader blew up");
  };
  const auto thrown = wa_forward();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, error::ErrorKind::Internal);
  EXPECT_TRUE(thrown.error().message.starts_with("WhatsApp parse task panicked: ")) << thrown.error().message;
  expect_no_copy_left();
}

TEST_F(WhatsappForwardRun, ACopyFailure) {
  // A store with logged frames is needed here: one without them is read in place, and the failing
  // copy would never be called.
  place_logged_store();
  struct Case {
    int error;
    std::string_view code;
  };
  // A full disk gets its own code, so it can be told apart from other failures. EACCES falls under
  // the general code, and its message must then name the step that failed.
  for (const auto& c : {Case{ENOSPC, error::codes::io_disk_full}, Case{EACCES, error::codes::io_unspecified}}) {
    deps_.copy_file = [&c](const std::filesystem::path&, const std::filesystem::path&)
        -> std::expected<void, sys::OsError> { return std::unexpected(sys::OsError::posix(c.error)); };
    const auto result = wa_forward();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    if (c.error == EACCES) {
      EXPECT_TRUE(result.error().message.starts_with("Copy ChatStorage.sqlite: ")) << result.error().message;
    }
  }
  expect_no_copy_left();
}

class WhatsappBackfillRun : public WhatsappForwardRun {
 protected:
  // Rows around the first known message 812 (dated 690,000,000): below it by key, at it, above it
  // by key but older, above it by key and newer.
  void place_history() {
    WaChatStoreBuilder wa;
    const auto j = wa.session({.jid = std::string(kMia)});
    const auto add = [&](std::int64_t pk, double date) {
      wa.message({.session = j, .date = date, .text = "m" + std::to_string(pk), .stanza_id = "m" + std::to_string(pk),
                  .pk = pk});
    };
    // Key and date disagree in two rows. 800 has a lower key but a later date, and 820 a higher
    // key but an earlier date, so a scope built on just one of the two would miss a message. 830
    // is beyond both limits.
    add(800, 695'000'000);
    add(812, 690'000'000);
    add(820, 689'000'000);
    add(830, 700'000'000);
    wa.place(*backup_);
  }

  void set_first_known(const Json& value) {
    // The value passes through read_extra_data, as a profile's extra data would, so its JSON type
    // is kept. The tests rely on that to tell 812 from 812.0 and "812".
    auto extra = auth::read_extra_data(Json{{"first_wamsg_id", value}});
    ASSERT_TRUE(extra.has_value()) << extra.error();
    auth::ExternalSource source;
    source.source_name = "whatsapp";
    source.extra_data = std::move(*extra);
    profile_.external_sources = std::vector<auth::ExternalSource>{std::move(source)};
  }

  error::Result<SourceResult> wa_backfill(std::optional<std::vector<std::string>> chats = std::nullopt) {
    backup_text_ = backup_->folder().string();
    return run_whatsapp_backfill(inputs(backup_text_, std::move(chats)), deps_);
  }

  // A failed medium with its file in the retry folder, queued through the store.
  void queue_failed_medium(const std::string& id) {
    const auto source = temp_.tmp() / (id + ".jpg");
    test::write_file(source, "jpeg-" + id);
    // The file is staged first because the queue row stores the staged path. The row is written to
    // the same database the run opens, so this has to be called before wa_backfill.
    const auto staged = media::retry_stage::stage(source.string(), id);
    ASSERT_TRUE(staged);
    auto store = whatsapp::WaFailedStore::open(db_.string());
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_TRUE(store->save_failed({id, std::string(kMia), *staged, id + ".jpg", 1, "dropped"}).has_value());
  }
};

TEST_F(WhatsappBackfillRun, NotInBackupPostsFalseFirst) {
  test::LogCapture logs;
  const auto result = wa_backfill();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  SourceResult nothing;
  nothing.attempted = nothing.success = true;
  EXPECT_EQ(*result, nothing);
  const auto posts = requests_to("/whatsapp/sync_complete", "POST");
  ASSERT_EQ(posts.size(), 1u);
  // The false post comes before the run knows whether there is anything to do. With no chat store
  // it is also the last: no true post follows, so the service does not take the history as
  // complete.
  EXPECT_EQ(posts[0]["body"], (Json{{"source", "whatsapp"}, {"is_complete", false}}));
  EXPECT_NE(logs.find("orchestrator: WhatsApp backfill — ChatStorage.sqlite missing in backup"), nullptr);
}

TEST_F(WhatsappBackfillRun, TheUnionCeilingOfTheFirstKnownMessage) {
  place_history();
  set_first_known(812);
  test::LogCapture logs;
  const auto result = wa_backfill();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* scope = logs.find("WA backfill: union scope (Z_PK below first_known_pk OR date at-or-before its date)");
  ASSERT_NE(scope, nullptr);
  // The key limit comes from the profile, but the date limit is looked up in the store: row 812 is
  // dated 690,000,000. A message qualifies by either one, so 800, 812 and 820 are sent and 830 is
  // not.
  EXPECT_EQ(scope->field("first_known_pk"), "812");
  EXPECT_EQ(scope->field("max_pk"), "812");
  EXPECT_EQ(scope->field("max_apple_secs"), "690000000");
  auto ids = stored_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m800", "m812", "m820"}));
  EXPECT_EQ(result->messages_uploaded, std::optional<std::uint64_t>(3));

  const auto lines = request_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "POST /whatsapp/sync_complete");
  const auto probe = std::find(lines.begin(), lines.end(), "GET /whatsapp/sync-state");
  ASSERT_NE(probe, lines.end()) << testing::PrintToString(lines);
  // The neighbours of the state request fix the order: the source is marked incomplete before the
  // state is read, and the messages follow directly. sync_complete with an underscore concerns the
  // whole source; sync-complete with a hyphen concerns one chat.
  EXPECT_EQ(*(probe - 1), "POST /whatsapp/sync_complete");
  EXPECT_EQ(*(probe + 1), "POST /whatsapp/store");
  EXPECT_EQ(lines.back(), "POST /whatsapp/chats/" + std::string(kMia) + "/sync-complete");
}

TEST_F(WhatsappBackfillRun, AFirstKnownIdThatIsNotAPositiveIntegerReadsEverything) {
  place_history();
  // A float, a string, a negative number and a boolean are each refused as a key, even where they
  // look like 812. Both limits are then logged as 0, which here means no ceiling: all four
  // messages are sent, including 830.
  for (const Json& value : {Json(812.0), Json("812"), Json(-812), Json(true)}) {
    SCOPED_TRACE(value.dump());
    restart_service();
    set_first_known(value);
    test::LogCapture logs;
    const auto result = wa_backfill();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto* scope = logs.find("WA backfill: union scope (Z_PK below first_known_pk OR date at-or-before its date)");
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->field("max_pk"), "0");
    EXPECT_EQ(scope->field("max_apple_secs"), "0");
    EXPECT_EQ(stored_ids().size(), 4u);
  }
}

TEST_F(WhatsappBackfillRun, AnEmptySliceDrainsTheQueueThenPostsTrue) {
  place_history();
  queue_failed_medium("q1");
  queue_failed_medium("q2");
  test::LogCapture logs;
  // Nobody in the store has this jid, so the slice is empty while two media still wait in the
  // queue. They must be uploaded before the source is declared complete, as nothing else in this
  // run would send them.
  const auto result = wa_backfill(std::vector<std::string>{"nobody@s.whatsapp.net"});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* drain = logs.find("WhatsApp backfill: empty slice but retry queue non-empty — draining before completing");
  ASSERT_NE(drain, nullptr);
  EXPECT_EQ(drain->field("pending"), "2");
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(2));
  EXPECT_EQ(result->media_new, 2u);
  // No message upload was attempted, so the count stays unset instead of 0, while the drained
  // media do count as uploaded and new.
  EXPECT_FALSE(result->messages_uploaded);
  const auto posts = requests_to("/whatsapp/sync_complete", "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"], (Json{{"source", "whatsapp"}, {"is_complete", true}}));
  for (const auto& line : request_lines()) {
    // An empty slice needs neither the sync state nor a store request, so apart from the two
    // completion posts the media uploads are the sole traffic allowed.
    EXPECT_TRUE(line == "POST /whatsapp/sync_complete" || line == "POST /whatsapp/media_upload") << line;
  }
}

TEST_F(WhatsappBackfillRun, CancelDuringTheParse) {
  place_history();
  auto gate = std::make_shared<test::SeamGate>();
  deps_.wa_parse = gated_wa_parse(gate);
  const auto cancelled = gate->cancel_inside(cancel_, [this] { return wa_backfill(); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Cancelled);
  // The backfill shares the gated parse with the forward test but has its own lead in the message,
  // so a cancelled run can be told apart by its text.
  EXPECT_EQ(cancelled.error().message, "WhatsApp backfill: during parse");
  expect_no_copy_left();
}

}  // namespace
}  // namespace qm::sync
