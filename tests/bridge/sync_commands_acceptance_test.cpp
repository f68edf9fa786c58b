// The sync run and run-history commands through `quillmere --headless`, signed in against the
// stand-in service.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/backup_fixture.h"
#include "support/fake_service.h"
#include "support/photos_db_builder.h"
#include "support/program.h"
#include "support/sms_db_builder.h"
#include "support/sql_helpers.h"
#include "support/wa_chat_store_builder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The account SetUp gives the service and the one start() signs in with. Both sides read these
// constants, so the login goes on working if they change together.
constexpr const char* kSyncEmail = "sy@example.org";
constexpr const char* kSyncPassword = "pw-sy";
// A generous bound for the detached push to show up.
constexpr auto kSyncAcceptanceBound = std::chrono::seconds(30);

// Each test gets its own folders and its own service, starts the program with start(), sends it
// commands with call() or sync(), and then looks at what came of them in three places: the
// requests the service received, the sync_runs table in the cache database and the program's log.
// The push of a run is detached from the command that caused it, so a test has to wait with
// settle(), wait_until() or last_pushed_text() before it checks any of the three.
class SyncCommandsAcceptance : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a missing program or a service
  // that did not start is reported once and not as a row of failed commands. The backup folder is
  // created empty; tests that need databases in it place them themselves.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    service_.emplace(ordered_json{
        {"accounts", ordered_json::array({{{"email", kSyncEmail}, {"password", kSyncPassword}, {"id", "u-sy"}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
    fs::create_directories(backup_);
  }

  // Starts the program against the current service_ and signs it in. A function that returns a
  // value cannot use ASSERT_ macros, so a failed start or login is recorded and the child is still
  // returned. The service address is read at this moment: a test that replaces service_ has to do
  // so before it calls start().
  std::unique_ptr<RunningProgram> start(EnvVars extra = {}) {
    auto env = folders_.env(service_->base_url());
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = std::make_unique<RunningProgram>(quillmere_program(), std::vector<std::string>{"--headless"}, env);
    EXPECT_TRUE(child->start_error().empty()) << child->start_error();
    const auto login = call(*child, "login", {{"email", kSyncEmail}, {"password", kSyncPassword}});
    EXPECT_TRUE(login.contains("ok")) << login.dump();
    return child;
  }

  // Ids come from one counter in the fixture, so they keep rising even when a test starts several
  // children one after the other. Without `args` the command is sent with an empty object, not
  // with null.
  ordered_json call(RunningProgram& child, const char* cmd, ordered_json args = ordered_json::object()) {
    return ask(child, {{"id", next_id_++}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  // The reply gives the result of each source. It does not mean that the run's record has reached
  // the service.
  ordered_json sync(RunningProgram& child, ordered_json selection) {
    return call(child, "sync_all_sources",
                {{"backupPath", backup_.string()}, {"selection", std::move(selection)}, {"mode", "forward"}});
  }

  // Takes a fresh snapshot in arrival order on each call. Checking the method keeps the GETs of
  // list_sync_runs, which use the same path, out of the count. After clear_requests() the list
  // starts again from nothing.
  std::vector<ordered_json> posts() {
    std::vector<ordered_json> out;
    for (auto& e : service_->requests()) {
      if (e.value("method", "") == "POST" && service_->relative_path(e) == "/sync-runs") out.push_back(std::move(e));
    }
    return out;
  }

  // Waits for `n` POSTs of sync-runs and for `log_text` in the log.
  std::vector<ordered_json> settle(std::size_t n, std::string_view log_text = "") {
    // Running out of time is not a failure here: the caller gets whatever has arrived and must
    // check the size itself. An empty `log_text` means the log is not looked at.
    const auto until = std::chrono::steady_clock::now() + kSyncAcceptanceBound;
    for (;;) {
      auto p = posts();
      const bool logged = log_text.empty() || folders_.log_text().find(log_text) != std::string::npos;
      // More than `n` posts also end the wait, so a caller that then asserts an exact size will
      // notice a surplus post as well as a lacking one.
      if ((p.size() >= n && logged) || std::chrono::steady_clock::now() > until) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until `done` holds (or the bound passes); answers whether it held.
  bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kSyncAcceptanceBound;
    // The condition is tried before the clock, so it runs at least once and gets one more try
    // after the last sleep.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::int64_t rows(std::string_view where = "1") {
    // `where` goes into the statement as it is, so it must be a complete SQL condition such as
    // push_status = 'rejected'. The default 1 is true for each row and counts the whole table.
    return query_int(folders_.cache_db(), "SELECT COUNT(*) FROM sync_runs WHERE " + std::string(where));
  }
  // Posted run ids in the order they first arrived (pushes are not serialised, so one may come twice).
  std::vector<std::string> posted_ids() {
    std::vector<std::string> ids;
    for (const auto& p : posts()) {
      const std::string id = p["body"].value("runId", "");
      // A linear search keeps the order of first arrival, which last_pushed_text() needs to find
      // the newest run; a sorted set would lose it.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  }
  // The text posted for the newest run once its row is gone from the outbox.
  std::string last_pushed_text() {
    // An empty outbox on its own proves little, since it is also empty before the first run; hence
    // the second condition. After earlier runs it counts on the new run's row being in the table
    // by the time sync() answers, or older posts would satisfy the wait at once.
    EXPECT_TRUE(wait_until([&] { return rows() == 0 && !posted_ids().empty(); }));
    const auto ids = posted_ids();
    for (const auto& p : posts()) {
      // A run that was sent more than once yields the text of its first post.
      if (p["body"].value("runId", "") == ids.back()) return p["body_text"];
    }
    return "";
  }

  std::string field_of(const std::string& line, const std::string& name) {
    std::smatch m;
    // Reads both name=value and name="value", and stops at the next quote or space: with the name
    // status, the text status=422 gives 422. An absent field gives an empty string. `name` becomes
    // part of the pattern, so it must hold no regex characters.
    return std::regex_search(line, m, std::regex(name + "=\"?([^\" ]+)")) ? m[1].str() : "";
  }

  // Must stay declared before backup_, whose initialiser calls root() on it.
  ProgramFolders folders_;
  fs::path backup_ = folders_.root() / "backup";
  // Filled in SetUp. Being optional, it can also be emplaced again in the middle of a test to get
  // a service with no memory of earlier runs.
  std::optional<FakeService> service_;
  int next_id_ = 1;
};

// Follows one run all the way: the command's answer, the posted record, the outbox row that is
// gone afterwards and the two log lines. The backup folder is empty here, and the run is recorded
// and pushed all the same.
TEST_F(SyncCommandsAcceptance, ARunIsRecordedPushedAndDeleted) {
  auto child = start();
  const auto answer = sync(*child, {{"imessage", true}, {"whatsapp", false}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer["ok"].items()) keys.push_back(k);
  // The answer names all four sources although the selection mentions two. ordered_json keeps keys
  // in the order of the text, so this compares order too; plain json would have sorted them.
  EXPECT_EQ(keys, (std::vector<std::string>{"imessage", "whatsapp", "gallery", "macMessages"}));
  EXPECT_EQ(answer["ok"]["imessage"]["attempted"], true);

  // Waits for the log line and not just for the POST, because the row count further down is read
  // without a wait and relies on the row being deleted by the time this line is written.
  const auto sent = settle(1, "run-history: run pushed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"].value("content-type", ""), "application/json");
  EXPECT_TRUE(sent[0]["headers"].value("authorization", "").starts_with("Bearer "));
  const std::string body = sent[0]["body_text"];
  const auto record = ordered_json::parse(body);
  // Parsing drops whitespace and dump() adds none, so the two texts are equal only if the program
  // sent none.
  EXPECT_EQ(record.dump(), body);  // compact
  keys.clear();
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "startedAt", "finishedAt", "mode", "dateFrom", "dateTo", "sources"}));
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(record["runId"].get<std::string>(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  for (const char* k : {"startedAt", "finishedAt"}) {
    // UTC in whole seconds: a fraction or a numeric offset in place of Z would not match.
    EXPECT_TRUE(std::regex_match(record[k].get<std::string>(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
  }
  EXPECT_EQ(record["mode"], "forward");
  EXPECT_TRUE(record["dateTo"].is_null());
  // Unlike the answer, the record lists just the source that was asked for; whatsapp was false and
  // is left out.
  ASSERT_EQ(record["sources"].size(), 1u);
  // Compares the end of the serialized text, which fixes source and chatIds as the last two keys
  // and shows that a selection without a chat list is recorded as null, not as an empty array.
  EXPECT_TRUE(record["sources"][0].dump().ends_with(R"("source":"imessage","chatIds":null})"));

  EXPECT_EQ(query_int(folders_.cache_db(), "SELECT COUNT(*) FROM sync_runs"), 0);
  const auto recorded = folders_.log_line_with("run-history: run recorded locally");
  const auto pushed = folders_.log_line_with("run-history: run pushed");
  ASSERT_FALSE(recorded.empty());
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(field_of(recorded, "run_id"), record["runId"]);
  EXPECT_EQ(field_of(pushed, "run_id"), record["runId"]);
}

// Takes the outbox through its states: a row stays pending after failed pushes, is deleted once a
// later run's flush gets it through, and is marked rejected, and then left alone, when the service
// answers 422.
TEST_F(SyncCommandsAcceptance, AFailedPushStaysPendingUntilTheNextRunsFlush) {
  // The push after the run and the flush that follows it both fail.
  ASSERT_TRUE(service_->push_fault("POST sync-runs", {{"status", 502}, {"body", "Bad gateway"}, {"times", 2}}));
  auto child = start();
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  // Both posts belong to the same run: the first is its own push, the second the flush right after
  // it. Together they use up the two 502 answers, so the next run meets a working service.
  const auto first = settle(2, "run-history: flush push failed — remaining rows stay pending");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(query_text(folders_.cache_db(), "SELECT push_status FROM sync_runs"), "pending");
  // The stored text is exactly what was sent, so a later flush can repeat the record without
  // building it again.
  EXPECT_EQ(query_text(folders_.cache_db(), "SELECT record_json FROM sync_runs"), first[0]["body_text"]);
  EXPECT_EQ(query_text(folders_.cache_db(), "PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of the CREATE statement, so this comparison is sensitive to spacing and
  // column order as well as to types and defaults. Cache files already on disk keep the old shape
  // when the statement in the program changes.
  EXPECT_EQ(query_text(folders_.cache_db(), "SELECT sql FROM sqlite_master WHERE name = 'sync_runs'"),
            "CREATE TABLE sync_runs (run_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, started_at TEXT NOT NULL, "
            "finished_at TEXT NOT NULL, mode TEXT NOT NULL, date_from TEXT, date_to TEXT, record_json TEXT NOT NULL, "
            "push_status TEXT NOT NULL DEFAULT 'pending', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')))");
  EXPECT_EQ(query_text(folders_.cache_db(), "SELECT sql FROM sqlite_master WHERE name = 'sync_runs_finished_idx'"),
            "CREATE INDEX sync_runs_finished_idx ON sync_runs (user_id, finished_at DESC)");

  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  ASSERT_TRUE(wait_until([&] { return rows() == 0; }));
  const auto all = posts();
  // Posts 0 and 1 are the failed ones, 2 is the second run's own record and 3 the flush of the
  // first run. It is a lower bound because pushes are not serialised and a record may come twice.
  ASSERT_GE(all.size(), 4u);
  const auto older = first[0]["body"]["runId"];
  EXPECT_NE(all[2]["body"]["runId"], older);  // its own record first
  EXPECT_EQ(all[3]["body"]["runId"], older);  // then the flush

  // A rejected record is set aside for good.
  ASSERT_TRUE(service_->push_fault("POST sync-runs", {{"status", 422}, {"body", "no"}}));
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  // A rejected row is kept with its new status, not deleted, so from here on rows() without a
  // condition no longer drops to 0.
  ASSERT_TRUE(wait_until([&] { return rows("push_status = 'rejected'") == 1; }));
  // Needs no WHERE: the wait above saw the table empty before this run, so its row is the only
  // one.
  const auto rejected = query_text(folders_.cache_db(), "SELECT run_id FROM sync_runs");
  const auto line =
      folders_.wait_for_log_line("run-history: server rejected payload — marking rejected (will not retry)");
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("status=422"), std::string::npos) << line;
  // One more run gives the flush a chance to pick up the rejected row; the count below shows that
  // it passed it over.
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  ASSERT_TRUE(wait_until([&] { return rows("push_status = 'pending'") == 0; }));
  std::size_t rejected_posts = 0;
  for (const auto& p : posts()) rejected_posts += p["body"].value("runId", "") == rejected ? 1 : 0;
  EXPECT_EQ(rejected_posts, 1u);
}

TEST_F(SyncCommandsAcceptance, A401IsMetWithOneRefreshAndOneResend) {
  ASSERT_TRUE(service_->push_fault("POST sync-runs", {{"status", 401}, {"body", R"({"detail":"Token expired"})"}}));
  auto child = start();
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  // The row goes away only after a successful push, and two posts mean that the refused one and
  // its repeat have both arrived.
  ASSERT_TRUE(wait_until([&] { return rows() == 0 && posts().size() >= 2; }));
  std::vector<std::string> order;  // "post <token>" and "refresh", in arrival order
  for (const auto& e : service_->requests()) {
    const auto path = service_->relative_path(e);
    if (path == "/sync-runs" && e["method"] == "POST") order.push_back("post " + e["headers"].value("authorization", ""));
    if (path == "/v2/users/refresh") order.push_back("refresh");
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE(order[0].starts_with("post Bearer "));
  EXPECT_EQ(order[1], "refresh");
  EXPECT_TRUE(order[2].starts_with("post Bearer "));
  // The entries include the token, so a difference proves that the repeat used the refreshed token
  // and not the old one.
  EXPECT_NE(order[0], order[2]);
  constexpr std::string_view kGot401 = "run-history push got 401 — forcing token refresh for retry";
  // Waits for the line before counting, since the log may lag behind the requests.
  EXPECT_FALSE(folders_.wait_for_log_line(kGot401).empty());
  std::size_t lines = 0;
  for (const auto& l : folders_.log_lines()) lines += l.find(kGot401) != std::string::npos ? 1 : 0;
  // A second line would mean that the repeated post had been refused and refreshed in its turn.
  EXPECT_EQ(lines, 1u);
}

TEST_F(SyncCommandsAcceptance, DateBoundsAreLocalDaysAndChatListsAreRecorded) {
  // Tokyo is nine hours ahead of UTC with no daylight saving time, so a local day there starts at
  // 15:00 UTC of the day before and local days can be told from UTC days.
  auto child = start({{"TZ", "Asia/Tokyo"}});
  struct Case {
    ordered_json selection;
    const char* expected;  // a piece of the posted text
  };
  // In case one fromDate is midnight of 2 June in Tokyo and is recorded as 2 June. Its toDate is
  // midnight of 3 June, but the end is exclusive, so the last day covered is again 2 June. One
  // millisecond more, in case two, reaches into 3 June and that day is recorded. A date without a
  // zone, in case three, is passed on unchanged. The last case shows a chat list kept with its
  // source.
  const Case cases[] = {
      {{{"imessage", true}, {"whatsapp", false}, {"fromDate", "2024-06-01T15:00:00Z"}, {"toDate", "2024-06-02T15:00:00Z"}},
       R"("dateFrom":"2024-06-02T00:00:00Z","dateTo":"2024-06-02T00:00:00Z")"},
      {{{"imessage", true}, {"whatsapp", false}, {"toDate", "2024-06-02T15:00:00.001Z"}}, R"("dateTo":"2024-06-03T00:00:00Z")"},
      {{{"imessage", true}, {"whatsapp", false}, {"fromDate", "2024-06-01T10:00:00"}}, R"("dateFrom":"2024-06-01T10:00:00")"},
      {{{"imessage", false}, {"whatsapp", true}, {"whatsappChatIds", {"a@g.us"}}}, R"("source":"whatsapp","chatIds":["a@g.us"]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sync(*child, c.selection).contains("ok"));
    // Also empties the outbox before the next case, so that the newest posted run is the one just
    // started.
    const std::string text = last_pushed_text();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

// The list joins what the service holds with the rows still in the outbox. The test checks the
// limits first, then a run known to both sides, then a service that fails, and last a signed-out
// session.
TEST_F(SyncCommandsAcceptance, RunListsMergeTheOutboxWithTheService) {
  auto child = start();
  // The first run's profile step gives the session its user id; its record is pushed and deleted.
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  // Called for its wait; the text is not needed.
  last_pushed_text();
  // Leaves only the list requests below for `queries`, and makes the first entry of posts()
  // further down the run that fails.
  ASSERT_TRUE(service_->clear_requests());
  EXPECT_EQ(call(*child, "list_sync_runs", {{"limit", 250}})["ok"].size(), 1u);
  EXPECT_EQ(call(*child, "list_sync_runs", {{"limit", 0}})["ok"], ordered_json::array());
  call(*child, "list_sync_runs", {{"limit", nullptr}});
  std::vector<std::string> queries;
  for (const auto& e : service_->requests()) {
    if (service_->relative_path(e) == "/sync-runs") queries.push_back(e["query"]);
  }
  // 250 is cut to 100, 0 is passed on although its result is empty, and null counts as not given
  // and becomes 50.
  EXPECT_EQ(queries, (std::vector<std::string>{"limit=100", "limit=0", "limit=50"}));
  for (const char* bad : {"-1", "2.5", "\"5\""}) {
    // The line is put together as text so that each bad value arrives as written: a negative
    // number, a fraction and a string holding a digit.
    const auto refused = ask(*child, ordered_json::parse(std::string(R"({"id":99,"cmd":"list_sync_runs","args":{"limit":)") + bad + "}}"));
    ASSERT_TRUE(refused["err"].is_string()) << refused.dump();
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid args `limit` for command `list_sync_runs`: "));
  }

  // A run the service never took, and the service's own copy of it in another mode.
  ASSERT_TRUE(service_->push_fault("POST sync-runs", {{"status", 502}, {"times", 2}}));
  ASSERT_TRUE(sync(*child, {{"imessage", true}, {"whatsapp", false}}).contains("ok"));
  // Waiting for the row as well makes sure that the record is still in the outbox when the list is
  // asked for.
  ASSERT_TRUE(wait_until([&] { return folders_.log_text().find("run-history: push failed — stays pending") != std::string::npos && rows() == 1; }));
  const auto sent = posts();
  auto theirs = ordered_json::parse(sent[0]["body_text"].get<std::string>());
  // Same run id, other mode: the mode now tells which of the two copies ended up in the list.
  theirs["mode"] = "backfill";
  ASSERT_TRUE(service_->add_sync_runs(kSyncEmail, ordered_json::array({theirs})));
  const auto listed = call(*child, "list_sync_runs")["ok"];
  // The run pushed at the start, known to the service alone, and the run that both sides hold,
  // counted once.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["runId"], theirs["runId"]);  // once, in the service's version
  EXPECT_EQ(listed[0]["mode"], "backfill");

  ASSERT_TRUE(service_->push_fault("GET sync-runs", {{"status", 500}, {"body", "down"}}));
  const auto local = call(*child, "list_sync_runs")["ok"];
  // Just the outbox is left to answer from. The first run's row was deleted after its push, so one
  // run remains, now in the local version with its original mode.
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["runId"], theirs["runId"]);
  EXPECT_EQ(local[0]["mode"], "forward");
  constexpr std::string_view kFallback = "list_sync_runs: server fetch failed — falling back to local rows";
  const auto warn = folders_.wait_for_log_line(kFallback);
  EXPECT_NE(warn.find("sync-runs GET HTTP 500: "), std::string::npos) << warn;

  ASSERT_TRUE(call(*child, "logout").contains("ok"));
  // Cleared after the logout, so that requests made by the logout itself do not count against the
  // check that listing sends none.
  ASSERT_TRUE(service_->clear_requests());
  EXPECT_EQ(call(*child, "list_sync_runs")["ok"], ordered_json::array());
  EXPECT_TRUE(service_->requests().empty());
}

// A backup whose three databases have a sound header and schema and garbage in later pages of the
// table each source reads.
void place_damaged_databases(BackupFixture& backup, const fs::path& scratch) {
  // Enough rows, each with text padded to at least 60 characters, to spread every table over many
  // pages. The reader can then get through the first rows before it meets the damage.
  constexpr int kRows = 2001;
  SmsDbBuilder sms(backup::SmsSchema::Modern);
  const auto dana = sms.handle("+15550001");
  const auto chat = sms.chat({.identifier = "+15550001", .handles = {dana}});
  for (int i = 1; i <= kRows; ++i) {
    // The text is padded with dashes to 80 characters. The time moves on one second per row from
    // 09:00:00, so row 2001 is at 09:33:21.
    sms.message({.text = fmt::format("message {:->80}", i), .date = at(2026, 11, 2, 9, i / 60 % 60, i % 60),
                 .is_from_me = i % 2, .handle = dana, .chats = {chat}});
  }
  sms.write(scratch / "sms.db");
  // A result of 0 would mean that no page was touched, and the test would then run on a sound
  // database.
  ASSERT_GT(damage_table_pages(scratch / "sms.db", "message", 2), 0u);
  backup.place_sms_db(scratch / "sms.db");

  WaChatStoreBuilder wa;
  const auto priya = wa.session({.jid = "15550002@s.whatsapp.net", .partner_name = "Priya"});
  for (int i = 1; i <= kRows; ++i) {
    wa.message({.session = priya, .date = 815302800.0 + i, .text = fmt::format("wa {:->80}", i), .stanza_id = fmt::format("s{}", i)});
  }
  const fs::path store = wa.write(scratch / "ChatStorage.sqlite");
  ASSERT_GT(damage_table_pages(store, "ZWAMESSAGE", 2), 0u);
  backup.place_whatsapp(store);

  PhotosDbBuilder photos;
  for (int i = 1; i <= kRows; ++i) {
    photos.asset({.uuid = fmt::format("p{}", i), .created = 815302800.0 + i, .filename = fmt::format("IMG_{:0>60}.JPG", i)});
  }
  const fs::path library = photos.write(scratch / "Photos.sqlite");
  ASSERT_GT(damage_table_pages(library, "ZASSET", 2), 0u);
  backup.place_photos(library);
}

// A source that fails must say so in three places with the same sentence: the command's result, a
// progress event and the record in the run history. The command as a whole still answers ok.
TEST_F(SyncCommandsAcceptance, ADamagedDatabaseFailsItsSourceInTheResultTheEventsAndTheHistory) {
  BackupFixture backup(backup_);
  const fs::path scratch = folders_.root() / "damaged";
  fs::create_directories(scratch);
  // A fatal assertion inside a helper only leaves the helper, so this macro is needed to end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(place_damaged_databases(backup, scratch));
  constexpr std::string_view kMalformed = "stopped early (database disk image is malformed)";
  // The order matters: entry i is compared with entry i of the recorded sources.
  const struct {
    const char* source;
    std::string error;
    std::string event;
  } expected[] = {
      {"imessage",
       "The Messages database in this backup could not be read (the file is damaged: make a new backup of the phone).",
       "iMessage sync failed: "},
      {"whatsapp",
       "WhatsApp's chat store in this backup could not be read (the file is damaged: make a new backup of the phone).",
       "WhatsApp sync failed: "},
      {"gallery", fmt::format("The photo library is damaged or unreadable: reading photos {}", kMalformed),
       "Gallery sync failed: "},
  };

  auto child = start();
  // The request goes through a session so that the progress events of the run can be read back
  // afterwards by their channel name.
  BridgeSession session(*child);
  const auto answer = session.request(
      "sync_all_sources", {{"backupPath", backup_.string()},
                           {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}}},
                           {"mode", "forward"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto failed = session.payloads("orchestrator-progress");
  const std::string text = last_pushed_text();
  // Parsing an empty text would throw; an empty object lets the size check below report the lack
  // of a record instead.
  const auto record = ordered_json::parse(text.empty() ? "{}" : text);
  ASSERT_EQ(record.value("sources", ordered_json::array()).size(), 3u) << text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.source);
    const auto& result = answer["ok"][e.source];
    EXPECT_EQ(result["attempted"], true);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], e.error);
    EXPECT_TRUE(result["errorKind"].is_null());
    // Events are compared as serialized text, so key order counts and an extra field would be a
    // mismatch. The run id ties the event to the posted record.
    const std::string event = ordered_json{{"stage", "source_failed"},
                                           {"currentSource", e.source},
                                           {"message", e.event + e.error},
                                           {"runId", record["runId"]}}.dump();
    EXPECT_NE(std::find(failed.begin(), failed.end(), event), failed.end()) << event;
    const auto& recorded = record["sources"][i];
    EXPECT_EQ(recorded["source"], e.source);
    EXPECT_EQ(recorded["success"], false);
    EXPECT_EQ(recorded["error"], e.error);
  }
  // Nothing of the read before the damage is closed as complete.
  for (const auto& window : service_->records()["accounts"][kSyncEmail].value("windows", ordered_json::array())) {
    // A window marked complete would claim that its messages had all been read, although the read
    // broke off part way.
    EXPECT_NE(window["status"], "complete") << window.dump();
  }
}

// One backup whose message database and WhatsApp store have the shape `shape`: two chats of each.
// `tag` keeps the message GUIDs of one backup apart from another's.
void place_shaped_stores(BackupFixture& backup, const fs::path& scratch, SmsDbBuilder::Shape sms_shape,
                         backup::SmsSchema layout, WaChatStoreBuilder::Shape wa_shape, const std::string& tag) {
  SmsDbBuilder sms(layout);
  sms.shape(sms_shape);
  const auto dana = sms.handle("+15550001");
  const auto sam = sms.handle("+15550003");
  const auto with_dana = sms.chat({.identifier = "+15550001", .handles = {dana}});
  const auto with_sam = sms.chat({.identifier = "+15550003", .display_name = "Sam", .handles = {sam}});
  // The legacy layout gets no GUID. In the others, tag today and n 2 give today-2.
  const auto guid = [&](int n) -> std::optional<std::string> {
    if (layout == backup::SmsSchema::Legacy) return std::nullopt;
    return fmt::format("{}-{}", tag, n);
  };
  sms.message({.text = "hi Dana", .date = at(2026, 11, 2, 9), .is_from_me = 1, .handle = dana, .guid = guid(1),
               .chats = {with_dana}});
  sms.message({.text = "hi back", .date = at(2026, 11, 2, 10), .is_from_me = 0, .handle = dana, .guid = guid(2),
               .chats = {with_dana}});
  sms.message({.text = "hi Sam", .date = at(2026, 11, 2, 11), .is_from_me = 1, .handle = sam, .guid = guid(3),
               .chats = {with_sam}});
  sms.write(scratch / "sms.db");
  backup.place_sms_db(scratch / "sms.db");

  WaChatStoreBuilder wa;
  wa.shape(wa_shape);
  const auto priya = wa.session({.jid = "15550002@s.whatsapp.net", .partner_name = "Priya"});
  const auto club = wa.session({.type = std::int64_t{1}, .jid = "120363@g.us", .partner_name = "Book club"});
  const auto ravi = wa.member({.session = club, .jid = "15550004@s.whatsapp.net", .contact_name = "Ravi"});
  // Differs from the contact name Ravi on purpose of the data: the sender in the group has both a
  // member entry and a push name.
  wa.push_name("15550004@s.whatsapp.net", "Ravi P");
  wa.message(
      {.session = priya, .date = 815302800.0, .text = "wa one", .is_from_me = std::int64_t{1}, .stanza_id = "s1"});
  wa.message(
      {.session = priya, .date = 815302860.0, .text = "wa two", .is_from_me = std::int64_t{0}, .stanza_id = "s2"});
  wa.message({.session = club, .date = 815302920.0, .text = "club news", .from_jid = "15550004@s.whatsapp.net",
              .is_from_me = std::int64_t{0}, .group_member = ravi, .stanza_id = "s3"});
  backup.place_whatsapp(wa.write(scratch / "ChatStorage.sqlite"));
}

// Adds up the chats' own counts. A chat without messageCount adds 0, so a lacking field shows up
// as a total that is too low.
std::int64_t listed_messages(const ordered_json& list) {
  std::int64_t n = 0;
  for (const auto& chat : list) n += chat.value("messageCount", std::int64_t{0});
  return n;
}

// Each case goes through the listing, the counts and the sync. All three must agree on the content
// that place_shaped_stores() writes: two chats and three messages per source, whatever the shape
// of the store.
TEST_F(SyncCommandsAcceptance, StoresOfOlderAndNewerVersionsAreListedCountedAndSynced) {
  using Sms = SmsDbBuilder::Shape;
  using Wa = WaChatStoreBuilder::Shape;
  const struct {
    const char* name;
    Sms sms;
    backup::SmsSchema layout;
    Wa wa;
  } cases[] = {
      {"oldest", Sms::oldest, backup::SmsSchema::Modern, Wa::oldest},
      {"today", Sms::today, backup::SmsSchema::Modern, Wa::today},
      {"newer", Sms::newer, backup::SmsSchema::Modern, Wa::newer},
      {"legacy oldest", Sms::oldest, backup::SmsSchema::Legacy, Wa::oldest},
      {"legacy newer", Sms::newer, backup::SmsSchema::Legacy, Wa::newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own, which holds no cursor of an earlier case's chats.
    service_.emplace(ordered_json{
        {"accounts", ordered_json::array({{{"email", kSyncEmail}, {"password", kSyncPassword}, {"id", "u-sy"}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
    // Removes the previous case's stores before the fixture sets up the folder again; start()
    // comes later still, so the child gets the address of the new service.
    fs::remove_all(backup_);
    BackupFixture backup(backup_);
    const fs::path scratch = folders_.root() / c.name;
    fs::create_directories(scratch);
    ASSERT_NO_FATAL_FAILURE(place_shaped_stores(backup, scratch, c.sms, c.layout, c.wa, c.name));

    auto child = start();
    const auto listed = call(*child, "list_backup_chats", {{"backupPath", backup_.string()}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // A null reason means that the store could be read. Both keys are present even when there is
    // nothing to report.
    EXPECT_EQ(listed["ok"]["unreadable"], (ordered_json{{"imessage", nullptr}, {"whatsapp", nullptr}}));
    EXPECT_EQ(listed["ok"]["imessage"].size(), 2u);
    EXPECT_EQ(listed_messages(listed["ok"]["imessage"]), 3);
    ASSERT_EQ(listed["ok"]["whatsapp"].size(), 2u);
    EXPECT_EQ(listed_messages(listed["ok"]["whatsapp"]), 3);

    const auto counted = call(*child, "count_backup_messages", {{"backupPath", backup_.string()}});
    ASSERT_TRUE(counted.contains("ok")) << counted.dump();
    EXPECT_EQ(counted["ok"]["imessage"]["total"], 3) << counted.dump();
    EXPECT_EQ(counted["ok"]["whatsapp"]["total"], 3) << counted.dump();
    EXPECT_EQ(counted["ok"]["unreadable"], (ordered_json{{"imessage", nullptr}, {"whatsapp", nullptr}}));

    const auto synced = sync(*child, {{"imessage", true}, {"whatsapp", true}});
    ASSERT_TRUE(synced.contains("ok")) << synced.dump();
    EXPECT_EQ(synced["ok"]["imessage"]["success"], true) << synced["ok"]["imessage"].dump();
    EXPECT_EQ(synced["ok"]["whatsapp"]["success"], true) << synced["ok"]["whatsapp"].dump();
    const auto held = service_->records()["accounts"][kSyncEmail];
    // Looks at what the service holds and not at the program's own result, so messages lost on the
    // way would show.
    EXPECT_EQ(held["imessage"]["messages"].size(), 3u) << held.dump();
    EXPECT_EQ(held["whatsapp"]["messages"].size(), 3u) << held.dump();
    child.reset();
  }
}

TEST_F(SyncCommandsAcceptance, AStoreThatIsThereButCannotBeReadSaysWhyInTheListingTheCountsAndTheRun) {
  // Both prefixes end in an open parenthesis; each case adds its reason and closes it.
  constexpr std::string_view kWa = "WhatsApp's chat store in this backup could not be read (";
  constexpr std::string_view kSms = "The Messages database in this backup could not be read (";
  constexpr std::string_view kIncomplete =
      "the backup is incomplete: its manifest lists the file but the backup folder does not hold it; make a new "
      "backup of the phone).";
  // Each case makes both stores unreadable in one way and gives the exact sentence for each. The
  // same two strings are then expected from the listing, the counts and the run.
  const struct {
    const char* name;
    std::function<void(BackupFixture&, const fs::path&)> place;
    std::string imessage;
    std::string whatsapp;
  } cases[] = {
      {"key columns missing",
       [](BackupFixture& backup, const fs::path& scratch) {
         SmsDbBuilder sms(backup::SmsSchema::Modern);
         sms.message({.text = "x", .date = at(2026, 11, 2)});
         // The table is dropped after the message is added and before the file is written, so the
         // result is a valid database that lacks something the reader needs.
         sms.raw_sql("DROP TABLE chat_message_join");
         sms.write(scratch / "sms.db");
         backup.place_sms_db(scratch / "sms.db");
         WaChatStoreBuilder wa;
         wa.omit_column("ZWAMESSAGE", "ZCHATSESSION");
         wa.message({.date = 815302800.0, .text = "x"});
         backup.place_whatsapp(wa.write(scratch / "ChatStorage.sqlite"));
       },
       std::string(kSms) +
           "it has no chat_message_join table: it may come from an iOS version this program does not read).",
       std::string(kWa) + "its ZWAMESSAGE table has no ZCHATSESSION column: it may come from a WhatsApp version this "
                          "program does not read)."},
      {"not databases",
       [](BackupFixture& backup, const fs::path&) {
         // 4096 letters x lack the header that SQLite looks for at the start of a file, so opening
         // succeeds at most until the first read.
         backup.add_file(BackupFixture::kHomeDomain, BackupFixture::kSmsPath, std::string(4096, 'x'));
         backup.add_file(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath, std::string(4096, 'x'));
       },
       std::string(kSms) + "the file is damaged: make a new backup of the phone).",
       std::string(kWa) + "the file is damaged: make a new backup of the phone)."},
      {"listed but absent",
       [](BackupFixture& backup, const fs::path&) {
         // Adds the manifest row without a file behind it, which separates an incomplete backup
         // from one that never had the store.
         backup.add_row(BackupFixture::kHomeDomain, BackupFixture::kSmsPath);
         backup.add_row(BackupFixture::kWhatsAppDomain, BackupFixture::kWhatsAppPath);
       },
       std::string(kSms) + std::string(kIncomplete), std::string(kWa) + std::string(kIncomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_);
    BackupFixture backup(backup_);
    const fs::path scratch = folders_.root() / c.name;
    fs::create_directories(scratch);
    ASSERT_NO_FATAL_FAILURE(c.place(backup, scratch));
    const ordered_json unreadable{{"imessage", c.imessage}, {"whatsapp", c.whatsapp}};

    auto child = start();
    const auto listed = call(*child, "list_backup_chats", {{"backupPath", backup_.string()}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"]["unreadable"], unreadable);
    EXPECT_TRUE(listed["ok"]["imessage"].empty());
    EXPECT_TRUE(listed["ok"]["whatsapp"].empty());

    const auto counted = call(*child, "count_backup_messages", {{"backupPath", backup_.string()}});
    ASSERT_TRUE(counted.contains("ok")) << counted.dump();
    // The counts give null where the listing gives an empty array, so an unreadable store is not
    // mistaken for one with zero messages.
    EXPECT_TRUE(counted["ok"]["imessage"].is_null());
    EXPECT_TRUE(counted["ok"]["whatsapp"].is_null());
    EXPECT_EQ(counted["ok"]["unreadable"], unreadable);

    const auto synced = sync(*child, {{"imessage", true}, {"whatsapp", true}});
    ASSERT_TRUE(synced.contains("ok")) << synced.dump();
    EXPECT_EQ(synced["ok"]["imessage"]["success"], false);
    EXPECT_EQ(synced["ok"]["imessage"]["error"], c.imessage);
    EXPECT_EQ(synced["ok"]["whatsapp"]["success"], false);
    EXPECT_EQ(synced["ok"]["whatsapp"]["error"], c.whatsapp);
    // Ended by its input, so its last lines reach the log file; a kill would drop what is still queued.
    EXPECT_EQ(child->finish().status, 0);
  }
  // SQLite's own texts are in the log, not in what the person is shown.
  EXPECT_NE(folders_.log_text().find("file is not a database"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
