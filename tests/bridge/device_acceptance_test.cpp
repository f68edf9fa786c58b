// The device preparation commands through `quillmere --headless`, with the stand-in sidecar: what the
// front end is answered, what reaches the sidecar, and what the log keeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/program.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPhoneId = "00008101-000A1B2C3D4E5F60";
constexpr const char* kRawLockdownId = "0123456789abcdef0123456789abcdef01234567";

ordered_json says(std::vector<std::string> lines) { return {{"stdout", std::move(lines)}}; }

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

  ordered_json ask_one(const std::string& cmd, ordered_json args = ordered_json::object()) {
    return ask_all(env_with_sidecar(), {{cmd, std::move(args)}}).at(0);
  }

  std::string log_line_with(std::string_view text) const { return folders_.log_line_with(text); }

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
  const EnvVars base = folders_.env();  // no QUILLMERE_SIDECAR: nothing below the program's folder either
  for (const char* value : {"/nonexistent/x", "", "relative/quillmere-sidecar"}) {
    EnvVars env = base;
    if (*value != '\0') env.emplace_back("QUILLMERE_SIDECAR", value);
    EXPECT_EQ(ask_all(env, {{"check_env", ordered_json::object()}}).at(0), expected) << "QUILLMERE_SIDECAR=" << value;
  }
}

TEST_F(DeviceAcceptance, CheckEnvAnswersTheRecordAndTheLogIsMasked) {
  const std::string home_logs = (folders_.home() / "Library" / "Logs").string();
  sidecar_.set_scenario({{"check-env",
                          {says({"progress: writing " + home_logs + "/sync.log", std::string("lockdown ") + kRawLockdownId,
                                 R"({"ok":true,"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0","extra":1})"})}}});
  const auto answer = ask_one("check_env");
  EXPECT_EQ(answer, ordered_json::parse(
                        R"({"id":1,"ok":{"platform":"linux-x64","appleDriverInstalled":false,"usbmuxdReachable":true,"sidecarVersion":"0.9.1","pymobiledevice3Version":"4.2.0"}})"));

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

TEST_F(DeviceAcceptance, HangingCheckEnvTimesOutAndTheSidecarIsGone) {
  sidecar_.set_scenario({{"check-env", {{{"hang", true}}}}});
  const auto answer = ask_one("check_env");
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(answer["err"].value("code", ""), "device.sidecar");
  EXPECT_EQ(error_message(answer), "sidecar reported error [DeviceDisconnectedOrTimeout]: sidecar check-env timed out after 30s");
  const auto calls = sidecar_.invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(FakeSidecar::alive(calls[0]["pid"].get<pid_t>()));
}

TEST_F(DeviceAcceptance, UdidIsCheckedBeforeAnySidecarRun) {
  struct Case {
    std::string udid;
    const char* message;
  };
  const std::vector<Case> refused{{"-abc", "invalid UDID: leading dash"},
                                  {repeated("€", 33), "invalid UDID: wrong length"},
                                  {"abcd_ef", "invalid UDID: non-hex characters"}};
  const std::string long_hex = repeated("0123456789abcdef", 4);
  sidecar_.set_scenario({{"validate-pair", {says({R"({"ok":true,"valid":true})"})}}});

  std::vector<std::pair<std::string, ordered_json>> requests;
  for (const auto& c : refused) requests.emplace_back("validate_pair", ordered_json{{"udid", c.udid}});
  requests.emplace_back("validate_pair", ordered_json{{"udid", long_hex}});
  requests.emplace_back("validate_pair", ordered_json{{"udid", kPhoneId}});
  const auto answers = ask_all(env_with_sidecar(), requests);

  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(error_message(answers[i]), refused[i].message) << refused[i].udid;
  const auto calls = sidecar_.invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"validate-pair", "--udid", long_hex}));
  EXPECT_EQ(calls[1]["argv"], (nlohmann::json{"validate-pair", "--udid", kPhoneId}));
}

TEST_F(DeviceAcceptance, ValidatePairRetriesOnceOnlyForTheExactTransientCode) {
  const ordered_json drop = says({R"({"ok":false,"error":"LockdowndConnectFailed","detail":"pipe closed"})"});
  sidecar_.set_scenario({{"validate-pair", {drop, says({R"({"ok":true,"valid":false})"})}}});
  EXPECT_EQ(ask_one("validate_pair", {{"udid", kPhoneId}}), ordered_json::parse(R"({"id":1,"ok":{"valid":false,"reason":null}})"));
  EXPECT_EQ(sidecar_.invocations().size(), 2u);
  const std::string warn = log_line_with("transient sidecar error — retrying once after 2s");
  EXPECT_THAT(warn, HasSubstr("[WRN]"));
  for (const char* field : {R"(error_code="LockdowndConnectFailed")", "attempt=1", "max_attempts=2", "retry_delay_ms=2000"}) {
    EXPECT_THAT(warn, HasSubstr(field));
  }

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
  sidecar_.set_scenario({{"pair", {{{"stdout", {R"({"ok":true,"paired":false})"}}, {"exit", 1}},
                                   says({R"({"ok":false,"error":"TrustRequiredOrDenied","detail":"tap Trust on the phone"})"})}}});
  const auto answers = ask_all(env_with_sidecar(), {{"pair_device", {{"udid", kPhoneId}}}, {"pair_device", {{"udid", kPhoneId}}}});
  EXPECT_EQ(answers[0], ordered_json::parse(R"({"id":1,"ok":false})"));
  EXPECT_EQ(answers[1]["err"].value("code", ""), "device.sidecar") << answers[1].dump();
  EXPECT_EQ(error_message(answers[1]), "sidecar reported error [TrustRequiredOrDenied]: tap Trust on the phone");
  EXPECT_EQ(sidecar_.invocations().size(), 2u);
}

TEST_F(DeviceAcceptance, BackupPasswordTravelsOnlyOnStandardInput) {
  const std::string password = "correct horse ☃ battery";
  sidecar_.set_scenario({{"encryption-off",
                          {says({R"({"ok":true})"}),
                           {{"echoStdinToStderr", true},
                            {"stdout", {R"({"ok":false,"error":"BadPassword","detail":"wrong: correct horse ☃ battery"})"}}},
                           says({R"({"ok":true})"})}}});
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
  EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"encryption-off", "--udid", kPhoneId, "--password-stdin"}));
  EXPECT_EQ(calls[0]["stdinText"], password + "\n");
  EXPECT_TRUE(calls[0]["stdinEof"].get<bool>());
  EXPECT_EQ(calls[2]["stdinText"], repeated("a", 512) + "\n");

  EXPECT_NE(log_line_with("<PASSWORD_REDACTED>"), "");
  for (const auto& entry : fs::recursive_directory_iterator(folders_.logs())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(read_file(entry.path()), Not(HasSubstr("correct horse"))) << entry.path();
    }
  }
}

}  // namespace
}  // namespace qm::test
