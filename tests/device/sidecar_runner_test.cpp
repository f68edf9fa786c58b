#include "device/sidecar.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/device_commands.h"
#include "device/device_manager.h"
#include "state/app_state.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A run that prints these stdout lines and exits with `exit`.
ordered_json says(std::vector<std::string> lines, int exit = 0) {
  return ordered_json{{"stdout", lines}, {"exit", exit}};
}

// Generous for a loaded machine, where starting the stand-in alone can take seconds; the time-out
// cases give their own short bound.
SidecarTimings short_timings() {
  SidecarTimings t;
  t.list = t.info = t.check_env = t.validate_pair = t.pair = t.encryption_off = 30s;
  t.reader_bound = 2s;
  // retry_pause keeps its default, which the retry test sees logged as 2s.
  return t;
}

// Member order matters: installed_ is built from sidecar_ and, being declared later, is destroyed
// before it. token_ is not reset between runs, so a test that cancels it does so in its last run.
class SidecarRunner : public ::testing::Test {
 protected:
  // The setting holds for the whole process. Without it, writing to the stdin pipe of a child that
  // has already gone would kill the test program instead of failing the write.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  sidecar::Outcome<Json> run(const ordered_json& sub_runs, std::vector<std::string> args = {"list"},
                             time::Duration timeout = 30s) {
    // The first argument doubles as the scenario key, so args must not be empty, and it has to be
    // read here, before the next line moves args away.
    sidecar_.set_scenario({{args.front(), sub_runs}});
    return sidecar::run_command({std::move(args), std::nullopt, timeout, 2s}, token_);
  }

  test::TempFolder temp_;
  test::FakeSidecar sidecar_;
  std::unique_ptr<test::FakeSidecar::Installed> installed_ = sidecar_.install();
  runtime::CancellationToken token_;
};

// This process's open descriptors with what they point at.
std::set<std::string> open_descriptors() {
  // The iterator's own descriptor on /proc/self/fd is listed too; it appears in each snapshot, so
  // it cancels out when two are compared.
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that closes during the walk yields an empty target instead
    // of an exception.
    std::error_code ec;
    fds.insert(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return fds;
}

std::string listed(const std::set<std::string>& fds) {
  std::string out;
  for (const auto& fd : fds) out += fd + "\n";
  return out;
}

TEST_F(SidecarRunner, ReplyLineRules) {
  // The reply need not be the first line, and the tab before it and the carriage return after it
  // do not spoil it.
  auto r = run({says({"progress 1", "\t{\"ok\":true,\"udids\":[\"a\"]}\r"})});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["udids"][0], "a");

  // A line of blanks is no reply, so even exit status 0 is an error here, with nothing after the
  // colon because stderr was empty.
  r = run({says({"   "})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sidecar exited with status 0: ");

  r = run({{{"stderr", {"no usbmuxd"}}, {"exit", 3}}});
  EXPECT_EQ(r.error().text(), "sidecar exited with status 3: no usbmuxd\n");

  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: SIGABRT
  // is 6, giving 134.
  r = run({{{"signal", SIGABRT}}});
  EXPECT_EQ(r.error().exit_status(), 134);

  // A null "ok" does not count as a failure; the typed call still accepts the list.
  sidecar_.set_scenario({{"list", {says({R"({"ok":null,"udids":["a"]})"})}}});
  EXPECT_TRUE(sidecar::list(short_timings(), token_));

  // The error code must be a string: the number 7 becomes "Unknown", while the detail beside it is
  // kept.
  r = run({says({R"({"ok":false,"error":7,"detail":"d"})"}, 1)});
  EXPECT_EQ(r.error().code(), "Unknown");
  EXPECT_EQ(r.error().detail(), "d");

  // The runner passes on any JSON value, here an array; it is the typed list call that turns the
  // wrong shape into a parse error.
  sidecar_.set_scenario({{"list", {says({"[1,2]"})}}});
  EXPECT_TRUE(run({says({"[1,2]"})}));
  auto listed = sidecar::list(short_timings(), token_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), DeviceError::Kind::JsonParse);

  // A valid object with more text behind it fails as a whole; the rest of the line is not dropped.
  r = run({says({R"({"ok":true} trailing)"})});
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::JsonParse);
}

TEST_F(SidecarRunner, InvalidUtf8AfterTheReplyKeepsTheReplyAndTheSidecarReadsOn) {
  ordered_json out = ordered_json::array({R"({"ok":true,"udids":[]})", {{"hex", "ff fe"}}});
  for (int i = 0; i < 2000; ++i) out.push_back(std::string(100, 'z'));  // beyond a pipe's buffer
  // Exit status 5 is ignored because a good reply was read.
  auto r = run({{{"stdout", out}, {"exit", 5}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r)["udids"].empty());
}

TEST_F(SidecarRunner, StderrBytesAreLoggedLossilyAndTheGrandchildDoesNotHoldTheRun) {
  test::LogCapture cap;
  ordered_json err = ordered_json::array();
  // c3 opens a two-byte UTF-8 sequence that nothing completes, so each line becomes one U+FFFD,
  // the bytes EF BF BD expected below.
  for (int i = 0; i < 30; ++i) err.push_back({{"hex", "c3"}});
  auto r = run({{{"stderr", err}, {"exit", 1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(cap.count("sidecar stderr"), 30u);
  EXPECT_EQ(cap.find("sidecar stderr")->field("line"), "\xEF\xBF\xBD");

  // The limit of 20s sits between a slow start and the grandchild's 60s, so a run that waited for
  // the grandchild would fail.
  const auto start = std::chrono::steady_clock::now();
  r = run({{{"grandchildMs", 60000}, {"stdout", {R"({"ok":true})"}}}});
  EXPECT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SidecarRunner, TimeOutKillsTheGroupAndCancelToo) {
  // Long enough for a loaded machine to start the stand-in and let it record its call.
  auto r = run({{{"hang", true}}}, {"check-env"}, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sidecar reported error [DeviceDisconnectedOrTimeout]: sidecar check-env timed out after 3s");
  auto calls = sidecar_.invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(test::FakeSidecar::alive(calls[0]["pid"].get<pid_t>()));

  // The run below blocks this thread, so the cancel has to come from another. Its 30s bound is far
  // beyond the 300ms, which rules out a time-out as the cause of the end.
  std::thread canceller([this] {
    std::this_thread::sleep_for(300ms);
    token_.cancel();
  });
  r = run({{{"hang", true}}}, {"info", "--udid", "x"}, 30s);
  // Joined before the ASSERT, which returns on failure; destroying a thread that is still joinable
  // would terminate the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::Cancelled);
  calls = sidecar_.invocations();
  EXPECT_FALSE(test::FakeSidecar::alive(calls.back()["pid"].get<pid_t>()));
}

// Readers are detached and close their pipes shortly after a run returns (later on a loaded machine):
// the set once its size has stopped falling for a while.
std::set<std::string> settled_descriptors() {
  auto fds = open_descriptors();
  // Ends after five samples in a row without a fall, or after 200 samples, about 20s. Sizes 12,
  // 10, 10, 10, 10, 10, 10 reset the count at the first 10 and stop at the last; growth counts as
  // quiet.
  for (int quiet = 0, i = 0; quiet < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = open_descriptors();
    quiet = now.size() < fds.size() ? 0 : quiet + 1;
    fds = std::move(now);
  }
  return fds;
}

TEST_F(SidecarRunner, ManyRunsLeaveNoDescriptorsBehind) {
  (void)run({says({R"({"ok":true,"udids":[]})"})});
  // The baseline follows one full run, so descriptors opened once on first use are already in it.
  // A leak of one per run would then show as 200 more.
  const auto before = settled_descriptors();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(run({says({R"({"ok":true,"udids":[]})"})}));
  const auto after = settled_descriptors();
  // Fewer is fine: readers of an earlier case's grandchild may end meanwhile.
  EXPECT_LE(after.size(), before.size()) << listed(before) << "after:\n" << listed(after);
}

TEST_F(SidecarRunner, MissingOrRelativeProgramIsSidecarMissing) {
  for (const char* value : {"/nonexistent/x", "relative/sidecar"}) {
    // Replaces the fixture's program path for one pass of the loop. An absolute path with nothing
    // there and a relative path must give the same error kind.
    test::FakeSidecar::Installed override_path(test::EnvVars{{"QUILLMERE_SIDECAR", value}});
    auto r = run({says({"{}"})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DeviceError::Kind::SidecarMissing) << value;
  }
}

TEST_F(SidecarRunner, TransientRetryRunsOnceMoreOnlyForTheTwoExactCodes) {
  test::LogCapture cap;
  const ordered_json drop = says({R"({"ok":false,"error":"LockdowndConnectFailed","detail":"pipe closed"})"});
  // The two answers are used up in order: the first call gets the dropped connection, the retry
  // gets the verdict.
  sidecar_.set_scenario({{"validate-pair", {drop, says({R"({"ok":true,"valid":false})"})}}});
  const SidecarTimings t = short_timings();
  auto r = sidecar::with_transient_retry([&] { return sidecar::validate_pair("abc", t, token_); }, token_,
                                         t.retry_pause);
  ASSERT_TRUE(r) << r.error().text();
  // "valid": false is a successful answer, not an error, so it comes back as it is and causes no
  // third call.
  EXPECT_FALSE(r->valid);
  EXPECT_EQ(sidecar_.invocations().size(), 2u);
  const auto* warn = cap.find("transient sidecar error — retrying once after 2s", "sidecar");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("error_code"), "LockdowndConnectFailed");
  EXPECT_EQ(warn->field("attempt"), "1");
  EXPECT_EQ(warn->field("max_attempts"), "2");
  EXPECT_EQ(warn->field("retry_delay_ms"), "2000");

  test::FakeSidecar other(
      ordered_json{{"pair", ordered_json::array({says({R"({"ok":false,"error":"lockdowndConnectFailed","detail":""})"})})}});
  auto in = other.install();
  auto p = sidecar::with_transient_retry([&] { return sidecar::pair("abc", t, token_); }, token_, t.retry_pause);
  ASSERT_FALSE(p);
  EXPECT_EQ(other.invocations().size(), 1u);
}

TEST_F(SidecarRunner, InfoWarnMasksTheSerialNumber) {
  test::LogCapture cap;
  // willEncrypt is left out, which fails the parse and makes the runner log the payload, serial
  // number included.
  sidecar_.set_scenario({{"info", {says({R"({"ok":true,"udid":"u","name":"n","ios":"i","productType":"p","serialNumber":"F2LXJ7QZHG7K","paired":true})"})}}});
  auto r = sidecar::info("u", short_timings(), token_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("sidecar JSON parse failed: "));
  const auto* warn = cap.find("sidecar info: willEncrypt/paired missing or wrong type");
  ASSERT_NE(warn, nullptr);
  // Both checks are needed: the mask shows that the payload was logged at all, the second that the
  // real number is not in it as well.
  EXPECT_NE(warn->field("payload")->find("<SERIAL_REDACTED>"), std::string::npos);
  EXPECT_EQ(warn->field("payload")->find("F2LXJ7QZHG7K"), std::string::npos);
}

// Detection over scripted sidecar answers.
class DeviceDetection : public SidecarRunner {
 protected:
  // Builds a new manager for each call, so no state passes from one scenario to the next. An empty
  // result means the detection was cancelled.
  std::optional<DeviceStatusPayload> detect(const ordered_json& scenario) {
    sidecar_.set_scenario(scenario);
    SidecarTimings t = short_timings();
    t.retry_pause = 10ms;
    DeviceManager manager(nullptr, nullptr, t);
    return manager.detect_device(token_);
  }
};

// Lacks the build version, the serial number and the byte counts, which must come out as null in
// the "ready" status rather than fail the parse.
const char* const kRecord =
    R"({"ok":true,"udid":"u1","name":"n","ios":"17.2","productType":"iPhone15,2","willEncrypt":false,"paired":true})";

TEST_F(DeviceDetection, TableOfOutcomes) {
  // Exactly one UDID leads on to the info call; none gives "disconnected" and two give
  // "multiple_devices".
  const auto one = says({R"({"ok":true,"udids":["u1"]})"});
  struct Case {
    ordered_json scenario;
    std::string json;
  };
  const Case cases[] = {
      {{{"list", {says({R"({"ok":false,"error":"UsbMuxdUnavailable","detail":"no mux"})"})}}},
       R"({"state":"drivers_not_installed","device":null,"errorCode":"UsbMuxdUnavailable","errorDetail":"no mux"})"},
      {{{"list", {{{"stderr", {"boom"}}, {"exit", 2}}}}},
       R"({"state":"disconnected","device":null,"errorCode":"ListFailed","errorDetail":"sidecar exited with status 2: boom\n"})"},
      {{{"list", {says({R"({"ok":true,"udids":[]})"})}}},
       R"({"state":"disconnected","device":null,"errorCode":null,"errorDetail":null})"},
      {{{"list", {says({R"({"ok":true,"udids":["a","b"]})"})}}},
       R"({"state":"multiple_devices","device":null,"errorCode":null,"errorDetail":null})"},
      {{{"list", {one}}, {"info", {says({R"({"ok":false,"error":"DeviceLocked","detail":"unlock"})"})}}},
       R"({"state":"locked","device":null,"errorCode":"DeviceLocked","errorDetail":"unlock"})"},
      {{{"list", {one}}, {"info", {says({R"({"ok":false,"error":"PairingInvalidOrMissing","detail":"p"})"})}}},
       R"({"state":"needs_pairing","device":null,"errorCode":"PairingInvalidOrMissing","errorDetail":"p"})"},
      {{{"list", {one}}, {"info", {says({R"({"ok":false,"error":"InvalidOrMissingPairing","detail":"p"})"})}}},
       R"({"state":"needs_pairing","device":null,"errorCode":"InvalidOrMissingPairing","errorDetail":"p"})"},
      {{{"list", {one}}, {"info", {says({kRecord})}}},
       R"({"state":"ready","device":{"udid":"u1","name":"n","ios":"17.2","productType":"iPhone15,2","buildVersion":null,"serialNumber":null,"willEncrypt":false,"paired":true,"deviceFreeBytes":null,"deviceTotalBytes":null,"deviceRestoreAvailableBytes":null},"errorCode":null,"errorDetail":null})"},
  };
  for (const auto& c : cases) {
    const auto status = detect(c.scenario);
    ASSERT_TRUE(status) << c.json;
    // Compares the dumped text, so key order and explicit nulls are part of what is checked.
    EXPECT_EQ(to_json(*status).dump(), c.json);
  }
  // Calls add up over the cases: the first belongs to case one, the second to case two. Had case
  // one gone on to ask for info, the second entry would be "info".
  const auto calls = sidecar_.invocations();
  EXPECT_EQ(calls[0]["argv"][0], "list");
  EXPECT_EQ(calls[1]["argv"][0], "list");  // no info after UsbMuxdUnavailable
}

TEST_F(DeviceDetection, InfoWithoutWillEncryptIsDetectingAndCancelGivesNoStatus) {
  auto status = detect({{"list", {says({R"({"ok":true,"udids":["u1"]})"})}},
                        {"info", {says({R"({"ok":true,"udid":"u1","name":"n","ios":"i","productType":"p","paired":true})"})}}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, DeviceState::detecting);
  EXPECT_EQ(status->error_code, "InfoFailed");
  EXPECT_TRUE(status->error_detail->starts_with("sidecar JSON parse failed: "));

  // The list call answers at once and info hangs, so the cancel after 500ms is meant to land in
  // the info call.
  std::thread canceller([this] {
    std::this_thread::sleep_for(500ms);
    token_.cancel();
  });
  status = detect({{"list", {says({R"({"ok":true,"udids":["u1"]})"})}}, {"info", {{{"hang", true}}}}});
  canceller.join();
  EXPECT_FALSE(status);
  EXPECT_FALSE(test::FakeSidecar::alive(sidecar_.invocations().back()["pid"].get<pid_t>()));
}

TEST(UdidRule, FirstFailingTestDecides) {
  // Length is tested first, then the dash, then the characters. It counts bytes: 33 euro signs of
  // three bytes each make 99, over the limit of 64, whereas "é" with 28 letters makes 30 and fails
  // only on its characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid UDID: wrong length"},
      {std::string(65, 'a'), "invalid UDID: wrong length"},
      {"-", "invalid UDID: leading dash"},
      {"-abc", "invalid UDID: leading dash"},
      {"abcd_ef", "invalid UDID: non-hex characters"},
      {"abcg", "invalid UDID: non-hex characters"},
      {"é" + std::string(28, 'a'), "invalid UDID: non-hex characters"},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "€"; return s; }(), "invalid UDID: wrong length"},
  };
  for (const auto& [udid, message] : cases) {
    auto r = commands::validate_udid(udid);
    ASSERT_FALSE(r) << udid;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().code, "device.unspecified");
  }
  // 64 is the longest length allowed; capital hex digits and a dash inside are accepted too.
  EXPECT_TRUE(commands::validate_udid(std::string(64, 'F')));
  EXPECT_TRUE(commands::validate_udid("00008101-000A1B2C3D4E5F60"));
}

class DeviceCommands : public SidecarRunner {
 protected:
  void SetUp() override {
    // Needed because this override would otherwise hide the base fixture's SIGPIPE setting.
    SidecarRunner::SetUp();
    state_.device = std::make_shared<DeviceManager>(nullptr, nullptr, short_timings());
  }
  state::AppState state_;
};

TEST_F(DeviceCommands, PairAndEncryptionOffKeepThePasswordOffArgvAndLog) {
  // Pairing exits with 1 but replies "ok", so the command succeeds with the value false. The
  // second encryption-off run leaks the password on purpose, through stderr and through the error
  // detail.
  sidecar_.set_scenario({{"pair", {says({R"({"ok":true,"paired":false})"}, 1)}},
                         {"encryption-off", {says({R"({"ok":true})"}),
                                             {{"echoStdinToStderr", true},
                                              {"stdout", {R"({"ok":false,"error":"BadPassword","detail":"wrong: correct horse ☃ battery"})"}}}}}});
  auto paired = commands::pair_device(state_, "abc");
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(*paired, false);

  test::LogCapture cap;
  const std::string password = "correct horse ☃ battery";
  auto off = commands::disable_encryption(state_, "00008101-000A1B2C3D4E5F60", password);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_TRUE(off->is_null());
  const auto call = sidecar_.invocations().back();
  EXPECT_EQ(call["argv"], (nlohmann::json{"encryption-off", "--udid", "00008101-000A1B2C3D4E5F60", "--password-stdin"}));
  // The password travels on stdin, ended by a newline, and the pipe is then closed so that a
  // reader waiting for the end gets it.
  EXPECT_EQ(call["stdinText"], password + "\n");
  EXPECT_TRUE(call["stdinEof"].get<bool>());

  off = commands::disable_encryption(state_, "abc", password);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "sidecar reported error [BadPassword]: wrong: <PASSWORD_REDACTED>");
  // Looks for the plain ASCII start of the password, so a line that masks or garbles only the rest
  // is caught as well.
  for (const auto& e : cap.events()) EXPECT_EQ(e.line.find("correct horse"), std::string::npos) << e.line;

  const std::size_t runs = sidecar_.invocations().size();
  EXPECT_EQ(commands::disable_encryption(state_, "abc", "").error().message, "password: empty or too long");
  std::string long_password;
  // 257 characters here are 514 bytes, since "é" takes two.
  for (int i = 0; i < 257; ++i) long_password += "é";
  EXPECT_EQ(commands::disable_encryption(state_, "abc", long_password).error().message, "password: empty or too long");
  // Both arguments are bad; the message shows that the UDID is checked before the password.
  EXPECT_EQ(commands::disable_encryption(state_, "-x", "").error().message, "invalid UDID: leading dash");
  // The count has not moved, so the refused input never started the sidecar.
  EXPECT_EQ(sidecar_.invocations().size(), runs);
}

TEST_F(DeviceCommands, FailuresComeBackAsDeviceSidecar) {
  sidecar_.set_scenario({{"pair", {says({R"({"ok":false,"error":"TrustRequiredOrDenied","detail":"tap Trust on the phone"})"})}}});
  auto r = commands::pair_device(state_, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().serialize().dump(),
            R"({"kind":"Device","code":"device.sidecar","message":"sidecar reported error [TrustRequiredOrDenied]: tap Trust on the phone"})");
  // A single call shows that this error code is not retried.
  EXPECT_EQ(sidecar_.invocations().size(), 1u);
}

}  // namespace
}  // namespace qm::device
