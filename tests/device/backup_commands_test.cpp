/*
 * Runs the backup, polling and encryption commands against a scripted sidecar program and checks
 * the events, log lines, arguments and child processes that come of it. The shared fixture joins a
 * settings store, a device manager with short pauses and an event capture in one AppState. A test
 * sets the scenario first, then calls a command, then waits for events or for a condition, because
 * the runner and the polling loop work on other threads. The last tests cover the scripted
 * sidecar's own run kinds, on which other tests lean.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/device_commands.h"
#include "device/device_manager.h"
#include "device/events.h"
#include "device/sidecar.h"
#include "settings/settings_store.h"
#include "state/app_state.h"
#include "support/event_capture.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Some list replies below spell this id out inside their JSON, so a change here must be made there
// too.
constexpr std::string_view kUdid = "00008101-000A1B2C3D4E5F60";

// The pauses are short so that a polling loop turns several times within a test. The fixed sleeps
// below are multiples of the 100 ms pause, and backup_reap of 1s is what a later test expects as
// timeout_secs "1"; change them together.
SidecarTimings backup_test_timings() {
  SidecarTimings t;
  t.list = t.info = 30s;  // a loaded machine can take seconds to start the stand-in
  t.retry_pause = 100ms;
  t.poll_pause = t.poll_pause_settled = t.poll_backup_pause = 100ms;
  t.backup_reap = 1s;
  return t;
}

ordered_json backup_says(std::vector<std::string> lines) { return ordered_json{{"stdout", std::move(lines)}}; }

// Both sizes are spliced in without quotes, so they must be valid JSON values such as a row of
// digits.
std::string polled_record_json(std::string_view udid, std::string_view total, std::string_view free) {
  return std::string(R"({"ok":true,"udid":")") + std::string(udid) +
         R"(","name":"Phone","ios":"17.2","productType":"iPhone15,2","buildVersion":null,"serialNumber":null,)"
         R"("willEncrypt":false,"paired":true,"deviceFreeBytes":)" + std::string(free) +
         R"(,"deviceTotalBytes":)" + std::string(total) + R"(,"deviceRestoreAvailableBytes":null})";
}

// Waits until `done` holds, at most `bound`.
template <class Done>
bool backup_eventually(Done done, std::chrono::milliseconds bound = 30s) {
  // The steady clock keeps the bound right if the wall clock is set. The condition is tested
  // before the deadline on each turn, so it is tried at least once even with a bound of zero.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A copy of the first line with this message (and target): other threads may still be logging.
std::optional<test::CapturedEvent> backup_logged(const test::LogCapture& cap, std::string_view message,
                                          std::string_view target = {}) {
  for (auto& e : cap.find_all(message)) {
    if (target.empty() || e.target == target) return e;
  }
  return std::nullopt;
}

class DeviceBackupFixture : public ::testing::Test {
 protected:
  // The settings store and its backup folder come before the device manager, which is built with
  // that store. The volume is given as 200 GiB in total with 50 GiB free, the figures the host
  // disk lines are checked against.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = temp_.home() / "backups";
    fs::create_directories(root_);
    temp_.env().volume_list = {{"/", 200ull << 30, 50ull << 30}};
    state_.settings = std::make_shared<settings::SettingsStore>(temp_.local() / "settings.json");
    ASSERT_TRUE(state_.settings->set_backup_dir(root_.string()));
    state_.device = std::make_shared<DeviceManager>(events_, state_.settings, backup_test_timings());
  }
  void TearDown() override {
    // The kill comes first because a scenario with "hang" does not end by itself; without it the
    // wait below would run into its 30-second bound.
    state_.device->kill_backup_on_exit();
    // Let a runner or loop still on the pool see its token before the fixture goes.
    EXPECT_TRUE(backup_eventually([&] { return !state_.device->backup_running(); }));
  }

  // Gives the payloads of one event as text, in the order they were captured. Comparing text makes
  // the order of the JSON keys part of what is checked.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events_->named(name)) out.push_back(e.payload.dump());
    return out;
  }
  // Picks the sidecar calls by subcommand, which is the first entry of the recorded argv; the
  // program name is not part of it.
  std::vector<nlohmann::json> runs_of(std::string_view sub) const {
    std::vector<nlohmann::json> out;
    for (auto& call : sidecar_.invocations()) {
      if (call["argv"][0] == sub) out.push_back(call);
    }
    return out;
  }
  bool backup_done() const { return !state_.device->backup_running(); }

  test::TempFolder temp_;
  test::FakeSidecar sidecar_;
  // Must stay below sidecar_, which its initialiser uses. Members are destroyed in reverse order,
  // so state_ and its manager go first, then the installation, then the sidecar itself.
  std::unique_ptr<test::FakeSidecar::Installed> installed_ = sidecar_.install();
  std::shared_ptr<test::EventCapture> events_ = std::make_shared<test::EventCapture>();
  fs::path root_;
  state::AppState state_;
};

class BackupCommands : public DeviceBackupFixture {};

TEST_F(BackupCommands, IncrementalRunEventsArgvAndStorageLines) {
  test::LogCapture cap;
  const std::string complete = R"({"event":"complete","backupPath":")" + (root_ / kUdid).string() +
                               R"(","durationSec":42.5})";
  const ordered_json run = {{"dirs", {std::string(kUdid)}},
                            {"files", {{{"path", std::string(kUdid) + "/Manifest.db"}, {"text", "m"}}}},
                            {"stdout",
                             {R"({"event":"started","mode":"incremental","udid":"U"})", R"({"event":"progress","percent":25})",
                              R"({"event":"progress","percent":80})", complete}}};
  sidecar_.set_scenario({{"backup", {run}}});

  auto answer = commands::start_backup(state_, std::string(kUdid), std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  ASSERT_TRUE(events_->wait_for(kBackupProgressEvent, 5));
  // Seeing the last event does not prove that the runner has given up its slot, and the second
  // start below needs the slot free.
  ASSERT_TRUE(backup_eventually([&] { return backup_done(); }));
  // The first event precedes any sidecar output, so its mode is null. The "started" line then
  // gives the mode, which the later events carry on, and "complete" becomes percent 100 although
  // the sidecar's last figure was 80.
  EXPECT_EQ(payloads(kBackupProgressEvent),
            (std::vector<std::string>{R"({"phase":"starting","percent":0,"mode":null})",
                                      R"({"phase":"in_progress","percent":0,"mode":"incremental"})",
                                      R"({"phase":"in_progress","percent":25,"mode":"incremental"})",
                                      R"({"phase":"in_progress","percent":80,"mode":"incremental"})",
                                      R"({"phase":"complete","percent":100,"mode":"incremental"})"}));
  // Leaving out the full flag adds no argument; the second run below, with true, ends in --full.
  EXPECT_EQ(runs_of("backup").at(0)["argv"],
            (nlohmann::json{"backup", "--udid", kUdid, "--dir", root_.string()}));

  const auto host = backup_logged(cap, "host disk space before backup", "backup");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->field("free"), "50.0 GiB");
  EXPECT_EQ(host->field("total"), "200.0 GiB");
  EXPECT_EQ(host->field("backup_dir"), root_.string());
  // No polling has run in this test, so the manager has no device record to take the phone's
  // figures from.
  EXPECT_TRUE(backup_logged(cap, "no cached device record — iphone storage unknown before backup", "backup"));
  const auto started = backup_logged(cap, "Backup started", "backup_timing");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->field("full"), "false");
  EXPECT_EQ(started->field("udid"), kUdid);

  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), true));
  ASSERT_TRUE(backup_eventually([&] { return runs_of("backup").size() == 2 && backup_done(); }));
  EXPECT_EQ(runs_of("backup").at(1)["argv"].back(), "--full");
}

TEST_F(BackupCommands, BusyWhileRunningCancelFreesTheSlot) {
  EXPECT_EQ(commands::cancel_backup(state_).error().message, "no backup in progress");
  EXPECT_EQ(commands::cancel_backup(state_).error().code, "device.sidecar");

  // The child prints its first line and then hangs, which keeps the backup slot taken for as long
  // as the test needs it.
  sidecar_.set_scenario({{"backup", {{{"stdout", {R"({"event":"started","mode":"full","udid":"U"})"}}, {"hang", true}}}}});
  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), true));
  // The second event is made from the child's own "started" line, so by then the child is running
  // and its call, with its pid, can be looked up.
  ASSERT_TRUE(events_->wait_for(kBackupProgressEvent, 2));
  auto busy = commands::start_backup(state_, std::string(kUdid), true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, error::ErrorKind::Device);
  EXPECT_EQ(busy.error().code, "device.sidecar");
  EXPECT_EQ(busy.error().message, "backup already in progress");

  const pid_t pid = runs_of("backup").at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(test::FakeSidecar::alive(pid));
  ASSERT_TRUE(commands::cancel_backup(state_));
  EXPECT_TRUE(commands::cancel_backup(state_)) << "the token stays until the runner ends";
  ASSERT_TRUE(events_->wait_for(kBackupProgressEvent, 3));
  // Cancelling resets percent to 0 and mode to null, even though the sidecar had already reported
  // "full".
  EXPECT_EQ(payloads(kBackupProgressEvent).back(), R"({"phase":"cancelled","percent":0,"mode":null})");
  ASSERT_TRUE(backup_eventually([&] { return backup_done(); }));
  EXPECT_FALSE(test::FakeSidecar::alive(pid));

  // Shows that the slot can be used again. This child hangs too and is ended by TearDown.
  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), false));
}

TEST_F(BackupCommands, MissingSidecarAndAChildOutstayingItsOutput) {
  {
    test::EnvVars missing{{"QUILLMERE_SIDECAR", (temp_.root() / "no-such-sidecar").string()}};
    // Points the sidecar path at a missing file for this block; when the block ends the fixture's
    // sidecar is in force again, which the starts further down rely on.
    const test::FakeSidecar::Installed gone(missing);
    auto answer = commands::start_backup(state_, std::string(kUdid), false);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "sidecar binary not found at expected path");
  }
  // A start that fails must not leave the slot taken.
  EXPECT_FALSE(state_.device->backup_running());

  test::LogCapture cap;
  // The child closes its pipes but lives on for 60 seconds. The end of output alone must not count
  // as its exit: after the 1-second reap time it is killed, well before it would have left by
  // itself.
  sidecar_.set_scenario({{"backup", {{{"stdout", {R"({"event":"started","mode":"full","udid":"U"})"}},
                                      {"closePipesAndStayMs", 60000}}}}});
  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), false));
  ASSERT_TRUE(backup_eventually([&] { return backup_done(); }));
  const pid_t pid = runs_of("backup").at(0)["pid"].get<pid_t>();
  EXPECT_FALSE(test::FakeSidecar::alive(pid));
  const auto killed = backup_logged(cap, "backup sidecar did not exit after its output ended — killing it");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->field("timeout_secs"), "1");
  EXPECT_TRUE(commands::start_backup(state_, std::string(kUdid), false));
}

TEST_F(BackupCommands, RoomWarningFromThePolledRecord) {
  sidecar_.set_scenario({{"list", {backup_says({R"({"ok":true,"udids":["00008101-000A1B2C3D4E5F60"]})"})}},
                         {"info", {backup_says({polled_record_json(kUdid, "1000000000000000000", "0")})}},
                         {"backup", {backup_says({})}}});
  // One round of polling fills the cached device record, and stopping leaves it in place. The
  // backup takes the phone's size from there.
  ASSERT_TRUE(commands::start_device_polling(state_));
  ASSERT_TRUE(events_->wait_for(kDeviceStatusEvent, 1));
  ASSERT_TRUE(commands::stop_device_polling(state_));

  test::LogCapture cap;
  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), true));
  // Looked up without waiting, so these lines have to be written before start_backup returns.
  const auto phone = backup_logged(cap, "iphone storage before backup", "backup");
  ASSERT_TRUE(phone);
  // Storage lines count in units of 2^30 bytes, and 10^18 / 2^30 is 931322574.6. The warning's
  // device_used_gb counts in 10^9 bytes, so 10^18 bytes used, with none free, gives 1000000000.0.
  // The host's 50 GiB free is far below that.
  EXPECT_EQ(phone->field("device_total"), "931322574.6 GiB");
  EXPECT_EQ(phone->field("device_free"), "0.0 GiB");
  EXPECT_EQ(phone->field("device_free_incl_purgeable"), "unknown");
  const auto room = backup_logged(cap, "host free space is below iphone used-storage — proceeding anyway", "backup");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->level, log::Level::warn);
  EXPECT_EQ(room->field("device_used_gb"), "1000000000.0");
  ASSERT_TRUE(backup_eventually([&] { return backup_done(); }));

  cap.clear();
  // With a Manifest.db in the device's folder and no full backup asked for, the warning stays away
  // although the phone's and host's figures are the same; the storage line is still written.
  fs::create_directories(root_ / kUdid);
  std::ofstream(root_ / kUdid / "Manifest.db") << "m";
  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), std::nullopt));
  EXPECT_TRUE(backup_logged(cap, "iphone storage before backup"));
  EXPECT_FALSE(backup_logged(cap, "host free space is below iphone used-storage — proceeding anyway"));
}

class PollingCommands : public DeviceBackupFixture {};

TEST_F(PollingCommands, EmitsOnChangeRepeatsOnSecondStartAndStops) {
  test::LogCapture cap;
  const std::string none = R"({"ok":true,"udids":[]})";
  const std::string one = R"({"ok":true,"udids":["00008101-000A1B2C3D4E5F60"]})";
  // The second empty list repeats the first and must give no event, so the second event is the
  // ready phone. Once the entries run out the last one goes on answering, which keeps the phone
  // connected for the later rounds.
  sidecar_.set_scenario({{"list", {backup_says({none}), backup_says({none}), backup_says({one})}},
                         {"info", {backup_says({polled_record_json(kUdid, "128000000000", "64000000000")})}}});
  auto answer = commands::start_device_polling(state_);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  const auto two = events_->wait_for(kDeviceStatusEvent, 2);
  ASSERT_TRUE(two);
  const auto statuses = payloads(kDeviceStatusEvent);
  EXPECT_EQ(statuses.at(0), R"({"state":"disconnected","device":null,"errorCode":null,"errorDetail":null})");
  const auto ready = nlohmann::json::parse(statuses.at(1));
  EXPECT_EQ(ready["state"], "ready");
  // Eleven is the number of fields polled_record_json writes apart from "ok", with the null ones
  // counted.
  EXPECT_EQ(ready["device"].size(), 11u);
  // Three info calls mean that detection went on after the phone was first reported ready, so the
  // count of two events is a real check and not just an early look.
  ASSERT_TRUE(backup_eventually([&] { return runs_of("info").size() >= 3; }));
  EXPECT_EQ(payloads(kDeviceStatusEvent).size(), 2u) << "an unchanged ready phone emits nothing more";

  const auto phone = backup_logged(cap, "iphone storage on detection", "device");
  ASSERT_TRUE(phone);
  // The unit is 2^30 bytes: 128000000000 / 2^30 is 119.2. Used is total less free, here
  // 64000000000 bytes, or 59.6.
  EXPECT_EQ(phone->field("device_total"), "119.2 GB");
  EXPECT_EQ(phone->field("device_free"), "59.6 GB");
  EXPECT_EQ(phone->field("device_used"), "59.6 GB");
  const auto host = backup_logged(cap, "host disk space on detection", "device");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->field("backup_dir"), root_.string());
  EXPECT_EQ(host->field("host_total"), "200.0 GB");
  EXPECT_EQ(host->field("host_free"), "50.0 GB");
  EXPECT_EQ(host->field("host_used"), "150.0 GB");

  // A second start while the loop runs sends the last status again, for a listener that came late,
  // but starts no second loop: "device polling started" is logged once.
  ASSERT_TRUE(commands::start_device_polling(state_));
  ASSERT_TRUE(events_->wait_for(kDeviceStatusEvent, 3));
  EXPECT_EQ(payloads(kDeviceStatusEvent).at(2), payloads(kDeviceStatusEvent).at(1));
  EXPECT_EQ(cap.count("device polling started"), 1u);

  ASSERT_TRUE(commands::stop_device_polling(state_));
  ASSERT_TRUE(backup_eventually([&] { return backup_logged(cap, "device polling stopped").has_value(); }));
  // Counted after the stop line is logged, so no call is still to come. The 500 ms sleep spans
  // five polling pauses, enough for a loop still alive to show itself.
  const std::size_t lists = runs_of("list").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs_of("list").size(), lists);
  EXPECT_TRUE(commands::stop_device_polling(state_)) << "a stop without a loop is no error";
  ASSERT_TRUE(state_.device->cached_device());
  EXPECT_EQ(state_.device->cached_device()->device_total_bytes, 128000000000u);
}

TEST_F(PollingCommands, ADetailOnlyChangeEmitsNothingAndABackupPausesDetection) {
  // Both replies carry the same error and differ in detail alone. By the third list call the
  // second reply has been read, and still a single status event may exist.
  sidecar_.set_scenario({{"list", {backup_says({R"({"ok":false,"error":"Boom","detail":"first"})"}),
                                   backup_says({R"({"ok":false,"error":"Boom","detail":"second"})"})}},
                         {"backup", {{{"hang", true}}}}});
  ASSERT_TRUE(commands::start_device_polling(state_));
  ASSERT_TRUE(backup_eventually([&] { return runs_of("list").size() >= 3; }));
  ASSERT_EQ(payloads(kDeviceStatusEvent).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(payloads(kDeviceStatusEvent).at(0))["errorCode"], "ListFailed");

  ASSERT_TRUE(commands::start_backup(state_, std::string(kUdid), false));
  std::this_thread::sleep_for(300ms);  // a detection already under way may still finish
  const std::size_t lists = runs_of("list").size();
  // Seven polling pauses long, so a loop that ignored the backup would add list calls. The count
  // taken here is also the mark that detection must pass once the backup is cancelled.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(runs_of("list").size(), lists) << "no detection while a backup runs";
  ASSERT_TRUE(commands::cancel_backup(state_));
  ASSERT_TRUE(backup_eventually([&] { return backup_done(); }));
  EXPECT_TRUE(backup_eventually([&] { return runs_of("list").size() > lists; })) << "detection resumes after the backup";
}

TEST(DetectionStorageLog, UnknownFiguresAndUsedSpace) {
  // Used space needs both figures and a free value no larger than the total. With 1 GiB total and
  // 2 GiB free it is "unknown", where an unsigned subtraction would wrap to a huge number. Zero is
  // a known value and prints as "0.0 GB"; 3 << 29 bytes is 1.5 times 2^30.
  const struct {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> free;
    std::string_view total_text, free_text, used_text;
  } cases[] = {
      {std::nullopt, 5ull << 30, "unknown", "5.0 GB", "unknown"},
      {1ull << 30, 2ull << 30, "1.0 GB", "2.0 GB", "unknown"},
      {0, 0, "0.0 GB", "0.0 GB", "0.0 GB"},
      {3ull << 29, std::nullopt, "1.5 GB", "unknown", "unknown"},
  };
  const DeviceManager manager(nullptr);
  for (const auto& c : cases) {
    // A new capture for each case matters, as backup_logged returns the first match and would
    // otherwise find an earlier case's line.
    test::LogCapture cap;
    DeviceRecord record;
    record.udid = "u1";
    record.device_total_bytes = c.total;
    record.device_free_bytes = c.free;
    manager.log_detection_storage(record);
    const auto line = backup_logged(cap, "iphone storage on detection", "device");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("device_total"), c.total_text);
    EXPECT_EQ(line->field("device_free"), c.free_text);
    EXPECT_EQ(line->field("device_used"), c.used_text);
    EXPECT_FALSE(backup_logged(cap, "host disk space on detection")) << "no settings, no host line";
  }
}

// The stand-in sidecar's run kinds the browser scripts lean on, read through the core's own calls.
class SidecarScenarioKinds : public DeviceBackupFixture {};

constexpr std::string_view kScenarioUdid = "00008130-0011223344556677";

TEST_F(SidecarScenarioKinds, TriggerFileGatesARunWithoutUsingUpTheCount) {
  const runtime::CancellationToken token;
  const fs::path trigger = sidecar_.folder() / "phone-plugged";
  const std::string phone = R"({"ok":true,"udids":[")" + std::string(kScenarioUdid) + R"("]})";
  // The order counts: the gated run stands first and answers while its file exists; otherwise it
  // is passed over and the empty list answers.
  sidecar_.set_scenario({{"list",
                          {{{"whenFile", trigger.string()}, {"stdout", {phone}}},
                           {{"stdout", {R"({"ok":true,"udids":[]})"}}}}}});

  // Three calls without the file pass over the gated run each time, and it must still be there to
  // answer afterwards.
  for (int i = 0; i < 3; ++i) {
    auto none = sidecar::list(backup_test_timings(), token);
    ASSERT_TRUE(none) << none.error().detail();
    EXPECT_TRUE(none->udids.empty());
  }
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next sidecar call.
  std::ofstream(trigger) << "";
  for (int i = 0; i < 2; ++i) {
    auto one = sidecar::list(backup_test_timings(), token);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->udids, std::vector<std::string>{std::string(kScenarioUdid)});
  }
  fs::remove(trigger);
  auto gone = sidecar::list(backup_test_timings(), token);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->udids.empty());

  // Alone and without its file, a gated run leaves nothing to answer with.
  sidecar_.set_scenario({{"list", {{{"whenFile", trigger.string()}, {"stdout", {phone}}}}}});
  auto unscripted = sidecar::list(backup_test_timings(), token);
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error().detail(), "no scenario for list");
}

TEST_F(SidecarScenarioKinds, BackupCopiesTheTreeIntoTheDeviceFolder) {
  const fs::path source = temp_.root() / "source";
  fs::create_directories(source / "3d");
  std::ofstream(source / "Manifest.db") << "manifest";
  std::ofstream(source / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28") << "sms";
  // The run copies the source tree and reports the given percents, with no stdout lines scripted
  // by the test.
  sidecar_.set_scenario(
      {{"backup", {{{"copyTree", {{"from", source.string()}, {"percents", {10, 52, 100}}, {"stepMs", 1}}}}}}});

  ASSERT_TRUE(commands::start_backup(state_, std::string(kScenarioUdid), std::nullopt));
  ASSERT_TRUE(events_->wait_for(kBackupCompleteEvent, 1));
  const fs::path target = root_ / kScenarioUdid;
  const auto complete = events_->named(kBackupCompleteEvent).at(0).payload;
  EXPECT_EQ(complete["backupPath"], target.string());
  EXPECT_EQ(complete["udid"], kScenarioUdid);
  // Reads a file from a subfolder back, which shows that the copy goes below the top level and
  // keeps the contents.
  std::ifstream copied(target / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "sms");
  EXPECT_TRUE(fs::exists(target / "Manifest.db"));

  std::vector<std::string> progress;
  // Read with no further wait after the complete event, so the progress event with phase
  // "complete" has to be emitted before it. Percent 100 appears twice: once as the last copying
  // step and once for the completion.
  for (const auto& e : events_->named(kBackupProgressEvent)) progress.push_back(e.payload.dump());
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"phase":"starting","percent":0,"mode":null})",
                                                R"({"phase":"in_progress","percent":0,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":10,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":52,"mode":"full"})",
                                                R"({"phase":"in_progress","percent":100,"mode":"full"})",
                                                R"({"phase":"complete","percent":100,"mode":"full"})"}));
}

TEST_F(SidecarScenarioKinds, EncryptionOffAcceptsOnlyTheScenarioPassword) {
  sidecar_.set_scenario({{"encryption-off", {{{"acceptPassword", "pear-tree-42"}}}}});

  auto refused = commands::disable_encryption(state_, std::string(kScenarioUdid), "apple-tree-41");
  ASSERT_FALSE(refused);
  // The refusal reaches the caller with the sidecar's error code in brackets and its text after
  // it.
  EXPECT_EQ(refused.error().message, "sidecar reported error [BackupFailed]: The password is incorrect");
  EXPECT_TRUE(commands::disable_encryption(state_, std::string(kScenarioUdid), "pear-tree-42"));

  const auto runs = sidecar_.invocations();
  ASSERT_EQ(runs.size(), 2u);
  // Index 1 is the accepted call. The password is absent from the arguments, which other processes
  // on the machine may be able to list, and goes through standard input with a newline after it.
  EXPECT_EQ(runs[1]["argv"], (nlohmann::json{"encryption-off", "--udid", kScenarioUdid, "--password-stdin"}));
  EXPECT_EQ(runs[1]["stdinText"], "pear-tree-42\n");
}

}  // namespace
}  // namespace qm::device
