/*
 * Runs the Mac Messages source end to end against a generated chat.db, a test service and a local
 * database. A run asks the service for its sync state, takes a snapshot of chat.db, filters the
 * messages by coverage and cursor, stores the rest, closes the ranges and works through the media
 * queue. The cursor and queue outlive a run, so several tests prepare them first or run twice. The
 * last tests swap the snapshot step for a stub to cancel or throw inside it.
 */
#include "sync/mac_messages_run.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/image_fixtures.h"
#include "support/imessage_run_fixture.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;
using test::at;

// Added to a chat.db ROWID to form the id used for upload and in the cursor, so row 36 becomes
// 1000000036. Attachment ids are shifted the same way.
constexpr std::int64_t kMac = 1'000'000'000;
constexpr std::int64_t kMacRows = 35;

// The fixture home's chat.db: ROWIDs 1..35 an hour apart from 2022-02-01T00:00:00Z, taking turns in
// "family" (from 1), "work" and "+15550003"; messages 2, 5, .. 17 carry one photo each (files under the
// home folder).
class MacMessagesRun : public test::ImessageRunTest {
 protected:
  void SetUp() override {
    ImessageRunTest::SetUp();
    const auto ann = builder_.handle("+15550001");
    const auto bo = builder_.handle("+15550002");
    const auto cy = builder_.handle("+15550003");
    chats_ = {builder_.chat({.identifier = "family", .style = 43, .handles = {ann, bo}}),
              builder_.chat({.identifier = "work", .style = 45, .handles = {bo}}),
              builder_.chat({.identifier = "+15550003", .style = 45, .handles = {cy}})};
    const std::int64_t senders[] = {ann, bo, cy};
    for (std::int64_t row = 1; row <= kMacRows; ++row) {
      // Rows 1, 4, 7 go to chat 0, rows 2, 5, 8 to chat 1 and rows 3, 6, 9 to chat 2. The same
      // index picks the sender, who is therefore a member of the chat.
      const auto chat = static_cast<std::size_t>((row - 1) % 3);
      builder_.message({.text = "mac " + std::to_string(row), .date = at(2022, 2, 1) + std::chrono::hours(row - 1),
                        .is_from_me = 0, .handle = senders[chat], .chats = {chats_[chat]}, .rowid = row});
    }
    // Gives six photos, on rows 2, 5, 8, 11, 14 and 17, which all fall in "work". The database
    // stores each path with a leading "~/", while the file itself is written under the test home,
    // so the run has to resolve the one to the other.
    for (std::int64_t row = 2; row <= 17; row += 3) {
      const std::string relative = "Library/Messages/Attachments/" + std::to_string(row) + "/IMG_" +
                                   std::to_string(row) + ".jpg";
      test::write_file(temp_.home() / relative,
                       test::media::encode(test::media::pattern(16, 16), media::ImageFormat::Jpeg));
      builder_.attachment({.filename = "~/" + relative, .mime_type = "image/jpeg"}, {row});
    }
    write_chat_db();
  }

  // Writes whatever the builder holds at that moment; a test that adds messages must call it again
  // before the next run sees them.
  void write_chat_db() { builder_.write(temp_.home() / "Library/Messages/chat.db"); }

  error::Result<SourceResult> mac(std::optional<std::vector<std::string>> chats = std::nullopt,
                                  std::optional<time::WideInstant> from = std::nullopt) {
    auto in = inputs(backup_text_, std::move(chats));
    in.from = from;
    return run_mac_messages(in, deps_);
  }

  // An empty table reads as 0, but the table itself must exist. Tests that expect no table query
  // sqlite_master instead.
  std::int64_t cursor() { return rows("SELECT COALESCE(MAX(last_id), 0) FROM mac_messages_cursor"); }
  // Merges the chats and sorts, so the result does not depend on upload order. An id stored under
  // two chats would appear twice and break an exact comparison.
  std::vector<std::int64_t> stored_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& [chat, messages] : stored_messages()) {
      for (const auto& [id, received] : messages) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Picks the store calls whose query ends with the completion flag, so the flag has to be the
  // last parameter to be found here.
  std::vector<Json> closing_calls() {
    std::vector<Json> out;
    for (auto& call : store_calls()) {
      if (query_of(call).ends_with("&range_complete=true")) out.push_back(std::move(call));
    }
    return out;
  }

  test::SmsDbBuilder builder_{backup::SmsSchema::Modern};
  std::vector<std::int64_t> chats_;
};

TEST_F(MacMessagesRun, FirstRunUploadsEveryMessageUnderTheMacIds) {
  // A rejection would be retried until its tries are spent and the row pruned; a batch the service
  // fails keeps its rows queued.
  ASSERT_TRUE(service_.set_media_upload_script({{"status_batch_with", {{std::to_string(kMac + 1), 503}}}}));
  // The scripted 503 is for attachment 1000000001, the first photo, so its row is still in
  // failed_attachments for the checks below.
  const auto result = mac();
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto lines = request_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "GET /imessages/sync-state");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("sync-complete"), std::string::npos) << line;
    EXPECT_EQ(line.find("/imessages/sync_complete"), std::string::npos) << line;
  }
  for (const auto& call : store_calls()) EXPECT_TRUE(query_of(call).starts_with("target_from=")) << query_of(call);
  std::vector<std::int64_t> want;
  for (std::int64_t row = 1; row <= kMacRows; ++row) want.push_back(kMac + row);
  EXPECT_EQ(stored_ids(), want);

  // The cursor ends at the highest id of the snapshot, 1000000035.
  EXPECT_EQ(cursor(), kMac + kMacRows);
  EXPECT_GT(rows("SELECT COUNT(*) FROM im_guid_ledger WHERE source = 'mac_messages'"), 0);
  EXPECT_EQ(test::query_text(db_, "SELECT backup_path FROM failed_attachments WHERE attachment_id = 1000000001"),
            "mac:chat.db");
  // Queue rows from this source all carry the same marker in place of a backup path.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM failed_attachments WHERE backup_path <> 'mac:chat.db'"), 0);
  EXPECT_TRUE(result->media_uploaded.has_value());
  EXPECT_EQ(result->history_floor_chats, 0u);
  const auto j = to_json(*result);
  EXPECT_FALSE(j.contains("historyFloor"));
  EXPECT_FALSE(j.contains("photosNotInBackup"));
  EXPECT_EQ(closing_calls().size(), 1u);
}

// With chat.db removed, a snapshot taken first would fail with "Cannot open chat.db". Getting the
// HTTP error instead shows that the sync state is fetched first and that its failure ends the run.
// The missing cursor table shows that the run stopped before preparing its local tables.
TEST_F(MacMessagesRun, WithoutTheSyncStateTheSnapshotNeverStarts) {
  std::filesystem::remove(temp_.home() / "Library/Messages/chat.db");
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"status", 503}, {"times", 4}}));
  const auto result = mac();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "net.http_5xx");
  EXPECT_FALSE(result.error().message.starts_with("Cannot open chat.db")) << result.error().message;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mac_messages_cursor'"), 0);
}

// The first run leaves the cursor at 1000000035, so of the 36 rows now in chat.db only the new one
// is sent. The request log is cleared in between, so the calls counted below belong to the second
// run.
TEST_F(MacMessagesRun, ASecondRunSendsWhatIsAboveTheCursor) {
  ASSERT_TRUE(mac().has_value());
  builder_.message({.text = "late", .date = at(2022, 2, 3), .is_from_me = 0, .handle = 1, .chats = {chats_[0]},
                    .rowid = 36});
  write_chat_db();
  ASSERT_TRUE(service_.clear_requests());
  const auto again = mac(std::vector<std::string>{"family", "work"});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  std::vector<std::int64_t> sent;
  for (const auto& call : store_calls()) {
    for (const auto& c : call["body"]) {
      for (const auto& m : c["messages"]) sent.push_back(m["message_id"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(sent, std::vector<std::int64_t>{kMac + 36});
  EXPECT_EQ(cursor(), kMac + 36);
  // One closing call names both selected chats, including the one without new messages, so that
  // its range can be completed too.
  const auto closing = closing_calls();
  ASSERT_EQ(closing.size(), 1u);
  std::vector<std::string> stubs;
  for (const auto& c : closing[0]["body"]) stubs.push_back(c["chat_id"].get<std::string>());
  EXPECT_EQ(stubs, (std::vector<std::string>{"family", "work"}));  // work had nothing new

  // A stored cursor above every id in chat.db must stay where it is: the highest id is 1000000036,
  // and writing that would move the cursor backwards.
  test::exec_sql(db_, "UPDATE mac_messages_cursor SET last_id = 1000000500");
  ASSERT_TRUE(mac().has_value());
  EXPECT_EQ(cursor(), kMac + 500);
}

// The complete ranges have no start and end in 2030, so they cover all 35 messages, and with no
// cursor yet the filter keeps none. The run still sends the one attachment queued beforehand and
// reports it as uploaded. It also moves the cursor to the last row, since covered messages count
// as handled, and leaves the earlier staged file in place.
TEST_F(MacMessagesRun, NothingLeftSendsTheQueueAlone) {
  ASSERT_TRUE(service_.set_sync_state(
      kEmail, "imessage",
      {{"checkpoints", {{{"chatId", "family"}}}},
       {"ranges", Json::array({{{"chatRef", "family"}, {"targetTo", "2030-01-01T00:00:00Z"}, {"status", "complete"}},
                               {{"chatRef", "work"}, {"targetTo", "2030-01-01T00:00:00Z"}, {"status", "complete"}},
                               {{"chatRef", "+15550003"}, {"targetTo", "2030-01-01T00:00:00Z"}, {"status", "complete"}}})}}));
  test::queue_failed_attachment(db_, 9001, 1);
  const auto kept = temp_.tmp() / "quillmere_attachments" / "left.jpg";
  test::write_file(kept, "staged earlier");
  test::LogCapture logs;
  const auto result = mac();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* filter = logs.find("Mac Messages: server-coverage date filter applied", "im_diag");
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->field("messages_after"), "0");
  EXPECT_EQ(media_calls().size(), 1u);
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(cursor(), kMac + kMacRows);
}

// Seeding comes first because SQLite refuses a trigger on a table that does not exist. Insert and
// update are both blocked, so the write fails whichever form it takes. The messages are already
// stored by then, so the run succeeds and still closes its ranges; the cursor stays at 0, which
// the next run reads as no cursor.
TEST_F(MacMessagesRun, ACursorThatCannotBeWrittenIsOnlyAWarning) {
  test::seed_guid_ledger(db_, kUserId, {});
  test::exec_sql(db_,
                 "CREATE TRIGGER no_cursor_insert BEFORE INSERT ON mac_messages_cursor BEGIN SELECT RAISE(FAIL, "
                 "'cursor blocked'); END; CREATE TRIGGER no_cursor_update BEFORE UPDATE ON mac_messages_cursor BEGIN "
                 "SELECT RAISE(FAIL, 'cursor blocked'); END;");
  test::LogCapture logs;
  const auto result = mac();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* warn = logs.find("Mac Messages: cursor write failed", "im_ledger");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_EQ(closing_calls().size(), 1u);
  EXPECT_EQ(cursor(), 0);
}

// The server covers "family" from 2021-06-01, while the Mac's oldest message there is row 1 of
// 2022-02-01. The window starts in 2019, so it does not hide that gap. The other two chats have no
// range to compare with, hence a count of 1. The reported floor is written with a +00:00 offset,
// not with Z.
TEST_F(MacMessagesRun, HistoryFloorInARun) {
  ASSERT_TRUE(service_.set_sync_state(
      kEmail, "imessage",
      {{"checkpoints", {{{"chatId", "family"}}}},
       {"ranges", Json::array({{{"chatRef", "family"},
                                {"targetTo", "2021-07-01T00:00:00Z"},
                                {"coveredFrom", "2021-06-01T00:00:00Z"},
                                {"coveredThrough", "2021-06-30T00:00:00Z"},
                                {"status", "in_progress"}}})}}));
  test::LogCapture logs;
  const auto result = mac(std::nullopt, time::parse_wide_instant("2019-01-01T00:00:00Z").value());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* warn = logs.find("Mac Messages: history floor — server holds older history than this Mac", "im_diag");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("chats"), "1");
  EXPECT_EQ(result->history_floor_chats, 1u);
  EXPECT_EQ(result->history_floor, "2022-02-01T00:00:00+00:00");
}

// Stands in for the snapshot: it waits at the gate, then returns an empty snapshot and no error.
// The lambda holds its own shared_ptr, so the gate lives as long as any copy of the function, even
// if the snapshot outlasts the caller.
MacSnapshotFn gated_snapshot(std::shared_ptr<test::SeamGate> gate) {
  return [gate](std::optional<time::SystemTime>, std::optional<time::SystemTime>,
                const std::optional<std::vector<std::string>>&) -> error::Result<imessage::MacMessagesSnapshot> {
    gate->pass();
    return imessage::MacMessagesSnapshot{};
  };
}

// The snapshot itself succeeds once let through, so the Cancelled result comes from the run
// noticing the token, not from a failed parse. Neither the cursor nor the ledger table exists
// afterwards: a run cancelled at this point has written no progress.
TEST_F(MacMessagesRun, CancelWhileTheSnapshotRuns) {
  auto gate = std::make_shared<test::SeamGate>();
  deps_.snapshot = gated_snapshot(gate);
  const auto result = gate->cancel_inside(cancel_, [this] { return mac(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "Mac Messages: during parse");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('mac_messages_cursor', 'im_guid_ledger')"), 0);
}

// Only the Mac source runs for real; the WhatsApp and gallery stubs would report success if their
// results were used. The shared token is cancelled during the first source, so the later two must
// end as cancelled too.
TEST_F(MacMessagesRun, ACancelledSnapshotCancelsTheLaterSources) {
  auto gate = std::make_shared<test::SeamGate>();
  deps_.snapshot = gated_snapshot(gate);
  SourceRunners runners;
  runners.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
  runners.mac_messages = [this](const MessageRunInputs& in) { return run_mac_messages(in, deps_); };
  runners.whatsapp_forward = [](const MessageRunInputs&) -> error::Result<SourceResult> { return SourceResult{}; };
  runners.gallery = [](GalleryRunInputs) -> error::Result<gallery::GallerySyncOutcome> {
    return gallery::GallerySyncOutcome{};
  };
  SyncSourceSelection selection;
  selection.mac_messages = selection.whatsapp = selection.gallery = true;
  const auto results = gate->cancel_inside(
      cancel_, [&] { return sync_all(app_, "", selection, state_, cancel_, SyncMode::forward, runners); });
  EXPECT_EQ(results.mac_messages.error, "cancelled");
  EXPECT_EQ(results.whatsapp.error, "cancelled");
  EXPECT_EQ(results.gallery.error, "cancelled");
  // The messages tell the two situations apart: the first source was cancelled while running, the
  // others before start. Their order is the order in which the sources are handled.
  std::vector<std::string> failed;
  for (const auto& e : app_->named("orchestrator-progress")) {
    if (e.payload["stage"] == "source_failed") {
      failed.push_back(e.payload["currentSource"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"imessage: Mac Messages sync cancelled",
                                              "whatsapp: WhatsApp sync cancelled before start",
                                              "gallery: Gallery sync cancelled before start"}));
}

// An exception from the snapshot must come back as an Internal error instead of leaving
// run_mac_messages. The message is a fixed text, so the exception's own words are not passed on in
// it.
TEST_F(MacMessagesRun, ASnapshotThatThrows) {
  deps_.snapshot = [](std::optional<time::SystemTime>, std::optional<time::SystemTime>,
                      const std::optional<std::vector<std::string>>&) -> error::Result<imessage::MacMessagesSnapshot> {
    throw std::runtime_error("snapshot blew up");
  };
  const auto result = mac();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(result.error().message, "Mac Messages parse task panicked: task panicked");
}

}  // namespace
}  // namespace qm::sync
