/*
 * Runs the forward iMessage sync against a test service and a fixture backup, then inspects the
 * requests, log lines, cache database and result. Many tests first make a full run and clear the
 * recorded requests, so that later checks see the second run alone. Two kinds of state carry over
 * between runs: what the service has stored, and the cache database with its GUID ledger, read
 * mark and run-in-progress flag. Failures come from faults pushed to the service or from a parse
 * function placed in deps_.
 */
#include "sync/imessage_forward_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "support/imessage_run_fixture.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"

namespace qm::sync {
namespace {

using Json = nlohmann::ordered_json;
using test::ImessageRunBackup;

// Stops before the value of target_to because without an end date the run chooses it; tests
// compare this as a prefix.
constexpr std::string_view kFromQuery = "target_from=1980-01-01T00%3A00%3A00%2B00%3A00&target_to=";

// Returns the chat ids of a closing store call in the order sent. Such a call carries
// conversations without messages, so each one that has some is reported as a failure.
std::vector<std::string> closing_chats(const Json& call) {
  std::vector<std::string> ids;
  for (const auto& c : call["body"]) {
    EXPECT_TRUE(c["messages"].empty()) << c.dump();
    ids.push_back(c["chat_id"].get<std::string>());
  }
  return ids;
}

// Sums over all conversations of one store call; a closing call gives 0.
std::uint64_t messages_in(const Json& call) {
  std::uint64_t n = 0;
  for (const auto& c : call["body"]) n += c["messages"].size();
  return n;
}

class ImessageForwardRun : public test::ImessageRunTest {
 protected:
  // The marker has to be the last query parameter, so a closing call differs from its upload by
  // this ending alone.
  static bool closes(const Json& call) { return query_of(call).ends_with("&range_complete=true"); }

  // Every message of the fixture the service holds, each stored once.
  void expect_stored_once(const ImessageRunBackup& backup) {
    // Repeated runs may send a message more than once, so the receive counts are not compared:
    // both maps hold 1 per id, and equality means the same chats and ids, with nothing missing and
    // nothing extra.
    std::map<std::string, std::map<std::int64_t, std::uint64_t>> want;
    for (const auto& [chat, ids] : backup.uploadable()) {
      for (const auto id : ids) want[chat][id] = 1;
    }
    std::map<std::string, std::map<std::int64_t, std::uint64_t>> seen;
    for (const auto& [chat, ids] : stored_messages()) {
      for (const auto& [id, received] : ids) seen[chat][id] = 1;
      for (const auto& [id, received] : ids) EXPECT_GE(received, 1u) << chat << "/" << id;
    }
    EXPECT_EQ(seen, want);
  }

  ImessageRunBackup backup_;
};

TEST_F(ImessageForwardRun, FirstRunOfAFreshUser) {
  // Two rows left from earlier uploads. The service has no sync state for this user, so the run
  // must discard them before they can hide messages from the upload.
  test::seed_guid_ledger(db_, kUserId, {{"old-1", "backup", 1, 0, 0}, {"old-2", "backup", 2, 0, 0}});
  test::LogCapture logs;
  const auto result = forward(backup_.folder());
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto* cleared = logs.find("server has no iMessage sync state — stale GUID ledger cleared", "im_ledger");
  ASSERT_NE(cleared, nullptr);
  EXPECT_EQ(cleared->field("rows"), "2");
  EXPECT_EQ(logs.count("iMessage chat NEW — first upload under this chatId"), 4u);
  EXPECT_EQ(logs.count("iMessage chat EXISTING — server already has this chatId"), 0u);
  const auto* summary = logs.find("iMessage chat identity summary", "im_chat_id");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("server_known_chats"), "0");
  EXPECT_EQ(summary->field("new"), "4");
  // With no checkpoint there is no cursor to filter by, so the filter must not even log.
  EXPECT_EQ(logs.count("iMessage forward: per-chat lastId filter applied (dropped already-synced messages)"), 0u);

  const auto lines = request_lines();
  // State, upload and media come first, then the four chat completions; the eighth request is the
  // closing store call.
  ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "GET /imessages/sync-state");
  EXPECT_TRUE(lines[1].starts_with("POST /imessages/store/windows?" + std::string(kFromQuery))) << lines[1];
  EXPECT_EQ(lines[1].find("range_complete"), std::string::npos);
  EXPECT_EQ(lines[2], "POST /imessages/media_upload/windows");
  const std::vector<std::string> completions(lines.begin() + 3, lines.begin() + 7);
  EXPECT_EQ(completions, (std::vector<std::string>{"POST /imessages/chats/family/sync-complete",
                                                   "POST /imessages/chats/work/sync-complete",
                                                   "POST /imessages/chats/+15550003/sync-complete",
                                                   "POST /imessages/chats/+15550004/sync-complete"}));
  const auto stores = store_calls();
  ASSERT_EQ(stores.size(), 2u);
  // The closing call repeats the window of the upload exactly and adds the marker, so the service
  // closes the range that was really sent.
  EXPECT_EQ(query_of(stores[1]), query_of(stores[0]) + "&range_complete=true");
  // Names three of the four chats completed above; +15550004 is absent here although it had its
  // own completion.
  EXPECT_EQ(closing_chats(stores[1]), (std::vector<std::string>{"family", "work", "+15550003"}));

  EXPECT_EQ(run_in_progress(), 0);
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(3));
  EXPECT_EQ(result->media_unresolved, 1u);
  EXPECT_EQ(result->media_synced, ImessageRunBackup::kStaged);
  EXPECT_EQ(result->messages_synced, ImessageRunBackup::kVisible);
  EXPECT_EQ(result->messages_new, ImessageRunBackup::kVisible);
  EXPECT_EQ(result->chats_synced, 4u);
  EXPECT_EQ(result->oldest_message_at, "2023-06-01T10:00:00Z");
  EXPECT_FALSE(result->messages_uploaded);

  std::vector<std::string> files;
  std::string jpeg_latitude;
  const auto media = media_calls();
  ASSERT_EQ(media.size(), 1u);
  const auto& parts = media[0]["parts"];
  // Each file takes five form parts, with its name third and its latitude fourth. The bound i + 4
  // skips an incomplete last group instead of reading past the end.
  for (std::size_t i = 0; i + 4 < parts.size(); i += 5) {
    files.push_back(parts[i + 2]["value"].get<std::string>());
    if (files.back() == "IMG_0001.jpg") jpeg_latitude = parts[i + 3]["value"].get<std::string>();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, ImessageRunBackup::uploaded_files());  // neither the .mov nor the PDF
  // Comparing the beginning alone leaves the number of decimals open.
  EXPECT_TRUE(jpeg_latitude.starts_with("51.5")) << jpeg_latitude;

  expect_stored_once(backup_);
  // Eight new rows, and none of the two seeded ones, show that the ledger was emptied before this
  // run wrote to it.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = 'user-1' AND source = 'backup'"), 8);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_guid_ledger WHERE message_guid LIKE 'old-%'"), 0);
  // The temporary folder of the parse must be gone after a successful run.
  for (const auto& e : std::filesystem::directory_iterator(temp_.tmp())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quillmere_sms_parse_")) << e.path();
  }
}

// The phone wrote its newest message to sms.db's write-ahead log only: the run sends it with the rest.
TEST_F(ImessageForwardRun, AMessageOnlyInTheWriteAheadLogIsSent) {
  test::ScratchDir files;
  const auto sms = backup_.backup().blob(
      test::BackupFixture::file_id_for(test::BackupFixture::kHomeDomain, test::BackupFixture::kSmsPath));
  // Copied before the message is appended, while newer.db is copied after it. The database put
  // back below is the older one with the difference in its log, so a reader that ignores the log
  // would miss the message.
  std::filesystem::copy_file(sms, files.path() / "older.db");
  const auto logged = backup_.append_message(ImessageRunBackup::kWork, "logged", test::at(2023, 7, 1));
  std::filesystem::copy_file(sms, files.path() / "newer.db");
  backup_.backup().add_db_with_wal(test::BackupFixture::kHomeDomain, test::BackupFixture::kSmsPath,
                                   files.path() / "older.db", files.path() / "newer.db");

  const auto result = forward(backup_.folder());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(stored_messages()[std::string(ImessageRunBackup::kWork)].contains(logged));
  expect_stored_once(backup_);
}

TEST_F(ImessageForwardRun, NothingNewThenOneAppendedMessage) {
  ASSERT_TRUE(forward(backup_.folder()).has_value());
  ASSERT_TRUE(service_.clear_requests());
  test::LogCapture logs;
  auto again = forward(backup_.folder());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  for (const auto& call : store_calls()) EXPECT_EQ(messages_in(call), 0u);
  EXPECT_TRUE(store_calls().empty());  // no chat named: nothing to close
  EXPECT_TRUE(media_calls().empty());
  for (const auto& line : request_lines()) EXPECT_EQ(line.find("sync-complete"), std::string::npos) << line;
  // The expected result of a run with nothing to do: it was attempted, it succeeded, and
  // media_uploaded is 0 rather than unset. Comparing the whole struct also catches any other field
  // that is not at its default.
  SourceResult nothing;
  nothing.attempted = nothing.success = true;
  nothing.media_uploaded = 0;
  EXPECT_EQ(*again, nothing);
  const auto* filter = logs.find("iMessage forward: per-chat lastId filter applied (dropped already-synced messages)");
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->field("messages_after"), "0");
  EXPECT_EQ(filter->field("chats_with_cursor"), "4");

  ASSERT_TRUE(service_.clear_requests());
  // Naming chats changes an empty run: their range is closed and each is completed. "ghost" gets
  // its completion too but does not appear in the closing call.
  ASSERT_TRUE(forward(backup_.folder(), std::vector<std::string>{"family", "work", "ghost"}).has_value());
  const auto stores = store_calls();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_TRUE(closes(stores[0]));
  EXPECT_EQ(closing_chats(stores[0]), (std::vector<std::string>{"family", "work"}));
  std::vector<std::string> completions;
  for (const auto& line : request_lines()) {
    if (line.ends_with("/sync-complete")) completions.push_back(line);
  }
  EXPECT_EQ(completions, (std::vector<std::string>{"POST /imessages/chats/family/sync-complete",
                                                   "POST /imessages/chats/work/sync-complete",
                                                   "POST /imessages/chats/ghost/sync-complete"}));

  // Appended after the earlier runs, so its row id lies above the chat's cursor, and it must be
  // the one message in the next upload.
  const auto appended = backup_.append_message("family", "One more thing", test::at(2023, 6, 6, 9));
  ASSERT_TRUE(service_.clear_requests());
  const auto third = forward(backup_.folder());
  ASSERT_TRUE(third.has_value()) << third.error().display();
  const auto uploads = store_calls();
  ASSERT_FALSE(uploads.empty());
  ASSERT_EQ(messages_in(uploads[0]), 1u);
  EXPECT_EQ(uploads[0]["body"][0]["messages"][0]["message_id"], appended);
  EXPECT_EQ(third->messages_synced, 1u);
  expect_stored_once(backup_);
}

TEST_F(ImessageForwardRun, AnInterruptedRunIsRepeatedWhole) {
  struct Case {
    Json fault;
    SyncErrorKind kind;
  };
  // A hundred repetitions outlast the run's own retries, so the upload really fails, once by a
  // lost connection and once by a server error.
  const Case cases[] = {{{{"reset", true}, {"times", 100}}, SyncErrorKind::network},
                        {{{"status", 500}, {"times", 100}}, SyncErrorKind::server}};
  for (const auto& c : cases) {
    // Each case needs a service that holds nothing, or the check for no stored messages would see
    // those of the case before.
    restart_service();
    ASSERT_TRUE(service_.push_fault("POST imessages/store/windows", c.fault));
    SourceRunners runners;
    runners.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
    runners.imessage_forward = [this](const MessageRunInputs& in) { return run_imessage_forward(in, deps_); };
    SyncSourceSelection selection;
    selection.imessage = true;
    // Goes through sync_all instead of forward(), because the error kind is read from the
    // per-source result that sync_all returns.
    const auto results =
        sync_all(app_, backup_.folder().string(), selection, state_, cancel_, SyncMode::forward, runners);
    EXPECT_FALSE(results.imessage.success);
    EXPECT_EQ(results.imessage.error_kind, c.kind);
    // The flag stays set after a failure. The repeated run finds it, skips the cursor filter and
    // sends the whole window again, then clears it.
    EXPECT_EQ(run_in_progress(), 1);
    EXPECT_TRUE(stored_messages().empty());
    // The fault still has repetitions left, so it must be removed before the run that is meant to
    // succeed.
    ASSERT_EQ(service_.control("DELETE", "faults").status, 200);

    test::LogCapture logs;
    const auto repeated = forward(backup_.folder());
    ASSERT_TRUE(repeated.has_value()) << repeated.error().display();
    EXPECT_NE(logs.find("iMessage forward: previous run did not finish — re-uploading the window (server re-dedupes by "
                        "message_id)",
                        "resync"),
              nullptr);
    EXPECT_EQ(logs.count("iMessage forward: per-chat lastId filter applied (dropped already-synced messages)"), 0u);
    EXPECT_EQ(run_in_progress(), 0);
    expect_stored_once(backup_);
  }
}

// A clean run leaves a mark; the next reads only the rows after it, and still sends a message that
// reached the backup later with an older date. A missing photo, a mark of another database and an
// unfinished run each send the next read back to the whole window.
TEST_F(ImessageForwardRun, ALaterRunReadsOnlyWhatCameAfterTheLastCleanRun) {
  constexpr std::string_view kAfterMark = "iMessage forward: reading after the last clean run's mark";
  const auto marks = [&] { return rows("SELECT COUNT(*) FROM im_read_mark"); };
  ASSERT_TRUE(forward(backup_.folder()).has_value());
  EXPECT_EQ(marks(), 0);  // the direct chat's photo is not in the backup

  // With the photo now in the backup the run sends that one file, and since nothing is missing any
  // more it leaves the first mark.
  backup_.supply_missing_photo();
  ASSERT_TRUE(service_.clear_requests());
  {
    test::LogCapture logs;
    const auto refilled = forward(backup_.folder());
    ASSERT_TRUE(refilled.has_value()) << refilled.error().display();
    // No mark exists yet, so this run must still have read the whole window.
    EXPECT_EQ(logs.find(kAfterMark), nullptr);
    EXPECT_EQ(refilled->media_uploaded, std::optional<std::uint64_t>(1));
  }
  EXPECT_EQ(marks(), 1);

  // Dated before messages that are already uploaded but with a newer row id. Reading after the
  // mark goes by row, so this message is found, where a cut by date would lose it.
  const auto late = backup_.append_message(ImessageRunBackup::kWork, "Synced late from the cloud", test::at(2023, 5, 1));
  const auto fresh = backup_.append_message(ImessageRunBackup::kFamily, "And a photo", test::at(2023, 6, 7), 1);
  ASSERT_TRUE(service_.clear_requests());
  {
    test::LogCapture logs;
    const auto next = forward(backup_.folder());
    ASSERT_TRUE(next.has_value()) << next.error().display();
    const auto* read = logs.find(kAfterMark, "im_ledger");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->field("messages_read"), "3");  // the mark's own row and the two new ones
    std::set<std::int64_t> sent;
    for (const auto& call : store_calls()) {
      for (const auto& c : call["body"]) {
        for (const auto& m : c["messages"]) sent.insert(m["message_id"].get<std::int64_t>());
      }
    }
    // Both new messages go up and the mark's own row, though read again, does not.
    EXPECT_EQ(sent, (std::set<std::int64_t>{late, fresh}));
    EXPECT_EQ(media_calls().size(), 1u);
    expect_stored_once(backup_);
  }

  // Each statement spoils the saved state in one way. The first lambda makes the run that must
  // fall back to a whole read, the second checks what that run did.
  const MarkTamper tampers[] = {
      {"a mark of another database", "UPDATE im_read_mark SET last_guid = 'another-phone'"},
      {"an unfinished run", "UPDATE im_checkpoint SET run_in_progress = 1"},
  };
  expect_whole_reads(
      tampers, kAfterMark,
      [&] {
        const auto whole = forward(backup_.folder());
        if (!whole) ADD_FAILURE() << whole.error().display();
        return whole.has_value();
      },
      [&] {
        for (const auto& call : store_calls()) EXPECT_EQ(messages_in(call), 0u);  // the ledger still knows them all
        // The whole read ends clean, so it sets the mark again, and to the newest message; this
        // repairs the changed GUID of the first entry as well.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM im_read_mark WHERE last_guid = 'guid-" + std::to_string(fresh) + "'"), 1);
      });
}

// Files that did not go up leave their messages out of the ledger, and only those go again.
TEST_F(ImessageForwardRun, AnUploadCutOffInItsFilesSendsAgainOnlyTheirMessages) {
  // The fault hits the media endpoint alone: the messages themselves reach the service before the
  // run fails.
  ASSERT_TRUE(service_.push_fault("POST imessages/media_upload/windows", {{"reset", true}, {"times", 100}}));
  const auto cut = forward(backup_.folder());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(run_in_progress(), 1);
  // Eight messages, three of them with files that were to go up.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_guid_ledger"), 5);
  // A run that failed must leave no mark, or the next would read past the messages whose files are
  // still missing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_read_mark"), 0);

  ASSERT_EQ(service_.control("DELETE", "faults").status, 200);
  ASSERT_TRUE(service_.clear_requests());
  const auto again = forward(backup_.folder());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  std::uint64_t resent = 0;
  for (const auto& call : store_calls()) {
    for (const auto& conversation : call["body"]) {
      // Counts the messages with attachments across all calls; the closing call has no messages
      // and adds nothing. The check after it makes sure that no message without attachments was
      // sent a second time.
      for (const auto& m : conversation["messages"]) resent += m["attachments"].empty() ? 0 : 1;
      EXPECT_EQ(std::count_if(conversation["messages"].begin(), conversation["messages"].end(),
                              [](const Json& m) { return m["attachments"].empty(); }),
                0)
          << conversation.dump();
    }
  }
  EXPECT_EQ(resent, 3u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_guid_ledger"), 8);
  expect_stored_once(backup_);
}

TEST_F(ImessageForwardRun, AnEndDateBoundsTheWindowAndSkipsTheFilter) {
  // Gives every chat a cursor, so that the absence of the filter later is due to the end date and
  // not to missing cursors.
  ASSERT_TRUE(forward(backup_.folder()).has_value());
  // The two messages sit one second apart on either side of the end date. The end is exclusive:
  // 23:59:59 goes, midnight itself does not.
  const auto before = backup_.append_message("work", "Late on new year's eve", test::at(2022, 12, 31, 23, 59, 59));
  const auto at_end = backup_.append_message("work", "Happy new year", test::at(2023, 1, 1));
  ASSERT_TRUE(service_.clear_requests());
  test::LogCapture logs;
  const auto end = time::parse_wide_instant("2023-01-01T00:00:00Z");
  const auto result = forward(backup_.folder(), std::nullopt, *end);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto stores = store_calls();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_TRUE(query_of(stores[0]).ends_with("target_to=2023-01-01T00%3A00%3A00%2B00%3A00")) << query_of(stores[0]);
  std::vector<std::int64_t> sent;
  for (const auto& c : stores[0]["body"]) {
    for (const auto& m : c["messages"]) sent.push_back(m["message_id"].get<std::int64_t>());
  }
  // The older messages in the window are not sent again even without the cursor filter, because
  // the ledger from the first run knows them.
  EXPECT_EQ(sent, std::vector<std::int64_t>{before});
  EXPECT_NE(at_end, before);
  const auto* start = logs.find("orchestrator: iMessage forward sync starting (per-chat lastId cursor)");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->field("user_to"), "2023-01-01T00:00:00+00:00");
  // The four cursors were loaded; they are merely not applied.
  EXPECT_EQ(start->field("chats_with_cursor"), "4");
  EXPECT_EQ(logs.count("iMessage forward: per-chat lastId filter applied (dropped already-synced messages)"), 0u);
}

TEST_F(ImessageForwardRun, WithoutTheSyncStateTheWholeWindowGoes) {
  test::seed_guid_ledger(db_, kUserId, {{"old-1", "backup", 1, 0, 0}, {"old-2", "backup", 2, 0, 0}});
  // Four failures use up the attempts of this one request, after which the run goes on without the
  // state instead of failing.
  ASSERT_TRUE(service_.push_fault("GET imessages/sync-state", {{"status", 503}, {"times", 4}}));
  test::LogCapture logs;
  const auto result = forward(backup_.folder());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* warn =
      logs.find("iMessage forward: /imessages/sync-state fetch failed — uploading full window (server dedups)", "resync");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  const auto identity = logs.for_target("im_chat_id");
  // One summary line stands in for the lines per chat, since without the server's list no chat can
  // be called new or existing.
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].message,
            "iMessage chat identity: /imessages/sync-state unavailable this run —" + std::string(14, ' ') +
                "cannot tell NEW from EXISTING (not reporting them as new)");
  EXPECT_EQ(identity[0].field("total"), "4");
  // A failed fetch is not the same as an empty state: the old rows stay, while the fresh user's
  // were cleared.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_guid_ledger WHERE message_guid LIKE 'old-%'"), 2);
  const auto stores = store_calls();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_TRUE(closes(stores[1]));
}

TEST_F(ImessageForwardRun, AnEmptyDeltaDrainsTheRetryQueue) {
  ASSERT_TRUE(forward(backup_.folder()).has_value());
  // Puts one attachment in the retry queue after a full run, so the next run has no new message
  // but still has a file to send.
  test::queue_failed_attachment(db_, 9001, 1);
  ASSERT_TRUE(service_.clear_requests());
  test::LogCapture logs;
  const auto result = forward(backup_.folder());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto* drain = logs.find("iMessage forward: empty delta but retry queue non-empty — draining before completing",
                                "resync");
  ASSERT_NE(drain, nullptr);
  EXPECT_EQ(drain->field("pending"), "1");
  EXPECT_EQ(media_calls().size(), 1u);
  EXPECT_EQ(result->media_uploaded, std::optional<std::uint64_t>(1));
  EXPECT_EQ(result->media_new, 1u);
  // The entry is removed once its upload succeeds, so a later run does not send the file again.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM failed_attachments"), 0);
}

TEST_F(ImessageForwardRun, ServerLastIdFromTheProfile) {
  struct Case {
    Json extra;
    const char* logged;
  };
  // last_msg_id is used when last_imsg_id is absent, and ignored when both are there.
  // 1,500,000,000 is logged as 0 because ids that high belong to Mac uploads, while 999,999,999
  // passes unchanged, as does a negative id.
  const Case cases[] = {{{{"last_msg_id", 77}}, "77"},
                        {{{"last_imsg_id", 1'500'000'000}}, "0"},
                        {{{"last_imsg_id", -3}}, "-3"},
                        {{{"last_imsg_id", 999'999'999}, {"last_msg_id", 5}}, "999999999"}};
  for (const auto& c : cases) {
    set_imessage_extra(c.extra);
    test::LogCapture logs;
    ASSERT_TRUE(forward(backup_.folder()).has_value());
    const auto* start = logs.find("orchestrator: iMessage forward sync starting (per-chat lastId cursor)");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->field("server_last_imsg_id"), c.logged) << c.extra.dump();
    EXPECT_EQ(start->field("allowed_from_date"), "1980-01-01T00:00:00+00:00");
    EXPECT_EQ(start->field("user_to"), "");
  }
}

TEST_F(ImessageForwardRun, PhotosTheBackupCannotSupply) {
  // The service knows the account, so the ledger is kept.
  ASSERT_TRUE(service_.set_sync_state(kEmail, "imessage",
                                      {{"checkpoints", {{{"chatId", "family"}}}}, {"ranges", Json::array()}}));
  const auto id = backup_.append_message("family", "Two photos", test::at(2023, 6, 7), 2);
  const std::string guid = "guid-" + std::to_string(id);
  // The Mac upload resolved one of three photos. The backup lists two for this message, so the
  // expected gap is 2 - 1 = 1.
  test::seed_guid_ledger(db_, kUserId, {{guid, "mac_messages", 1'000'000'000 + id, 3, 1}});
  const auto result = forward(backup_.folder());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->photos_not_in_backup, 1u);
  EXPECT_EQ(rows("SELECT backup_seen FROM im_guid_ledger WHERE message_guid = '" + guid + "'"), 1);
  const auto next = forward(backup_.folder());
  ASSERT_TRUE(next.has_value());
  // The first run marked the row as seen, so the gap is reported once; at 0 the key is left out of
  // the JSON altogether.
  EXPECT_EQ(next->photos_not_in_backup, 0u);
  EXPECT_FALSE(to_json(*next).contains("photosNotInBackup"));
}

// Makes a parse that passes through the gate and then returns an empty result. The function holds
// its own share of the gate, so the gate lives as long as either the test or the parse still needs
// it.
ImessageParseFn gated_parse(std::shared_ptr<test::SeamGate> gate) {
  return [gate](const std::filesystem::path&, std::optional<std::int64_t>, std::optional<time::SystemTime>,
                std::optional<time::SystemTime>, const std::optional<std::vector<std::string>>&,
                std::int64_t) -> error::Result<imessage::ParsedImessage> {
    gate->pass();
    return imessage::ParsedImessage{};
  };
}

TEST_F(ImessageForwardRun, CancelWhileTheParseRuns) {
  auto gate = std::make_shared<test::SeamGate>();
  deps_.parse = gated_parse(gate);
  // Cancels while the parse is inside the gate, so the run has to notice it during the parse and
  // not at a check before or after.
  const auto result = gate->cancel_inside(cancel_, [this] { return forward(backup_.folder()); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "iMessage: during parse");
  // A cancelled parse must leave no trace: neither the ledger table nor the attachment folder may
  // have been created by then.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'im_guid_ledger'"), 0);
  EXPECT_FALSE(std::filesystem::exists(temp_.tmp() / "quillmere_attachments"));
}

TEST_F(ImessageForwardRun, ACancelledParseCancelsTheLaterSources) {
  auto gate = std::make_shared<test::SeamGate>();
  deps_.parse = gated_parse(gate);
  SourceRunners runners;
  runners.fetch_profile = [this](const auth::AccountServices&) -> ProfileOutcome { return std::optional(profile_); };
  runners.imessage_forward = [this](const MessageRunInputs& in) { return run_imessage_forward(in, deps_); };
  // Would succeed at once if called, so the "cancelled" result for WhatsApp below shows that the
  // cancellation reached the later source.
  runners.whatsapp_forward = [](const MessageRunInputs&) -> error::Result<SourceResult> { return SourceResult{}; };
  SyncSourceSelection selection;
  selection.imessage = selection.whatsapp = true;
  const std::string backup = backup_.folder().string();
  const auto results = gate->cancel_inside(
      cancel_, [&] { return sync_all(app_, backup, selection, state_, cancel_, SyncMode::forward, runners); });
  EXPECT_EQ(results.imessage.error, "cancelled");
  EXPECT_EQ(results.whatsapp.error, "cancelled");
  bool whatsapp_skipped = false;
  // The message may be in any of the progress events, so all are searched.
  for (const auto& e : app_->named("orchestrator-progress")) {
    whatsapp_skipped |= e.payload["message"] == "WhatsApp sync cancelled before start";
  }
  EXPECT_TRUE(whatsapp_skipped);
}

TEST_F(ImessageForwardRun, AParseThatThrowsOrFails) {
  deps_.parse = [](const std::filesystem::path&, std::optional<std::int64_t>, std::optional<time::SystemTime>,
                   std::optional<time::SystemTime>, const std::optional<std::vector<std::string>>&,
                   std::int64_t) -> error::Result<imessage::ParsedImessage> {
    // An exception inside the parse becomes an Internal error with a fixed text; the words of the
    // exception do not appear in it.
    throw std::runtime_error("reader blew up");
  };
  const auto thrown = forward(backup_.folder());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(thrown.error().code, error::codes::internal_unspecified);
  EXPECT_EQ(thrown.error().message, "iMessage parse task panicked: task panicked");

  deps_.parse = [](const std::filesystem::path&, std::optional<std::int64_t>, std::optional<time::SystemTime>,
                   std::optional<time::SystemTime>, const std::optional<std::vector<std::string>>&,
                   std::int64_t) -> error::Result<imessage::ParsedImessage> {
    // An error that the parse returns, unlike one it throws, must reach the caller unchanged, kind
    // and message included.
    return error::fail(error::AppError::parse("sms.db not found in Manifest.db"));
  };
  const auto failed = forward(backup_.folder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error::AppError::parse("sms.db not found in Manifest.db"));
}

}  // namespace
}  // namespace qm::sync
