// Signing in where the session cannot be kept: `quillmere --headless` as a child against the stand-in
// service, with the real Secret Service backend and no session bus to find it on (as on a desktop
// without a keyring), and with memory stores that are unreachable or decline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/scoped_env_var.h"
#include "support/program.h"
#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// The same pair is registered with the fake service and sent in the login request, so the service
// side of the sign-in succeeds and the outcome turns on the credential store. The password is also
// searched for in the log.
constexpr const char* kNoKeyringEmail = "ada@example.org";
constexpr const char* kNoKeyringPassword = "pw-no-keyring-1";
// The two warnings tell an unreachable store from one that refuses the write. They are matched as
// substrings, so they must stay equal to the program's wording, dash included.
constexpr const char* kInMemoryWarning = "credential store unreachable — session kept in memory for this run only";
constexpr const char* kDeclinedWarning =
    "credential store declined to save the session — kept in memory for this run only";

// Returns an empty string when no line matches. A HasSubstr check on the result then fails by
// itself, and comparing the result with "" asserts that the line is absent.
std::string first_line_with(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return l;
  }
  return {};
}

// Holds the service, the scratch folders and the cleared bus and display variables for one test.
// All of them are members, so they are in place before SetUp runs and last until the test ends.
class NoKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    ASSERT_TRUE(service_.running()) << service_.start_error();
    fs::create_directories(empty_dir_.path() / "runtime");
    fs::create_directories(empty_dir_.path() / "bin");
  }

  // The program's environment for `store` ("" is the Secret Service); `display` set makes GLib try
  // to start a bus through dbus-launch, which the empty PATH does not hold.
  EnvVars env(std::string store, std::optional<std::string> display) const {
    EnvVars vars = folders_.env(service_.base_url(), std::move(store));
    // Both folders exist but are empty, so a lookup of the bus socket or of a helper program finds
    // nothing, whatever the machine running the test has installed.
    vars.emplace_back("XDG_RUNTIME_DIR", (empty_dir_.path() / "runtime").string());  // no "bus" socket
    vars.emplace_back("PATH", (empty_dir_.path() / "bin").string());
    if (display) vars.emplace_back("DISPLAY", *display);
    return vars;
  }

  struct SignIn {
    ordered_json login;
    ordered_json session;  // get_current_session's answer afterwards
    ordered_json logout;   // then logout's answer
  };

  // Runs one child through login, session query and logout, then waits for it to exit. Keep the
  // order: the bridge numbers the requests, and tests compare whole answers with id 2 for the
  // session and id 3 for the logout.
  SignIn sign_in(const EnvVars& vars) {
    RunningProgram program(quillmere_program(), {"--headless"}, vars);
    EXPECT_EQ(program.start_error(), "");
    BridgeSession bridge(program);
    SignIn out;
    out.login = bridge.request("login", {{"email", kNoKeyringEmail}, {"password", kNoKeyringPassword}});
    out.session = bridge.request("get_current_session");
    out.logout = bridge.request("logout");
    const auto outcome = program.finish();
    // The child must end normally even when the login was refused, so a store failure may not
    // bring the program down.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return out;
  }

  FakeService service_{ordered_json{
      {"accounts", ordered_json::array({{{"email", kNoKeyringEmail}, {"password", kNoKeyringPassword}}})}}};
  ProgramFolders folders_;
  ScratchDir empty_dir_;
  // Neither this process's bus nor its display reaches the child.
  ScopedEnvVar no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnvVar no_display_{"DISPLAY", std::nullopt};
};

TEST_F(NoKeyring, AnUnreachableStoreSignsInForThisRunAndSaysSo) {
  const struct {
    const char* name;
    std::string store;
    std::optional<std::string> display;
    const char* why;  // in the WARN's error
  } cases[] = {
      {"a display, no dbus-launch", "", ":97", "dbus-launch"},
      {"no display", "", std::nullopt, "Secret Service unavailable: "},
      {"memory store unreachable", "memory:unreachable", std::nullopt, "ERROR_NO_SUCH_LOGON_SESSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and its log keeps growing. Without this count, a warning written
    // by an earlier case would satisfy a later one.
    const std::size_t logged_before = folders_.log_lines().size();
    const SignIn run = sign_in(env(c.store, c.display));

    ASSERT_TRUE(run.login.contains("ok")) << run.login.dump();
    // The fallback is true, so an answer that lacks the key fails here instead of passing as
    // false.
    EXPECT_EQ(run.login["ok"].value("remembered", true), false) << run.login.dump();
    EXPECT_EQ(run.login["ok"].value("token_type", ""), "Bearer") << run.login.dump();
    ASSERT_TRUE(run.session.contains("ok")) << run.session.dump();
    EXPECT_TRUE(run.session["ok"].is_object()) << "signed out again: " << run.session.dump();
    EXPECT_FALSE(run.session["ok"].contains("remembered")) << "said more than once: " << run.session.dump();

    auto lines = folders_.log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
    const std::string warn = first_line_with(lines, kInMemoryWarning);
    EXPECT_THAT(warn, HasSubstr("[WRN]"));
    EXPECT_THAT(warn, HasSubstr("Token store error: Couldn't access platform secure storage: "));
    EXPECT_THAT(warn, HasSubstr(c.why));
    EXPECT_THAT(first_line_with(lines, "Session started"), HasSubstr("[INF]"));
    // This searches the whole log, not just the lines of this case.
    EXPECT_EQ(folders_.log_text().find(kNoKeyringPassword), std::string::npos);
    EXPECT_EQ(run.login["ok"].value("keyring", ""), "unreachable") << run.login.dump();
    // Nothing was stored, so signing out has nothing to fail on.
    EXPECT_EQ(run.logout, (ordered_json{{"id", 3}, {"ok", nullptr}})) << run.logout.dump();
  }
}

TEST_F(NoKeyring, AStoreThatDeclinesKeepsTheSessionForThisRunAndSaysWhy) {
  // Both codes must read as a refusal and not as an unreachable store. Code 5 is reported by
  // number, 1004 by its name.
  const struct {
    std::string store;
    const char* why;  // in the WARN's error
  } cases[] = {
      {"memory:fail=5", "Token store error: Platform secure storage failure: Windows error code 5"},
      {"memory:fail=1004", "Token store error: Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    const std::size_t logged_before = folders_.log_lines().size();
    const SignIn run = sign_in(env(c.store, std::nullopt));
    ASSERT_TRUE(run.login.contains("ok")) << run.login.dump();
    EXPECT_EQ(run.login["ok"].value("remembered", true), false) << run.login.dump();
    EXPECT_EQ(run.login["ok"].value("keyring", ""), "declined") << run.login.dump();
    ASSERT_TRUE(run.session.contains("ok")) << run.session.dump();
    EXPECT_TRUE(run.session["ok"].is_object()) << "signed out again: " << run.session.dump();

    auto lines = folders_.log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
    const std::string warn = first_line_with(lines, kDeclinedWarning);
    EXPECT_THAT(warn, HasSubstr("[WRN]"));
    EXPECT_THAT(warn, HasSubstr(c.why));
    // The result is empty only if this run logged no "unreachable" warning, so the two causes are
    // not mixed up.
    EXPECT_EQ(first_line_with(lines, kInMemoryWarning), "");
  }
}

TEST_F(NoKeyring, AMisnamedStoreStillFailsTheSignIn) {
  // An unknown store name is a configuration error: the login answers with "err" and does not fall
  // back to memory.
  const SignIn run = sign_in(env("plainfile", std::nullopt));
  ASSERT_TRUE(run.login.contains("err")) << run.login.dump();
  EXPECT_EQ(run.login["err"].value("message", ""),
            "Token store error: Couldn't access platform secure storage: QUILLMERE_CREDENTIAL_STORE: "
            "unknown credential store \"plainfile\"")
      << run.login.dump();
  // A null session shows that the failed login left nobody signed in.
  EXPECT_EQ(run.session, (ordered_json{{"id", 2}, {"ok", nullptr}})) << run.session.dump();
  EXPECT_EQ(folders_.log_line_with(kInMemoryWarning), "");
  EXPECT_EQ(folders_.log_line_with(kDeclinedWarning), "");
}

TEST_F(NoKeyring, AWorkingStoreAnswersThePlainSummary) {
  const SignIn run = sign_in(env("memory", std::nullopt));
  ASSERT_TRUE(run.login.contains("ok")) << run.login.dump();
  // The "remembered" key appears just when the session could not be kept, so its absence is the
  // sign of success.
  EXPECT_FALSE(run.login["ok"].contains("remembered")) << run.login.dump();
}

}  // namespace
}  // namespace qm::test
