/*
 * Drives the start-up step that tells a fresh install, an update, a reinstall and a normal start
 * apart, and that wipes local data on a fresh install. It decides from the install marker, the
 * update flag with its modification time, and the executable's identity. Tests enter through
 * check(), or through detect_and_wipe when they supply the identity or the session hook
 * themselves. They then compare the report, the standard error text, the files left and the marker
 * rewritten for the next start. The update result is also held for one take_update_outcome() call.
 */
#include "settings/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/retry_stage.h"
#include "program/log_dir.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using qm::test::read_file;
using qm::test::write_file;

namespace fs = std::filesystem;
using qm::settings::first_run::FirstRunVerdict;
using qm::settings::first_run::UpdateInstalled;
using qm::settings::first_run::UpdateNotInstalled;
using qm::settings::first_run::UpdateResult;
using std::chrono::seconds;

constexpr const char* kId = "803-1a2b";  // the FakeEnv's executable identity

void set_mtime(const fs::path& path, qm::time::SystemTime when) {
  // utimensat wants whole seconds and a remainder: 1'500'000'000 ns become 1 s and 500'000'000 ns.
  // A time before the epoch could give a negative remainder, which the call rejects.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failed ASSERT leaves this helper alone; the calling test goes on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds the marker as the code under test writes it, so it serves both as input and as the
// expected file. Without an id the file_id line is missing altogether, not empty. The default
// version is the running one.
std::string marker_text(const std::optional<std::string>& id, std::string_view version = "1.1.7") {
  std::string text = "v2\n";
  if (id) text += "file_id=" + *id + "\n";
  return text + "app_version=" + std::string(version) + "\nupdate_flag=1\n";
}

class FirstRun : public qm::test::TempFolderClockTest {
 protected:
  // The outcome outlives the test object; taking it here keeps one test's update result from
  // turning up in the next.
  void TearDown() override { qm::settings::first_run::take_update_outcome(); }

  fs::path app() const { return temp_.local() / "Quillmere"; }
  fs::path marker() const { return app() / ".install_marker"; }
  fs::path flag() const { return app() / ".update_pending"; }
  // The database and media caches live under roaming data, while the marker, flag, settings and
  // logs live under local data.
  fs::path data() const { return temp_.roaming() / "com.vellomar.quillmere"; }
  qm::time::SystemTime now() const { return temp_.clock().now_utc(); }

  // Runs `fn` and returns what it wrote to standard error.
  template <class Fn>
  std::string stderr_of(Fn&& fn) {
    // gtest allows one standard error capture at a time, so `fn` must not call stderr_of, detect
    // or check.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }

  // Hands identity and hook straight to detect_and_wipe, so a test can vary them per call. The
  // printed text is captured in any case and dropped when `err` is null.
  qm::settings::first_run::FirstRunReport detect(const std::optional<std::string>& identity, std::string* err = nullptr,
                                                 const qm::settings::first_run::SessionClearHook& clear_session = {}) {
    qm::settings::first_run::FirstRunReport report;
    std::string text = stderr_of(
        [&] { report = qm::settings::first_run::detect_and_wipe(marker(), flag(), identity, now(), clear_session); });
    if (err != nullptr) *err = std::move(text);
    return report;
  }

  // Takes nothing from the test, so the code under test has to find the paths and the identity
  // through the fixture's environment.
  qm::settings::first_run::FirstRunReport check(std::string* err = nullptr) {
    qm::settings::first_run::FirstRunReport report;
    std::string text = stderr_of([&] { report = qm::settings::first_run::check(); });
    if (err != nullptr) *err = std::move(text);
    return report;
  }
};

TEST_F(FirstRun, FreshInstallWipesWhatAnEarlierInstallLeftAndWritesTheMarker) {
  const fs::path backup = temp_.home() / "Quillmere";
  const fs::path device = backup / "00008030-001";
  write_file(data() / "quillmere.db", "db");
  write_file(data() / "quillmere.db-wal", "wal");
  write_file(data() / "retry_media" / "im_1_a.jpg", "x");
  write_file(data() / "gallery_cache" / "c.jpg", "x");
  write_file(data() / "photo_tiles" / "0123456789abcdef" / "t.jpg", "x");
  write_file(temp_.tmp() / "quillmere_attachments" / "a.heic", "x");
  write_file(device / "Manifest.db", "m");
  write_file(device / "IMG_0001_optimized.JPG", "x");
  write_file(device / "IMG_0001.HEIC", "x");
  // Names the folder that holds the device backup, in which a converted image lies beside its
  // original.
  write_file(app() / "settings.json", R"({"version":1,"backup_dir":")" + backup.string() + R"("})");
  write_file(app() / "settings.json.bak", "{}");
  write_file(app() / "logs" / "quillmere.2026-01-01", "old line\n");
  // Lies among the app's own logs but must outlive the wipe: the warning about an update that did
  // not install points to this file.
  write_file(app() / "logs" / "msi-update.log", "installer\n");

  std::string err;
  const auto report = check(&err);

  // Comparing the whole text also fixes the order of the steps. The old log file and the converted
  // image are deleted without a line of their own, and no session line appears because check() was
  // given no hook.
  EXPECT_EQ(err, "[first_run] no install marker — fresh install detected, wiping\n"
                 "[first_run] cache DB removed: " + (data() / "quillmere.db").string() + "\n"
                 "[first_run] cache DB removed: " + (data() / "quillmere.db-wal").string() + "\n"
                 "[first_run] retry_media removed: " + (data() / "retry_media").string() + "\n"
                 "[first_run] gallery_cache removed: " + (data() / "gallery_cache").string() + "\n"
                 "[first_run] photo_tiles removed: " + (data() / "photo_tiles").string() + "\n"
                 "[first_run] temp media dir removed: " + (temp_.tmp() / "quillmere_attachments").string() + "\n"
                 "[first_run] settings removed: " + (app() / "settings.json").string() + "\n"
                 "[first_run] settings removed: " + (app() / "settings.json.bak").string() + "\n");
  EXPECT_EQ(report.verdict, FirstRunVerdict::FirstLaunch);
  EXPECT_TRUE(report.wiped);
  EXPECT_FALSE(report.previous_version);
  EXPECT_EQ(report.update, UpdateResult{});

  for (const auto& gone : {data() / "quillmere.db", data() / "quillmere.db-wal", data() / "retry_media",
                           data() / "gallery_cache", data() / "photo_tiles", temp_.tmp() / "quillmere_attachments",
                           device / "IMG_0001_optimized.JPG", app() / "settings.json", app() / "settings.json.bak",
                           app() / "logs" / "quillmere.2026-01-01"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& kept : {device / "Manifest.db", device / "IMG_0001.HEIC", app() / "logs" / "msi-update.log"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  EXPECT_EQ(read_file(marker()), "v2\nfile_id=803-1a2b\napp_version=1.1.7\nupdate_flag=1\n");
  // The temporary used for writing must be gone once the marker is in place.
  EXPECT_FALSE(fs::exists(app() / ".install_marker.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  // Read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The marker just written makes the next start a normal one.
  EXPECT_EQ(check(&err).verdict, FirstRunVerdict::Normal);
  EXPECT_EQ(err, "");

  qm::test::LogCapture capture;
  // Logging works from the report passed in, so it still describes the first start although a
  // second check() has run since.
  qm::settings::first_run::log_first_run_outcome(report);
  const auto* line = capture.find("first-run check: local data wiped (session, cache, settings, earlier logs)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->target, "lifecycle");
  EXPECT_EQ(line->level, qm::log::Level::warn);
  EXPECT_EQ(line->field("verdict"), "FirstLaunch");
  // Optional values are logged as None, or as Some("...") when present.
  EXPECT_EQ(line->field("previous_version"), "None");
  EXPECT_EQ(line->field("version"), "1.1.7");
}

// The session step comes right after the fresh-install line and before the deletions, so its
// result shows in the next line. With no hook the step prints nothing and the retry_media line
// moves up.
TEST_F(FirstRun, SessionStepFollowsTheHook) {
  struct Case {
    const char* name;
    qm::settings::first_run::SessionClearHook hook;
    std::string first_line;  // after the fresh-install line
  };
  const Case cases[] = {
      {"no hook", {}, "[first_run] retry_media removed: "},
      {"cleared", [] { return qm::error::Result<void>{}; }, "[first_run] keyring cleared\n"},
      {"failed",
       []() -> qm::error::Result<void> {
         return qm::error::fail(qm::error::AppError::other("Secret Service is locked"));
       },
       "[first_run] WARN: TokenStore::clear failed: Secret Service is locked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's start wrote a marker, which would make this one a normal start.
    fs::remove(marker());
    std::string err;
    detect(kId, &err, c.hook);
    const std::string head = "[first_run] no install marker — fresh install detected, wiping\n";
    ASSERT_TRUE(err.starts_with(head)) << err;
    EXPECT_TRUE(err.substr(head.size()).starts_with(c.first_line)) << err;
  }
}

// One start per row: marker, flag and identity in; verdict, update result, flag and messages out.
TEST_F(FirstRun, VerdictAndUpdateResultTables) {
  struct Case {
    const char* name;
    // A marker that can be read but not understood (empty, a v3 header, bytes that are not UTF-8)
    // counts as a first launch and leads to a wipe. One that merely lacks file_id gives Normal,
    // even where its version, 0.9.0, differs from the running one.
    std::optional<std::string> marker;  // absent: no marker file
    // Absent stands for an identity that could not be read; if the versions agree, that is a
    // normal start and not a reinstall.
    std::optional<std::string> identity;
    std::optional<std::string> flag;  // absent: no flag file
    int flag_age_s;                    // negative: dated in the future
    FirstRunVerdict verdict;
    // UpdateInstalled needs a changed version and a flag that is empty or names the running
    // version. A flag naming 1.2.0 while 1.1.7 runs gives a reinstall with no update result.
    UpdateResult update;
    bool flag_kept;
    std::optional<std::string> err;  // exact standard error, when it matters here
  };
  // This marker has update_flag=1, which decides what a version change without a flag file means:
  // with that line it is a reinstall. Without it, as in the v1 row, or with update_flag=true,
  // which does not count as 1, it is an update.
  const std::string older = marker_text(kId, "1.0.4");
  const std::string reinstall_line =
      "[first_run] reinstall detected (file ID or version changed without in-app update), keeping data\n";
  // The last rows pin the age limit of the flag at 600 s. At 601 s a flag naming another version
  // is removed and reported as not installed; at exactly 600 s it stays and nothing is reported. A
  // flag dated in the future is not stale either. One that is 900 s old but names the running
  // version is kept without a report.
  const Case cases[] = {
      {"empty marker", "", kId, std::nullopt, 0, FirstRunVerdict::FirstLaunch, {}, false, std::nullopt},
      {"later format", "v3\nfile_id=803-1a2b\n", kId, std::nullopt, 0, FirstRunVerdict::FirstLaunch, {}, false,
       std::nullopt},
      {"not UTF-8", "v2\nfile_id=\xff\n", kId, std::nullopt, 0, FirstRunVerdict::FirstLaunch, {}, false,
       std::nullopt},
      {"v1 older version, no flag line", "v1\nfile_id=803-1a2b\napp_version=1.0.0\n", kId, std::nullopt, 0,
       FirstRunVerdict::Update, {}, false,
       "[first_run] app version changed (Some(\"1.0.0\") -> 1.1.7) — treating as update, keeping session\n"},
      {"v2 older version, no flag", older, kId, std::nullopt, 0, FirstRunVerdict::Reinstall, {}, false,
       reinstall_line},
      {"v2 older version, empty flag", older, kId, "", 0, FirstRunVerdict::Update,
       UpdateInstalled{"1.0.4", "1.1.7"}, false, std::nullopt},
      {"v2 older version, flag names running version", older, kId, "1.1.7\n", 0, FirstRunVerdict::Update,
       UpdateInstalled{"1.0.4", "1.1.7"}, false, std::nullopt},
      {"v2 older version, flag names a third version", older, kId, "1.2.0", 0, FirstRunVerdict::Reinstall, {},
       false, reinstall_line},
      {"same version, other identity", marker_text("803-ffff"), kId, std::nullopt, 0, FirstRunVerdict::Reinstall,
       {}, false, reinstall_line},
      {"same version and identity", marker_text(kId), kId, std::nullopt, 0, FirstRunVerdict::Normal, {}, false,
       ""},
      {"same version, identity unreadable", marker_text(kId), std::nullopt, std::nullopt, 0,
       FirstRunVerdict::Normal, {}, false, ""},
      {"no file_id, version differs, flag", marker_text(std::nullopt, "0.9.0"), kId, "2.0.0", 0,
       FirstRunVerdict::Normal, {}, false, ""},
      {"tolerant reader: CRLF, spaces, blank and unknown lines", "  v2 \r\n\r\n file_id = 803-1a2b \r\nfoo=bar\r\n"
       "no equals\r\napp_version =1.1.7\r\n", kId, std::nullopt, 0, FirstRunVerdict::Normal, {}, false, ""},
      {"tolerant reader: later key wins, update_flag=true is false",
       "v2\nfile_id=803-1a2b\napp_version=1.1.7\napp_version=1.0.0\nupdate_flag=true\n", kId, std::nullopt, 0,
       FirstRunVerdict::Update, {}, false, std::nullopt},
      {"stale flag naming another version", marker_text(kId), kId, "2.0.0", 601, FirstRunVerdict::Normal,
       UpdateNotInstalled{"2.0.0"}, false, ""},
      {"stale empty flag", marker_text(kId), kId, "", 900, FirstRunVerdict::Normal, UpdateNotInstalled{}, false, ""},
      {"flag exactly 600 s old", marker_text(kId), kId, "2.0.0", 600, FirstRunVerdict::Normal, {}, true, ""},
      {"flag dated in the future", marker_text(kId), kId, "2.0.0", -60, FirstRunVerdict::Normal, {}, true, ""},
      {"stale flag naming the running version", marker_text(kId), kId, "1.1.7", 900, FirstRunVerdict::Normal, {},
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's marker and flag, so that a row depends on its own input alone.
    fs::remove_all(app());
    if (c.marker) write_file(marker(), *c.marker);
    // An empty flag is still a flag that names no version, so "" writes a file and an absent value
    // writes none.
    if (c.flag) {
      write_file(flag(), *c.flag);
      // Dates the flag against the fixture's clock, the one passed to detect_and_wipe; an age of
      // -60 puts it a minute ahead.
      set_mtime(flag(), now() - seconds{c.flag_age_s});
    }
    std::string err;
    const auto report = detect(c.identity, &err);
    EXPECT_EQ(report.verdict, c.verdict);
    // In this table a wipe goes with FirstLaunch and with no other verdict.
    EXPECT_EQ(report.wiped, c.verdict == FirstRunVerdict::FirstLaunch);
    EXPECT_EQ(report.update, c.update);
    EXPECT_EQ(fs::exists(flag()), c.flag_kept);
    if (c.err) {
      EXPECT_EQ(err, *c.err);
    }
    // Whatever the verdict, the marker now holds the running version and this row's identity,
    // ready for the next start.
    EXPECT_EQ(read_file(marker()), marker_text(c.identity));
  }
}

TEST_F(FirstRun, InstalledUpdateIsReportedOnceAndLogged) {
  // The identity matches and the version alone differs, so the flag written next is what makes
  // this an update.
  write_file(marker(), marker_text(kId, "1.0.4"));
  write_file(flag(), "");
  std::string err;
  const auto report = check(&err);

  EXPECT_EQ(report.verdict, FirstRunVerdict::Update);
  EXPECT_EQ(report.previous_version, "1.0.4");
  EXPECT_EQ(err,
            "[first_run] app version changed (Some(\"1.0.4\") -> 1.1.7) — treating as update, keeping session\n");
  // The flag is used up, so the next start cannot report the same update again.
  EXPECT_FALSE(fs::exists(flag()));

  qm::test::LogCapture capture;
  qm::settings::first_run::log_first_run_outcome(report);
  const auto* verdict = capture.find("first-run check", "lifecycle");
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->level, qm::log::Level::info);
  EXPECT_EQ(verdict->field("verdict"), "Update");
  EXPECT_EQ(verdict->field("previous_version"), "Some(\"1.0.4\")");
  const auto* installed = capture.find("in-app update installed", "lifecycle");
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->level, qm::log::Level::info);
  EXPECT_EQ(installed->field("from"), "Some(\"1.0.4\")");
  ASSERT_NE(installed->find_field("to"), nullptr);
  // The new version is known for certain and logged as a plain string, unlike `from`, which may be
  // absent and is wrapped in Some.
  EXPECT_TRUE(installed->find_field("to")->is_string);
  EXPECT_EQ(installed->field("to"), "1.1.7");

  // The first take hands the outcome over and empties it, so the second yields null.
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(qm::settings::first_run::take_update_outcome()).dump(),
            R"({"installed":true,"fromVersion":"1.0.4","toVersion":"1.1.7"})");
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(qm::settings::first_run::take_update_outcome()).dump(),
            "null");
}

TEST_F(FirstRun, UpdateThatNeverRanIsReportedOnceAndLogged) {
  write_file(marker(), marker_text(kId));
  write_file(flag(), "2.0.0");
  // 900 s is past the 600 s limit and the marker already names the running version, so the update
  // to 2.0.0 counts as not installed.
  set_mtime(flag(), now() - seconds{900});
  std::string err;
  const auto report = check(&err);

  EXPECT_EQ(report.verdict, FirstRunVerdict::Normal);
  // Nothing is printed for an update that did not install; it shows in the log and in the JSON.
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(flag()));

  qm::test::LogCapture capture;
  qm::settings::first_run::log_first_run_outcome(report);
  const auto* failed = capture.find("in-app update did not install", "lifecycle");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, qm::log::Level::warn);
  EXPECT_EQ(failed->field("target_version"), "Some(\"2.0.0\")");
  EXPECT_EQ(failed->field("msi_log"), (qm::program::log_dir() / "msi-update.log").string());
  EXPECT_TRUE(failed->field("msi_log")->ends_with("msi-update.log"));

  // Nothing was replaced, so fromVersion is the version still running and toVersion is the one the
  // flag named.
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(qm::settings::first_run::take_update_outcome()).dump(),
            R"({"installed":false,"fromVersion":"1.1.7","toVersion":"2.0.0"})");
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(qm::settings::first_run::take_update_outcome()).dump(),
            "null");
  // A version that is not known becomes a JSON null, on either side; the key itself stays.
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(UpdateNotInstalled{}).dump(),
            R"({"installed":false,"fromVersion":"1.1.7","toVersion":null})");
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(UpdateInstalled{std::nullopt, "1.1.7"}).dump(),
            R"({"installed":true,"fromVersion":null,"toVersion":"1.1.7"})");
}

// An unreadable marker is not a missing one: it may belong to a working install, so the start
// counts as Normal and deletes nothing.
TEST_F(FirstRun, UnreadableMarkerKeepsLocalData) {
  fs::create_directories(marker());  // exists, but reading it fails
  write_file(data() / "quillmere.db", "db");
  write_file(app() / "settings.json", "{}");
  write_file(flag(), "2.0.0");
  // Old enough to be reported as not installed if the marker could be read; here it must give no
  // result.
  set_mtime(flag(), now() - seconds{900});

  std::string err;
  const auto report = check(&err);

  EXPECT_EQ(report.verdict, FirstRunVerdict::Normal);
  EXPECT_FALSE(report.wiped);
  EXPECT_EQ(report.update, UpdateResult{});
  const std::string unreadable = "[first_run] WARN: install marker unreadable at " + marker().string() +
                                 ": Is a directory; keeping local data\n";
  EXPECT_TRUE(err.starts_with(unreadable)) << err;
  // Writing the new marker fails as well, since a folder holds its name. That adds a second
  // warning and leaves the verdict as it was.
  EXPECT_NE(err.find("[first_run] WARN: failed to write install marker at " + marker().string() + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("wiping"), std::string::npos);
  EXPECT_TRUE(fs::exists(data() / "quillmere.db"));
  EXPECT_TRUE(fs::exists(app() / "settings.json"));
  EXPECT_TRUE(fs::exists(flag()));  // left for a start that can read the marker
  // The failed write must not leave its temporary behind.
  EXPECT_FALSE(fs::exists(app() / ".install_marker.tmp"));
  EXPECT_EQ(qm::settings::first_run::update_outcome_json(qm::settings::first_run::take_update_outcome()).dump(),
            "null");
}

TEST_F(FirstRun, FreshInstallWithLittleLeftBehind) {
  // No identity, no database, a settings file naming a folder that is gone.
  temp_.env().exe_identity = std::nullopt;
  write_file(app() / "settings.json", R"({"backup_dir":")" + (temp_.home() / "gone").string() + R"("})");
  std::string err;
  const auto report = check(&err);
  EXPECT_TRUE(report.wiped);
  // Asking for the retry folder creates it, so it is always reported.
  EXPECT_EQ(err, "[first_run] no install marker — fresh install detected, wiping\n"
                 "[first_run] retry_media removed: " + (data() / "retry_media").string() + "\n"
                 "[first_run] settings removed: " + (app() / "settings.json").string() + "\n");
  // With no identity to record, the file_id line is left out.
  EXPECT_EQ(read_file(marker()), "v2\napp_version=1.1.7\nupdate_flag=1\n");
}

TEST_F(FirstRun, DataFolderThatCannotBeMadeSkipsItsStepsWithWarnings) {
  // A plain file at this path makes creating the folder, or anything below it, fail.
  write_file(data(), "a file where the folder should be");
  {
    qm::test::LogCapture capture;
    EXPECT_EQ(qm::media::retry_stage::staging_dir(), std::nullopt);
    const auto* warn = capture.find("retry_stage: cannot create staging dir", "media::retry_stage");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->level, qm::log::Level::warn);
    EXPECT_EQ(warn->field("dir"), (data() / "retry_media").string());
    EXPECT_TRUE(warn->has_field("error"));
  }
  std::string err;
  EXPECT_TRUE(check(&err).wiped);
  // The database step warns and the wipe goes on. The retry and gallery steps must not claim a
  // removal, so their names may not appear in the text.
  EXPECT_TRUE(err.starts_with("[first_run] no install marker — fresh install detected, wiping\n"
                              "[first_run] WARN: cache_db_path() failed: "))
      << err;
  EXPECT_EQ(err.find("retry_media"), std::string::npos) << err;
  EXPECT_EQ(err.find("gallery_cache"), std::string::npos) << err;
  EXPECT_EQ(read_file(data()), "a file where the folder should be");

  // With the obstacle gone the same call makes the folder, so the earlier failure was not
  // remembered.
  fs::remove(data());
  const auto dir = qm::media::retry_stage::staging_dir();
  ASSERT_EQ(dir, data() / "retry_media");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without a roaming folder there is no other place to fall back to, even though the staging
  // folder was just made.
  temp_.env().roaming_data = std::nullopt;
  EXPECT_EQ(qm::media::retry_stage::staging_dir(), std::nullopt);
}

TEST_F(FirstRun, UpdatePendingFlagIsWrittenWhole) {
  // Takes the parent folders away too, so marking the update has to create them.
  fs::remove_all(temp_.local());
  // Blanks, tabs and line ends around the version are trimmed before it is written.
  ASSERT_TRUE(qm::settings::first_run::mark_update_pending(true, std::string(" \t2.0.0 \n")));
  EXPECT_EQ(read_file(flag()), "2.0.0");
  EXPECT_FALSE(fs::exists(app() / ".update_pending.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(flag().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no version the old text is replaced by an empty file, which still counts as a pending
  // update.
  ASSERT_TRUE(qm::settings::first_run::mark_update_pending(true, std::nullopt));
  EXPECT_EQ(read_file(flag()), "");
  // Passing false removes the flag, whatever it holds.
  ASSERT_TRUE(qm::settings::first_run::mark_update_pending(false, std::nullopt));
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_TRUE(qm::settings::first_run::mark_update_pending(false, std::nullopt));  // already gone
  EXPECT_TRUE(qm::settings::first_run::clear_update_pending(flag()));

  // An app folder that cannot be made is an error, not a silent success.
  fs::remove_all(app());
  write_file(app(), "not a folder");
  const auto failed = qm::settings::first_run::mark_update_pending(true, std::string("2.0.0"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text.empty());
}

TEST_F(FirstRun, SweepDeletesConvertedImagesOnlyInsideBackups) {
  const fs::path root = temp_.home() / "backups";
  const fs::path device = root / "00008030-001";
  const fs::path outside = temp_.home() / "outside";
  // The sweep cleans this folder, which has a Manifest.db; the Pictures folder beside it has none
  // and must keep its image although the name matches.
  write_file(device / "Manifest.db", "m");
  // The first three names are to be deleted: the part before the extension ends in _optimized and
  // the extension is an image type, in upper or lower case. The others stay because of a capital
  // O, a .txt extension, no extension, or no _optimized ending.
  for (const char* name : {"IMG_0003_optimized.PNG", "sub/_optimized.heif", "sub/deep/a_optimized.tif",
                           "photo_Optimized.jpg", "IMG_optimized.txt", "IMG_optimized", "IMG_0003.PNG"}) {
    write_file(device / name, "x");
  }
  write_file(root / "Pictures" / "IMG_0003_optimized.PNG", "user file");
  write_file(outside / "x_optimized.jpg", "x");
  // Both links lead out of the backup. The sweep must not enter the linked folder, and must leave
  // both the linked file and the link to it.
  fs::create_directory_symlink(outside, device / "linked_dir");
  fs::create_symlink(outside / "x_optimized.jpg", device / "link_optimized.jpg");

  const std::string err = stderr_of([&] { qm::settings::first_run::sweep_optimized_images(root, 0); });

  EXPECT_EQ(err, "");
  for (const char* gone : {"IMG_0003_optimized.PNG", "sub/_optimized.heif", "sub/deep/a_optimized.tif"}) {
    EXPECT_FALSE(fs::exists(device / gone)) << gone;
  }
  for (const char* kept : {"photo_Optimized.jpg", "IMG_optimized.txt", "IMG_optimized", "IMG_0003.PNG",
                           "Manifest.db"}) {
    EXPECT_TRUE(fs::exists(device / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(root / "Pictures" / "IMG_0003_optimized.PNG"));
  EXPECT_TRUE(fs::exists(outside / "x_optimized.jpg"));
  // is_symlink looks at the link itself, where exists() would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(device / "link_optimized.jpg"));
}

TEST_F(FirstRun, SweepStopsBelowDepth32WithOneWarning) {
  const fs::path root = temp_.home() / "backup";
  // Here the starting folder is itself the backup, whereas the test above has it one level down.
  write_file(root / "Manifest.db", "m");
  fs::path dir = root;
  fs::path at32, at33;
  // The starting folder is depth 0 and each nested "d" adds one. Going on to 36 leaves levels
  // below the first skipped folder, which would show up as extra warnings if the sweep went on.
  for (int depth = 1; depth <= 36; ++depth) {
    dir /= "d";
    if (depth == 32) at32 = dir;
    if (depth == 33) at33 = dir;
  }
  fs::create_directories(dir);
  write_file(at32 / "a_optimized.jpg", "x");
  write_file(at33 / "b_optimized.jpg", "x");

  const std::string err = stderr_of([&] { qm::settings::first_run::sweep_optimized_images(root, 0); });

  // The one warning names the folder at depth 33, the first that is skipped; 34 to 36 are not
  // reached. So the image at depth 32 goes and the one at 33 stays.
  EXPECT_EQ(err, "[first_run] WARN: sweep depth cap reached at " + at33.string() +
                     "; skipping deeper recursion\n");
  EXPECT_FALSE(fs::exists(at32 / "a_optimized.jpg"));
  EXPECT_TRUE(fs::exists(at33 / "b_optimized.jpg"));
}

}  // namespace
