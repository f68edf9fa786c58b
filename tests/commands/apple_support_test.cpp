// Installing and starting Apple's device software over the stand-in Windows tools: the policy check,
// the program choice, the exact command lines, deadlines, exit-code verdicts, progress parsing and
// forwarding, and the Explorer fallback.

#include "commands/apple_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/event_capture.h"
#include "support/fake_windows_tools.h"
#include "support/scoped_env_var.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace qm::commands::apple_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::ToolStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::ToolScript;

// Compared as a whole list, so the order matters too. The agreement flags and
// --disable-interactivity keep winget from asking questions, which nobody could answer because its
// input is discarded.
const std::vector<std::string> kWingetArgs = {"install",
                                              "--id",
                                              "9NP83LWLPZ9K",
                                              "--source",
                                              "msstore",
                                              "--exact",
                                              "--silent",
                                              "--accept-package-agreements",
                                              "--accept-source-agreements",
                                              "--disable-interactivity"};
// The part before the exclamation mark is the package family that the watcher script also names;
// the part after it is the app id used by the background start script.
constexpr const char* kExplorerArg = "shell:AppsFolder\\AppleInc.AppleDevices_nzyj5cx40ttqa!App";

// Repeats a whole unit rather than a char, so that a character of several bytes can be repeated.
std::string apple_repeated_text(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A pipe whose reading end carries `text` and then ends.
sys::UniqueFd apple_stream_of(const std::string& text) {
  // Starts uninitialised; if pipe2 fails, the expectation below records it but the function still
  // goes on.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The whole text is written before anyone reads, so it has to fit into the pipe's buffer. A
  // longer text would block here for good.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // The caller owns the reading end. With the writing end already closed, the reader reaches end
  // of file after the text instead of waiting for more.
  return sys::UniqueFd(fds[0]);
}

// The doubles installed, LOCALAPPDATA pointing at a scratch folder with an empty aliases folder, and
// an AppState whose shell records events.
class AppleSupportTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA is set before the test body runs, because the code under test finds the alias
  // folder through it.
  AppleSupportTest() : local_app_data_("LOCALAPPDATA", scratch_.path().string()) {
    fs::create_directories(aliases());
    // Progress events reach the shell through state_.app, so a test can read them back from
    // shell_.
    state_.app = shell_;
  }

  fs::path aliases() const { return scratch_.path() / "Microsoft" / "WindowsApps"; }
  // An empty file is enough, since the programs are never run and only the presence of the name
  // counts.
  void add_alias(std::string_view name) const { test::write_file(aliases() / name, ""); }

  test::FakeWindowsTools& tools() { return installed_.tools(); }
  test::FakeStorePolicy& policy() { return installed_.policy(); }
  std::vector<test::ToolRecord> starts() { return installed_.tools().starts(); }

  // The member order matters: scratch_ has to exist before local_app_data_, which takes its path,
  // and state_ before installed_, which is built on it. Destruction runs the other way round, so
  // the doubles go before the state they were installed in.
  test::ScratchDir scratch_;
  test::ScopedEnvVar local_app_data_;
  test::LogCapture log_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  state::AppState state_;
  // Tests with several cases build another FakeWindowsLayers on the same state_. Calls then go to
  // the newer doubles, so each case starts with empty records and no scripts left from the one
  // before.
  test::FakeWindowsLayers installed_{state_};
};

// The empty subclasses share the fixture and give each group of tests its own suite name.
class StorePolicy : public AppleSupportTest {};
class InstallAppleDevices : public AppleSupportTest {};
class WatchStoreInstall : public AppleSupportTest {};
class StartAppleDevices : public AppleSupportTest {};

// ---- WingetVerdict

TEST(WingetVerdict, SuccessCodesAndLowerCaseHex) {
  struct Case {
    std::uint32_t code;
    bool success;
    const char* hex;
  };
  // Zero is not the only success: two other codes count as one too, while the neighbouring
  // 0x8A150011 does not. The hex text is lower case and has no leading zeros, so 3 gives 0x3.
  // Codes are unsigned, which keeps 0xFFFFFFFF from turning into -1.
  const Case cases[] = {{0, true, "0x0"},
                        {0x8A15002B, true, "0x8a15002b"},
                        {0x8A150061, true, "0x8a150061"},
                        {0x8A150011, false, "0x8a150011"},
                        {1, false, "0x1"},
                        {3, false, "0x3"},
                        {0xFFFFFFFF, false, "0xffffffff"}};
  for (const auto& c : cases) {
    const auto verdict = winget_verdict(c.code);
    EXPECT_EQ(verdict.success, c.success) << c.hex;
    EXPECT_EQ(verdict.hex, c.hex);
  }
}

// ---- ParseInstallProgress

TEST(ParseInstallProgress, LinesAndTheirProgress) {
  struct Case {
    const char* line;
    std::optional<device::AppleInstallProgressPayload> expected;
  };
  // A line is stage|percent|bytes|total. Blanks around the line are trimmed, but a blank inside a
  // number refuses it; a leading plus is accepted, and fields after the fourth are ignored. The
  // percentage has to fit 32 unsigned bits and is then capped: 4294967295 gives 100, 4294967296
  // gives nothing. Byte counts have to fit 64 unsigned bits. Stage names are case-sensitive, and
  // an unknown or empty one becomes "preparing".
  const Case cases[] = {
      {"Completed|100|5|5", device::AppleInstallProgressPayload{"installing", 100, 5, 5}},
      {"Downloading|+12|1|2|x|y", device::AppleInstallProgressPayload{"downloading", 12, 1, 2}},
      {"Downloading|12|1", std::nullopt},
      {"Queued|3|0|0", device::AppleInstallProgressPayload{"preparing", 3, 0, 0}},
      {"Downloading|4294967296|1|1", std::nullopt},
      {"Downloading|12|1|-2", std::nullopt},
      {"  Installing|7|1|2\r ", device::AppleInstallProgressPayload{"installing", 7, 1, 2}},
      {"Downloading||1|2", std::nullopt},
      {"Downloading|150|10|20", device::AppleInstallProgressPayload{"downloading", 100, 10, 20}},
      {"Downloading|4294967295|0|0", device::AppleInstallProgressPayload{"downloading", 100, 0, 0}},
      {"Installing|50|10", std::nullopt},
      {"Downloading|-5|1|2", std::nullopt},
      {"RestoringData|1|2|3", device::AppleInstallProgressPayload{"installing", 1, 2, 3}},
      {"downloading|1|2|3", device::AppleInstallProgressPayload{"preparing", 1, 2, 3}},
      {"|1|2|3", device::AppleInstallProgressPayload{"preparing", 1, 2, 3}},
      {"Downloading|1|18446744073709551615|0",
       device::AppleInstallProgressPayload{"downloading", 1, 18446744073709551615u, 0}},
      {"Downloading|1|18446744073709551616|0", std::nullopt},
      {"Downloading|1|2|3|", device::AppleInstallProgressPayload{"downloading", 1, 2, 3}},
      {"Downloading|1 |2|3", std::nullopt},
      {"Downloading|+|2|3", std::nullopt},
      {"Downloading|0x1|2|3", std::nullopt},
      {"Downloading|1|2|", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_progress(c.line), c.expected) << c.line;
}

// ---- EmitInstallProgress

TEST(EmitInstallProgress, OneEventPerChangeUntilAnInvalidLine) {
  auto events = std::make_shared<test::EventCapture>();
  // Seven lines give three events. The second line repeats the first and is dropped, and "garbage"
  // is skipped without ending the stream. The line with the byte 0xff is not valid UTF-8 and does
  // end it, so the Completed line is never reported.
  emit_install_progress(apple_stream_of("Downloading|10|100|1000\n"
                                  "Downloading|10|100|1000\n"
                                  "Downloading|10|150|1000\n"
                                  "garbage\n"
                                  "Installing|10|150|1000\n"
                                  "Installing|\xff|1|2\n"
                                  "Completed|100|150|150\n"),
                        events);
  std::vector<std::string> payloads;
  for (const auto& e : events->events()) {
    EXPECT_EQ(e.name, "apple-devices-install-progress");
    // Compared as dumped text so that the order of the keys is checked as well as their values.
    payloads.push_back(e.payload.dump());
  }
  EXPECT_THAT(payloads, ElementsAre(R"({"stage":"downloading","percent":10,"bytesDownloaded":100,"totalBytes":1000})",
                                    R"({"stage":"downloading","percent":10,"bytesDownloaded":150,"totalBytes":1000})",
                                    R"({"stage":"installing","percent":10,"bytesDownloaded":150,"totalBytes":1000})"));
}

TEST(EmitInstallProgress, UsesTheGivenParserAndALastLineWithoutLineFeed) {
  auto events = std::make_shared<test::EventCapture>();
  std::vector<std::string> seen;
  // Uses the line's length as the percentage, so two different lines of equal length give the same
  // progress.
  const ProgressParser parse = [&](std::string_view line) -> std::optional<device::AppleInstallProgressPayload> {
    seen.emplace_back(line);
    if (line == "skip") return std::nullopt;
    return device::AppleInstallProgressPayload{"preparing", static_cast<std::uint8_t>(line.size()), 0, 0};
  };
  // The last line has no line feed and still has to reach the parser. "skip" yields nothing and
  // does not reset the comparison, so "cd" with 2 is still a repeat of "ab"; "xyz" with 3 is the
  // second event.
  emit_install_progress(apple_stream_of("ab\nskip\ncd\nxyz"), events, parse);
  EXPECT_THAT(seen, ElementsAre("ab", "skip", "cd", "xyz"));
  ASSERT_EQ(events->events().size(), 2u);  // "cd" repeats "ab"'s progress
  EXPECT_EQ(events->events()[1].payload["percent"], 3);
}

// A sink that refuses its first emit.
class RefusingFirstSink final : public runtime::EventSink {
 public:
  error::Result<void> emit(std::string_view, const ordered_json& payload) override {
    // Recorded before the check below, so the first attempt sees a size of 1 and is refused, and
    // the refused payload is kept too.
    attempts.push_back(payload.dump());
    if (attempts.size() == 1) return error::fail(error::AppError::internal("window gone"));
    return {};
  }
  std::vector<std::string> attempts;
};

TEST(EmitInstallProgress, FailedEmitsAndAMissingSinkDoNotStopTheReader) {
  auto sink = std::make_shared<RefusingFirstSink>();
  // The first line is refused, the second equals it and is not tried again, and the third differs
  // and is sent: two attempts for three lines.
  emit_install_progress(apple_stream_of("Downloading|1|1|9\nDownloading|1|1|9\nDownloading|2|2|9\n"), sink);
  EXPECT_EQ(sink->attempts.size(), 2u);  // the refused one still counts as the last emitted
  // Without a sink the stream is still read, and the call has to return normally.
  emit_install_progress(apple_stream_of("Downloading|1|1|9\n"), nullptr);
  emit_install_progress(sys::UniqueFd(-1), sink);  // a stream that cannot be read ends at once
  EXPECT_EQ(sink->attempts.size(), 2u);
}

// ---- StorePolicy

TEST_F(StorePolicy, ReadsBothValuesMachineFirst) {
  // No value is set here, so the check has to go through all four places before it answers no.
  EXPECT_FALSE(store_disabled_by_policy(policy()));
  const std::string key = "SOFTWARE\\Policies\\Microsoft\\WindowsStore\\";
  EXPECT_THAT(policy().reads(), ElementsAre("HKLM\\" + key + "RemoveWindowsStore", "HKLM\\" + key + "DisableStoreApps",
                                            "HKCU\\" + key + "RemoveWindowsStore", "HKCU\\" + key + "DisableStoreApps"));
}

TEST_F(StorePolicy, RefusesTheInstallOnlyForADwordOfOne) {
  struct Case {
    const char* path;
    std::uint32_t type;
    std::uint64_t number;
    bool refused;
  };
  // Either value name in either hive is enough to refuse, as long as it is a DWORD holding exactly
  // 1. The numbers 0 and 2, a string type with the number 1, and the same value name under another
  // key all let the install go ahead.
  const Case cases[] = {
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\RemoveWindowsStore", platform::kRegDword, 1, true},
      {"HKCU\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\DisableStoreApps", platform::kRegDword, 1, true},
      {"HKCU\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\RemoveWindowsStore", platform::kRegDword, 1, true},
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\RemoveWindowsStore", platform::kRegDword, 0, false},
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\RemoveWindowsStore", platform::kRegDword, 2, false},
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsStore\\RemoveWindowsStore", platform::kRegSz, 1, false},
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\Other\\RemoveWindowsStore", platform::kRegDword, 1, false},
  };
  for (const auto& c : cases) {
    // A new policy store for each case, so a value set for one case cannot refuse the next.
    test::FakeWindowsLayers fresh(state_);
    fresh.policy().set(c.path, c.type, c.number);
    log_.clear();
    EXPECT_EQ(store_disabled_by_policy(fresh.policy()), c.refused) << c.path;
    const auto result = install_apple_devices(state_);
    if (c.refused) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().serialize(),
                (ordered_json{{"kind", "Device"},
                              {"code", "device.unspecified"},
                              {"message", "The Microsoft Store is turned off on this PC by your organisation."}}));
      // The policy is checked before any program is started, so a refusal leaves no winget or
      // watcher behind.
      EXPECT_TRUE(fresh.tools().starts().empty());
      ASSERT_NE(log_.find("Microsoft Store blocked by policy", kLogTarget), nullptr);
      EXPECT_EQ(log_.find("Microsoft Store blocked by policy")->level, log::Level::warn);
    } else {
      // Tools without a script of their own act as successful ones here, so the install runs to
      // its end.
      EXPECT_TRUE(result) << c.path;
      EXPECT_FALSE(fresh.tools().starts().empty()) << c.path;
    }
  }
}

// ---- InstallAppleDevices

TEST_F(InstallAppleDevices, StartsWingetWithTheTenArgumentsAndTheWatcher) {
  // The run without an alias has to come first, because the alias file stays in the scratch folder
  // for the rest of the test.
  for (const bool with_alias : {false, true}) {
    test::FakeWindowsLayers fresh(state_);
    if (with_alias) add_alias("winget.exe");
    ASSERT_TRUE(install_apple_devices(state_));
    const auto started = fresh.tools().starts();
    // winget is started first and the watcher second; the indexes below rely on that order.
    ASSERT_EQ(started.size(), 2u);
    const auto& winget = started[0].request;
    // The alias in WindowsApps is preferred and given by its full path. Without it the bare name
    // is used, which leaves finding the program to the system.
    EXPECT_EQ(winget.program, with_alias ? (aliases() / "winget.exe").string() : "winget");
    EXPECT_EQ(winget.args, kWingetArgs);
    EXPECT_EQ(winget.in, ToolStream::discarded);
    EXPECT_EQ(winget.out, ToolStream::captured);
    EXPECT_EQ(winget.err, ToolStream::captured);

    const auto& watcher = started[1].request;
    EXPECT_EQ(watcher.program, "powershell.exe");
    ASSERT_EQ(watcher.args.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(watcher.args.begin(), watcher.args.begin() + 3),
                ElementsAre("-NoProfile", "-NonInteractive", "-Command"));
    // The whole script travels as one argument after -Command, so it needs no file on disk.
    EXPECT_EQ(watcher.args[3], watcher_script());
    EXPECT_EQ(watcher.out, ToolStream::captured);
    // Only the watcher's output carries progress lines. winget's error stream is captured instead,
    // because it goes into the log.
    EXPECT_EQ(watcher.err, ToolStream::discarded);
  }
  const auto info = log_.find("installing Apple Devices via winget", kLogTarget);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->level, log::Level::info);
}

TEST_F(InstallAppleDevices, ScriptsAreTheFixedTexts) {
  // The product id is the one in kWingetArgs, so the watcher follows the same install that winget
  // starts. It looks every 500 milliseconds and flushes its output, since lines held in a buffer
  // would reach the progress reader late.
  for (const char* part :
       {"$ErrorActionPreference = 'Stop'", "9NP83LWLPZ9K", "AppleInc.AppleDevices_nzyj5cx40ttqa",
        "Start-Sleep -Milliseconds 500", "Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager",
        "Windows.ApplicationModel.Store.Preview, ContentType = WindowsRuntime", "GetCurrentStatus()",
        "[Console]::Out.Flush()"}) {
    EXPECT_THAT(watcher_script(), HasSubstr(part));
  }
  // The script has exit codes of its own, 2 and 3. FallsBackToExplorer feeds both in and expects
  // the same fallback for each.
  for (const char* part : {"$ErrorActionPreference = 'Stop'", "Get-AppxPackage -Name AppleInc.AppleDevices",
                           "exit 2", "'AppleMobileDeviceLauncher.exe'", "Test-Path", "exit 3",
                           "Invoke-CommandInDesktopPackage -PackageFamilyName $package.PackageFamilyName -AppId App "
                           "-Command $launcher"}) {
    EXPECT_THAT(background_start_script(), HasSubstr(part));
  }
}

TEST_F(InstallAppleDevices, VerdictsByExitCodeAndTheWatcherIsAlwaysKilled) {
  struct Case {
    ToolScript winget;
    std::optional<ordered_json> error;  // none: success
    const char* warn = nullptr;
  };
  const auto device = [](std::string message) {
    return ordered_json{{"kind", "Device"}, {"code", "device.unspecified"}, {"message", std::move(message)}};
  };
  // Exit codes go through winget_verdict, so the two special codes count as success and other
  // non-zero ones put their hex form into the message. A timeout has its own message and warning,
  // and a failed wait becomes an Io error with the system's error text.
  const Case cases[] = {
      {ToolScript::exits(0), std::nullopt},
      {ToolScript::exits(0x8A150061), std::nullopt},
      {ToolScript::exits(0x8A15002B), std::nullopt},
      {ToolScript::exits(0x8A150011), device("The Microsoft Store couldn't install Apple Devices (winget error 0x8a150011).")},
      {ToolScript::exits(3), device("The Microsoft Store couldn't install Apple Devices (winget error 0x3).")},
      {ToolScript::hanging(),
       device("Installing Apple Devices took too long. Check your internet connection."),
       "winget install timed out"},
      {ToolScript::wait_fails(EIO),
       ordered_json{{"kind", "Io"}, {"code", "io.unspecified"}, {"message", std::string("winget: ") + std::strerror(EIO)}}},
  };
  for (const auto& c : cases) {
    test::FakeWindowsLayers fresh(state_);
    fresh.tools().script("winget", c.winget);
    log_.clear();
    const auto result = install_apple_devices(state_);
    const std::string label = c.error ? c.error->dump() : "success " + std::to_string(c.winget.exit_code);
    if (c.error) {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().serialize(), *c.error);
    } else {
      ASSERT_TRUE(result) << label;
      // Success carries no data, so the command's result is JSON null.
      EXPECT_EQ(*result, ordered_json(nullptr));
    }
    const auto started = fresh.tools().starts();
    ASSERT_EQ(started.size(), 2u) << label;
    // One wait of 1200 seconds, which is 20 minutes, covers the whole install.
    EXPECT_THAT(started[0].waits, ElementsAre(time::Duration(std::chrono::seconds(1200)))) << label;
    EXPECT_TRUE(started[0].killed) << label;
    // The watcher has no end of its own that the install waits for, so it has to be killed on each
    // way out: success, error code, timeout and failed wait. Otherwise it would go on polling
    // after the command has returned.
    EXPECT_TRUE(started[1].killed) << label;
    EXPECT_FALSE(started[1].detached) << label;
    if (c.warn) {
      ASSERT_NE(log_.find(c.warn, kLogTarget), nullptr) << label;
      EXPECT_EQ(log_.find(c.warn)->level, log::Level::warn);
    }
    // An exit code exists only if winget ended and the wait worked, so the "finished" line has to
    // be absent after a timeout or a failed wait.
    const bool exited = !c.winget.hangs && !c.winget.wait_errno;
    const auto finished = log_.find("winget install finished", kLogTarget);
    ASSERT_EQ(finished != nullptr, exited) << label;
    if (finished) {
      EXPECT_EQ(finished->field("exit_code"), winget_verdict(c.winget.exit_code).hex);
    }
  }
}

TEST_F(InstallAppleDevices, LogsTheLastSixHundredCharactersOfStdoutTrimmed) {
  // 700 code points, most of them two bytes long: the tail starts at the replaced byte.
  const std::string out = std::string(100, 'a') + "\xff" + apple_repeated_text("\xc3\xa9", 589) + std::string(10, ' ');
  // The error text is trimmed at both ends, including the carriage return, so "oops" is all that
  // remains.
  tools().script("winget", ToolScript::exits(0, out, "  oops\r\n"));
  ASSERT_TRUE(install_apple_devices(state_));
  const auto finished = log_.find("winget install finished", kLogTarget);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->level, log::Level::info);
  EXPECT_EQ(finished->field("exit_code"), "0x0");
  // The text has 100 + 1 + 589 + 10 = 700 characters. The last 600 are the bad byte, the 589
  // two-byte letters and the 10 spaces, and trimming then removes the spaces. Trimming first would
  // let ten of the leading letters into the tail, and cutting by bytes would keep only about half
  // of it.
  std::string expected;
  text::append_utf8(expected, text::kReplacementChar);
  expected += apple_repeated_text("\xc3\xa9", 589);
  EXPECT_EQ(finished->field("stdout_tail"), expected);
  EXPECT_EQ(finished->field("stderr"), "oops");
}

TEST_F(InstallAppleDevices, WithoutWingetOrWatcher) {
  // ENOENT stands for a PC on which neither the alias nor the bare name leads to a winget program.
  tools().script("winget", ToolScript::start_fails(ENOENT));
  const auto result = install_apple_devices(state_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().serialize(),
            (ordered_json{{"kind", "Device"},
                          {"code", "device.unspecified"},
                          {"message", "Windows Package Manager (winget) isn't available on this PC."}}));
  // The failed start is recorded too, so a count of one means that winget was tried and nothing
  // came after it.
  EXPECT_EQ(starts().size(), 1u);  // no watcher without winget
  const auto spawn = log_.find("winget spawn failed", kLogTarget);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->level, log::Level::warn);
  EXPECT_EQ(spawn->field("error"), std::strerror(ENOENT));

  // The second half reverses the failure: winget runs and the watcher cannot start. Progress is
  // optional, so the install still succeeds and the failure is only logged.
  test::FakeWindowsLayers fresh(state_);
  fresh.tools().script("powershell.exe", ToolScript::start_fails(EACCES));
  EXPECT_TRUE(install_apple_devices(state_));
  const auto watcher = log_.find("progress watcher spawn failed", kLogTarget);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->level, log::Level::warn);
  EXPECT_EQ(watcher->field("error"), std::strerror(EACCES));
}

TEST_F(InstallAppleDevices, ForwardsTheWatchersProgressToTheShell) {
  tools().script("powershell.exe", ToolScript::writing({"Downloading|5|1|10", "Downloading|5|1|10", "Installing|100|10|10"}));
  // The install can return while the reader is still working through the output, so the loop below
  // polls for up to 3000 times 10 milliseconds, 30 seconds in all, before the events are checked.
  ASSERT_TRUE(install_apple_devices(state_));
  // The reader ends once the killed watcher's output is read to its end.
  for (int i = 0; i < 3000 && shell_->events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto events = shell_->events();
  // Three lines were written, but the repeated one is dropped on the way to the shell.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "apple-devices-install-progress");
  EXPECT_EQ(events[1].second.dump(), R"({"stage":"installing","percent":100,"bytesDownloaded":10,"totalBytes":10})");
}

// ---- WatchStoreInstall

TEST_F(WatchStoreInstall, ReadsLinesAsTheyComeUntilKilled) {
  tools().script("powershell.exe", ToolScript::writing({"Queued|0|0|0"}));
  auto events = std::make_shared<test::EventCapture>();
  auto watcher = watch_store_install(tools(), events);
  ASSERT_NE(watcher, nullptr);
  // Waiting for the first event proves that lines are passed on while the watcher is still
  // running, not just after its output has ended.
  ASSERT_TRUE(events->wait_for("apple-devices-install-progress", 1));
  // The 0 picks the first started tool. This line repeats the last progress and makes no event, so
  // the second event waited for below has to come from the Downloading line.
  EXPECT_TRUE(tools().feed(0, "Queued|0|0|0"));
  EXPECT_TRUE(tools().feed(0, "Downloading|50|5|10"));
  const auto seen = events->wait_for("apple-devices-install-progress", 2);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[1].payload["stage"], "downloading");
  // The returned object owns the watcher, so releasing it kills the process. After that, feeding
  // another line is refused.
  watcher.reset();
  EXPECT_TRUE(tools().starts()[0].killed);
  EXPECT_FALSE(tools().feed(0, "Installing|1|1|1"));
}

TEST_F(WatchStoreInstall, ThatCannotStart) {
  tools().script("powershell.exe", ToolScript::start_fails(ENOENT));
  // A null result tells the caller that there is no watcher; no exception or error value is
  // involved.
  EXPECT_EQ(watch_store_install(tools(), std::make_shared<test::EventCapture>()), nullptr);
  const auto warn = log_.find("progress watcher spawn failed", kLogTarget);
  ASSERT_NE(warn, nullptr);
  EXPECT_TRUE(warn->has_field("error"));
}

// ---- StartAppleDevices

TEST_F(StartAppleDevices, WithoutTheAppAliasStartsNothing) {
  const ordered_json not_installed{
      {"kind", "Device"},
      {"code", "device.unspecified"},
      {"message",
       "Apple Devices isn't installed from the Microsoft Store. If you use iTunes, open iTunes or restart your PC."}};
  // A name that merely begins like the alias must not match.
  add_alias("AppleDevicesX.exe");
  // The base folder is tried as the scratch folder, as an empty string and as a variable that is
  // not set. Each one ends in the same message.
  for (const std::optional<std::string>& base : {std::optional<std::string>(scratch_.path().string()),
                                                std::optional<std::string>(""), std::optional<std::string>()}) {
    test::ScopedEnvVar env("LOCALAPPDATA", base);
    const auto result = start_apple_devices(state_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().serialize(), not_installed);
  }
  // An alias elsewhere in the tree is no alias.
  test::write_file(scratch_.path() / "Microsoft" / "AppleDevices.exe", "");
  EXPECT_FALSE(start_apple_devices(state_));
  // The alias check comes first, so neither PowerShell nor Explorer is started when it fails.
  EXPECT_TRUE(starts().empty());
}

TEST_F(StartAppleDevices, InTheBackground) {
  // A dangling link is an alias: aliases are never followed.
  fs::create_symlink(scratch_.path() / "nowhere", aliases() / "AppleDevices.exe");
  const auto result = start_apple_devices(state_);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ordered_json(nullptr));
  const auto started = starts();
  // A single start: when the background script succeeds, Explorer is not opened, so no window
  // appears.
  ASSERT_EQ(started.size(), 1u);
  const auto& ps = started[0];
  EXPECT_EQ(ps.request.program, "powershell.exe");
  EXPECT_THAT(ps.request.args, ElementsAre("-NoProfile", "-NonInteractive", "-Command", background_start_script()));
  EXPECT_EQ(ps.request.in, ToolStream::discarded);
  // Nothing reads the script's output, so it is discarded. Its error text is captured because the
  // fallback puts it into the log.
  EXPECT_EQ(ps.request.out, ToolStream::discarded);
  EXPECT_EQ(ps.request.err, ToolStream::captured);
  // The script gets one wait of 30 seconds; a longer one counts as a timeout and leads to the
  // Explorer fallback.
  EXPECT_THAT(ps.waits, ElementsAre(time::Duration(std::chrono::seconds(30))));
  EXPECT_TRUE(ps.dropped);
  const auto info = log_.find("started Apple's iPhone service in the background", kLogTarget);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->level, log::Level::info);
}

TEST_F(StartAppleDevices, FallsBackToExplorer) {
  struct Case {
    ToolScript powershell;
    const char* warn;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
  };
  // Any failure of the background start leads to Explorer, whether PowerShell exits with an error,
  // hangs, cannot start or cannot be waited for. The log tells them apart. The exit code is
  // written in decimal here, unlike winget's hex, so 0xC0000005 appears as 3221225477.
  const Case cases[] = {
      {ToolScript::exits(3, "", "  launcher missing\n"),
       "background start failed; opening Apple Devices instead",
       {{"exit_code", "3"}, {"stderr", "launcher missing"}}},
      {ToolScript::exits(2), "background start failed; opening Apple Devices instead", {{"exit_code", "2"}, {"stderr", ""}}},
      {ToolScript::exits(0xC0000005), "background start failed; opening Apple Devices instead", {{"exit_code", "3221225477"}}},
      {ToolScript::hanging(), "background start timed out; opening Apple Devices instead", {}},
      {ToolScript::start_fails(EACCES), "background start failed; opening Apple Devices instead", {{"error", std::strerror(EACCES)}}},
      {ToolScript::wait_fails(EIO), "background start failed; opening Apple Devices instead", {{"error", std::strerror(EIO)}}},
  };
  // Added once, because the alias folder belongs to the fixture and not to the doubles that are
  // renewed for each case.
  add_alias("AppleDevices.exe");
  for (const auto& c : cases) {
    test::FakeWindowsLayers fresh(state_);
    fresh.tools().script("powershell.exe", c.powershell);
    log_.clear();
    const auto result = start_apple_devices(state_);
    // The command still reports success, since the app was opened in another way.
    ASSERT_TRUE(result) << c.warn;
    EXPECT_EQ(*result, ordered_json(nullptr));

    const auto started = fresh.tools().starts();
    ASSERT_EQ(started.size(), 2u) << c.warn;
    // A process that never started cannot be killed, so the case with a start error is excused.
    EXPECT_TRUE(started[0].killed || c.powershell.start_errno) << c.warn;
    if (c.powershell.hangs) {
      EXPECT_THAT(started[0].waits, ElementsAre(time::Duration(std::chrono::seconds(30))));
    }
    const auto& explorer = started[1];
    EXPECT_EQ(explorer.request.program, "explorer.exe");
    EXPECT_THAT(explorer.request.args, ElementsAre(kExplorerArg));
    EXPECT_EQ(explorer.request.in, ToolStream::inherited);
    EXPECT_EQ(explorer.request.out, ToolStream::inherited);
    EXPECT_EQ(explorer.request.err, ToolStream::inherited);
    // Explorer is left to run on its own: it is detached, not waited for and not killed, so its
    // exit code plays no part in the result.
    EXPECT_TRUE(explorer.detached);
    EXPECT_FALSE(explorer.killed);
    EXPECT_TRUE(explorer.waits.empty());

    const auto warn = log_.find(c.warn, kLogTarget);
    ASSERT_NE(warn, nullptr) << c.warn;
    EXPECT_EQ(warn->level, log::Level::warn);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(warn->field(name), value) << c.warn << " " << name;
    ASSERT_NE(log_.find("launched Apple Devices", kLogTarget), nullptr);
    // Only one of the two success lines may appear, so the log shows which way the app was
    // started.
    EXPECT_EQ(log_.find("started Apple's iPhone service in the background"), nullptr);
  }
}

TEST_F(StartAppleDevices, FailsWhenExplorerCannotStart) {
  add_alias("AppleDevices.exe");
  // Both ways have to fail here: exit code 1 sends the start to Explorer, and Explorer is then not
  // found.
  tools().script("powershell.exe", ToolScript::exits(1));
  tools().script("explorer.exe", ToolScript::start_fails(ENOENT));
  const auto result = start_apple_devices(state_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().serialize(),
            (ordered_json{{"kind", "Io"},
                          {"code", "io.unspecified"},
                          {"message", std::string("start Apple Devices: ") + std::strerror(ENOENT)}}));
  // The success line is written after Explorer has started, so it has to be missing here.
  EXPECT_EQ(log_.find("launched Apple Devices"), nullptr);
}

}  // namespace
}  // namespace qm::commands::apple_support
