// The real sidecar for Linux (`quillmere-sidecar`) with no phone on this machine: its replies read by
// the core's runner unchanged, with the multiplexer absent or present (the stand-in, no phone), the
// password kept to standard input, and backups through a stand-in idevicebackup2.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_manager.h"
#include "device/events.h"
#include "device/sidecar.h"
#include "platform/child_process.h"
#include "support/event_capture.h"
#include "support/fake_sidecar.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAbsentUdid = "00008110-000A1C2E3F40501E";

fs::path real_sidecar() { return test::built_program("sidecars/quillmere-sidecar/quillmere-sidecar"); }
fs::path stand_in_tool() { return test::built_program("quillmere-fake-idevicebackup2"); }

// Splits on newlines and keeps terminated lines only: "a\nb" gives one entry, and the unfinished
// "b" is dropped. A line that is not JSON becomes a discarded value instead of throwing, so it
// still counts towards the number of lines a test expects.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    out.push_back(nlohmann::json::parse(text.substr(from, at - from), nullptr, false));
  }
  return out;
}

// The status stays -1 when the child could not be started or did not end in time, so a check for 0
// fails in those cases too.
struct SidecarRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` to its end with `input` on standard input.
SidecarRun run_to_end(std::vector<std::string> argv, const std::string& input = "") {
  // With no input the child gets a null standard input, so it has no pipe to wait on. A pipe is
  // opened just for a run that has something to write.
  auto child = platform::ChildProcess::spawn(
      {.argv = std::move(argv), .stdin_mode = input.empty() ? platform::Stdio::null : platform::Stdio::pipe});
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return {};
  }
  if (!input.empty()) {
    (void)child->write_stdin(input);
    // Closing the pipe gives the child end-of-file; without it, a child that reads to the end of
    // its input would wait until the deadline.
    child->close_stdin();
  }
  // Output is drained before the wait because a child that fills its output pipe blocks and cannot
  // exit. The two deadlines are computed separately, so these steps can take up to about two
  // minutes together.
  auto output = child->drain_output(std::chrono::steady_clock::now() + 60s);
  auto waited = child->wait(std::chrono::steady_clock::now() + 60s);
  SidecarRun run;
  if (output) {
    run.out = output->out;
    run.err = output->err;
  }
  if (waited) run.status = waited->status;
  return run;
}

class LinuxSidecar : public ::testing::Test {
 protected:
  // Writing to a child that has already exited raises SIGPIPE, whose default action would end the
  // whole test program. Once ignored, the write fails with an error instead.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A fatal failure in SetUp keeps the test body from running, so a missing binary gives this
    // one message and not a series of failed spawns.
    ASSERT_TRUE(fs::exists(real_sidecar())) << real_sidecar() << " is missing: build every target first";
  }
  // The core finds the real sidecar; the multiplexer is reached at `address`.
  std::unique_ptr<test::FakeSidecar::Installed> use(const std::string& address) const {
    // The settings are held by the returned object, so callers must store it and not discard it.
    // The log path points into this fixture's scratch folder, which keeps the runs of one test
    // apart from those of another.
    return std::make_unique<test::FakeSidecar::Installed>(test::EnvVars{
        {"QUILLMERE_SIDECAR", real_sidecar().string()},
        {"USBMUXD_SOCKET_ADDRESS", address},
        {"QUILLMERE_IDEVICEBACKUP2", stand_in_tool().string()},
        {"QM_FAKE_IDB2_LOG", (scratch_.path() / "tool.jsonl").string()}});
  }
  // Reads the log from the start on each call, so it shows the runs recorded so far, in order,
  // with one JSON object per line. A log that does not exist yet gives an empty list.
  std::vector<nlohmann::json> tool_runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(scratch_.path() / "tool.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A backup whose tool stops after its 80 % bar, until it is stopped.
  platform::OsResult<platform::ChildProcess> start_hanging_backup() const {
    ::setenv("QM_FAKE_IDB2_MODE", "hang", 1);
    // The mode variable is set just around the spawn. The child receives its environment when it
    // starts, so clearing the variable afterwards does not affect it and keeps the mode from
    // leaking into later runs.
    auto child = platform::ChildProcess::spawn(
        {.argv = {real_sidecar().string(), "backup", "--udid", kAbsentUdid, "--dir", scratch_.path().string()}});
    ::unsetenv("QM_FAKE_IDB2_MODE");
    return child;
  }
  // Blocks until the 80 percent line has arrived and includes that line in the result. If the
  // output ends first, the lines read so far are returned, so the loop cannot hang on a child that
  // stopped early.
  static std::vector<std::string> lines_up_to_80(sidecar::LineReader& out) {
    std::vector<std::string> lines;
    while (auto line = out.next_raw()) {
      lines.push_back(*line);
      if (line->find("\"percent\":80") != std::string::npos) break;
    }
    return lines;
  }

  // The scratch folder holds the tool's log and the backups. The multiplexer offers two addresses,
  // one that answers and one where nothing is listening, and the tests choose between them through
  // use().
  test::ScratchDir scratch_;
  test::FakeMultiplexer mux_;
  SidecarTimings timings_;
  runtime::CancellationToken token_;
};

TEST_F(LinuxSidecar, CheckEnvIsReadByTheCoresRunner) {
  // Going from absent to present shows that usbmuxd_reachable follows the address in the
  // environment, while the other fields keep their values.
  for (const bool reachable : {false, true}) {
    const auto env = use(reachable ? mux_.address() : mux_.nowhere());
    auto result = sidecar::check_env(timings_, token_);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->platform, "linux");
    EXPECT_EQ(result->usbmuxd_reachable, reachable);
    // The expected value is taken from this machine at run time, so the test holds whether or not
    // the daemon is installed.
    EXPECT_EQ(result->apple_driver_installed, fs::exists("/usr/sbin/usbmuxd"));
    EXPECT_THAT(result->pymobiledevice3_version, ::testing::StartsWith("libimobiledevice 1.3"));
    EXPECT_FALSE(result->sidecar_version.empty());
  }
  // Runs the sidecar directly, because the parsed result above shows neither the exit status nor
  // how many lines were printed.
  const auto run = run_to_end({real_sidecar().string(), "check-env"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(json_lines(run.out).size(), 1u) << "one reply line: " << run.out;
}

TEST_F(LinuxSidecar, ListAndDetectionWithAndWithoutTheMultiplexer) {
  const DeviceManager manager(nullptr, nullptr, timings_);
  {
    // The inner block ends the lifetime of the first settings before the second ones are installed
    // below, so the two never overlap.
    const auto env = use(mux_.nowhere());
    auto listed = sidecar::list(timings_, token_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), "UsbMuxdUnavailable");
    // The same failure looks different at the two levels: list returns an error with a code, while
    // detect_device succeeds and expresses it as a state.
    EXPECT_EQ(manager.detect_device(token_)->state, DeviceState::drivers_not_installed);
  }
  const auto env = use(mux_.address());
  auto listed = sidecar::list(timings_, token_);
  ASSERT_TRUE(listed) << listed.error().text();
  // With a multiplexer but no phone, an empty list is a success. Detection then reports
  // "disconnected" with no error code.
  EXPECT_TRUE(listed->udids.empty());
  const auto status = manager.detect_device(token_);
  ASSERT_TRUE(status);
  EXPECT_EQ(to_json(*status).dump(), R"({"state":"disconnected","device":null,"errorCode":null,"errorDetail":null})");
}

TEST_F(LinuxSidecar, PhoneCommandsForAnAbsentPhoneFailWithATableCode) {
  // Without the multiplexer the commands fail before a phone can be looked up; with it, the lookup
  // itself fails. The two situations must give different codes.
  const struct {
    bool reachable;
    std::string_view code;
  } cases[] = {{false, "UsbMuxdUnavailable"}, {true, "DeviceDisconnectedOrTimeout"}};
  for (const auto& c : cases) {
    const auto env = use(c.reachable ? mux_.address() : mux_.nowhere());
    const std::vector<DeviceError> errors = {
        sidecar::info(kAbsentUdid, timings_, token_).error(),
        sidecar::validate_pair(kAbsentUdid, timings_, token_).error(),
        sidecar::pair(kAbsentUdid, timings_, token_).error(),
        sidecar::encryption_off(kAbsentUdid, "pw", timings_, token_).error(),
    };
    for (const auto& e : errors) {
      // Kind Reported means that the sidecar answered with an error reply. A crash would show as
      // ExitStatus and unreadable output as JsonParse.
      EXPECT_EQ(e.kind(), DeviceError::Kind::Reported) << e.text();
      EXPECT_EQ(e.code(), c.code) << e.text();
      // A timeout can carry the code DeviceDisconnectedOrTimeout as well, so the code alone does
      // not prove that the sidecar noticed the missing phone. The detail rules out that a deadline
      // ran out instead.
      EXPECT_THAT(e.detail(), ::testing::Not(::testing::HasSubstr("timed out")));
    }
  }
}

TEST_F(LinuxSidecar, ThePasswordStaysOnStandardInput) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is installed by scripts/install-deps";
  const std::string marker = "Marker-pw-7f3a9c";
  const fs::path trace = scratch_.path() / "trace.txt";
  for (const auto& address : {mux_.nowhere(), mux_.address()}) {
    const auto env = use(address);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run under ptrace
    // With -f the trace follows child processes, so a password handed on to a tool's arguments
    // would show too. The large -s limit keeps long arguments from being shortened, which could
    // hide the marker. With -o the trace goes to a file and stays out of the standard error
    // checked below. Without -v, strace prints the environment as a count, so this covers
    // arguments and not variables.
    const auto run = run_to_end({"/usr/bin/strace", "-f", "-qq", "-s", "65536", "-e", "trace=execve", "-o",
                                 trace.string(), real_sidecar().string(), "encryption-off", "--udid", kAbsentUdid,
                                 "--password-stdin"},
                                marker + "\n");
    ::unsetenv("ASAN_OPTIONS");
    std::ifstream in(trace);
    const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This comes before the negative check because an empty trace would satisfy that one as well.
    EXPECT_THAT(traced, ::testing::HasSubstr("encryption-off")) << "the trace saw the sidecar start";
    EXPECT_THAT(traced, ::testing::Not(::testing::HasSubstr(marker)));
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr(marker)));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr(marker)));
    // Has to be fatal, since the next line reads the first reply. The reply is a refusal in both
    // rounds, as no phone is attached.
    ASSERT_EQ(json_lines(run.out).size(), 1u) << run.out;
    EXPECT_EQ(json_lines(run.out)[0]["ok"], false);
  }
}

TEST_F(LinuxSidecar, BackupStreamsThroughTheStandInTool) {
  const auto env = use(mux_.address());
  const fs::path root = scratch_.path() / "root";
  fs::create_directories(root);
  const std::string folder = (root / kAbsentUdid).string();
  // The three runs share one root folder, so each sees what the earlier ones left there.
  const auto backup = [&](bool full) {
    std::vector<std::string> argv = {real_sidecar().string(), "backup", "--udid", kAbsentUdid, "--dir", root.string()};
    if (full) argv.emplace_back("--full");
    return run_to_end(argv);
  };
  // The order matters. The first run does not ask for a full backup but gets one, the second finds
  // the first one's result and is incremental, and the third is full because --full forces it
  // despite the earlier backups.
  const struct {
    bool full;
    std::string_view mode;
  } runs[] = {{false, "full"}, {false, "incremental"}, {true, "full"}};  // the first has no earlier backup
  for (const auto& r : runs) {
    const auto run = backup(r.full);
    EXPECT_EQ(run.status, 0);
    const auto lines = json_lines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    // Compares the whole object, so an extra or missing member fails as well. The order of keys
    // does not matter here.
    EXPECT_EQ(lines.front(), (nlohmann::json{{"event", "started"}, {"mode", r.mode}, {"udid", kAbsentUdid}}));
    std::vector<int> percents;
    // Walks the lines between the first and the last. Writing the bound as i + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i]["event"], "progress") << lines[i];
      percents.push_back(lines[i]["percent"].get<int>());
    }
    EXPECT_EQ(percents, (std::vector<int>{0, 10, 35, 80, 100})) << "rising, never repeated";
    EXPECT_EQ(lines.back()["event"], "complete");
    EXPECT_EQ(lines.back()["backupPath"], folder);
    EXPECT_TRUE(lines.back()["durationSec"].is_number());
  }
  const auto tools = tool_runs();
  ASSERT_EQ(tools.size(), 3u);
  // The tool is given the root, not the phone's folder, although the sidecar reports root/udid as
  // backupPath. Entry 2 is the forced run, where --full has to stand before the folder.
  EXPECT_EQ(tools[0]["argv"], (nlohmann::json{"--udid", kAbsentUdid, "backup", root.string()}));
  EXPECT_EQ(tools[2]["argv"], (nlohmann::json{"--udid", kAbsentUdid, "backup", "--full", root.string()}));
}

TEST_F(LinuxSidecar, AFailedBackupEndsWithOneMappedErrorLine) {
  const auto env = use(mux_.address());
  const fs::path root = scratch_.path() / "root";
  fs::create_directories(root);
  // Six rows start with fail:255 yet expect six different codes, so the code must come from the
  // message. Among the lockdownd rows, -17, -19 and -21 have codes of their own while -3 gets the
  // general connection failure. An unknown message and the nomanifest mode both end as
  // BackupFailed.
  const struct {
    std::string mode;
    std::string_view code;
  } cases[] = {
      {"fail:255:ERROR: Could not connect to lockdownd, error code -17", "DeviceLocked"},
      {"fail:255:ERROR: Could not connect to lockdownd, error code -19", "TrustRequiredOrDenied"},
      {"fail:255:ERROR: Could not connect to lockdownd, error code -21", "InvalidOrMissingPairing"},
      {"fail:255:ERROR: Could not connect to lockdownd, error code -3", "LockdowndConnectFailed"},
      {"fail:255:No device found with udid 00008110-000A1C2E3F40501E.", "DeviceDisconnectedOrTimeout"},
      {"fail:255:Could not perform backup protocol version exchange, error code -2", "BackupProtocolExchangeFailed"},
      {"fail:1:Error opening '/r/x' for writing: No space left on device", "DiskFull"},
      {"fail:3:something the sidecar has never seen", "BackupFailed"},
      {"nomanifest", "BackupFailed"},
  };
  for (const auto& c : cases) {
    ::setenv("QM_FAKE_IDB2_MODE", c.mode.c_str(), 1);
    const auto run = run_to_end({real_sidecar().string(), "backup", "--udid", kAbsentUdid, "--dir", root.string()});
    ::unsetenv("QM_FAKE_IDB2_MODE");
    // A failed backup still exits with 0: the failure is told by the last output line, so a caller
    // must not judge by the status.
    EXPECT_EQ(run.status, 0);
    const auto lines = json_lines(run.out);
    // Two lines are the minimum, because the started line and the error line must be different
    // lines.
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.front()["event"], "started");
    std::size_t errors = 0;
    // Event lines have no "ok" member, so counting that member counts the error replies. Together
    // with the check on the last line, this shows one error, placed at the end.
    for (const auto& l : lines) errors += l.contains("ok") ? 1 : 0;
    EXPECT_EQ(errors, 1u) << c.mode;
    EXPECT_EQ(lines.back()["ok"], false) << c.mode;
    EXPECT_EQ(lines.back()["error"], c.code) << c.mode;
    EXPECT_THAT(run.err, ::testing::HasSubstr("idevicebackup2: ")) << "the tool's lines are diagnostics";
  }
}

TEST_F(LinuxSidecar, SigtermStopsTheToolAndAnswersCancelled) {
  const auto env = use(mux_.address());
  auto child = start_hanging_backup();
  ASSERT_TRUE(child) << child.error().text;
  sidecar::LineReader out(child->take_stdout());
  // Waiting for 80 percent makes sure that the tool is running and has logged its process id
  // before the signal is sent.
  std::vector<std::string> lines = lines_up_to_80(out);
  ASSERT_EQ(tool_runs().size(), 1u);
  const pid_t tool = tool_runs()[0]["pid"].get<pid_t>();
  // Without this check, the later finding that the tool is gone would also hold for a tool that
  // had not been running.
  EXPECT_TRUE(test::FakeSidecar::alive(tool));
  // The signal goes to the sidecar's process alone, so stopping the tool is the sidecar's own
  // work. The rest of the output is then read to its end before the wait.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  while (auto line = out.next_raw()) lines.push_back(*line);
  const auto waited = child->wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 0);
  EXPECT_EQ(lines.back(), R"({"event":"cancelled"})");
  // There is no retry here: the tool must already be gone when the sidecar has exited, so the
  // sidecar has to end it before answering and leaving.
  EXPECT_FALSE(test::FakeSidecar::alive(tool));
  EXPECT_FALSE(test::FakeSidecar::group_running(tool_runs()[0]["pgid"].get<pid_t>())) << "the tool's group is gone too";
}

TEST_F(LinuxSidecar, AKilledSidecarTakesTheToolWithIt) {
  const auto env = use(mux_.address());
  auto child = start_hanging_backup();
  ASSERT_TRUE(child) << child.error().text;
  sidecar::LineReader out(child->take_stdout());
  (void)lines_up_to_80(out);
  const pid_t tool = tool_runs().at(0)["pid"].get<pid_t>();
  ASSERT_TRUE(child->kill());  // what the core's runner does to a cancelled backup
  ASSERT_TRUE(child->wait(std::chrono::steady_clock::now() + 30s));
  bool gone = false;
  // After a kill the tool may outlive the sidecar for a moment, so its end is polled for: up to
  // 300 tries 10 ms apart, about three seconds.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !test::FakeSidecar::alive(tool);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the tool dies with its sidecar";
}

TEST_F(LinuxSidecar, TheCoresBackupRunnerDrivesTheRealSidecar) {
  const auto env = use(mux_.address());
  const fs::path root = scratch_.path() / "root";
  fs::create_directories(root);
  auto events = std::make_shared<test::EventCapture>();
  auto manager = std::make_shared<DeviceManager>(events, nullptr, timings_);
  ASSERT_TRUE(manager->start_backup(kAbsentUdid, root, false));
  // start_backup returns while the backup is still running, so the test waits for the completion
  // event before it looks at the results.
  ASSERT_TRUE(events->wait_for(kBackupCompleteEvent, 1));
  manager->kill_backup_on_exit();
  std::vector<std::string> progress;
  for (const auto& e : events->named(kBackupProgressEvent)) progress.push_back(e.payload.dump());
  // The mode is null at first because it is learned from the sidecar's started line. Percent 0
  // with mode "full" appears twice, once for that started line and once for the first progress
  // line. With the five progress values, the starting entry and the final one, that makes 1 + 1 +
  // 5 + 1 = 8.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"phase":"starting","percent":0,"mode":null})",
                                                R"({"phase":"in_progress","percent":0,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":0,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":10,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":35,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":80,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":100,"mode":"full"})",
                                                R"({"phase":"complete","percent":100,"mode":"full"})"}));
  const auto complete = events->named(kBackupCompleteEvent).at(0).payload;
  EXPECT_EQ(complete["backupPath"], (root / kAbsentUdid).string());
  EXPECT_EQ(complete["udid"], kAbsentUdid);
  EXPECT_TRUE(fs::exists(root / kAbsentUdid / "Manifest.db"));
}

}  // namespace
}  // namespace qm::device
