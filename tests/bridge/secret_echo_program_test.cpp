// The shipped program against a service that repeats requests in its error replies: no password,
// token or device id it sent reaches an answer, a log file or the support bundle.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/program.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(SecretEcho, NothingSentToTheServiceReachesAnswersLogsOrTheBundle) {
  ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
  constexpr const char* kPassword = "pw-Zq81-never-shown";
  FakeService service(ordered_json{
      {"accounts", ordered_json::array({{{"email", "ada@example.org"}, {"password", kPassword}, {"id", "u-a"}}})}});
  ASSERT_TRUE(service.running()) << service.start_error();
  const ProgramFolders folders;
  RunningProgram program(quillmere_program(), {"--headless"}, folders.env(service.base_url()));
  ASSERT_EQ(program.start_error(), "");

  std::string answers;
  int next_id = 0;
  const auto call = [&](const char* cmd, ordered_json args = ordered_json::object()) {
    const auto answer = ask(program, ordered_json{{"id", ++next_id}, {"cmd", cmd}, {"args", std::move(args)}});
    answers += answer.dump() + "\n";
    return answer;
  };
  const ordered_json credentials{{"email", "ada@example.org"}, {"password", kPassword}};

  ASSERT_TRUE(service.push_fault("POST v2/users/login", {{"status", 500}, {"echo", true}}));
  const auto refused = call("login", credentials);
  EXPECT_FALSE(refused.contains("ok")) << refused.dump();
  // The session the login answers with names its device id for the front end; that one answer is
  // the program's own, not an echo, so it is left out of the check.
  const auto signed_in = ask(program, ordered_json{{"id", ++next_id}, {"cmd", "login"}, {"args", credentials}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();

  // Refused once, so the program refreshes its session; then the reply repeats the new token.
  ASSERT_TRUE(service.push_faults("GET users/profile",
                                  ordered_json::array({{{"status", 401}}, {{"status", 500}, {"echo", true}, {"times", 10}}})));
  call("get_user_profile");

  // Everything the program sent that is a secret: the password, every bearer token, the refresh
  // token and the device id.
  std::set<std::string> secrets{kPassword};
  std::string first_token;
  bool refreshed = false;
  for (const auto& entry : service.requests()) {
    refreshed = refreshed || service.relative_path(entry) == "/v2/users/refresh";
    const std::string auth = entry["headers"].value("authorization", "");
    if (auth.starts_with("Bearer ")) {
      secrets.insert(auth.substr(7));
      if (first_token.empty()) first_token = auth.substr(7);
    }
    const auto& body = entry["body"];
    if (!body.is_object()) continue;
    for (const char* key : {"refresh_token", "device_id", "password"}) {
      if (body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty()) {
        secrets.insert(body[key].get<std::string>());
      }
    }
  }
  ASSERT_GE(secrets.size(), 4u) << "expected a password, two tokens and a refresh token to have been sent";
  ASSERT_TRUE(refreshed) << "the 401 forced no refresh";

  // A reply that names the token from before the refresh.
  ASSERT_TRUE(service.push_fault("GET users/profile",
                                 {{"status", 500}, {"times", 10}, {"body", {{"detail", "stale token " + first_token}}}}));
  call("get_user_profile");

  const fs::path bundle = folders.root() / "bundle.zip";
  ASSERT_TRUE(call("export_logs", {{"destinationPath", bundle.string()}}).contains("ok"));
  const auto outcome = program.finish();
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  const std::string logs = folders.log_text();
  const std::string unzipped = command_output("unzip -p '" + bundle.string() + "'");
  ASSERT_FALSE(unzipped.empty());
  // The bundle holds the lines logged just before it was asked for: both failed profile fetches.
  const auto count = [](const std::string& text, std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view kFailedFetch = "users/profile)";
  EXPECT_EQ(count(logs, kFailedFetch), 2u) << logs;
  EXPECT_EQ(count(unzipped, kFailedFetch), 2u) << unzipped;
  for (const auto& secret : secrets) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << "answer holds " << secret << ":\n" << answers;
    if (secret != signed_in["ok"].value("device_id", "")) {
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << "stdout holds " << secret;
    }
    EXPECT_EQ(outcome.err.find(secret), std::string::npos) << "stderr holds " << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a log file holds " << secret;
    EXPECT_EQ(unzipped.find(secret), std::string::npos) << "the bundle holds " << secret;
  }
}

}  // namespace
}  // namespace qm::test
