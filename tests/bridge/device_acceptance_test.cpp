// The device preparation commands through `quillmere --headless`, with the stand-in sidecar: what the
// front end is answered, what reaches the sidecar, and what the log keeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/program.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the device commands of the headless program against a scripted sidecar process and checks
// three sides of each exchange: the answers and events, the arguments and input the sidecar
// received, and the log. A scenario maps a sidecar subcommand to a list of runs, each describing
// output, exit status or files to create. Simple commands go through ask_one or ask_all, which
// start and finish a program per call; backup and polling tests hold a BridgeSession, since their
// results arrive as events after the answer. Sidecar records and logs are mostly read once the
// program has finished.
constexpr const char* kPhoneId = "00008101-000A1B2C3D4E5F60";
constexpr const char* kRawLockdownId = "0123456789abcdef0123456789abcdef01234567";

// One scripted sidecar run that prints these lines on standard output.
ordered_json says(std::vector<std::string> lines) { return {{"stdout", std::move(lines)}}; }

// Repeats the bytes of unit, so a character outside ASCII adds more than one byte each time. Zero
// or a negative n gives an empty string.
std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

class DeviceAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
  }

  // Environment of a program that finds the stand-in sidecar.
  EnvVars env_with_sidecar() const {
    EnvVars env = folders_.env();
    for (auto& v : sidecar_.env()) env.push_back(std::move(v));
    return env;
  }

  // One program run answering `requests` in turn; the answers, in the same order.
  std::vector<ordered_json> ask_all(const EnvVars& env, const std::vector<std::pair<std::string, ordered_json>>& requests) {
    // The requests share one process and go out one at a time, each after the previous answer,
    // with ids counting from 1. The process has ended before the answers are returned, so callers
    // can read the log and the sidecar's records at once.
    RunningProgram program(quillmere_program(), {"--headless"}, env);
    EXPECT_EQ(program.start_error(), "");
    std::vector<ordered_json> answers;
    int id = 0;
    for (const auto& [cmd, args] : requests) {
      answers.push_back(ask(program, ordered_json{{"id", ++id}, {"cmd", cmd}, {"args", args}}));
    }
    const auto outcome = program.finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return answers;
  }

  // A single request has id 1, which is why the expected JSON in the tests can spell it out.
  ordered_json ask_one(const std::string& cmd, ordered_json args = ordered_json::object()) {
    return ask_all(env_with_sidecar(), {{cmd, std::move(args)}}).at(0);
  }

  std::string log_line_with(std::string_view text) const { return folders_.log_line_with(text); }

  // The backup folder of a backup test, created.
  fs::path backup_root() const {
    const fs::path root = folders_.root() / "backups";
    fs::create_directories(root);
    return root;
  }

  // An answer without an error object yields a text holding the whole answer instead of throwing,
  // so a failed comparison shows what came back.
  static std::string error_message(const ordered_json& answer) {
    if (!answer.contains("err") || !answer["err"].is_object()) return "no error in " + answer.dump();
    return answer["err"].value("message", "");
  }

  ProgramFolders folders_;
  FakeSidecar sidecar_;
};

TEST_F(DeviceAcceptance, MissingSidecarIsTheSidecarError) {
  const ordered_json expected = ordered_json::parse(
      R"({"id":1,"err":{"kind":"Device","code":"device.sidecar","message":"sidecar binary not found at expected path"}})");
  const EnvVars base = folders_.env();
  // An absolute path that does not exist and a relative path must both end in the same error.
  for (const char* value : {"/nonexistent/x", "relative/quillmere-sidecar"}) {
    EnvVars env = base;
    env.emplace_back("QUILLMERE_SIDECAR", value);
    EXPECT_EQ(ask_all(env, {{"check_env", ordered_json::object()}}).at(0), expected) << "QUILLMERE_SIDECAR=" << value;
  }
  // Unset, a program with no sidecar below its folder: the build puts the real one beside the tree's.
  const fs::path alone = folders_.root() / "alone";
  fs::create_directories(alone);
  std::error_code ec;
  // The link puts the program into a folder with no sidecar beside it. A hard link has no target
  // to resolve, so the program's own path stays in that folder. Linking can fail, for instance
  // across file systems, and then a copy serves.
  fs::create_hard_link(quillmere_program(), alone / "quillmere", ec);
  if (ec) fs::copy_file(quillmere_program(), alone / "quillmere");
  RunningProgram program(alone / "quillmere", {"--headless"}, base);
  ASSERT_EQ(program.start_error(), "");
  EXPECT_EQ(ask(program, ordered_json{{"id", 1}, {"cmd", "check_env"}, {"args", ordered_json::object()}}), expected);
  EXPECT_EQ(program.finish().status, 0);
}

TEST_F(DeviceAcceptance, TheRealSidecarBesideTheProgramAnswersWithoutAPhone) {
  const FakeMultiplexer mux;
  for (const bool reachable : {false, true}) {
    EnvVars env = folders_.env();  // no QUILLMERE_SIDECAR: the one beside the program
    // Points the real sidecar at a fake multiplexer socket or at an address where none answers, so
    // the result does not depend on the machine or on a plugged-in phone.
    env.emplace_back("USBMUXD_SOCKET_ADDRESS", reachable ? mux.address() : mux.nowhere());
    RunningProgram program(quillmere_program(), {"--headless"}, env);
    ASSERT_EQ(program.start_error(), "");
    BridgeSession session(program);
    const auto checked = session.request("check_env");
    ASSERT_TRUE(checked.contains("ok")) << checked.dump();
    EXPECT_EQ(checked["ok"]["platform"], "linux");
    EXPECT_EQ(checked["ok"]["usbmuxdReachable"], reachable);
    // Despite its name, the field carries the libimobiledevice version when this sidecar answers.
    EXPECT_THAT(checked["ok"]["pymobiledevice3Version"].get<std::string>(), ::testing::StartsWith("libimobiledevice 1.3"));
    // The condition makes the request read on until a device-status event has arrived, since that
    // event is separate from the answer.
    ASSERT_EQ(session.request("start_device_polling", ordered_json::object(),
                              [&] { return !session.payloads("device-status").empty(); })["ok"],
              nullptr);
    const auto status = ordered_json::parse(session.payloads("device-status").at(0));
    EXPECT_EQ(status["state"], reachable ? "disconnected" : "drivers_not_installed") << status.dump();
    // A default-constructed ordered_json is null: with the multiplexer reachable, having no phone
    // is a state and not an error.
    EXPECT_EQ(status["errorCode"], reachable ? ordered_json() : ordered_json("UsbMuxdUnavailable"));
    const auto info = session.request("validate_pair", {{"udid", kPhoneId}});
    EXPECT_EQ(error_message(info), reachable
                                       ? "sidecar reported error [DeviceDisconnectedOrTimeout]: no phone with this "
                                         "identifier is connected over USB"
                                       : "sidecar reported error [UsbMuxdUnavailable]: the USB multiplexer (usbmuxd) "
                                         "cannot be reached");
    EXPECT_EQ(program.finish().status, 0);
  }
}

TEST_F(DeviceAcceptance, CheckEnvAnswersTheRecordAndTheLogIsMasked) {
  const std::string home_logs = (folders_.home() / "Library" / "Logs").string();
  // The two plain lines before the JSON record are there for the log check: one holds a path below
  // the home folder, the other a raw device identifier. The record has an additional field that
  // must not appear in the answer.
  sidecar_.set_scenario({{"check-env",
                          {says({"progress: writing " + home_logs + "/sync.log", std::string("lockdown ") + kRawLockdownId,
                                 R"({"ok":true,"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0","extra":1})"})}}});
  const auto answer = ask_one("check_env");
  EXPECT_EQ(answer, ordered_json::parse(
                        R"({"id":1,"ok":{"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0"}})"));

  // These lines are looked up first because the search for raw text below would also pass if the
  // sidecar's output had not been logged.
  const std::string home_line = log_line_with("~/Library/Logs/sync.log");
  EXPECT_THAT(home_line, HasSubstr("[INF]"));
  EXPECT_THAT(home_line, HasSubstr("sidecar stdout"));
  const std::string id_line = log_line_with("lockdown <UDID_REDACTED>");
  EXPECT_THAT(id_line, HasSubstr("[INF]"));
  for (const auto& entry : fs::recursive_directory_iterator(folders_.logs())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    EXPECT_THAT(text, Not(HasSubstr(kRawLockdownId))) << entry.path();
    EXPECT_THAT(text, Not(HasSubstr(home_logs))) << entry.path();
  }
}

// The sidecar is scripted to hang, so the test lasts as long as the program's 30-second limit.
TEST_F(DeviceAcceptance, HangingCheckEnvTimesOutAndTheSidecarIsGone) {
  sidecar_.set_scenario({{"check-env", {{{"hang", true}}}}});
  const auto answer = ask_one("check_env");
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(answer["err"].value("code", ""), "device.sidecar");
  EXPECT_EQ(error_message(answer), "sidecar reported error [DeviceDisconnectedOrTimeout]: sidecar check-env timed out after 30s");
  const auto calls = sidecar_.invocations();
  ASSERT_EQ(calls.size(), 1u);
  // The timeout has to end the process too, not just give up waiting for it.
  EXPECT_FALSE(FakeSidecar::alive(calls[0]["pid"].get<pid_t>()));
}

TEST_F(DeviceAcceptance, UdidIsCheckedBeforeAnySidecarRun) {
  struct Case {
    std::string udid;
    const char* message;
  };
  // Each entry fails a different check. The 33 euro signs are not hex either, yet the length is
  // reported, so length is checked before the characters. They take 99 bytes, while the 7
  // characters of "abcd_ef" get past the length check and 64 hex digits are accepted, which fits a
  // length counted in bytes.
  const std::vector<Case> refused{{"-abc", "invalid UDID: leading dash"},
                                  {repeated("€", 33), "invalid UDID: wrong length"},
                                  {"abcd_ef", "invalid UDID: non-hex characters"}};
  const std::string long_hex = repeated("0123456789abcdef", 4);
  sidecar_.set_scenario({{"validate-pair", {says({R"({"ok":true,"valid":true})"})}}});

  std::vector<std::pair<std::string, ordered_json>> requests;
  for (const auto& c : refused) requests.emplace_back("validate_pair", ordered_json{{"udid", c.udid}});
  requests.emplace_back("validate_pair", ordered_json{{"udid", long_hex}});
  // This identifier contains a dash after its eighth digit, so a dash is refused in first place
  // but accepted here.
  requests.emplace_back("validate_pair", ordered_json{{"udid", kPhoneId}});
  const auto answers = ask_all(env_with_sidecar(), requests);

  // The refused identifiers were queued first, so answer i belongs to refused[i].
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(error_message(answers[i]), refused[i].message) << refused[i].udid;
  const auto calls = sidecar_.invocations();
  // Five requests but two sidecar runs: the three refusals were decided without starting a
  // process.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"validate-pair", "--udid", long_hex}));
  EXPECT_EQ(calls[1]["argv"], (nlohmann::json{"validate-pair", "--udid", kPhoneId}));
}

TEST_F(DeviceAcceptance, ValidatePairRetriesOnceOnlyForTheExactTransientCode) {
  const ordered_json drop = says({R"({"ok":false,"error":"LockdowndConnectFailed","detail":"pipe closed"})"});
  // The first run drops and the second answers, so the final answer can only come from a retry.
  // The second record has no reason, and the answer fills it in as null.
  sidecar_.set_scenario({{"validate-pair", {drop, says({R"({"ok":true,"valid":false})"})}}});
  EXPECT_EQ(ask_one("validate_pair", {{"udid", kPhoneId}}), ordered_json::parse(R"({"id":1,"ok":{"valid":false,"reason":null}})"));
  EXPECT_EQ(sidecar_.invocations().size(), 2u);
  const std::string warn = log_line_with("transient sidecar error — retrying once after 2s");
  EXPECT_THAT(warn, HasSubstr("[WRN]"));
  for (const char* field : {R"(error_code="LockdowndConnectFailed")", "attempt=1", "max_attempts=2", "retry_delay_ms=2000"}) {
    EXPECT_THAT(warn, HasSubstr(field));
  }

  // The code differs from the retried one in the case of its first letter. The next scripted run
  // would succeed, so a retry would show up as an ok answer and a second invocation.
  FakeSidecar other_case(ordered_json{
      {"validate-pair", {says({R"({"ok":false,"error":"lockdowndConnectFailed","detail":"pipe closed"})"}),
                         says({R"({"ok":true,"valid":true})"})}}});
  EnvVars env = folders_.env();
  for (auto& v : other_case.env()) env.push_back(std::move(v));
  const auto answer = ask_all(env, {{"validate_pair", {{"udid", kPhoneId}}}}).at(0);
  EXPECT_EQ(error_message(answer), "sidecar reported error [lockdowndConnectFailed]: pipe closed");
  EXPECT_EQ(other_case.invocations().size(), 1u);
}

TEST_F(DeviceAcceptance, PairDeviceAnswersTheVerdictOrTheSidecarsError) {
  // The first run exits with status 1 but prints a complete record; the record decides, and the
  // answer is a plain false. The second prints an error record, which becomes the command's error.
  sidecar_.set_scenario({{"pair", {{{"stdout", {R"({"ok":true,"paired":false})"}}, {"exit", 1}},
                                   says({R"({"ok":false,"error":"TrustRequiredOrDenied","detail":"tap Trust on the phone"})"})}}});
  const auto answers = ask_all(env_with_sidecar(), {{"pair_device", {{"udid", kPhoneId}}}, {"pair_device", {{"udid", kPhoneId}}}});
  EXPECT_EQ(answers[0], ordered_json::parse(R"({"id":1,"ok":false})"));
  EXPECT_EQ(answers[1]["err"].value("code", ""), "device.sidecar") << answers[1].dump();
  EXPECT_EQ(error_message(answers[1]), "sidecar reported error [TrustRequiredOrDenied]: tap Trust on the phone");
  // Two requests and two runs, so the trust error is not retried.
  EXPECT_EQ(sidecar_.invocations().size(), 2u);
}

TEST_F(DeviceAcceptance, BackupPasswordTravelsOnlyOnStandardInput) {
  const std::string password = "correct horse ☃ battery";
  // The second run echoes its input to standard error and repeats the password in the error
  // detail. That covers two ways back into the program, one towards the log and one towards the
  // answer.
  sidecar_.set_scenario({{"encryption-off",
                          {says({R"({"ok":true})"}),
                           {{"echoStdinToStderr", true},
                            {"stdout", {R"({"ok":false,"error":"BadPassword","detail":"wrong: correct horse ☃ battery"})"}}},
                           says({R"({"ok":true})"})}}});
  // The last three passwords probe the limits: 512 bytes is accepted, 257 times "é" is 514 bytes
  // in UTF-8 and refused although it has just 257 characters, and an empty one is refused.
  const auto answers = ask_all(env_with_sidecar(), {{"disable_encryption", {{"udid", kPhoneId}, {"password", password}}},
                                                    {"disable_encryption", {{"udid", kPhoneId}, {"password", password}}},
                                                    {"disable_encryption", {{"udid", kPhoneId}, {"password", repeated("a", 512)}}},
                                                    {"disable_encryption", {{"udid", kPhoneId}, {"password", repeated("é", 257)}}},
                                                    {"disable_encryption", {{"udid", kPhoneId}, {"password", ""}}}});
  EXPECT_EQ(answers[0], ordered_json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(error_message(answers[1]), "sidecar reported error [BadPassword]: wrong: <PASSWORD_REDACTED>");
  EXPECT_EQ(answers[2], ordered_json::parse(R"({"id":3,"ok":null})"));
  EXPECT_EQ(error_message(answers[3]), "password: empty or too long");
  EXPECT_EQ(error_message(answers[4]), "password: empty or too long");

  const auto calls = sidecar_.invocations();
  ASSERT_EQ(calls.size(), 3u);  // the two refused passwords start no process
  // The arguments name the option for standard input and do not contain the password, since other
  // processes on the machine can usually read a command line.
  EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"encryption-off", "--udid", kPhoneId, "--password-stdin"}));
  EXPECT_EQ(calls[0]["stdinText"], password + "\n");
  // The input must also be closed after the line, or a sidecar that reads to the end would wait
  // forever.
  EXPECT_TRUE(calls[0]["stdinEof"].get<bool>());
  EXPECT_EQ(calls[2]["stdinText"], repeated("a", 512) + "\n");

  // Shows that the echoed text did reach the log in masked form; otherwise the search below could
  // pass because nothing was logged.
  EXPECT_NE(log_line_with("<PASSWORD_REDACTED>"), "");
  for (const auto& entry : fs::recursive_directory_iterator(folders_.logs())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(read_file(entry.path()), Not(HasSubstr("correct horse"))) << entry.path();
    }
  }
}

// Backups whose link to the phone drops: the stand-in serves the n-th backup run from the n-th entry.
constexpr const char* kLinkUdid = "00008110-000A1C2E3F40501E";

// Builds the record by joining strings without escaping, as failure_line does, so the values
// passed in must not contain quotes or backslashes.
std::string started_line(const char* mode) {
  return std::string(R"({"event":"started","mode":")") + mode + R"(","udid":")" + kLinkUdid + R"("})";
}
std::string progress_line(int percent) { return R"({"event":"progress","percent":)" + std::to_string(percent) + "}"; }
std::string failure_line(const char* code, const char* detail) {
  return std::string(R"({"ok":false,"error":")") + code + R"(","detail":")" + detail + R"("})";
}

// The three runs of a backup that loses its link twice and completes in the third.
ordered_json twice_dropped_backup(const fs::path& root) {
  const std::string folder = (root / kLinkUdid).string();
  const std::string udid = kLinkUdid;
  // In the second run progress comes before the started record, which tests that the mode of the
  // run before is still reported. The third run puts 4000 and 96 bytes into the device's folder,
  // plus a link there to a 100000-byte file outside it.
  return {
      says({started_line("full"), progress_line(15), failure_line("LockdowndConnectFailed", "lockdown lost")}),
      says({progress_line(5), started_line("incremental"), progress_line(40),
            failure_line("DeviceDisconnectedOrTimeout", "usb reset")}),
      {{"files", {{{"path", udid + "/a.bin"}, {"size", 4000}}, {{"path", udid + "/b.bin"}, {"size", 96}},
                  {{"path", "big.bin"}, {"size", 100000}}}},
       {"links", {{{"path", udid + "/big-link"}, {"target", (root / "big.bin").string()}}}},
       {"stdout", {started_line("incremental"), progress_line(90),
                   R"({"event":"complete","backupPath":")" + folder + R"(","durationSec":12.5})"}}},
  };
}

// Used as the condition of a waiting request. Naming the failure event next to the success event
// ends the wait on either outcome, so a failed backup shows up in the checks that follow.
bool any_of_events(const BridgeSession& session, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (!session.payloads(name).empty()) return true;
  }
  return false;
}

// Leaves out other events, such as device-status, and keeps the order of arrival.
std::vector<std::string> backup_events(const BridgeSession& session) {
  std::vector<std::string> out;
  for (auto& e : session.named_payloads()) {
    if (e.starts_with("backup-")) out.push_back(e);
  }
  return out;
}

std::vector<nlohmann::json> runs_named(const FakeSidecar& sidecar, std::string_view sub) {
  std::vector<nlohmann::json> out;
  for (auto& call : sidecar.invocations()) {
    // The recorded arguments leave out the program name, so the subcommand is at index 0.
    if (call["argv"][0] == sub) out.push_back(call);
  }
  return out;
}

std::vector<std::string> log_lines_with(const ProgramFolders& folders, std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : folders.log_lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST_F(DeviceAcceptance, BackupReconnectsTwice) {
  const fs::path root_ = backup_root();
  sidecar_.set_scenario({{"backup", twice_dropped_backup(root_)}});
  RunningProgram program(quillmere_program(), {"--headless"}, env_with_sidecar());
  ASSERT_EQ(program.start_error(), "");
  BridgeSession session(program);
  // The folder has to be set first, as start_backup names just the device.
  ASSERT_EQ(session.request("set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
  // The null answer means the backup was accepted, not that it is finished; the condition keeps
  // reading until a final event arrives.
  const auto answer = session.request("start_backup", {{"udid", kLinkUdid}, {"full", false}},
                                      [&] { return any_of_events(session, {"backup-complete", "backup-error"}); });
  EXPECT_EQ(answer.dump(), R"({"id":2,"ok":null})");
  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  const std::string folder = (root_ / kLinkUdid).string();
  // Each run's started record sets the mode and reports 0 percent. Run 2 sends 5 percent before
  // its started record, so that step still says "full", and the switch to "incremental" then sets
  // the percentage back to 0. Attempt numbers name the run about to start: 2 and then 3 of 3.
  EXPECT_EQ(backup_events(session),
            (std::vector<std::string>{
                R"(backup-progress {"phase":"starting","percent":0,"mode":null})",
                R"(backup-progress {"phase":"in_progress","percent":0,"mode":"full"})",
                R"(backup-progress {"phase":"in_progress","percent":15,"mode":"full"})",
                R"(backup-reconnecting {"attempt":2,"maxAttempts":3,"errorCode":"LockdowndConnectFailed"})",
                R"(backup-progress {"phase":"in_progress","percent":5,"mode":"full"})",
                R"(backup-progress {"phase":"in_progress","percent":0,"mode":"incremental"})",
                R"(backup-progress {"phase":"in_progress","percent":40,"mode":"incremental"})",
                R"(backup-reconnecting {"attempt":3,"maxAttempts":3,"errorCode":"DeviceDisconnectedOrTimeout"})",
                R"(backup-progress {"phase":"in_progress","percent":0,"mode":"incremental"})",
                R"(backup-progress {"phase":"in_progress","percent":90,"mode":"incremental"})",
                R"(backup-progress {"phase":"complete","percent":100,"mode":"incremental"})",
                R"(backup-complete {"backupPath":")" + folder + R"(","durationSec":12.5,"udid":"00008110-000A1C2E3F40501E"})",
            }));

  const auto runs = runs_named(sidecar_, "backup");
  ASSERT_EQ(runs.size(), 3u);
  const auto endings = sidecar_.endings();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The arguments are the same in each run and have no --full, since the request asked for
    // full=false; that the sidecar reported mode "full" does not change them.
    EXPECT_EQ(runs[i]["argv"], (nlohmann::json{"backup", "--udid", kLinkUdid, "--dir", root_.string()}));
    if (i == 0) continue;
    // Matches the previous run by process id. A run without an ending record did not finish by
    // itself, for instance because it was killed.
    const auto before = std::find_if(endings.begin(), endings.end(),
                                     [&](const auto& e) { return e["pid"] == runs[i - 1]["pid"]; });
    ASSERT_NE(before, endings.end()) << "run " << i << " ended by returning";
    // A new run must start at least 5000 ms after the previous one ended. For an ending at 20,000
    // the next start may not come before 25,000.
    EXPECT_GE(runs[i]["startMs"].get<std::int64_t>(), (*before)["endMs"].get<std::int64_t>() + 5000) << "run " << i + 1;
  }
  const auto drops = log_lines_with(folders_, "backup link dropped — respawning sidecar (incremental resume)");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_THAT(drops[0], HasSubstr("[WRN]"));
  // The log numbers the attempt that dropped, 1 and 2, while the reconnecting events carry the
  // number of the next one, 2 and 3.
  EXPECT_THAT(drops[0], HasSubstr("attempt=1"));
  EXPECT_THAT(drops[1], HasSubstr("attempt=2"));
  // 4000 + 96 = 4096: the file behind the link in the device's folder is not counted.
  EXPECT_THAT(log_line_with("Backup completed"), HasSubstr("bytes=4096"));
}

TEST_F(DeviceAcceptance, CancelDuringReconnect) {
  const fs::path root_ = backup_root();
  for (const bool full : {false, true}) {
    // A sidecar per round keeps the invocation counts apart, while both rounds share the backup
    // root. The scripted run creates the device's folder before the link drops, so there is
    // something to remove after the cancel.
    FakeSidecar sidecar(ordered_json{
        {"backup", {{{"dirs", {kLinkUdid}},
                     {"stdout", {started_line("full"), failure_line("LockdowndConnectFailed", "lost")}}}}}});
    EnvVars env = folders_.env();
    for (auto& v : sidecar.env()) env.push_back(std::move(v));
    RunningProgram program(quillmere_program(), {"--headless"}, env);
    ASSERT_EQ(program.start_error(), "");
    BridgeSession session(program);
    ASSERT_EQ(session.request("set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
    // Returning at the reconnecting event places the cancel in the pause between two runs, when no
    // backup process is expected to be running.
    ASSERT_EQ(session.request("start_backup", {{"udid", kLinkUdid}, {"full", full}},
                              [&] { return any_of_events(session, {"backup-reconnecting"}); })["ok"],
              nullptr);
    // Waits for the cancelled progress event or for a wrong final event. back() needs at least one
    // backup-progress event; the ones sent before the link dropped provide it.
    EXPECT_EQ(session.request("cancel_backup", ordered_json::object(), [&] {
                return any_of_events(session, {"backup-error", "backup-complete"}) ||
                       session.payloads("backup-progress").back().find("cancelled") != std::string::npos;
              }).dump(),
              R"({"id":3,"ok":null})");
    EXPECT_EQ(program.finish().status, 0);

    const auto events = backup_events(session);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"(backup-progress {"phase":"cancelled","percent":0,"mode":null})") << full;
    EXPECT_TRUE(session.payloads("backup-error").empty());
    const auto runs = runs_named(sidecar, "backup");
    // One run means that the cancel ended the pause without starting another attempt.
    ASSERT_EQ(runs.size(), 1u) << full;
    // Compares two booleans: --full is the last argument exactly when the request asked for it.
    EXPECT_EQ(runs[0]["argv"].back() == "--full", full);
    // The partly written folder is gone after the cancel, for a full backup and for one that was
    // not asked to be full.
    EXPECT_FALSE(fs::exists(root_ / kLinkUdid)) << full;
  }
}

TEST_F(DeviceAcceptance, TailAcrossRuns) {
  const fs::path root_ = backup_root();
  std::vector<std::string> first, second, kept;
  for (int i = 1; i <= 12; ++i) first.push_back(fmt::format("r1-{:02}", i));
  for (int i = 1; i <= 9; ++i) second.push_back(fmt::format("r2-{:02}", i));
  // The two runs write 12 + 9 = 21 lines to standard error and the error detail is expected to
  // hold the last 20. Just r1-01 falls out, leaving r1-02 to r1-12 and then the 9 lines of run 2,
  // so the tail is carried over a reconnect and not started afresh.
  kept.assign(first.begin() + 1, first.end());
  kept.insert(kept.end(), second.begin(), second.end());
  // The second run prints nothing on standard output, so the backup ends with a missing started
  // record and not with another dropped link.
  sidecar_.set_scenario({{"backup",
                          {{{"stderr", first}, {"stdout", {failure_line("LockdowndConnectFailed", "lost")}}},
                           {{"stderr", second}}}}});
  RunningProgram program(quillmere_program(), {"--headless"}, env_with_sidecar());
  ASSERT_EQ(program.start_error(), "");
  BridgeSession session(program);
  ASSERT_EQ(session.request("set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
  ASSERT_EQ(session.request("start_backup", {{"udid", kLinkUdid}},
                            [&] { return any_of_events(session, {"backup-complete", "backup-error"}); })["ok"],
            nullptr);
  EXPECT_EQ(program.finish().status, 0);

  EXPECT_EQ(session.payloads("backup-reconnecting").size(), 1u);
  const auto errors = session.payloads("backup-error");
  ASSERT_EQ(errors.size(), 1u);
  std::string detail = "sidecar exited with status -1: no started event";
  for (const auto& line : kept) detail += "\n" + line;
  // The lines of both runs follow the status text in order, one per line, and this error is marked
  // as not retryable.
  EXPECT_EQ(errors[0], ordered_json({{"errorCode", "InternalError"}, {"detail", detail}, {"isRetryable", false}}).dump());
}

TEST_F(DeviceAcceptance, PollingPausedDuringReconnect) {
  const fs::path root_ = backup_root();
  sidecar_.set_scenario({{"list", {says({R"({"ok":true,"udids":[]})"})}}, {"backup", twice_dropped_backup(root_)}});
  RunningProgram program(quillmere_program(), {"--headless"}, env_with_sidecar());
  ASSERT_EQ(program.start_error(), "");
  BridgeSession session(program);
  ASSERT_EQ(session.request("set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
  // Waits for a first device-status, so polling is known to be running before the backup starts.
  ASSERT_EQ(session.request("start_device_polling", ordered_json::object(),
                            [&] { return any_of_events(session, {"device-status"}); })["ok"],
            nullptr);
  // No condition here: the call returns with the answer, and the time taken right after it marks
  // the start of the quiet period.
  ASSERT_EQ(session.request("start_backup", {{"udid", kLinkUdid}})["ok"], nullptr);
  const auto answered_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  session.read_until([&] { return any_of_events(session, {"backup-complete", "backup-error"}); });
  ASSERT_EQ(session.payloads("backup-complete").size(), 1u);
  const auto complete_ms = session.event_ms().back();
  // Detection comes back once the backup is over.
  const auto resumed = [&] {
    // Looks for a list run that started after the backup was over. The records are read anew on
    // each call while the program is still running.
    for (const auto& run : runs_named(sidecar_, "list")) {
      if (run["startMs"].get<std::int64_t>() > complete_ms) return true;
    }
    return false;
  };
  // Gives polling at most 200 x 50 ms, or 10 seconds, to come back. The program must not be
  // finished before this loop, or no further run could start.
  for (int i = 0; i < 200 && !resumed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(resumed());
  EXPECT_EQ(program.finish().status, 0);

  for (const char* sub : {"list", "info"}) {
    for (const auto& run : runs_named(sidecar_, sub)) {
      const auto at = run["startMs"].get<std::int64_t>();
      // The first 1000 ms after the answer are left out, since a poll that was already under way
      // may still end then. From there to the completion event, pauses between runs included,
      // neither subcommand may start.
      EXPECT_FALSE(at >= answered_ms + 1000 && at <= complete_ms) << sub << " ran during the backup";
    }
  }
  const auto& events = session.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") != "device-status") continue;
    // The event list and the list of arrival times run in parallel, so the same index serves both.
    const auto at = session.event_ms()[i];
    EXPECT_FALSE(at >= answered_ms + 1000 && at <= complete_ms) << "device-status during the backup";
  }
}

TEST_F(DeviceAcceptance, ExitDuringReconnect) {
  const fs::path root_ = backup_root();
  sidecar_.set_scenario({{"list", {says({R"({"ok":true,"udids":[]})"})}},
                         {"backup", {{{"stdout", {started_line("full"), failure_line("DeviceDisconnectedOrTimeout", "gone")}}}}}});
  RunningProgram program(quillmere_program(), {"--headless"}, env_with_sidecar());
  ASSERT_EQ(program.start_error(), "");
  BridgeSession session(program);
  ASSERT_EQ(session.request("set_backup_dir", {{"path", root_.string()}})["ok"], nullptr);
  ASSERT_EQ(session.request("start_device_polling")["ok"], nullptr);
  // Stops at the reconnecting event, so that finish below reaches the program while it waits to
  // start the next run, with polling switched on as well.
  ASSERT_EQ(session.request("start_backup", {{"udid", kLinkUdid}},
                            [&] { return any_of_events(session, {"backup-reconnecting"}); })["ok"],
            nullptr);
  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  const auto calls = sidecar_.invocations();
  ASSERT_FALSE(calls.empty());
  // Covers the runs of both polling and backup. The process group is checked besides the process
  // itself, because a child started by the sidecar could outlive it.
  for (const auto& call : calls) {
    EXPECT_FALSE(FakeSidecar::alive(call["pid"].get<pid_t>())) << call.dump();
    EXPECT_FALSE(FakeSidecar::group_running(call["pgid"].get<pid_t>())) << "process group of " << call.dump();
  }
  // Leaving during the pause must not start the next attempt.
  EXPECT_EQ(runs_named(sidecar_, "backup").size(), 1u);
  EXPECT_NE(log_line_with("device polling stopped"), "");
}

}  // namespace
}  // namespace qm::test
