// Apple's device software commands through `quillmere --headless` on this machine: no Store, winget or
// PowerShell, so both answer as for a missing package, and no Windows program is ever run, whether it
// sits first on PATH or in the app aliases folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"
#include "support/temp_folder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the program headless, sends it the install and start commands as JSON lines, and compares
// its answers with the fixed texts below. ask_all() gives a test one program run with ids counted
// from 1, which is why the expected winget answer carries id 1, while env() decides what the
// program sees of LOCALAPPDATA and PATH. The log is read after the run has finished, to check the
// reason behind an answer. One test counts process launches with strace, and another plants
// scripts under Windows names that leave a file behind if they run.
constexpr const char* kWingetMissing =
    R"({"id":1,"err":{"kind":"Device","code":"device.unspecified","message":"Windows Package Manager (winget) isn't available on this PC."}})";
// Holds just the err value, without an id, so it fits an answer at any place in a run: id 1 when
// start is asked alone, id 2 in the strace test.
constexpr const char* kNotInstalled =
    R"({"kind":"Device","code":"device.unspecified","message":"Apple Devices isn't installed from the Microsoft Store. If you use iTunes, open iTunes or restart your PC."})";

class AppleSupportAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
  }

  // The program's environment with `extra`; LOCALAPPDATA is unset unless `extra` sets it (emptied when
  // this process has it, which means the same).
  EnvVars env(const EnvVars& extra = {}) const {
    EnvVars vars = folders_.env();
    bool sets_local = false;
    for (const auto& v : extra) sets_local = sets_local || v.first == "LOCALAPPDATA";
    // The variable is masked with an empty value only when this process has it; otherwise there is
    // nothing to hide from the program.
    if (!sets_local && std::getenv("LOCALAPPDATA") != nullptr) vars.emplace_back("LOCALAPPDATA", "");
    for (const auto& v : extra) vars.push_back(v);
    return vars;
  }

  // The answers to `commands`, one program run.
  std::vector<ordered_json> ask_all(const EnvVars& vars, const std::vector<std::string>& commands) {
    RunningProgram program(quillmere_program(), {"--headless"}, vars);
    EXPECT_EQ(program.start_error(), "");
    std::vector<ordered_json> answers;
    int id = 0;
    for (const auto& cmd : commands) {
      // Ids rise with the commands, so answers.at(0) belongs to id 1 and answers.at(1) to id 2. No
      // command here takes arguments, hence the empty object.
      answers.push_back(ask(program, ordered_json{{"id", ++id}, {"cmd", cmd}, {"args", ordered_json::object()}}));
    }
    const auto outcome = program.finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // No install gets under way on this machine, so a progress event would be wrong whichever
    // commands were sent.
    EXPECT_THAT(outcome.out, Not(HasSubstr("apple-devices-install-progress")));
    return answers;
  }

  // Index of the first log line holding `text`, or -1.
  long log_index(std::string_view text) const {
    const auto lines = folders_.log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The first match wins, so a text logged twice gives its earlier line. The order check in
      // the install test compares such indexes.
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  std::string log_line(std::string_view text) const {
    const long i = log_index(text);
    // A text that was not logged gives an empty string, so a HasSubstr check on it fails instead
    // of indexing the lines with -1.
    return i < 0 ? std::string() : folders_.log_lines()[static_cast<std::size_t>(i)];
  }

  ProgramFolders folders_;
  ScratchDir scratch_;
};

TEST_F(AppleSupportAcceptance, InstallAnswersThatWingetIsMissingAndLogsWhy) {
  const auto answers = ask_all(env(), {"install_apple_devices"});
  EXPECT_EQ(answers.at(0), ordered_json::parse(kWingetMissing));
  const long info = log_index("installing Apple Devices via winget");
  const long warn = log_index("winget spawn failed");
  // This has to be checked first: with info at -1, a warning at any index would pass the next
  // check although the info line was never logged.
  ASSERT_GE(info, 0);
  ASSERT_GT(warn, info);
  EXPECT_THAT(log_line("installing Apple Devices via winget"), HasSubstr("[INF]"));
  EXPECT_THAT(log_line("winget spawn failed"), HasSubstr("[WRN]"));
  EXPECT_THAT(log_line("winget spawn failed"), HasSubstr(R"(error="not available on this platform")"));
}

TEST_F(AppleSupportAcceptance, TheWholeRunExecutesOnlyTheProgramItself) {
  const fs::path strace = "/usr/bin/strace";
  // Having strace installed is not enough, as a container may forbid tracing. Tracing the harmless
  // `true` first tells the two cases apart, and the test is skipped instead of failing.
  if (!fs::exists(strace) || std::system("/usr/bin/strace -o /dev/null -f -e trace=execve true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const fs::path trace = scratch_.path() / "trace.txt";
  // The leak checker refuses to run under ptrace.
  RunningProgram program(strace, {"-f", "-e", "trace=execve", "-o", trace.string(), quillmere_program().string(), "--headless"},
                         env({{"ASAN_OPTIONS", "detect_leaks=0"}}));
  ASSERT_EQ(program.start_error(), "");
  EXPECT_EQ(ask(program, ordered_json::parse(R"({"id":1,"cmd":"install_apple_devices","args":{}})")),
            ordered_json::parse(kWingetMissing));
  EXPECT_EQ(ask(program, ordered_json::parse(R"({"id":2,"cmd":"start_apple_devices","args":{}})"))["err"],
            ordered_json::parse(kNotInstalled));
  const auto outcome = program.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> execs;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // strace may split one call over two lines when processes interleave. The second part reads
    // "execve resumed" without the bracket, so each call is counted once.
    if (line.find("execve(") != std::string::npos) execs.push_back(line);
  }
  // The one launch is strace starting the program itself. Child processes are followed through -f,
  // and strace also records an execve that fails, so even an unsuccessful try at starting winget
  // would make a second line.
  ASSERT_EQ(execs.size(), 1u) << testing::PrintToString(execs);
  EXPECT_THAT(execs[0], HasSubstr(quillmere_program().string()));
}

TEST_F(AppleSupportAcceptance, StartAnswersNotInstalledWithoutTheAlias) {
  // With no extra variables LOCALAPPDATA is unset or empty, so there is no app aliases folder in
  // which the program could find Apple Devices.
  EXPECT_EQ(ask_all(env(), {"start_apple_devices"}).at(0)["err"], ordered_json::parse(kNotInstalled));
}

TEST_F(AppleSupportAcceptance, StartWithADanglingAliasFallsBackAndReportsExplorerMissing) {
  const fs::path aliases = scratch_.path() / "Microsoft" / "WindowsApps";
  fs::create_directories(aliases);
  // The link is there but its target is not. That is enough to move the answer from the Device
  // error "isn't installed" to an Io error from trying to start it.
  fs::create_symlink(scratch_.path() / "nowhere", aliases / "AppleDevices.exe");
  const auto answer = ask_all(env({{"LOCALAPPDATA", scratch_.path().string()}}), {"start_apple_devices"}).at(0);
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(answer["err"]["kind"], "Io");
  EXPECT_EQ(answer["err"]["code"], "io.unspecified");
  // Only the start of the message is fixed; the rest is left open.
  EXPECT_THAT(answer["err"]["message"].get<std::string>(), StartsWith("start Apple Devices: "));
  // The warning shows that two ways were tried: the background start failed first, and the answer
  // above comes from the attempt to open the app that followed.
  const std::string warn = log_line("background start failed; opening Apple Devices instead");
  EXPECT_THAT(warn, HasSubstr("[WRN]"));
  EXPECT_THAT(warn, HasSubstr("error="));
}

TEST_F(AppleSupportAcceptance, WindowsToolsOnPathOrAsAliasesAreNeverRun) {
  const fs::path bin = scratch_.path() / "bin";
  const fs::path aliases = scratch_.path() / "Microsoft" / "WindowsApps";
  const fs::path ran = scratch_.path() / "ran";
  fs::create_directories(bin);
  fs::create_directories(aliases);
  fs::create_directories(ran);
  for (const fs::path& folder : {bin, aliases}) {
    // The bare winget stands beside winget.exe because a PATH search on Linux adds no .exe; a
    // lookup of either name would find a script.
    for (const char* name : {"winget", "winget.exe", "powershell.exe", "explorer.exe", "AppleDevices.exe"}) {
      const fs::path file = folder / name;
      // Each script creates a file of its own name in `ran`, so running explorer.exe would leave
      // ran/explorer.exe there.
      write_file(file, "#!/bin/sh\ntouch '" + (ran / name).string() + "'\n");
      // Without the execute permission a launch would fail by itself, and the empty `ran` folder
      // would prove nothing.
      fs::permissions(file, fs::perms::owner_all);
    }
  }
  const char* path = std::getenv("PATH");
  // The scripts' folder comes first so that they win over any real program of that name. The rest
  // of PATH stays, since the scripts need it to find touch.
  const auto answers = ask_all(env({{"LOCALAPPDATA", scratch_.path().string()},
                                    {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}),
                               {"install_apple_devices", "start_apple_devices"});
  EXPECT_EQ(answers.at(0), ordered_json::parse(kWingetMissing));
  // The alias file exists this time, so start gets past the "isn't installed" answer, yet still
  // ends in an error without running the file.
  EXPECT_EQ(answers.at(1)["err"]["kind"], "Io");
  EXPECT_TRUE(fs::is_empty(ran)) << "a stand-in Windows tool was run";
}

}  // namespace
}  // namespace qm::test
