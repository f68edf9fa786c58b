// Black-box tests of the program: `quillmere --headless` as a child on scratch folders.

#include "support/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The index of the first line at or after `from` containing every one of `parts`; npos when none.
std::size_t find_line(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts,
                      std::size_t from = 0) {
  // A `from` at or past the end skips the loop and gives npos, so callers can pass the old line
  // count even when no new line was logged.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](std::string_view p) { return lines[i].find(p) != std::string::npos; })) {
      return i;
    }
  }
  return std::string::npos;
}

// Puts a line feed after each line. The result serves as failure output and as one text to search
// for strings that must not be logged.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Each test gets its own instance and so its own scratch folders. Runs inside one test share them,
// which is how a second start finds what the first one left.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program()))
        << quillmere_program() << " is missing: build every target first (cmake --build <tree>, or scripts/test)";
  }

  // Runs the child to its end with `input` as the whole of its standard input. Tests that need the
  // child alive in between use RunningProgram instead.
  ProgramOutcome headless(std::string_view input, const EnvVars& env) {
    return run_program({"--headless"}, env, input);
  }

  ProgramFolders folders_;
};

using Bridge = Program;

TEST_F(Bridge, NamesNotInTheTableAreRefusedAndNotLogged) {
  // The first start on fresh folders wipes local data and logs about it. Running it beforehand
  // makes the next one an ordinary start that appends, so the line count taken below marks where
  // its lines begin.
  const auto before = headless("", folders_.env());
  ASSERT_EQ(before.status, 0) << before.err;
  const auto logged_before = folders_.log_lines().size();

  const auto outcome = headless(R"({"id":1,"cmd":"Logout","args":{}}
{"id":2,"cmd":"cancel_sync ","args":{}}
{"id":3,"cmd":"ping","args":{}}
{"id":4,"cmd":"count_pending_failed_attachments_","args":{}}
)",
                                folders_.env());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = outcome.out_lines();
  // A set leaves the order of the answers open. The trailing space of "cancel_sync " is kept,
  // which is why that message has two spaces before "not found".
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{R"({"id":1,"err":"Command Logout not found"})",
                                   R"({"id":2,"err":"Command cancel_sync  not found"})",
                                   R"({"id":3,"err":"Command ping not found"})",
                                   R"({"id":4,"err":"Command count_pending_failed_attachments_ not found"})"}));
  // The set would hide a repeated answer, so the count is checked separately.
  EXPECT_EQ(lines.size(), 4u);
  // The second start logs its own start lines and nothing about the four calls.
  const auto log = folders_.log_lines();
  for (std::size_t i = logged_before; i < log.size(); ++i) {
    EXPECT_EQ(log[i].find("not found"), std::string::npos) << log[i];
    EXPECT_EQ(log[i].find("Logout"), std::string::npos) << log[i];
    EXPECT_EQ(log[i].find("count_pending_failed_attachments_"), std::string::npos) << log[i];
  }
}

TEST_F(Bridge, ArgumentRefusalsNameTheKeyAndTheCommand) {
  // Requests 10 and 11 both carry a bad mode, yet the answer names `selection`: a missing or
  // incomplete selection is reported ahead of the mode. The last request has a string id, which
  // must come back as a string.
  const auto outcome = headless(R"({"id":5,"cmd":"validate_pair","args":{}}
{"id":6,"cmd":"pair_device","args":{"udid":null}}
{"id":7,"cmd":"set_update_pending","args":{"pending":"yes"}}
{"id":8,"cmd":"list_sync_runs","args":{"limit":-1}}
{"id":9,"cmd":"list_sync_runs","args":{"limit":2.5}}
{"id":10,"cmd":"sync_all_sources","args":{"backupPath":"/srv/bk","mode":"sideways"}}
{"id":11,"cmd":"sync_all_sources","args":{"backupPath":"/srv/bk","mode":"sideways","selection":{}}}
{"id":12,"cmd":"log_from_frontend","args":{"level":"info","message":"m","target":7}}
{"id":13,"cmd":"pair_device","args":{"udid":"a","udid":"b"}}
{"id":"s-1","cmd":"start_backup","args":{"full":true}}
)",
                                folders_.env());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = outcome.out_lines();
  const std::set<std::string> expected = {
      R"({"id":5,"err":"invalid args `udid` for command `validate_pair`: missing required key"})",
      R"({"id":6,"err":"invalid args `udid` for command `pair_device`: null for a required key"})",
      R"({"id":7,"err":"invalid args `pending` for command `set_update_pending`: expected true or false"})",
      R"({"id":8,"err":"invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"})",
      R"({"id":9,"err":"invalid args `limit` for command `list_sync_runs`: expected a non-negative integer"})",
      R"({"id":10,"err":"invalid args `selection` for command `sync_all_sources`: missing required key"})",
      R"({"id":11,"err":"invalid args `selection` for command `sync_all_sources`: missing field `imessage`"})",
      R"({"id":12,"err":"invalid args `target` for command `log_from_frontend`: expected a string"})",
      R"({"id":13,"err":"invalid args `udid` for command `pair_device`: duplicate key"})",
      R"({"id":"s-1","err":"invalid args `udid` for command `start_backup`: missing required key"})",
  };
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  EXPECT_EQ(lines.size(), expected.size());
}

TEST_F(Bridge, PlaceholdersBadLinesAndARequestRightBeforeEndOfInput) {
  // The eight input lines include a blank one, one ending in a carriage return and line feed, and
  // a last one with no line end, so seven answers are due.
  const auto outcome = headless(
      "{\"id\":1,\"cmd\":\"count_backup_messages\",\"args\":{\"backupPath\":\"/srv/bk\",\"other\":true}}\n"
      "not json\n"
      "\n"
      "{\"id\":2,\"cmd\":\"list_sync_runs\",\"args\":{\"limit\":null}}\r\n"
      "{\"id\":3,\"cmd\":\"plugin:event|listen\",\"args\":{}}\n"
      "{\"id\":4,\"cmd\":7}\n"
      "[1,2]\n"
      "{\"id\":5,\"cmd\":\"get_backup_dir\",\"args\":{\"x\":1}}",  // no final line feed
      folders_.env());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = outcome.out_lines();
  ASSERT_EQ(lines.size(), 7u) << outcome.out;  // one per line but the blank one
  const std::set<std::string> got(lines.begin(), lines.end());
  for (
      const char* line : {
          // an unknown argument is passed over
          R"({"id":1,"ok":{"imessage":null,"whatsapp":null,"unreadable":{"imessage":null,"whatsapp":null}}})",
          R"({"id":2,"ok":[]})",  // signed out: no runs, no traffic
          R"({"id":3,"ok":null})",  // granted: the page's listener registry picks events
          R"({"id":4,"err":"invalid request: `cmd` must be a string"})",
          R"({"id":null,"err":"invalid request: expected a JSON object"})",
      }) {
    EXPECT_TRUE(got.contains(line)) << line << "\n" << outcome.out;
  }
  // The last request, answered by its own body although the input ended right after it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            // The folder differs from run to run, so the answer is matched by its
                            // head and tail only.
                            return l.starts_with(R"({"id":5,"ok":")") && l.ends_with(R"(/Quillmere"})");
                          }),
            1)
      << outcome.out;
  // The parser's own wording is not pinned down. The line `[1,2]` also answers with a null id and
  // "invalid request: ", so its "JSON object" text is excluded to find the answer to `not json`.
  const auto not_json = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with(R"({"id":null,"err":"invalid request: )") && l.find("JSON object") == std::string::npos;
  });
  EXPECT_NE(not_json, lines.end()) << outcome.out;
}

TEST_F(Bridge, OnlyTheOverlongLineIsSkippedWhetherInputEndsOrStaysOpen) {
  // The padding is 20 << 20 = 20971520 bytes, well over the 16777216 the program accepts for a
  // line. The id stands at the front, and the refusal is expected to carry it.
  const std::string overlong =
      R"({"id":11,"cmd":"get_backup_dir","args":{"pad":")" + std::string(std::size_t{20} << 20, 'x') + "\"}}\n";
  for (const bool input_ends : {true, false}) {
    SCOPED_TRACE(input_ends ? "input ends after the next request" : "input stays open");
    RunningProgram child(quillmere_program(), {"--headless"}, folders_.env());
    ASSERT_TRUE(child.start_error().empty()) << child.start_error();
    // Both requests go out in one piece, so the program has to drop bytes up to the line feed and
    // no further, or request 12 would be lost.
    child.send(overlong + R"({"id":12,"cmd":"get_backup_dir"})" "\n");
    // Closing the input lets the program see its end while it may still be working on the
    // requests. In the other round the answers must arrive without that.
    if (input_ends) child.close_stdin();
    std::vector<std::string> answers;
    while (answers.size() < 2) {
      // Lines that do not look like answers are passed over. If the output ends early the loop
      // stops, and the count check below reports what was received.
      const auto line = child.next_line();
      if (!line) break;
      if (line->starts_with(R"({"id":)")) answers.push_back(*line);
    }
    ASSERT_EQ(answers.size(), 2u) << joined(answers);
    EXPECT_EQ(answers[0], R"({"id":11,"err":"invalid request: line longer than 16777216 bytes"})");
    EXPECT_THAT(answers[1], ::testing::StartsWith(R"({"id":12,"ok":")"));
    EXPECT_THAT(answers[1], ::testing::EndsWith(R"(/Quillmere"})"));
    EXPECT_EQ(child.finish().status, 0);
  }
}

TEST_F(Bridge, BuiltinsFollowThePermissionTable) {
  const auto outcome = headless(
      "{\"id\":1,\"cmd\":\"plugin:window|set_size\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"plugin:app|version\",\"args\":{}}\n"
      "{\"id\":3,\"cmd\":\"plugin:image|from_path\",\"args\":{\"path\":\"/etc/hostname\"}}\n"
      "{\"id\":4,\"cmd\":\"plugin:dialog|open\",\"args\":{\"directory\":true}}\n"
      "{\"id\":5,\"cmd\":\"plugin:window|show\",\"args\":{}}\n"
      "{\"id\":6,\"cmd\":\"plugin:updater|check\",\"args\":{}}\n"
      "{\"id\":7,\"cmd\":\"plugin:window|is_maximized\",\"args\":{}}\n",
      folders_.env());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Here the answers are compared as a list, so their order must follow the requests. Requests 1,
  // 3, 4 and 6 show four different refusals: not allowed, not available in this build, in need of
  // a window, and unknown.
  EXPECT_EQ(outcome.out_lines(), (std::vector<std::string>{
                                     R"({"id":1,"err":"Command plugin:window|set_size not allowed by ACL"})",
                                     R"({"id":2,"ok":"1.1.7"})",
                                     R"({"id":3,"err":"Command plugin:image|from_path is not available in this build"})",
                                     R"({"id":4,"err":"Command plugin:dialog|open needs a window"})",
                                     R"({"id":5,"ok":null})",
                                     R"({"id":6,"err":"Command plugin:updater|check not found"})",
                                     R"({"id":7,"ok":false})",
                                 }))
      << outcome.out;
  const auto log = folders_.log_lines();
  std::vector<std::string> ops;
  for (const auto& line : log) {
    // The whole log is searched, including the start lines, so neither the refused commands nor
    // their arguments may leave a trace in it.
    for (const char* never : {"set_size", "plugin:", "/etc/hostname", "dialog", "ACL"}) {
      EXPECT_EQ(line.find(never), std::string::npos) << line;
    }
    // The cut starts at "op=", which the words "window op" do not match because a space follows
    // them. What remains is the operation and whatever comes after it on the line.
    if (line.find("window op") != std::string::npos) ops.push_back(line.substr(line.find("op=")));
  }
  // The first two operations belong to the start itself, the last two to requests 5 and 7. The
  // refused set_size is absent.
  EXPECT_EQ(ops, (std::vector<std::string>{R"(op="set_min_size")", R"(op="maximize")", R"(op="show")",
                                           R"(op="is_maximized")"}));
}

// Adds nothing to the fixture; it gives the tests about starting a suite name of their own.
class Startup : public Program {};

TEST_F(Startup, FreshInstallThenANormalStart) {
  // The folders are still unused here, so this run takes the fresh install path. Empty input lets
  // it start, log and exit.
  const auto first = headless("", folders_.env());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("[first_run] no install marker — fresh install detected, wiping"));
  EXPECT_TRUE(first.out.empty()) << first.out;

  const auto log = folders_.log_lines();
  const std::string text = joined(log);
  // The next search begins here. Each match moves it one past the found line, so other lines may
  // stand between the expected ones but these may not change places.
  std::size_t at = 0;
  // The start's lines, in this order.
  const std::vector<std::vector<std::string_view>> order = {
      {"[WRN]", "first-run check: local data wiped (session, cache, settings, earlier logs)"},
      {"[INF]", "Quillmere started", "version=\"1.1.7\"", "os=\"linux\"", "os_version=\"", "arch=\"",
       "shell=\"headless\"", "host_id=\"h_"},
      {"[WRN]", "HEIC support NOT compiled in.", "heic_feature=false"},
      {"[WRN]", "updater not registered: its public verification key is still the placeholder"},
      {"window op", "op=\"set_min_size\""},
      {"window op", "op=\"maximize\""},
      {"cache DB user_version bumped"},
      {"[INF]", "host disk space at startup", "free=\"", " GiB\"", "total=\""},
      {"[INF]", "no persisted session in keyring — user must sign in"},
  };
  for (const auto& parts : order) {
    std::size_t found = std::string::npos;
    // The same search as find_line, written out because the parts are held in a vector and
    // find_line takes an initializer list.
    for (std::size_t i = at; i < log.size() && found == std::string::npos; ++i) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return log[i].find(p) != std::string::npos; })) {
        found = i;
      }
    }
    // The second part is named in the failure message because the first is often just the level.
    // An entry with a single part shows that one.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << parts[parts.size() > 1 ? 1 : 0] << "\n"
                                        << text;
    at = found + 1;
  }

  sqlite3* db = nullptr;
  // Read-only mode without the create flag makes a missing database fail here instead of quietly
  // producing an empty one.
  ASSERT_EQ(sqlite3_open_v2(folders_.cache_db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // A fresh cache must already carry the current schema version, so this number has to change
  // together with it.
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 6);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // The marker left by the first run makes this an ordinary start, so nothing is printed to the
  // error output.
  const auto second = headless("", folders_.env());
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  const auto later = folders_.log_lines();
  // Searching from the old line count proves that the verdict comes from the second start. It also
  // relies on that start keeping the earlier log.
  EXPECT_NE(find_line(later, {"[INF]", "first-run check", "verdict=Normal"}, log.size()), std::string::npos)
      << joined(later);
}

// The "Max open files" soft and hard limits of process `pid`.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // Reads the kernel's table for another process, so that process must still be running; its entry
  // goes away once it has ended and been reaped. If the row is not found, both strings are empty.
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // The row's name contains spaces, so it is cut off before the fields are split. What follows
    // is the soft limit, the hard limit and the unit.
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> out;
    fields >> out.first >> out.second;
    return out;
  }
  return {};
}

TEST_F(Startup, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // The child is started with a soft limit of 256, so a hard limit no higher than that would leave
  // no difference to observe.
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The child inherits a low soft limit, as a desktop session's default of 1024 would be.
  rlimit low = mine;
  low.rlim_cur = 256;
  // Limits are inherited when a process is created, so the soft limit is lowered just around the
  // launch and then restored. Otherwise the test process and the children it starts later would
  // keep 256.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RunningProgram program(quillmere_program(), {"--headless"}, folders_.env());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_EQ(program.start_error(), "");
  // An answer shows that the child has got past its start. Reading the limits sooner could catch
  // the value it inherited.
  ASSERT_FALSE(ask(program, {{"id", 1}, {"cmd", "get_backup_dir"}, {"args", nlohmann::ordered_json::object()}}).is_null());
  const auto [soft, hard] = open_file_limits(program.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
  ASSERT_EQ(program.finish().status, 0);
  // The log is read after the child has ended. Its "from" must be the 256 set above and its "to"
  // the hard limit.
  EXPECT_NE(find_line(folders_.log_lines(), {"[INF]", "open-file limit raised to the hard limit", "from=256",
                                             fmt::format("to={}", mine.rlim_max)}),
            std::string::npos)
      << folders_.log_text();
}

TEST_F(Startup, ACopyOfTheProgramIsAReinstallThatKeepsData) {
  // This run leaves the install marker for the original file. The settings are written after it,
  // because a first start wipes settings.
  ASSERT_EQ(headless("", folders_.env()).status, 0);
  const fs::path settings = folders_.app_folder() / "settings.json";
  std::ofstream(settings)
      << R"({"version":1,"device_id":"dev-keep","backup_dir":null,"image_processing_enabled":true})";
  const fs::path copy = folders_.root() / "elsewhere" / "quillmere";
  fs::create_directories(copy.parent_path());
  // A copy is a new file with its own file ID but the same version, which is the change the
  // program must take for a reinstall.
  fs::copy_file(quillmere_program(), copy);

  // The copy is started by path, since headless() has no parameter for the program to run.
  RunningProgram program(copy, {"--headless"}, folders_.env());
  ASSERT_EQ(program.start_error(), "");
  const auto outcome = program.finish();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(
      outcome.err,
      HasSubstr("[first_run] reinstall detected (file ID or version changed without in-app update), keeping data"));
  EXPECT_TRUE(fs::exists(settings));
  std::ifstream kept(settings);
  // Finding the device id proves that the content survived. A settings file recreated with
  // defaults would pass the existence check above.
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(kept), {}), HasSubstr("dev-keep"));
  EXPECT_TRUE(fs::exists(folders_.app_folder() / ".install_marker"));
  EXPECT_TRUE(fs::exists(folders_.cache_db()));
}

TEST_F(Startup, StoredSessionIsRestoredWithItsLogIdentity) {
  // The first start wipes the stored session; the seeded ones come after it.
  ASSERT_EQ(headless("", folders_.env()).status, 0);
  const fs::path seed = folders_.root() / "s.json";
  // Seeds the memory store from a file, starts the program once and returns its "Session restored"
  // line, or an empty string if there is none. The full log goes to `log_text` so that the caller
  // can check what must not be in it.
  const auto restore_line = [&](const std::string& blob, std::string& log_text) {
    // The unnamed stream is closed at the end of this statement, so the seed is fully written
    // before the child reads it.
    std::ofstream(seed) << blob;
    const auto outcome = headless("", folders_.env(ProgramFolders::kNoService, "memory:seed=" + seed.string()));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto log = folders_.log_lines();
    log_text = joined(log);
    const auto at = find_line(log, {"[INF]", "Session restored from keyring"});
    return at == std::string::npos ? std::string() : log[at];
  };
  std::string log_text;
  // With no user name or id, the log prefix must fall back to "[unknown] [-]". The expiry in 2020
  // has passed, yet the session is still restored and merely marked as expired.
  const std::string anonymous = restore_line(
      R"({"access_token":"tok-A1","refresh_token":"tok-R1","expires_utc":"2020-01-01T00:00:00Z","token_type":"Bearer",)"
      R"("session_id":null,"device_id":"d-1","user_name":null,"user_id":null})",
      log_text);
  EXPECT_THAT(anonymous, HasSubstr("[unknown] [-] Session restored from keyring"));
  EXPECT_THAT(anonymous, HasSubstr("user_id=\"-\""));
  EXPECT_THAT(anonymous, HasSubstr("access_token_expired=true"));
  // Neither the access token nor the refresh token may appear anywhere in the log.
  EXPECT_EQ(log_text.find("tok-A1"), std::string::npos);
  EXPECT_EQ(log_text.find("tok-R1"), std::string::npos);
}

TEST_F(Startup, NamedSessionAndUnreadableStores) {
  ASSERT_EQ(headless("", folders_.env()).status, 0);
  const fs::path seed = folders_.root() / "s.json";
  // The counterpart of the anonymous case: the name and id must appear in the log prefix, and an
  // expiry in 2200 gives access_token_expired=false.
  std::ofstream(seed)
      << R"({"access_token":"tok-A2","refresh_token":"tok-R2","expires_utc":"2200-01-01T00:00:00Z",)"
         R"("token_type":"Bearer","session_id":"s-1","device_id":"d-1","user_name":"Ada Park","user_id":"u-42"})";
  ASSERT_EQ(headless("", folders_.env(ProgramFolders::kNoService, "memory:seed=" + seed.string())).status, 0);
  auto log = folders_.log_lines();
  const auto named = find_line(log, {"[INF]", "[Ada Park] [u-42] Session restored from keyring"});
  ASSERT_NE(named, std::string::npos) << joined(log);
  EXPECT_THAT(log[named], HasSubstr("access_token_expired=false"));

  // Opening the stream truncates the seed, so the valid session is replaced as a whole.
  std::ofstream(seed) << "this is not JSON";
  // Moves the search past the lines already logged, so the warning has to come from the run that
  // follows.
  auto start = log.size();
  ASSERT_EQ(headless("", folders_.env(ProgramFolders::kNoService, "memory:seed=" + seed.string())).status, 0);
  log = folders_.log_lines();
  EXPECT_NE(find_line(log, {"[WRN]", "TokenStore::load failed at startup", "error="}, start), std::string::npos)
      << joined(log);

  start = log.size();
  // Here the store itself reports an error, unlike the run before, where it held text that could
  // not be parsed. Both starts must still exit with 0.
  ASSERT_EQ(headless("", folders_.env(ProgramFolders::kNoService, "memory:fail=5")).status, 0);
  log = folders_.log_lines();
  const auto failed = find_line(log, {"[WRN]", "Failed to load token session — treating as no session"}, start);
  ASSERT_NE(failed, std::string::npos) << joined(log);
  // Searching from the warning onwards fixes the order: first the failed load, then the usual
  // signed-out line.
  EXPECT_NE(find_line(log, {"[INF]", "no persisted session in keyring — user must sign in"}, failed),
            std::string::npos);
}

TEST_F(Program, SecondLaunchHandsOverToTheRunningInstance) {
  // Both instances use the same folders, and the first has to stay alive while the second starts.
  // That is why it is a RunningProgram and not a headless() call.
  RunningProgram first(quillmere_program(), {"--headless"}, folders_.env());
  ASSERT_EQ(first.start_error(), "");
  // An answer means the first instance holds the guard and serves calls.
  first.send("{\"id\":1,\"cmd\":\"ping\"}\n");
  ASSERT_EQ(first.next_line(), R"({"id":1,"err":"Command ping not found"})");

  // The second instance has a request waiting on its input. Empty output with status 0 means it
  // left without serving it.
  const auto second = headless("{\"id\":2,\"cmd\":\"ping\"}\n", folders_.env());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");

  const auto outcome = first.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto log = folders_.log_lines();
  // The hand-over shows in the first instance's log as three operations. Each search starts after
  // the previous match, so they must come as unminimize, show, set_focus.
  const auto unminimize = find_line(log, {"window op", "op=\"unminimize\""});
  ASSERT_NE(unminimize, std::string::npos) << joined(log);
  const auto show = find_line(log, {"window op", "op=\"show\""}, unminimize + 1);
  ASSERT_NE(show, std::string::npos) << joined(log);
  EXPECT_NE(find_line(log, {"window op", "op=\"set_focus\""}, show + 1), std::string::npos) << joined(log);
}

// A headless or serving start must not load the GTK and WebKit libraries. The test looks at what
// is really mapped into the running child.
TEST_F(Program, StartsWithoutTheWebEngineUnlessTheWindowOpens) {
  struct Case {
    std::vector<std::string> args;
    std::string request;  // sent once started; empty: the first line of output says it is ready
  };
  const std::vector<Case> cases = {
      {{"--headless"}, "{\"id\":1,\"cmd\":\"ping\"}\n"},
      {{"--serve"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunningProgram child(quillmere_program(), c.args, folders_.env());
    ASSERT_EQ(child.start_error(), "");
    if (!c.request.empty()) child.send(c.request);
    // Waiting for a first line makes sure the child is up and not still loading when its map is
    // read.
    ASSERT_TRUE(child.next_line().has_value()) << child.finish().err;
    const auto objects = mapped_objects(child.pid());
    // An empty list would let all the checks below pass. The program uses SQLite, so finding that
    // library proves that the map was really read.
    EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [](const std::string& n) { return n.starts_with("libsqlite3"); }))
        << "the map of the running program was not read";
    for (const std::string& name : objects) {
      for (std::string_view engine : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "quillmere-gtk"}) {
        EXPECT_FALSE(name.starts_with(engine)) << name;
      }
    }
    if (c.request.empty()) {
      child.kill(SIGKILL);  // the loopback bridge does not end with its input; its stop has its own test
      (void)child.finish();
    } else {
      EXPECT_EQ(child.finish().status, 0);
    }
  }
}

TEST_F(Program, ServiceAddressMustBeHttpsOrLoopback) {
  auto env = folders_.env();
  // This relies on folders_.env() putting the service address last. If the order changes there,
  // the test would overwrite another variable.
  env.back().second = "http://192.0.2.1/api/";
  const auto refused = headless("", env);
  // Status 2 marks a refused configuration; a refused folder override ends the same way.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "refusing service address http://192.0.2.1/api/: only https, or http on loopback\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(fs::exists(folders_.logs()));  // stopped before anything else happened

  // Plain http passes for a loopback address, here with a port, while https passes for a host that
  // is not loopback.
  for (const char* accepted : {"https://service.example/api/", "http://127.0.0.1:8787/api/"}) {
    env.back().second = accepted;
    const auto outcome = headless("", env);
    EXPECT_EQ(outcome.status, 0) << accepted << ": " << outcome.err;
  }
}

TEST_F(Program, PrivateFilesAndFoldersAreTheOwnersOnly) {
  // An older build's wide modes, and a chosen backup folder inside the app folder that stays as it is.
  const fs::path backup = folders_.app_folder() / "my-backups";
  fs::create_directories(backup);
  fs::create_directories(folders_.cache_db().parent_path());
  std::ofstream(folders_.cache_db()).flush();
  // The first start leaves the marker before the modes are widened. The run under test is then an
  // ordinary start on existing files, which has to narrow them itself.
  ASSERT_EQ(headless("", folders_.env()).status, 0);
  fs::permissions(folders_.app_folder(), fs::perms(0755));
  fs::permissions(folders_.cache_db(), fs::perms(0644));
  fs::permissions(backup, fs::perms(0755));
  // Names the folder inside the app folder as the chosen backup folder. Its mode belongs to the
  // user, so tightening the app folder must stop short of it.
  std::ofstream(folders_.app_folder() / "settings.json")
      << R"({"version":1,"backup_dir":")" << backup.string() << R"("})";
  fs::permissions(folders_.app_folder() / "settings.json", fs::perms(0644));

  // The export adds a file outside the app folder, so the mode of newly written files is covered
  // along with that of existing ones.
  const auto second = headless(R"({"id":1,"cmd":"export_logs","args":{"destinationPath":")" +
                                   (folders_.root() / "bundle.zip").string() + "\"}}\n",
                               folders_.env());
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_THAT(second.out, HasSubstr(R"("ok")")) << second.out;

  // symlink_status does not follow links, so the mode is that of the entry itself and not of a
  // target.
  const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()); };
  for (const fs::path& dir : {folders_.app_folder(), folders_.logs(), folders_.cache_db().parent_path()}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  std::vector<fs::path> files = {folders_.cache_db(), folders_.app_folder() / "settings.json",
                                 folders_.app_folder() / ".install_marker", folders_.root() / "bundle.zip"};
  // SQLite keeps these companion files only at certain times, so they are checked when present and
  // their absence is no failure.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(folders_.cache_db().string() + suffix)) files.emplace_back(folders_.cache_db().string() + suffix);
  }
  for (const auto& e : fs::directory_iterator(folders_.logs())) files.push_back(e.path());
  for (const fs::path& file : files) EXPECT_EQ(mode(file), 0600u) << file;
  EXPECT_EQ(mode(backup), 0755u);

  // Every entry of the bundle is the owner's only, as unzip would restore it.
  const std::string listing = [&] {
    std::string out;
    // If zipinfo cannot be run, the listing stays empty and the entry count at the end fails, so
    // the check is not skipped unnoticed.
    if (FILE* pipe = ::popen(("zipinfo " + (folders_.root() / "bundle.zip").string()).c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, pipe)) out += buf;
      ::pclose(pipe);
    }
    return out;
  }();
  std::istringstream lines(listing);
  std::size_t entries = 0;
  for (std::string line; std::getline(lines, line);) {
    // zipinfo also prints a header and a totals line. Rows for regular files begin with "-", the
    // type character of the mode column.
    if (line.empty() || line[0] != '-') continue;
    ++entries;
    EXPECT_TRUE(line.starts_with("-rw-------")) << line;
  }
  // Guards the loop above, which would pass without checking anything if no entry row were
  // recognised.
  EXPECT_GE(entries, 2u) << listing;
}

TEST_F(Program, RelativeFolderOverridesAreRefusedBeforeAnythingIsTouched) {
  // An empty folder stands in as HOME. If the program ignored a bad override and fell back to the
  // home folder, something would turn up here.
  const fs::path home = folders_.root() / "real-home";
  fs::create_directories(home);
  for (const char* variable :
       {"QUILLMERE_LOCAL_DATA_DIR", "QUILLMERE_ROAMING_DATA_DIR", "QUILLMERE_HOME_DIR", "QUILLMERE_TEMP_DIR"}) {
    // Each round starts from a fresh environment, so just one variable is relative and the message
    // must name that one.
    auto env = folders_.env();
    for (auto& [name, value] : env) {
      if (name == variable) value = "rel/path";
    }
    env.emplace_back("HOME", home.string());
    const auto refused = headless(R"({"id":1,"cmd":"get_backup_dir"})"
                                  "\n",
                                  env);
    EXPECT_EQ(refused.status, 2) << variable;
    EXPECT_EQ(refused.err, fmt::format("refusing {}=\"rel/path\": a folder override must be an absolute path\n", variable));
    EXPECT_EQ(refused.out, "");
  }
  // Checked after all four rounds: no refused start may have created a log, a cache or anything
  // under HOME.
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(folders_.logs()));
  EXPECT_FALSE(fs::exists(folders_.cache_db()));
}

}  // namespace
}  // namespace qm::test
