// The backup runner with scripted sidecar starts and output reads: when a new sidecar run starts,
// how a backup ends, what is removed, and the folder size it reports.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/backup_end.h"
#include "device/device_manager.h"
#include "device/events.h"
#include "support/event_capture.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/scripted_device_calls.h"
#include "support/temp_folder.h"
#include "time/clock.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ScriptedDeviceCalls;

constexpr std::string_view kRunUdid = "00008110-000A1C2E3F40501E";

// A failure as the sidecar itself reports it, with a code and a detail. The default detail "lost"
// is what the reconnect test looks for in the log.
sidecar::Outcome<BackupOutcome> reported(std::string code, std::string detail = "lost") {
  return std::unexpected(DeviceError::Reported(std::move(code), std::move(detail)));
}

// Creates the parent folders first, so callers can name deep paths directly. The stream is a
// temporary and closes at the end of its statement, so the size on disk is final on return.
void write_sized(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'b');
}

// Waits, a real clock's while, for `done`.
template <class Done>
bool run_eventually(Done done, std::chrono::milliseconds bound = 30s) {
  // The steady clock keeps this bound real even when a test has installed the manual clock.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs a real DeviceManager on scripted parts: calls_ supplies the child processes and the drain
// results, and events_ records what is sent out. A test fills calls_ and timings_ first, because
// start() hands them to the manager, and then reads the result through outcome().
class BackupRunFixture : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the whole test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = scratch_.path() / "backups";
    fs::create_directories(root_);
    timings_.backup_reap = 2s;
  }
  void TearDown() override {
    // The runner has to end before the clock is put back, since it may still be waiting on the
    // manual one. The manager is null in a test that never called start().
    if (manager_) manager_->kill_backup_on_exit();
    scoped_clock_.reset();
  }

  // Waits instantly: every token wait of the runner passes its whole duration at once.
  void use_manual_clock() { scoped_clock_.emplace(std::make_shared<time::ManualClock>()); }

  fs::path folder() const { return root_ / kRunUdid; }

  void start(bool full = false) {
    // Each start builds a new manager, so a test that loops over a table gets a fresh one for each
    // case, with the calls_ set at that moment.
    manager_ = std::make_shared<DeviceManager>(events_, nullptr, timings_, calls_);
    auto started = manager_->start_backup(std::string(kRunUdid), root_, full);
    // A failed ASSERT leaves only start(), not the calling test, which then goes on and fails in
    // outcome().
    ASSERT_TRUE(started) << started.error().text();
  }

  static bool is_outcome(const test::EventCapture::Event& e) {
    // A backup ends with a complete event, an error event or a progress event whose phase is
    // "cancelled". Progress events of other phases are not ends.
    return e.name == kBackupCompleteEvent || e.name == kBackupErrorEvent ||
           (e.name == kBackupProgressEvent && e.payload.value("phase", "") == "cancelled");
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      // Name and payload are joined by one space, so a single string comparison checks both.
      if (is_outcome(e)) out.push_back(e.name + " " + e.payload.dump());
    }
    return out;
  }
  // The one outcome, once the runner has ended.
  std::string outcome() {
    // Waits for the first end event, then has the runner finish, and only then takes the list that
    // is checked. A second end event sent late would thus be in the list and fail the size check.
    EXPECT_TRUE(run_eventually([&] { return !outcomes().empty(); }));
    manager_->kill_backup_on_exit();  // waits for the runner to end
    const auto all = outcomes();
    EXPECT_EQ(all.size(), 1u) << testing::PrintToString(all);
    return all.empty() ? std::string() : all.front();
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events_->named(name)) out.push_back(e.payload.dump());
    return out;
  }

  test::ScratchDir scratch_;
  fs::path root_;
  SidecarTimings timings_;
  std::shared_ptr<test::EventCapture> events_ = std::make_shared<test::EventCapture>();
  std::shared_ptr<ScriptedDeviceCalls> calls_ = std::make_shared<ScriptedDeviceCalls>();
  std::shared_ptr<DeviceManager> manager_;
  // Empty means real time. The tests that set backup_reconnect_wait leave it empty, because they
  // depend on that wait actually taking place.
  std::optional<test::ScopedClock> scoped_clock_;
};

class BackupReconnect : public BackupRunFixture {};

TEST_F(BackupReconnect, OnlyTheTwoLinkDropCodesStartANewRun) {
  // The code must match exactly and must come from a reported error. A lower-case spelling, a
  // trailing space, or the same text as the message of a JSON error all give one run. Two runs
  // means the first one plus one restart.
  const struct {
    sidecar::Outcome<BackupOutcome> first;
    std::size_t runs;
  } cases[] = {
      {reported("LockdowndConnectFailed"), 2},
      {reported("DeviceDisconnectedOrTimeout"), 2},
      {reported("DeviceLocked"), 1},
      {reported("BackupFailed"), 1},
      {reported("lockdowndconnectfailed"), 1},
      {reported("DeviceDisconnectedOrTimeout "), 1},
      {std::unexpected(DeviceError::ExitStatus(-1, "no complete event")), 1},
      {std::unexpected(DeviceError::JsonParse("DeviceDisconnectedOrTimeout")), 1},
      {std::unexpected(DeviceError::SidecarMissing()), 1},
  };
  // The default wait before a restart is 5000 ms, which the manual clock passes at once.
  use_manual_clock();
  for (const auto& c : cases) {
    const std::string label = c.first ? "ok" : c.first.error().text();
    test::LogCapture cap;
    events_->clear();
    calls_ = std::make_shared<ScriptedDeviceCalls>();
    // The second result lets a restarted backup complete. Cases that expect one run must never
    // reach it.
    calls_->drains = {ScriptedDeviceCalls::returns(c.first),
                      ScriptedDeviceCalls::returns(BackupOutcome{std::string(kRunUdid), folder().string(), 1.0})};
    start(true);
    (void)outcome();
    const auto spawns = calls_->spawns();
    ASSERT_EQ(spawns.size(), c.runs) << label;
    // One event for each restart: 2 - 1 = 1 for the link drops and 0 for the other cases.
    EXPECT_EQ(payloads(kBackupReconnectingEvent).size(), c.runs - 1) << label;
    if (c.runs == 1) continue;
    EXPECT_EQ(spawns[1].udid, spawns[0].udid);
    EXPECT_EQ(spawns[1].root, root_.string());
    // The backup was started with full = true, and a restart must not quietly turn it into an
    // incremental one, whatever the log text says about resuming.
    EXPECT_TRUE(spawns[1].full) << "the new run keeps --full";
    const auto* warn = cap.find("backup link dropped — respawning sidecar (incremental resume)", "backup_timing");
    ASSERT_NE(warn, nullptr) << label;
    EXPECT_EQ(warn->level, log::Level::warn);
    EXPECT_EQ(warn->field("error_code"), c.first.error().code());
    EXPECT_EQ(warn->field("detail"), "lost");
    EXPECT_EQ(warn->field("attempt"), "1");
    EXPECT_EQ(warn->field("max_attempts"), "3");
    EXPECT_EQ(warn->field("retry_delay_ms"), "5000");
  }
}

TEST_F(BackupReconnect, DropsInAllThreeRunsEndWithThatCodeAndKeepTheFolder) {
  test::LogCapture cap;
  // A short real wait, also chosen so that it differs from the default and can be recognised in
  // the log below.
  timings_.backup_reconnect_wait = 40ms;
  // The folder appears when the sidecar starts, as this backup's own work. The child exits at
  // once, since its output is scripted through drains.
  calls_->on_spawn = [&](std::size_t) {
    fs::create_directories(folder());
    return ScriptedDeviceCalls::child({"true"});
  };
  // One scripted result serves all three runs, so each of them drops in the same way.
  calls_->drains = {ScriptedDeviceCalls::returns(reported("DeviceDisconnectedOrTimeout", "usb reset"))};
  start();
  EXPECT_EQ(outcome(), R"(backup-error {"errorCode":"DeviceDisconnectedOrTimeout","detail":"usb reset","isRetryable":true})");
  EXPECT_EQ(calls_->spawns().size(), 3u);
  // The event counts the run about to start (2, then 3), while the log line counts the run that
  // just dropped (1, then 2). After the third drop there is neither, because no fourth run
  // follows.
  EXPECT_EQ(payloads(kBackupReconnectingEvent),
            (std::vector<std::string>{R"({"attempt":2,"maxAttempts":3,"errorCode":"DeviceDisconnectedOrTimeout"})",
                                      R"({"attempt":3,"maxAttempts":3,"errorCode":"DeviceDisconnectedOrTimeout"})"}));
  const auto warns = cap.find_all("backup link dropped — respawning sidecar (incremental resume)");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].field("attempt"), "1");
  EXPECT_EQ(warns[1].field("attempt"), "2");
  EXPECT_EQ(warns[1].field("retry_delay_ms"), "40");
  // This backup made the folder, yet a lost link must leave it in place, unlike a cancel or a full
  // disk.
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(manager_->backup_running());
}

TEST_F(BackupReconnect, ACancelDuringTheWaitLaunchesNothing) {
  test::LogCapture cap;
  // Longer than the 30 s that outcome() is ready to wait, so the test passes only if the cancel
  // breaks the wait.
  timings_.backup_reconnect_wait = 60s;
  calls_->on_spawn = [&](std::size_t) {
    fs::create_directories(folder());
    return ScriptedDeviceCalls::child({"true"});
  };
  calls_->drains = {ScriptedDeviceCalls::returns(reported("LockdowndConnectFailed"))};
  start();
  // The event shows that the first run has already dropped, so the cancel cannot hit that run
  // instead.
  ASSERT_TRUE(events_->wait_for(kBackupReconnectingEvent, 1));
  ASSERT_TRUE(manager_->cancel_backup()) << "the token stays registered during the wait";
  EXPECT_EQ(outcome(), R"(backup-progress {"phase":"cancelled","percent":0,"mode":null})");
  EXPECT_EQ(calls_->spawns().size(), 1u);
  // The folder was made during this backup, so the cancel removes it even though no sidecar is
  // running any more.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_NE(cap.find("discarded partial backup directory after cancel/out-of-space"), nullptr);
  EXPECT_NE(cap.find("Backup cancelled", "backup_timing"), nullptr);
}

TEST_F(BackupReconnect, ANewRunThatCannotStartIsAnInternalError) {
  const struct {
    ScriptedDeviceCalls::Spawn second;
    std::string_view detail_start;
  } cases[] = {
      {[](std::size_t) { return sidecar::Outcome<platform::ChildProcess>(std::unexpected(DeviceError::SpawnFailed(sys::OsError::posix(ENOENT)))); },
       "sidecar process spawn failed: "},
      {[](std::size_t) { return ScriptedDeviceCalls::child({"true"}, false); }, "sidecar binary not found at expected path"},
  };
  use_manual_clock();
  for (const auto& c : cases) {
    events_->clear();
    calls_ = std::make_shared<ScriptedDeviceCalls>();
    // The first start works and only the restart fails. The error must then describe the failed
    // restart, not the link drop that led to it.
    calls_->on_spawn = [&](std::size_t n) { return n == 0 ? ScriptedDeviceCalls::child({"true"}) : c.second(n); };
    calls_->drains = {ScriptedDeviceCalls::returns(reported("LockdowndConnectFailed"))};
    start();
    const auto ended = outcome();
    ASSERT_TRUE(ended.starts_with("backup-error ")) << ended;
    const auto payload = nlohmann::json::parse(ended.substr(ended.find('{')));
    EXPECT_EQ(payload["errorCode"], "InternalError");
    // Only the start is compared, because the system's own error text follows it in the spawn
    // case.
    EXPECT_TRUE(payload["detail"].get<std::string>().starts_with(c.detail_start)) << payload["detail"];
    EXPECT_EQ(payload["isRetryable"], false);
    // The run that could not start has no output to read, so the count stays at the first run's
    // drain.
    EXPECT_EQ(calls_->drain_count(), 1u);
  }
}

TEST_F(BackupReconnect, ExitWhileANewRunLaunchesKillsThatRun) {
  use_manual_clock();
  // Written inside the scripted start and read only after outcome() has seen the runner end.
  pid_t second = -1;
  calls_->on_spawn = [&](std::size_t n) {
    if (n == 0) return ScriptedDeviceCalls::child({"true"});
    // Would live for ten minutes, so its absence below can only mean that it was killed. At the
    // time of the exit call the manager has not yet received this child, so it has to deal with it
    // on return.
    auto child = ScriptedDeviceCalls::child({"sleep", "600"});
    if (child) second = child->pid();
    manager_->kill_backup_on_exit();  // the exit steps run while the new sidecar starts
    return child;
  };
  calls_->drains = {ScriptedDeviceCalls::returns(reported("DeviceDisconnectedOrTimeout"))};
  start();
  EXPECT_EQ(outcome(), R"(backup-progress {"phase":"cancelled","percent":0,"mode":null})");
  ASSERT_GT(second, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still answer 0, so
  // ESRCH proves that the child was also waited for.
  EXPECT_EQ(::kill(second, 0), -1) << "killed and reaped, not even a zombie";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(calls_->drain_count(), 1u);
  EXPECT_EQ(manager_->take_backup_process(), nullptr);
}

TEST_F(BackupReconnect, TheEndClearsOnlyItsOwnToken) {
  runtime::CancellationToken other;
  calls_->drains = {[&](const runtime::CancellationToken&) -> sidecar::Outcome<BackupOutcome> {
    // Replaces the registered token in the middle of the run, as a newer backup would. When the
    // old runner ends, it must notice that the token is no longer its own and leave it registered.
    manager_->set_backup_token(other);
    return BackupOutcome{std::string(kRunUdid), folder().string(), 2.0};
  }};
  start();
  ASSERT_TRUE(outcome().starts_with("backup-complete "));
  EXPECT_TRUE(manager_->backup_running()) << "another backup's token is not this runner's to drop";
}

// The suite's name is also the runner's outcome record; the fixture hides it in here.
namespace outcome_suite {

using Outcome = device::BackupOutcome;

class BackupOutcome : public BackupRunFixture {};

TEST_F(BackupOutcome, ACompletedBackupReportsItsFolderSize) {
  test::LogCapture cap;
  // The real files add up to 7 + 70 + 700 = 777 bytes. The 1 MiB file lies outside the folder and
  // is reached only through the link, so following links would show up in the sum.
  calls_->on_spawn = [&](std::size_t) {
    write_sized(folder() / "a" / "seven", 7);
    write_sized(folder() / "a" / "b" / "seventy", 70);
    write_sized(folder() / "seven-hundred", 700);
    write_sized(root_ / "outside", 1 << 20);
    fs::create_symlink(root_ / "outside", folder() / "link");
    return ScriptedDeviceCalls::child({"true"});
  };
  calls_->drains = {ScriptedDeviceCalls::returns(Outcome{std::string(kRunUdid), folder().string(), 61.0})};
  start();
  // The 61 seconds are the sidecar's own figure, passed on unchanged. The log's duration_ms is not
  // scripted, so only its presence is checked.
  EXPECT_EQ(outcome(), R"(backup-complete {"backupPath":")" + folder().string() +
                           R"(","durationSec":61.0,"udid":"00008110-000A1C2E3F40501E"})");
  const auto* done = cap.find("backup complete", "device");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("udid"), kRunUdid);
  const auto* timing = cap.find("Backup completed", "backup_timing");
  ASSERT_NE(timing, nullptr);
  EXPECT_EQ(timing->field("bytes"), "777");
  EXPECT_TRUE(timing->has_field("duration_ms"));
  EXPECT_TRUE(fs::exists(folder() / "seven-hundred"));
}

TEST_F(BackupOutcome, ErrorsReportTheirCodeOrTheInternalErrorWithTheTail) {
  // Reported errors pass on their own code and detail. The other failures become InternalError
  // with the error's text as the detail, followed by the sidecar's stderr lines if there are any,
  // as in "no complete event\none\ntwo". A Cancelled result without a cancel_backup() call is sent
  // as an error event, not as a cancelled phase.
  const struct {
    ScriptedDeviceCalls::Spawn spawn;
    sidecar::Outcome<Outcome> result;
    std::string event;
    std::string_view warn;  // the module's WARN line
  } cases[] = {
      {{}, reported("DeviceLocked", "unlock it"),
       R"(backup-error {"errorCode":"DeviceLocked","detail":"unlock it","isRetryable":true})", "backup failed"},
      {{}, reported("Weird", ""), R"(backup-error {"errorCode":"Weird","detail":"","isRetryable":false})", "backup failed"},
      {{}, std::unexpected(DeviceError::Cancelled()),
       R"(backup-error {"errorCode":"Cancelled","detail":"Cancelled by user","isRetryable":false})", ""},
      {[](std::size_t) { return ScriptedDeviceCalls::child({"sh", "-c", "echo one >&2; echo two >&2"}); },
       std::unexpected(DeviceError::ExitStatus(-1, "no complete event")),
       R"(backup-error {"errorCode":"InternalError","detail":"sidecar exited with status -1: no complete event\none\ntwo","isRetryable":false})",
       "backup runner failed"},
      {{}, std::unexpected(DeviceError::JsonParse("bad")),
       R"(backup-error {"errorCode":"InternalError","detail":"sidecar JSON parse failed: bad","isRetryable":false})",
       "backup runner failed"},
  };
  for (const auto& c : cases) {
    test::LogCapture cap;
    events_->clear();
    calls_ = std::make_shared<ScriptedDeviceCalls>();
    calls_->on_spawn = [&](std::size_t n) {
      fs::create_directories(folder());
      // An empty spawn in the table stands for a child that exits at once and writes nothing.
      return c.spawn ? c.spawn(n) : ScriptedDeviceCalls::child({"true"});
    };
    calls_->drains = {ScriptedDeviceCalls::returns(c.result)};
    start();
    EXPECT_EQ(outcome(), c.event);
    EXPECT_TRUE(fs::exists(folder())) << c.event << ": the folder stays";
    // The empty text marks the Cancelled case, which is logged as a cancel and not as a failure.
    if (c.warn.empty()) {
      EXPECT_NE(cap.find("Backup cancelled", "backup_timing"), nullptr) << c.event;
    } else {
      EXPECT_NE(cap.find(c.warn, "device"), nullptr) << c.event;
      const auto* timing = cap.find("Backup failed", "backup_timing");
      ASSERT_NE(timing, nullptr) << c.event;
      EXPECT_TRUE(timing->has_field("duration_ms"));
    }
    // The next case must start without a folder, or its backup would find an older one.
    fs::remove_all(folder());
  }
}

TEST_F(BackupOutcome, OutOfSpaceAndCancelRemoveOnlyAFolderThisBackupMade) {
  enum class Folder { made_by_backup, existed, absent, link_outside };
  // Removal depends on who made the folder: one from before the backup is kept, one made during it
  // goes. If there is none, nothing is logged. If a link to another place has taken its name,
  // removal is refused with a warning, and both the link and its target stay.
  const struct {
    Folder folder;
    bool cancel;
    std::string_view info;  // the expected INFO line, or none
    bool kept;
    bool warned;
  } cases[] = {
      {Folder::made_by_backup, false, "discarded partial backup directory after cancel/out-of-space", false, false},
      {Folder::existed, false,
       "preserved existing backup directory after cancel/out-of-space (pre-existing incremental state, not partial work)",
       true, false},
      {Folder::absent, false, "", false, false},
      {Folder::link_outside, false, "", true, true},
      {Folder::made_by_backup, true, "discarded partial backup directory after cancel/out-of-space", false, false},
  };
  const fs::path outside = scratch_.path() / "elsewhere";
  for (const auto& c : cases) {
    test::LogCapture cap;
    events_->clear();
    // On a link this removes only the link itself, so the case after link_outside starts clean
    // too.
    fs::remove_all(folder());
    fs::remove_all(outside);
    fs::create_directories(outside);
    write_sized(outside / "keep", 3);
    // An older folder has to exist before start(). The other kinds appear only while the sidecar
    // is being launched, which is what makes them part of this backup.
    if (c.folder == Folder::existed) fs::create_directories(folder());
    calls_ = std::make_shared<ScriptedDeviceCalls>();
    calls_->on_spawn = [&](std::size_t) {
      if (c.folder == Folder::made_by_backup) write_sized(folder() / "Manifest.db", 10);
      if (c.folder == Folder::link_outside) fs::create_directory_symlink(outside, folder());
      return ScriptedDeviceCalls::child({"true"});
    };
    // This drain returns only once the token is cancelled, so the cancel below cannot come after
    // the backup has already ended.
    calls_->drains = {c.cancel ? ScriptedDeviceCalls::until_cancelled()
                               : ScriptedDeviceCalls::returns(reported("DeviceStorageFull", "phone full"))};
    start();
    if (c.cancel) {
      ASSERT_TRUE(manager_->cancel_backup());
    }
    EXPECT_EQ(outcome(), c.cancel ? R"(backup-progress {"phase":"cancelled","percent":0,"mode":null})"
                                  : R"(backup-error {"errorCode":"DeviceStorageFull","detail":"phone full","isRetryable":true})");
    const std::string label = std::to_string(static_cast<int>(c.folder));
    struct stat st {};
    // lstat looks at the entry itself, so a link that was kept counts as kept whatever happened to
    // its target.
    EXPECT_EQ(::lstat(folder().c_str(), &st) == 0, c.kept) << label;
    EXPECT_TRUE(fs::exists(outside / "keep")) << label;
    if (!c.info.empty()) {
      const auto* line = cap.find(c.info, "device");
      ASSERT_NE(line, nullptr) << label;
      EXPECT_EQ(line->field("path"), folder().string());
    }
    const auto* warn = cap.find("failed to discard partial backup directory after cancel", "device");
    EXPECT_EQ(warn != nullptr, c.warned) << label;
    if (warn) {
      EXPECT_EQ(warn->field("error"), "not a directory inside the backup root");
    }
  }
}

TEST_F(BackupOutcome, NoResultStillEndsWithOneError) {
  test::LogCapture cap;
  const StderrTail tail;
  // Called directly, without a manager, so nothing runs in the background and the events can be
  // read at once. A backup without any result must still send an end event, and with an empty tail
  // the detail is just the fixed text.
  report_backup_end(events_.get(), BackupEnd{std::string(kRunUdid), false, std::nullopt, 5}, tail, 0s);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{
                            R"(backup-error {"errorCode":"InternalError","detail":"backup ended without a result","isRetryable":false})"}));
  EXPECT_NE(cap.find("backup runner failed", "device"), nullptr);
}

}  // namespace outcome_suite

TEST(BackupFolderSize, CountsFilesNotLinksAndSaturates) {
  test::ScratchDir dir;
  const fs::path top = dir.path() / "b";
  write_sized(top / "x" / "seven", 7);
  write_sized(top / "x" / "y" / "seventy", 70);
  write_sized(top / "seven-hundred", 700);
  write_sized(dir.path() / "mib", 1 << 20);
  fs::create_symlink(dir.path() / "mib", top / "to-file");
  // This link points to a folder that contains `top` itself, so a walk that followed it would come
  // round to the same files again.
  fs::create_directory_symlink(dir.path(), top / "x" / "to-folder");
  EXPECT_EQ(backup_folder_size(top), 777u);
  // A missing folder counts as empty and is not an error.
  EXPECT_EQ(backup_folder_size(dir.path() / "missing"), 0u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the maximum instead of wrapping: kMax - 1 plus 5 would otherwise come out as
  // 3. Reaching kMax exactly, with kMax - 1 plus 1, needs no clamping.
  EXPECT_EQ(add_saturating(1, 2), 3u);
  EXPECT_EQ(add_saturating(kMax - 1, 1), kMax);
  EXPECT_EQ(add_saturating(kMax - 1, 5), kMax);
  EXPECT_EQ(add_saturating(kMax, kMax), kMax);
}

TEST(BackupFolderSize, AnUnreadableFolderIsSkipped) {
  // Permission bits do not stop root, so the closed folder would be counted and the sum would be
  // 55.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  test::ScratchDir dir;
  write_sized(dir.path() / "open" / "f", 5);
  write_sized(dir.path() / "shut" / "g", 50);
  fs::permissions(dir.path() / "shut", fs::perms::none);
  // The closed folder's 50 bytes are left out, but the walk goes on and still counts the 5 bytes
  // next to it.
  EXPECT_EQ(backup_folder_size(dir.path()), 5u);
  // Opened again so that the folder's content can be deleted when the test cleans up.
  fs::permissions(dir.path() / "shut", fs::perms::owner_all);
}

}  // namespace
}  // namespace qm::device
