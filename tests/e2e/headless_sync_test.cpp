// The whole product path: a generated backup (bench/gen_backup's whole-backup mode) synced through
// `quillmere --headless` against the stand-in service, whose stored records must then equal what the
// generator says a full forward sync stores.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_tools.h"
#include "support/fake_service.h"
#include "support/headless_sync.h"
#include "support/program.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The fixture's one account ties three places together: fresh() registers it with the service,
// start() signs in with it, and account_records() finds the stored records under this email.
constexpr const char* kE2eEmail = "e2e@example.test";
constexpr const char* kE2ePassword = "e2e-Secret-pw-7731";

// What the store and media requests of one run carried: each message as "source|chat|id", and how
// many media requests held a file.
struct SentByRun {
  // Sorted, with duplicates left in, so a message sent twice in one run makes a comparison with a
  // list of single keys fail.
  std::vector<std::string> messages;
  std::size_t media_requests = 0;
};

// Ids come as JSON strings or numbers. A string goes in bare and a number as its digits, so chat
// "c1" with id 42 gives "imessage|c1|42". A chat id that is no string throws.
std::string e2e_message_key(const char* source, const ordered_json& chat, const ordered_json& id) {
  return std::string(source) + "|" + chat.get<std::string>() + "|" + (id.is_string() ? id.get<std::string>() : id.dump());
}

std::vector<std::string> e2e_message_keys(const ordered_json& expected) {
  std::vector<std::string> keys;
  for (const char* source : {"imessage", "whatsapp"}) {
    for (const auto& m : expected[source]["messages"]) keys.push_back(e2e_message_key(source, m["chat_id"], m["message_id"]));
  }
  // std::set_difference in the re-run test needs both inputs sorted, and sent_since_clear() sorts
  // the same way so that lists can be compared whole.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Holds one generated backup, one service, one set of program folders and at most one running
// program. The calls build on each other: generate() writes the backup, fresh() makes service and
// folders, start() launches the program and signs in, sync() needs that session, and end_program()
// collects the output. Calling start() again without fresh() keeps the cache and the stored
// records, which the re-run and resume tests rely on.
class HeadlessSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    ASSERT_TRUE(fs::exists(gen_backup_program())) << gen_backup_program() << " is missing: build every target first";
    generate({"--seed", "11"});
    fresh();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so there may be no program to end. Ending
    // it first adds its output to the transcript written below.
    if (program_) end_program();
    // Beside ctest's own log when run from the build tree.
    const fs::path beside = "Testing/Temporary";
    if (!fs::is_directory(beside)) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ofstream(beside / ("HeadlessSync." + std::string(info->name()) + ".transcript"), std::ios::trunc)
        << transcript_;
  }

  // A new service and new program folders, with the Mac database in the home folder.
  void fresh() {
    // The old program has to be gone before the service it talks to and the folders it writes in
    // are replaced.
    if (program_) end_program();
    service_.reset();
    folders_ = std::make_unique<ProgramFolders>();
    service_.emplace(ordered_json{
        {"accounts", ordered_json::array({{{"email", kE2eEmail}, {"password", kE2ePassword}, {"id", "u-e2e"}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
    place_mac_db();
  }

  void place_mac_db() {
    const fs::path mac = folders_->home() / "Library/Messages";
    fs::create_directories(mac);
    fs::copy_file(gen_.path() / "home/Library/Messages/chat.db", mac / "chat.db", fs::copy_options::overwrite_existing);
  }

  void generate(std::vector<std::string> args) {
    args.insert(args.begin(), {gen_backup_program().string(), "--out", gen_.path().string()});
    ASSERT_TRUE(run_child(args).ok) << "gen_backup failed";
    // Replaces the previous expectation, so a test that compares with an earlier state must take
    // its keys before calling generate() again.
    expected_ = read_json_file(gen_.path() / "expected.json");
    ASSERT_TRUE(expected_.is_object());
    // A lower bound on the size keeps later comparisons from passing on lists that are empty or
    // nearly so.
    ASSERT_GT(expected_["imessage"]["messages"].size(), 2000u);
    // SetUp's first call comes before any folders exist, and fresh() does the copy then. Later
    // calls change the database under existing folders and must renew the copy here.
    if (folders_) place_mac_db();
  }

  void start(const std::string& tz = "UTC") {
    if (program_) end_program();
    auto env = folders_->env(service_->base_url());
    env.emplace_back("TZ", tz);
    program_ = std::make_unique<RunningProgram>(quillmere_program(), std::vector<std::string>{"--headless"}, env);
    ASSERT_TRUE(program_->start_error().empty()) << program_->start_error();
    session_ = std::make_unique<BridgeSession>(*program_);
    const auto login = request("login", {{"email", kE2eEmail}, {"password", kE2ePassword}});
    ASSERT_TRUE(login.contains("ok")) << login.dump();
  }

  ProgramOutcome end_program() {
    // The session was built on *program_, so it goes first, and its events go with it: a test must
    // read events() and the program's pid before calling this. program_ must not be null.
    session_.reset();
    ProgramOutcome outcome = program_->finish();
    program_.reset();
    transcript_ += "<< stdout\n" + outcome.out + "<< stderr\n" + outcome.err;
    return outcome;
  }

  ordered_json request(const char* cmd, const ordered_json& args) {
    ordered_json shown = args;
    // Masks the password in the transcript's copy; the request below still sends the real one.
    if (shown.contains("password")) shown["password"] = "…";
    transcript_ += ">> " + ordered_json{{"cmd", cmd}, {"args", shown}}.dump() + "\n";
    // Leaves events() holding this command's events alone, which the first test reads after
    // sync().
    session_->clear_events();
    ordered_json answer = session_->request(cmd, args);
    for (const auto& e : session_->events()) transcript_ += "<< " + e.dump() + "\n";
    transcript_ += "<< " + answer.dump() + "\n";
    return answer;
  }

  static ordered_json sync_args(const fs::path& backup, const char* mode) {
    return {{"backupPath", backup.string()},
            {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}, {"macMessages", true}}},
            {"mode", mode}};
  }

  ordered_json sync(const char* mode = "forward") { return request("sync_all_sources", sync_args(backup(), mode)); }

  fs::path backup() const { return gen_.path() / "backup"; }

  void expect_all_succeeded(const ordered_json& answer) {
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    for (const char* source : {"imessage", "whatsapp", "gallery", "macMessages"}) {
      EXPECT_EQ(answer["ok"][source].value("success", false), true) << source << ": " << answer["ok"][source].dump();
    }
  }

  ordered_json account_records() { return service_->records()["accounts"][kE2eEmail]; }

  // The service holds what the generator says, each message, attachment, medium and photo once.
  void expect_records_match() {
    const ordered_json records = account_records();
    ASSERT_TRUE(records.is_object());
    const ordered_json want = expected_records(expected_);
    const ordered_json got = projected_records(records, want);
    for (const char* source : {"imessage", "whatsapp", "gallery"}) {
      for (const auto& [list, items] : want[source].items()) {
        // The size check reports both counts on a mismatch. The content check uses EXPECT_TRUE, so
        // a failure names the list without printing thousands of records.
        EXPECT_EQ(got[source][list].size(), items.size()) << source << " " << list;
        EXPECT_TRUE(got[source][list] == items) << source << " " << list << " differ";
      }
    }
  }

  // Reads the service's request log from the last clear_requests() on. It looks at what was sent
  // and not at what is stored, so a needless resend shows even when the records come out equal.
  SentByRun sent_since_clear() {
    SentByRun sent;
    for (const auto& e : service_->requests()) {
      if (e.value("method", "") != "POST") continue;
      const std::string path = service_->relative_path(e);
      const ordered_json body = e.value("body", ordered_json());
      // The two stores differ in shape: iMessage posts a bare array of conversations, WhatsApp an
      // object with them under "conversations". A missing body is null here and fails both type
      // checks.
      if (path == "/imessages/store/windows" && body.is_array()) {
        for (const auto& conv : body) {
          for (const auto& m : conv["messages"]) sent.messages.push_back(e2e_message_key("imessage", conv["chat_id"], m["message_id"]));
        }
      } else if (path == "/whatsapp/store" && body.is_object()) {
        for (const auto& conv : body["conversations"]) {
          for (const auto& m : conv["messages"]) sent.messages.push_back(e2e_message_key("whatsapp", conv["chat_id"], m["message_id"]));
        }
      } else if (path == "/imessages/media_upload/windows" || path == "/whatsapp/media_upload") {
        ++sent.media_requests;
      } else if (path == "/gallery/upload_with_status") {
        // Counts requests, not files: an upload with three upload_images parts adds one, and an
        // upload without such a part adds nothing.
        for (const auto& part : e.value("parts", ordered_json::array())) {
          if (part.value("name", "") == "upload_images") {
            ++sent.media_requests;
            break;
          }
        }
      }
    }
    std::sort(sent.messages.begin(), sent.messages.end());
    return sent;
  }

  // Waits (within a generous bound) for a request to `path` to reach the service.
  bool wait_for_request(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : service_->requests()) {
        // True as soon as the request is logged, even while its answer is still held back; the
        // kill test needs that moment.
        if (e.value("method", "") == "POST" && service_->relative_path(e) == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> temp_leftovers() const { return staged_copy_leftovers(*folders_); }

  // Destruction runs from the bottom up: session, program, service, folders, then the backup
  // folder. Reordering these members could let a program outlive what it uses.
  ScratchDir gen_;
  std::unique_ptr<ProgramFolders> folders_;
  std::optional<FakeService> service_;
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<BridgeSession> session_;
  ordered_json expected_;
  std::string transcript_;
};

std::string e2e_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(HeadlessSync, AFirstForwardSyncStoresExactlyTheBackupsContentAndLeaksNoSecret) {
  start();
  const auto answer = sync();
  expect_all_succeeded(answer);

  std::vector<std::string> order;
  for (const auto& e : session_->events()) {
    if (e.value("event", "") != "orchestrator-progress") continue;
    const auto& p = e["payload"];
    if (p.value("stage", "") == "source_starting" && p["currentSource"].is_string()) order.push_back(p["currentSource"]);
  }
  // Pins the order and the number of starts: four for the four selected sources, with imessage
  // twice and macMessages not named.
  EXPECT_EQ(order, (std::vector<std::string>{"imessage", "imessage", "whatsapp", "gallery"}));

  expect_records_match();
  const ordered_json records = account_records();
  // Without this the loop below would pass on an account that has no windows.
  ASSERT_FALSE(records["windows"].empty());
  for (const auto& w : records["windows"]) EXPECT_EQ(w["status"], "complete") << w.dump();

  // Neither the password nor any token the service issued is in the logs, the program's output or
  // the cache database.
  std::vector<std::string> secrets{kE2ePassword};
  for (const auto& e : service_->requests()) {
    const std::string auth = e.value("headers", ordered_json::object()).value("authorization", "");
    if (auth.starts_with("Bearer ")) secrets.push_back(auth.substr(7));
    const ordered_json body = e.value("body", ordered_json());
    if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
      secrets.push_back(body["refresh_token"]);
    }
  }
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  // The password and at least one token. With fewer, the search below would say nothing about
  // tokens.
  ASSERT_GE(secrets.size(), 2u);
  // Image processing is off: libvips, whose start-up loads its plugin modules, never started.
  const auto objects = mapped_objects(program_->pid());
  // Shows that the list was really read; on an empty one the loop below would pass without testing
  // anything. The map belongs to a live process, so this comes before end_program().
  EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [](const std::string& n) { return n.starts_with("libvips"); }))
      << "the map of the running program was not read";
  for (const std::string& name : objects) EXPECT_FALSE(name.starts_with("vips-")) << name;
  const ProgramOutcome outcome = end_program();
  std::vector<std::pair<std::string, std::string>> places{{"stdout", outcome.out}, {"stderr", outcome.err}};
  for (const auto& entry : fs::recursive_directory_iterator(folders_->logs())) {
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), e2e_file_text(entry.path()));
  }
  // SQLite can keep recent changes in the -wal file until a checkpoint moves them into the
  // database, so a text may be in just one of the two.
  for (const char* suffix : {"", "-wal"}) {
    const fs::path db = folders_->cache_db().string() + suffix;
    if (fs::exists(db)) places.emplace_back(db.string(), e2e_file_text(db));
  }
  for (const auto& [where, text] : places) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a secret";
  }
}

TEST_F(HeadlessSync, ReRunsAnAppendAnotherZoneAndABackfillStoreEveryMessageOnce) {
  start();
  expect_all_succeeded(sync());

  ASSERT_TRUE(service_->clear_requests());
  expect_all_succeeded(sync());
  SentByRun again = sent_since_clear();
  // The failure text is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(again.messages.empty()) << again.messages.size() << " messages sent again, first " << again.messages[0];
  EXPECT_EQ(again.media_requests, 0u);

  const std::vector<std::string> before = e2e_message_keys(expected_);
  generate({"--append", "1"});
  const std::vector<std::string> after = e2e_message_keys(expected_);
  std::vector<std::string> appended;
  // Leaves the keys found in the new expectation but not in the old one, still sorted, so they can
  // be compared directly with what the next sync sends.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(appended));
  ASSERT_EQ(appended.size(), 3u);
  ASSERT_TRUE(service_->clear_requests());
  expect_all_succeeded(sync());
  EXPECT_EQ(sent_since_clear().messages, appended);
  expect_records_match();

  // The cursors read in another zone pick the same messages.
  start("Asia/Tokyo");
  ASSERT_TRUE(service_->clear_requests());
  expect_all_succeeded(sync());
  const SentByRun tokyo = sent_since_clear();
  EXPECT_TRUE(tokyo.messages.empty()) << tokyo.messages.size() << " messages sent again, first " << (tokyo.messages.empty() ? "" : tokyo.messages.front()) << " last " << (tokyo.messages.empty() ? "" : tokyo.messages.back());
  EXPECT_EQ(tokyo.media_requests, 0u);

  start();
  expect_all_succeeded(sync("backfill"));
  const ordered_json flags = account_records()["sync_complete"];
  // Comparing the dumped text pins exactly these two flags, in this order.
  EXPECT_EQ(flags.dump(), ordered_json({{"imessages", true}, {"whatsapp", true}}).dump());
  expect_records_match();
}

// One place to interrupt a sync. The endpoint is written as push_fault() takes it, with the method
// first, while the path is what wait_for_request() compares, with its leading slash.
struct KillPoint {
  const char* fault_endpoint;
  const char* path;
  const char* checkpoint_sql;
  const char* resume_line;
};

TEST_F(HeadlessSync, AProgramKilledMidSyncResumesAndStoresEverythingOnce) {
  const KillPoint points[] = {
      {"POST imessages/media_upload/windows", "/imessages/media_upload/windows",
       "SELECT run_in_progress FROM im_checkpoint WHERE id = 1", "iMessage forward: previous run did not finish — "},
      {"POST whatsapp/store", "/whatsapp/store", "SELECT run_in_progress FROM wa_checkpoint WHERE id = 1",
       "WA forward: previous run did not finish — "},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.path);
    fresh();
    // The delay of 600000 ms is 600 s and outlasts the 120 s that wait_for_request() allows, so
    // the request is still unanswered when the program is killed.
    ASSERT_TRUE(service_->push_fault(point.fault_endpoint, {{"delay_ms", 600000}}));
    start();
    // Sent raw because request() waits for an answer, and this one is not to come before the kill.
    program_->send(ordered_json{{"id", 99}, {"cmd", "sync_all_sources"}, {"args", sync_args(backup(), "forward")}}.dump() +
                   "\n");
    ASSERT_TRUE(wait_for_request(point.path));
    program_->kill(SIGKILL);
    end_program();
    // Proves that the kill landed inside a run. It has to be read before the next start, whose
    // sync works on the same checkpoint.
    EXPECT_EQ(query_int(folders_->cache_db(), point.checkpoint_sql), 1);

    // No fresh() here: the resumed run must find the killed run's cache and the records already
    // stored.
    start();
    expect_all_succeeded(sync());
    EXPECT_FALSE(folders_->wait_for_log_line(point.resume_line).empty());
    expect_records_match();
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qm::test
