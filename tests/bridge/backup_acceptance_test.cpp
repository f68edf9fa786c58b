// Phone backups through `quillmere --headless` with the stand-in sidecar: the progress the front end
// sees, what the sidecar is asked, and that no sidecar outlives the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_sidecar.h"
#include "support/program.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives backups through a program that stays running, with a scripted sidecar in place of the
// real one. A test sets the sidecar's scenario, starts the program, sets the backup folder and
// then starts a backup. While request() waits for an answer it gathers events in events_, which
// progress() and progress_ended() read back; what the sidecar was asked comes from its recorded
// invocations. finish() ends the program's input, and the exit work this sets off shows in the log
// and in whether the sidecar's process is still alive.
constexpr const char* kBackupUdid = "00008101-000A1B2C3D4E5F60";

class BackupAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    root_ = folders_.root() / "backups";
    fs::create_directories(root_);
  }

  EnvVars env() const {
    EnvVars env = folders_.env();
    for (auto& v : sidecar_.env()) env.push_back(std::move(v));
    return env;
  }

  // Sends one request; reads output until its answer has come and `enough` holds for the events seen
  // (or output ends). Returns the answer; events are appended to `events_`.
  template <class Enough>
  ordered_json request(RunningProgram& program, const char* cmd, const ordered_json& args, Enough enough) {
    // Ids count up over the whole test, so set_backup_dir gets 1 and the start_backup after it
    // gets 2, as the expected answers spell out.
    const int id = ++next_id_;
    program.send(ordered_json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    ordered_json answer;
    // Events may come before or after the answer, so both conditions are tested again after each
    // line. `enough` is not asked until the answer is there.
    while (answer.is_null() || !enough()) {
      const auto line = program.next_line();
      if (!line) break;
      // The false turns parse exceptions off. A line that is not JSON becomes a discarded value,
      // which contains neither key and is passed over.
      auto value = ordered_json::parse(*line, nullptr, false);
      if (value.contains("event")) {
        events_.push_back(std::move(value));
      } else if (value.contains("id") && value["id"] == id) {
        answer = std::move(value);
      }
    }
    return answer;
  }
  ordered_json request(RunningProgram& program, const char* cmd, const ordered_json& args = ordered_json::object()) {
    // Returns as soon as the answer is there. Events that follow it stay unread in the program's
    // output until the next request reads on.
    return request(program, cmd, args, [] { return true; });
  }

  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // The payload is kept as text, and ordered_json preserves the order of its keys, so
      // comparisons with it check field order as well as values.
      if (e.value("event", "") == "backup-progress") out.push_back(e.value("payload", ordered_json()).dump());
    }
    return out;
  }
  bool progress_ended() const {
    const auto p = progress();
    return !p.empty() && (p.back().find("\"complete\"") != std::string::npos ||
                          p.back().find("\"cancelled\"") != std::string::npos);
  }

  std::vector<nlohmann::json> backup_runs() const {
    std::vector<nlohmann::json> out;
    for (auto& call : sidecar_.invocations()) {
      // The first argument is the sidecar's subcommand, so calls such as the `list` scripted for
      // the polling test are left out.
      if (call["argv"][0] == "backup") out.push_back(call);
    }
    return out;
  }

  std::string log_line_with(std::string_view text) const { return folders_.log_line_with(text); }

  ProgramFolders folders_;
  FakeSidecar sidecar_;
  fs::path root_;
  std::vector<ordered_json> events_;
  int next_id_ = 0;
};

TEST_F(BackupAcceptance, StartBackupStreamsItsProgressAndAsksForAFullOne) {
  const std::string complete =
      R"({"event":"complete","backupPath":")" + (root_ / kBackupUdid).string() + R"(","durationSec":42.5})";
  const ordered_json run = {{"dirs", {std::string(kBackupUdid)}},
                            {"files", {{{"path", std::string(kBackupUdid) + "/Manifest.db"}, {"text", "m"}}}},
                            {"stdout",
                             {R"({"event":"started","mode":"incremental","udid":"00008101-000A1B2C3D4E5F60"})",
                              R"({"event":"progress","percent":25})", R"({"event":"progress","percent":80})", complete}}};
  sidecar_.set_scenario({{"backup", {run}}});
  RunningProgram program(quillmere_program(), {"--headless"}, env());
  ASSERT_EQ(program.start_error(), "");
  ASSERT_EQ(request(program, "set_backup_dir", {{"path", root_.string()}}).dump(), R"({"id":1,"ok":null})");

  // The answer can arrive while the backup is still running, so the request goes on reading until
  // a complete or cancelled phase is the latest progress.
  const auto started = request(program, "start_backup", {{"udid", kBackupUdid}}, [&] { return progress_ended(); });
  EXPECT_EQ(started.dump(), R"({"id":2,"ok":null})");
  // Four sidecar lines give five events. The program sends "starting" itself, with a null mode
  // because the sidecar has not named one yet; the started line then gives 0 percent with the
  // mode, 25 and 80 pass through, and complete becomes 100.
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"phase":"starting","percent":0,"mode":null})",
                                                  R"({"phase":"in_progress","percent":0,"mode":"incremental"})",
                                                  R"({"phase":"in_progress","percent":25,"mode":"incremental"})",
                                                  R"({"phase":"in_progress","percent":80,"mode":"incremental"})",
                                                  R"({"phase":"complete","percent":100,"mode":"incremental"})"}));
  ASSERT_EQ(backup_runs().size(), 1u);
  EXPECT_EQ(backup_runs()[0]["argv"], (nlohmann::json{"backup", "--udid", kBackupUdid, "--dir", root_.string()}));

  // A `full` that is not a boolean is refused with a plain string instead of an error object, and
  // no sidecar is started for it: the count of backup runs further down stays at two.
  const auto refused = request(program, "start_backup", {{"udid", kBackupUdid}, {"full", "yes"}});
  EXPECT_TRUE(refused["err"].is_string()) << refused.dump();
  // The runner still reaps the sidecar for a moment after the complete event.
  ordered_json full;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The first backup's complete event has to go, or progress_ended() would already hold before
    // the second backup had sent anything.
    events_.clear();
    full = request(program, "start_backup", {{"udid", kBackupUdid}, {"full", true}});
    // Only the "already in progress" refusal is worth another try; any other answer ends the loop.
    // A hundred tries 50 ms apart wait about five seconds at most.
    if (full.contains("ok") || full.dump().find("backup already in progress") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(full.contains("ok")) << full.dump();
  // This request is sent just to go on reading until the second backup has ended. Ending the input
  // sooner could stop that backup halfway.
  request(program, "get_backup_dir", ordered_json::object(), [&] { return progress_ended(); });
  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(backup_runs().size(), 2u);
  EXPECT_EQ(backup_runs()[1]["argv"].back(), "--full");

  const std::string host = log_line_with("host disk space before backup");
  // The sizes depend on the machine's disk, so only their form is checked: digits, one decimal and
  // the unit, in quotes.
  EXPECT_THAT(host, ::testing::ContainsRegex(R"(free="[0-9]+\.[0-9] GiB")"));
  EXPECT_THAT(host, ::testing::ContainsRegex(R"(total="[0-9]+\.[0-9] GiB")"));
  EXPECT_NE(log_line_with("no cached device record — iphone storage unknown before backup"), "");
  EXPECT_THAT(log_line_with("Backup started"), HasSubstr("full=false"));
}

TEST_F(BackupAcceptance, EndOfInputDuringABackupStopsPollingAndKillsTheSidecar) {
  // `list` answers the polling with no devices, while the backup reports that it started and then
  // hangs, so it is still in flight when the input ends.
  sidecar_.set_scenario(
      {{"list", {{{"stdout", {R"({"ok":true,"udids":[]})"}}}}},
       {"backup", {{{"stdout", {R"({"event":"started","mode":"full","udid":"00008101-000A1B2C3D4E5F60"})"}}, {"hang", true}}}}});
  RunningProgram program(quillmere_program(), {"--headless"}, env());
  ASSERT_EQ(program.start_error(), "");
  ASSERT_EQ(request(program, "set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
  ASSERT_EQ(request(program, "start_device_polling")["ok"], nullptr);
  // The first progress event is the program's own "starting"; the second follows from the
  // sidecar's started line. Waiting for two means the sidecar is running and its invocation can be
  // looked up.
  const auto started = request(program, "start_backup", {{"udid", kBackupUdid}},
                               [&] { return progress().size() >= 2; });
  ASSERT_EQ(started["ok"], nullptr) << started.dump();
  ASSERT_EQ(backup_runs().size(), 1u);
  const pid_t pid = backup_runs()[0]["pid"].get<pid_t>();
  // Checked before the input ends, so that finding the process gone afterwards shows that it ended
  // during the exit.
  EXPECT_TRUE(FakeSidecar::alive(pid));

  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(log_line_with("device polling stopped"), "");
  EXPECT_NE(log_line_with("app exit: killed in-flight backup sidecar"), "");
  EXPECT_FALSE(FakeSidecar::alive(pid));
}

TEST_F(BackupAcceptance, EndOfInputWithNothingRunningLogsNoExitWork) {
  RunningProgram program(quillmere_program(), {"--headless"}, env());
  ASSERT_EQ(program.start_error(), "");
  // One answered request shows that the program really came up, so the log lines absent below are
  // not due to a failed start.
  ASSERT_EQ(request(program, "get_backup_dir")["ok"].is_string(), true);
  EXPECT_EQ(program.finish().status, 0);
  const std::string log = folders_.log_text();
  EXPECT_THAT(log, Not(HasSubstr("app exit:")));
  EXPECT_THAT(log, Not(HasSubstr("device polling stopped")));
}

}  // namespace
}  // namespace qm::test
