/*
 * Runs the reporting commands end to end against a scripted sync service, a temporary folder and
 * captured log lines. The history and chat-state tests queue replies or faults on the service,
 * call the command, then check its answer, the requests that went out and the lines it logged. The
 * detection and pending-count tests need no service: they build backup manifests, databases or
 * broken files on disk and read the answer. Queued faults, the request log and the signed-in
 * session are shared within a test, so a step that counts requests first clears the log or signs
 * in again.
 */
#include "commands/report_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/sync_run_command.h"
#include "db/cache_db.h"
#include "support/backup_fixture.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"
#include "support/run_history_fixtures.h"
#include "support/sql_helpers.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Goes through the record's text form, so seeded local rows and scripted service rows are built
// the same way and differ only in the arguments given here.
ordered_json record_json(const char* id, const char* finished, const char* mode = "forward") {
  return ordered_json::parse(test::run_record_text(test::run_record(id, finished, mode)));
}

// A row without a runId yields an empty string instead of being dropped, so the list keeps its
// length and the gap shows up in the comparison.
std::vector<std::string> ids_of(const ordered_json& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.value("runId", ""));
  return out;
}

// Signs in with user id u1, since local rows are picked by user: a row seeded for u2 must not
// appear in any list made here.
class ListSyncRuns : public test::CommandServiceTest {
 protected:
  void SetUp() override {
    CommandServiceTest::SetUp();
    set_user("u1");
  }
  // Unwraps the result directly because these tests expect an answer even when the service or the
  // store fails; failures show up as fewer rows and a log line, not as an error.
  ordered_json list(std::optional<std::uint64_t> limit) { return *list_sync_runs(*state_, limit); }
};

TEST_F(ListSyncRuns, TheLimitReachesTheServiceCappedAtAHundred) {
  struct Case {
    std::optional<std::uint64_t> limit;
    const char* query;
  };
  for (const Case c : {Case{250, "limit=100"}, Case{std::nullopt, "limit=50"}, Case{0, "limit=0"}, Case{3, "limit=3"}}) {
    // Empties the request log so that the count of one GET below covers this case alone.
    ASSERT_TRUE(service_.clear_requests());
    const auto runs = list(c.limit);
    const auto gets = requests_to("/sync-runs", "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["query"], c.query);
    EXPECT_EQ(runs, ordered_json::array());
  }
  EXPECT_EQ(effective_run_limit(std::nullopt), 50u);
  EXPECT_EQ(effective_run_limit(250), 100u);
  EXPECT_EQ(effective_run_limit(0), 0u);
}

// Run "both" exists on each side with the same finish time but a different mode, so the backfill
// mode in the merged row tells that the service's version won. Run "other" has the newest finish
// time of the local rows, so it would come near the top if rows of another user were let through.
TEST_F(ListSyncRuns, LocalAndServiceRowsMergeByRunIdWithTheServicesVersion) {
  test::seed_sync_runs(db(), {{.run_id = "both", .user_id = "u1", .finished_at = "2024-05-02T10:00:00Z",
                               .record_json = record_json("both", "2024-05-02T10:00:00Z").dump()},
                              {.run_id = "local", .user_id = "u1", .finished_at = "2024-05-01T10:00:00Z",
                               .record_json = record_json("local", "2024-05-01T10:00:00Z").dump()},
                              {.run_id = "other", .user_id = "u2", .finished_at = "2024-05-09T10:00:00Z",
                               .record_json = record_json("other", "2024-05-09T10:00:00Z").dump()}});
  ASSERT_TRUE(service_.add_sync_runs(kEmail, ordered_json::array({record_json("both", "2024-05-02T10:00:00Z", "backfill"),
                                                                 record_json("remote", "2024-05-03T10:00:00Z")})));
  const auto runs = list(std::nullopt);
  EXPECT_EQ(ids_of(runs), (std::vector<std::string>{"remote", "both", "local"}));
  EXPECT_EQ(runs[1]["mode"], "backfill");

  // The service failing leaves the local rows, with one WARN.
  ASSERT_TRUE(service_.push_fault("GET sync-runs", {{"status", 500}, {"body", "down"}}));
  // Capturing starts after the successful call, so the warning found below belongs to the failed
  // one. The list it returns lacks "remote", which shows that the first call did not leave the
  // service's rows in the local store.
  test::LogCapture cap;
  const auto local_only = list(std::nullopt);
  EXPECT_EQ(ids_of(local_only), (std::vector<std::string>{"both", "local"}));
  const auto* warn = cap.find("list_sync_runs: server fetch failed — falling back to local rows", kCommandsTarget);
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("error"), "sync-runs GET HTTP 500: down");
}

// Two different reasons lead to the same empty array. Being signed out is a normal state and logs
// nothing under the commands target, while a store that can't be opened is logged. In neither case
// is a request sent, even though the second one has a signed-in user.
TEST_F(ListSyncRuns, WithoutAUserOrAStoreTheAnswerIsEmpty) {
  {
    SCOPED_TRACE("signed out");
    session_->clear();
    ASSERT_TRUE(service_.clear_requests());
    test::LogCapture cap;
    EXPECT_EQ(list(std::nullopt), ordered_json::array());
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(cap.for_target(kCommandsTarget).size(), 0u);
  }
  {
    SCOPED_TRACE("no cache folder");
    sign_in_afresh();
    set_user("u1");
    // A regular file stands where a parent folder would have to be, so no directory can be created
    // below it and opening the store must fail.
    std::ofstream(temp_.root() / "plain") << "x";
    temp_.env().roaming_data = temp_.root() / "plain" / "below";
    test::LogCapture cap;
    EXPECT_EQ(list(std::nullopt), ordered_json::array());
    EXPECT_NE(cap.find("list_sync_runs: store open failed — server-only view unavailable too"), nullptr);
    EXPECT_TRUE(service_.requests().empty());
  }
}

// Rows are compared as instants, not as text. "b" at 12:00+02:00 is 10:00Z, so "c" at half a
// second past ten goes before it. "a" would tie with "b", but the service's row replaces it with a
// 2023 time and moves it behind. Times that can't be parsed go last, and "bad" stays ahead of
// "empty" because it was inserted first.
TEST(ListSyncRunsMerge, OrdersByInstantNewestFirstKeepingInsertionOrderForTies) {
  const auto rec = [](const char* id, const char* at) { return test::run_record(id, at); };
  auto merged = merge_runs({rec("a", "2024-01-01T10:00:00Z"), rec("bad", "yesterday"), rec("b", "2024-01-01T12:00:00+02:00"),
                            rec("c", "2024-01-01T10:00:00.5Z"), rec("empty", "")},
                           {rec("d", "2024-01-02T00:00:00Z"), rec("a", "2023-01-01T00:00:00Z"), rec("d", "2024-01-03T00:00:00Z")},
                           10);
  std::vector<std::string> ids;
  for (const auto& r : merged) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a", "bad", "empty"}));
  EXPECT_EQ(merged[0].finished_at, "2024-01-03T00:00:00Z");  // the later service row replaced the earlier

  // Sorting comes before the cut: with a limit of 1, "x" is first in the input but has no readable
  // time, so "y" is the row that is kept.
  auto cut = merge_runs({rec("x", "nope"), rec("y", "2024-01-01T00:00:00Z")}, {}, 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].run_id, "y");
}

// Hands back the result still wrapped, unlike the history helper, because these tests look at the
// error's kind, code and message too.
class ChatSyncSummary : public test::CommandServiceTest {
 protected:
  error::Result<ordered_json> summary(const std::string& source, const std::string& chat) {
    return get_chat_sync_summary(*state_, source, chat);
  }
};

// Pins form encoding rather than plain percent encoding: a space becomes "+", so a literal plus
// must become %2B or the two would read alike. The two UTF-8 bytes of é are escaped one by one,
// "~" is escaped as well, and "*", "-", "." and "_" stay as they are. An empty chat is still sent
// as an empty parameter.
TEST_F(ChatSyncSummary, TheQueryIsFormEncodedSourceFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"+44 20 7946 0958", "source=whatsapp&chatRef=%2B44+20+7946+0958"},
      {"a&b=c/\xc3\xa9~", "source=whatsapp&chatRef=a%26b%3Dc%2F%C3%A9%7E"},
      {"", "source=whatsapp&chatRef="},
      {"me@x.org*-._", "source=whatsapp&chatRef=me%40x.org*-._"},
  };
  for (const auto& [chat, query] : cases) {
    ASSERT_TRUE(service_.clear_requests());
    const auto got = summary("whatsapp", chat);
    ASSERT_TRUE(got) << got.error().display();
    const auto gets = requests_to("/sync-summary", "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["query"], query);
    // Nothing was stored for these chats, yet the answer carries both sources with zero counts, so
    // a reader of the totals needs no check for missing keys.
    EXPECT_EQ(*got, ordered_json::parse(R"({"ranges":[],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{"messages":0,"media":0}}})"));
  }
}

// Decoding is lenient about what is absent or unknown and strict about what is present. Missing
// optional times and ids come out as null, missing counts as 0, and the unknown keys "note" and
// "v" are dropped. A count of -1 passes through, since only the type and the range of the number
// are checked. Keys are written in a fixed order, whatever order the reply had.
TEST_F(ChatSyncSummary, TheReplyIsDecodedStrictlyAndWrittenWithEveryKey) {
  ASSERT_TRUE(service_.set_sync_summary(kEmail, "whatsapp", "J@s", ordered_json::parse(
      R"({"totals":{"whatsapp":{"media":4}},"ranges":[{"status":"complete","source":"whatsapp","chatRef":"J@s","targetTo":"2024-02-01T00:00:00Z","messageCount":-1,"firstMsgId":null,"note":"x"}],"v":2})")));
  const auto got = summary("whatsapp", "J@s");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->dump(),
            R"({"ranges":[{"source":"whatsapp","chatRef":"J@s","targetFrom":null,"targetTo":"2024-02-01T00:00:00Z","coveredFrom":null,"coveredThrough":null,"firstMsgId":null,"lastMsgId":null,"status":"complete","messageCount":-1,"mediaCount":0}],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{"messages":0,"media":4}}})");

  // Each body breaks one rule. 1e3 is a whole number but written as a float, and the two long
  // numbers lie one step outside the signed 64-bit range at either end. A repeated known key, a
  // missing or null targetTo, a fraction, a null count and text after the JSON value are refused
  // as well. A count may be left out, but it may not be null.
  const char* undecodable[] = {
      R"({"ranges":[{"source":"s","chatRef":"c","targetTo":"t","status":"x","mediaCount":1e3}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","targetTo":"t","status":"x","lastMsgId":-9223372036854775809}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","chatRef":"d","targetTo":"t","status":"x"}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","status":"x"}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","targetTo":null,"status":"x"}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","targetTo":"t","status":"x","messageCount":2.5}]})",
      R"({"ranges":[{"source":"s","chatRef":"c","targetTo":"t","status":"x","messageCount":9223372036854775808}]})",
      R"({"totals":{"imessage":{"messages":null}}})",
      "{} x",
  };
  for (const char* body : undecodable) {
    ASSERT_TRUE(service_.push_fault("sync-summary", {{"status", 200}, {"body", body}}));
    const auto r = summary("whatsapp", "J@s");
    ASSERT_FALSE(r) << body;
    const auto j = r.error().serialize();
    // The HTTP exchange itself went well with a 200, so the error has the general network code and
    // names neither a status nor an endpoint.
    EXPECT_EQ(j["kind"], "Network") << body;
    EXPECT_EQ(j["code"], "net.unspecified") << body;
    EXPECT_FALSE(j.contains("status")) << body;
    EXPECT_FALSE(j.contains("endpoint")) << body;
    EXPECT_TRUE(r.error().message.starts_with("sync-summary decode: ")) << r.error().message;
  }
  // Repeats are refused only for keys the decoder knows: "extra" and "zz" each appear twice here
  // and the reply still decodes, whereas the doubled chatRef above did not.
  ASSERT_TRUE(service_.push_fault("sync-summary", {{"status", 200}, {"body", R"({"ranges":[{"source":"s","chatRef":"c","targetTo":"t","status":"x","extra":1,"extra":2}],"zz":1,"zz":2})"}}));
  EXPECT_TRUE(summary("whatsapp", "J@s"));
}

// A single scripted 502 is enough to fail the call, so it is not tried again. A single 401 instead
// forces a token refresh and one more request, which succeeds here because the fault was used up
// by the first.
TEST_F(ChatSyncSummary, StatusesAnd401sFollowTheOneServicePattern) {
  ASSERT_TRUE(service_.push_fault("sync-summary", {{"status", 502}, {"body", "Bad gateway"}}));
  auto r = summary("imessage", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().serialize().dump(),
            R"({"kind":"Network","code":"net.http_5xx","status":502,"endpoint":"sync-summary","message":"sync-summary GET HTTP 502: Bad gateway"})");

  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service_.push_fault("sync-summary", {{"status", 401}, {"body", "expired"}}));
  test::LogCapture cap;
  EXPECT_TRUE(summary("imessage", "c"));
  EXPECT_EQ(requests_to("/sync-summary").size(), 2u);
  EXPECT_EQ(cap.count("sync-summary fetch got 401 — forcing token refresh for retry"), 1u);

  sign_in_afresh();  // a fresh refresh gate: the token just issued would be taken as rejected for good
  wire_state(*state_);
  // With two 401s in a row the retry is refused as well. The second refusal is final: the call
  // ends with the 401 error after two requests instead of refreshing again.
  ASSERT_TRUE(service_.push_fault("sync-summary", {{"status", 401}, {"body", "expired"}, {"times", 2}}));
  r = summary("imessage", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "net.http_401");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(requests_to("/sync-summary").size(), 2u);

  // Without a session the call fails while getting a token, so nothing is sent and the error is of
  // kind Auth, with no status or endpoint.
  session_->clear();
  ASSERT_TRUE(service_.clear_requests());
  r = summary("imessage", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().serialize().dump(),
            R"({"kind":"Auth","code":"auth.no_session","message":"ensure_valid_token: No active session"})");
  EXPECT_TRUE(service_.requests().empty());
}

class ServerChatSyncState : public test::CommandServiceTest {};

// Times are converted to UTC, so c1 moves from 23:30-05:00 to 04:30 on the next day. Fractions are
// written with 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: .25 becomes
// .250, .1000001 becomes .100000100 and .000 disappears. Checkpoints leave out values they lack,
// while ranges write them as null. The WhatsApp chatJid comes out under the same chatId key as
// iMessage.
TEST_F(ServerChatSyncState, BothSourcesAreReducedToStatusesAndRanges) {
  ASSERT_TRUE(service_.set_sync_state(kEmail, "imessage", ordered_json::parse(
      R"({"checkpoints":[{"chatId":"c1","lastId":7,"syncedThrough":"2023-11-20T23:30:00-05:00","syncComplete":false,"foo":1},{"chatId":"c2","syncComplete":true},{"chatId":"c3","syncedThrough":"2024-01-01T00:00:00.000001Z","syncComplete":true},{"chatId":"c4","syncedThrough":"2024-01-01T00:00:00.1000001Z","syncComplete":true},{"chatId":"c5","syncedThrough":"2024-01-01T00:00:00.000Z","syncComplete":true}],"ranges":[{"chatRef":"c2","targetTo":"2024-01-01T00:00:00Z","status":"complete","messageCount":3}],"cursor":"x"})")));
  ASSERT_TRUE(service_.set_sync_state(kEmail, "whatsapp", ordered_json::parse(
      R"({"checkpoints":[{"chatJid":"4915100000@s.whatsapp.net","syncedThrough":"2024-02-29T12:00:00.25Z","syncComplete":true}],"ranges":[]})")));
  test::LogCapture cap;
  const auto got = get_server_chat_sync_state(*state_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(),
            R"({"imessage":[{"chatId":"c1","syncComplete":false,"syncedThrough":"2023-11-21T04:30:00+00:00","lastId":7},{"chatId":"c2","syncComplete":true},{"chatId":"c3","syncComplete":true,"syncedThrough":"2024-01-01T00:00:00.000001+00:00"},{"chatId":"c4","syncComplete":true,"syncedThrough":"2024-01-01T00:00:00.100000100+00:00"},{"chatId":"c5","syncComplete":true,"syncedThrough":"2024-01-01T00:00:00+00:00"}],)"
            R"("whatsapp":[{"chatId":"4915100000@s.whatsapp.net","syncComplete":true,"syncedThrough":"2024-02-29T12:00:00.250+00:00"}],)"
            R"("imessageRanges":[{"chatRef":"c2","targetFrom":null,"targetTo":"2024-01-01T00:00:00Z","coveredFrom":null,"coveredThrough":null,"firstMsgId":null,"lastMsgId":null,"status":"complete","messageCount":3}],"whatsappRanges":[],"fetchFailed":false})");
  // One summary line is logged per source, iMessage first. Of the five checkpoints four count as
  // having a synced-through time, as c2 has none. The raw text ends its UTC time in "Z" where the
  // answer uses "+00:00", and it keeps the unknown key "foo", which the answer drops.
  const auto lines = cap.find_all("server chat sync state");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "sync_state");
  EXPECT_EQ(lines[0].field("source"), "imessage");
  EXPECT_EQ(lines[0].field("checkpoints"), "5");
  EXPECT_EQ(lines[0].field("with_synced_through"), "4");
  EXPECT_EQ(lines[0].field("ranges"), "1");
  EXPECT_NE(lines[0].field("raw_checkpoints")->find(
                R"(IMessageSyncStateCheckpoint { chat_id: "c1", last_id: 7, synced_through: "2023-11-21T04:30:00Z", sync_complete: false, extra: {"foo":1} })"),
            std::string::npos)
      << *lines[0].field("raw_checkpoints");
  EXPECT_EQ(lines[1].field("source"), "whatsapp");
  EXPECT_EQ(lines[1].field("raw_ranges"), "[]");
}

TEST_F(ServerChatSyncState, AFailedSourceGivesEmptyListsAndFetchFailed) {
  // Four faults are needed because a 500 is tried again here: the first attempt and three more use
  // them up. With fewer, a later attempt would get through and the source would not count as
  // failed.
  ASSERT_TRUE(service_.push_fault("whatsapp/sync-state", {{"status", 500}, {"times", 4}}));
  test::LogCapture cap;
  const auto got = get_server_chat_sync_state(*state_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"imessage":[],"whatsapp":[],"imessageRanges":[],"whatsappRanges":[],"fetchFailed":true})");
  const auto log = service_.requests();
  std::vector<std::string> paths;
  for (const auto& e : log) paths.push_back(service_.relative_path(e));
  EXPECT_EQ(paths, (std::vector<std::string>{"/imessages/sync-state", "/whatsapp/sync-state", "/whatsapp/sync-state",
                                             "/whatsapp/sync-state", "/whatsapp/sync-state"}));
  // Keeps only the summary and failure lines, in the order they were logged, so lines about the
  // repeated attempts don't disturb the comparison. The failed source has a failure line in place
  // of a summary.
  std::vector<std::string> order;
  for (const auto& e : cap.events()) {
    if (e.message == "server chat sync state" || e.message.starts_with("get_server_chat_sync_state:")) {
      order.push_back(e.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"server chat sync state",
                                             "get_server_chat_sync_state: whatsapp fetch failed — returning empty"}));
}

class SourceDetection : public test::TempFolderTest {
 protected:
  ordered_json detect(const std::string& path) {
    state::AppState unused;
    return *detect_available_sources(unused, path);
  }
  // Key order matters here: ordered_json stores an object as a sequence, so two objects with the
  // same flags in a different order would compare unequal.
  static ordered_json flags(bool im, bool wa, bool gallery, bool mac) {
    return {{"imessage", im}, {"whatsapp", wa}, {"gallery", gallery}, {"macMessages", mac}};
  }
};

// A source counts only when the manifest lists its path under the right domain, hence the chat
// store filed under the home domain gives nothing. Either of the two photo paths is enough for the
// gallery. A backup folder does not set the macMessages flag in any of these cases.
TEST_F(SourceDetection, ABackupOffersWhatItsManifestLists) {
  using B = test::BackupFixture;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> rows;
    ordered_json expected;
  };
  const Case cases[] = {
      {"whatsapp only", {{B::kWhatsAppDomain, B::kWhatsAppPath}}, flags(false, true, false, false)},
      {"chat store under another domain", {{B::kHomeDomain, B::kWhatsAppPath}}, flags(false, false, false, false)},
      {"photos at the media path", {{B::kCameraRollDomain, B::kPhotosMediaPath}}, flags(false, false, true, false)},
      {"all three", {{B::kHomeDomain, B::kSmsPath}, {B::kWhatsAppDomain, B::kWhatsAppPath}, {B::kCameraRollDomain, B::kPhotosPath}},
       flags(true, true, true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    B backup;
    for (const auto& [domain, path] : c.rows) backup.add_row(domain, path);
    EXPECT_EQ(detect(backup.folder().string()), c.expected);
  }
  // Covers the damaged and missing manifests below: each one has to read as "no sources", without
  // a log line.
  test::LogCapture cap;
  {
    SCOPED_TRACE("no Files table");
    B backup;
    test::exec_sql(backup.manifest_path(), "DROP TABLE Files");
    EXPECT_EQ(detect(backup.folder().string()), flags(false, false, false, false));
  }
  {
    SCOPED_TRACE("a text file named Manifest.db");
    fs::create_directories(temp_.root() / "text");
    // Opening a database in SQLite does not yet read the file, so plain text is found out only at
    // the first query. That late failure must also end in four false flags.
    std::ofstream(temp_.root() / "text" / "Manifest.db") << "just text, long enough to be looked at by SQLite's reader";
    EXPECT_EQ(detect((temp_.root() / "text").string()), flags(false, false, false, false));
  }
  EXPECT_EQ(detect((temp_.root() / "none").string()), flags(false, false, false, false));
  EXPECT_EQ(cap.size(), 0u);
}

TEST_F(SourceDetection, MacMessagesIsProbedReadOnly) {
  const fs::path messages = temp_.home() / "Library" / "Messages";
  fs::create_directories(messages);
  EXPECT_EQ(detect("mac://messages"), flags(false, false, false, false));  // no chat.db
  test::exec_sql(messages / "chat.db", "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT);"
                                       "INSERT INTO message (text) VALUES ('a'), ('b');");
  EXPECT_EQ(detect("mac://messages"), flags(true, false, false, true));
  EXPECT_EQ(detect("MAC://messages"), flags(false, false, false, false));
  EXPECT_EQ(detect("mac://messages/"), flags(false, false, false, false));
  test::exec_sql(messages / "chat.db", "DELETE FROM message");
  EXPECT_EQ(detect("mac://messages"), flags(true, false, false, true));  // an empty table still reads
  test::exec_sql(messages / "chat.db", "DROP TABLE message; CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);");
  EXPECT_EQ(detect("mac://messages"), flags(false, false, false, false));
  fs::remove(messages / "chat.db");
  std::ofstream(messages / "chat.db") << "corrupt corrupt corrupt corrupt corrupt corrupt corrupt corrupt";
  EXPECT_EQ(detect("mac://messages"), flags(false, false, false, false));
}

class PendingFailedCount : public test::TempFolderTest {
 protected:
  error::Result<ordered_json> count() {
    state::AppState unused;
    return count_pending_failed_attachments(unused);
  }
};

// The expected 3 is made up of the pending row, which counts even at 9, and the failed rows at 0
// and 2. Failed rows at 3 and 5 are past the cutoff. The counted rows come from both backup paths,
// so the count is not limited to one backup.
TEST_F(PendingFailedCount, CountsEveryBackupsRetryableRows) {
  auto path = db::cache_db_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*count(), 0);
  test::seed_failed_attachments(*path, {{"pending", 9, "/bk/a"},
                                        {"failed", 0, "/bk/a"},
                                        {"failed", 2, "/bk/b"},
                                        {"failed", 3, "/bk/b"},
                                        {"failed", 5, "/bk/a"}});
  EXPECT_EQ(*count(), 3);
}

TEST_F(PendingFailedCount, OnlyAMissingCachePathIsAnError) {
  std::ofstream(temp_.root() / "plain") << "x";
  // Kept so that the second half can go back to a usable cache path: there the path is fine and
  // only the database behind it is unreadable, which gives 0 and a log line instead of an error.
  const auto roaming = temp_.env().roaming_data;
  temp_.env().roaming_data = temp_.root() / "plain" / "below";
  const auto r = count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(r.error().code, "io.unspecified");

  temp_.env().roaming_data = roaming;
  auto path = db::cache_db_path();
  ASSERT_TRUE(path);
  std::ofstream(*path) << "plain text where the cache database should be, long enough for SQLite to read";
  test::LogCapture cap;
  EXPECT_EQ(*count(), 0);
  EXPECT_NE(cap.find("count_pending_failed_attachments: store open failed; reporting 0", kCommandsTarget), nullptr);
}

}  // namespace
}  // namespace qm::commands
