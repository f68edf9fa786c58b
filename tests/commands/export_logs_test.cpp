/*
 * Exports the logs into a support bundle and reads the zip back with the system's unzip and
 * zipinfo, which must therefore be installed. An export checks the destination, copies the wanted
 * logs into a snapshot folder under the temporary folder, writes the archive from that copy and
 * removes the snapshot. Only when no destination was given does it also reveal the result. Tests
 * call the whole run or single stages, and inject failures through hooks for copying, opening and
 * archiving. Time comes from a manual clock, which fixes the stamp in file names and lets retry
 * waits be added up.
 */
#include "commands/export_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ids/host_id.h"
#include "program/log_dir.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using qm::test::write_file;

namespace fs = std::filesystem;
using qm::sys::OsError;

constexpr const char* kStamp = "20260101T000000Z";  // the ManualClock's start

// Standard output of a command run through the shell (paths here come from mkdtemp: no quotes).
std::string command_output(const std::string& command) {
  // A command that cannot be started yields empty text, and its exit status is dropped. A missing
  // tool therefore shows up as a failed comparison in the caller.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  // Appends exactly the number of bytes read, so output containing zero bytes survives. The loop
  // ends when fread returns 0, at the end of the output or on an error.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and empty text gives none. The line
// counts below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Names come in the order the archive's directory lists them, so the first element is the first
// entry.
std::vector<std::string> entry_names(const fs::path& zip) {
  return lines_of(command_output("unzip -Z1 '" + zip.string() + "'"));
}

// `-p` prints the bare content without any headings, so the result can be compared directly.
std::string entry_text(const fs::path& zip, const std::string& name) {
  return command_output("unzip -p '" + zip.string() + "' '" + name + "'");
}

// Each match adds 1, from the bool. `zipinfo -v` prints a property's label and value on one line
// per entry, so a count equal to the number of entries means they all have that value.
std::size_t count_lines_with(const std::string& text, std::string_view a, std::string_view b) {
  std::size_t n = 0;
  for (const auto& line : lines_of(text)) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
  return n;
}

// Fits only while the manual clock still reads its starting second.
std::string snapshot_name() { return std::string("quillmere_logs_export_") + kStamp; }

// Goes by the prefix alone, so it finds a leftover with any stamp, and a plain file as well as a
// folder.
bool has_snapshot_folder(const fs::path& tmp) {
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("quillmere_logs_export_")) return true;
  }
  return false;
}

// ---- the export

class SupportBundle : public qm::test::TempFolderClockTest {
 protected:
  void SetUp() override {
    log_dir_ = qm::program::log_dir();
    // Makes sure the program's log folder really lies in the temporary one before any test writes
    // to it.
    ASSERT_EQ(log_dir_, temp_.local() / "Quillmere" / "logs");
    out_ = temp_.root() / "out";
    fs::create_directories(out_);
  }

  // Four of these belong in a bundle: the three daily logs and the installer log. other.log has
  // the wrong name, and quillmere.folder fits the prefix but is a folder. With system-info.txt a
  // full bundle has five entries.
  void write_standard_logs() {
    for (const char* day : {"quillmere.2025-12-30", "quillmere.2025-12-31", "quillmere.2026-01-01"}) {
      write_file(log_dir_ / day, std::string(day) + " line\n");
    }
    write_file(log_dir_ / "msi-update.log", "installer\n");
    write_file(log_dir_ / "other.log", "not taken\n");
    write_file(log_dir_ / "quillmere.folder" / "quillmere.inner", "not taken\n");
  }

  // Counts the 50 ms waits through the ManualClock.
  std::chrono::nanoseconds waited() const { return temp_.clock().now_mono() - start_mono_; }

  // Reports success after noting the path, so a test can tell whether a reveal took place.
  qm::commands::support_bundle::Reveal recording_reveal() {
    return [this](const fs::path& p) -> qm::error::Result<void> {
      revealed_.push_back(p);
      return {};
    };
  }

  fs::path log_dir_;
  fs::path out_;
  std::vector<fs::path> revealed_;
  // Read while the fixture is constructed, before SetUp and the test body, so waited() covers
  // everything the test does.
  qm::time::MonoTime start_mono_ = temp_.clock().now_mono();
};

// ---- destination check

TEST_F(SupportBundle, DestinationChecks) {
  // Resolved first, because accepted destinations come back with links resolved. A temporary
  // folder reached through a link would otherwise spoil the comparison.
  const fs::path root = fs::canonical(temp_.root()) / "dest";
  fs::create_directories(root / "real" / "sub");
  fs::create_directory_symlink(root / "real", root / "link");

  struct Case {
    std::string destination;
    std::string error;    // empty: accepted
    fs::path accepted{};  // the expected result
  };
  // The ending is matched without regard to case, and it must be a real extension: ".zip" alone is
  // a file name without one. A bare "bundle.zip" has an empty parent, hence the message that ends
  // in nothing. A parent that is itself a link is refused, while a link higher up is followed, so
  // "link/sub/b.zip" is accepted as "real/sub/b.zip".
  const std::vector<Case> cases = {
      {"   ", "export_logs: destination_path empty"},
      {(root / "Logs.ZiP").string(), "", root / "Logs.ZiP"},
      {(root / "a.zip.bak").string(), "export_logs: destination_path must end in .zip"},
      {(root / "logs.zip.txt").string(), "export_logs: destination_path must end in .zip"},
      {(root / ".zip").string(), "export_logs: destination_path must end in .zip"},
      {"bundle.zip", "export_logs: parent directory does not exist: "},
      {(root / "missing" / "b.zip").string(),
       "export_logs: parent directory does not exist: " + (root / "missing").string()},
      {"/usr/share/bundle.zip", "export_logs: destination is inside a protected system directory (/usr/)"},
      {"/etc/bundle.zip", "export_logs: destination is inside a protected system directory (/etc/)"},
      {(root / "link" / "b.zip").string(), "export_logs: destination parent is a symlink"},
      {(root / "link" / "sub" / "b.zip").string(), "", root / "real" / "sub" / "b.zip"},
      {(root / "real" / "." / "sub" / "b.zip").string(), "", root / "real" / "sub" / "b.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto r = qm::commands::support_bundle::validate_destination(c.destination);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.accepted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, qm::error::ErrorKind::Other);
      EXPECT_EQ(r.error().code, "other.unspecified");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(SupportBundle, BundleHoldsSystemInfoThenTheLogFiles) {
  write_standard_logs();
  const fs::path zip = out_ / "bundle.zip";
  const auto r = qm::commands::support_bundle::run(zip.string(), recording_reveal());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The answer is the resolved path, which may be spelled differently from the one passed in.
  EXPECT_EQ(*r, (fs::canonical(out_) / "bundle.zip").string());
  EXPECT_TRUE(revealed_.empty());  // a chosen destination is not revealed

  const auto names = entry_names(zip);
  ASSERT_EQ(names.size(), 5u);
  // Only the first place is fixed. The logs are compared as a set, because their order is not part
  // of what is promised.
  EXPECT_EQ(names[0], "system-info.txt");
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.end()),
            (std::set<std::string>{"quillmere.2025-12-30", "quillmere.2025-12-31", "quillmere.2026-01-01",
                                   "msi-update.log"}));
  EXPECT_EQ(entry_text(zip, "quillmere.2026-01-01"), "quillmere.2026-01-01 line\n");
  EXPECT_EQ(entry_text(zip, "msi-update.log"), "installer\n");

  const std::string info = command_output("zipinfo -v '" + zip.string() + "'");
  // Each property is expected five times, once per entry. The constant date, 1 January 1980, is
  // the earliest the DOS format can hold, so entries do not reveal when the logs were written.
  EXPECT_EQ(count_lines_with(info, "compression method:", "deflated"), 5u) << info;
  EXPECT_EQ(count_lines_with(info, "file last modified on (DOS date/time):", "1980 Jan 1 00:00:00"), 5u) << info;
  EXPECT_EQ(count_lines_with(info, "length of extra field:", " 0 bytes"), 5u) << info;
  EXPECT_EQ(count_lines_with(info, "file security status:", "not encrypted"), 5u) << info;
  EXPECT_EQ(count_lines_with(info, "length of file comment:", " 0 characters"), 5u) << info;
  EXPECT_EQ(count_lines_with(info, "compression sub-type (deflation):", "normal"), 5u) << info;  // level 6

  const std::string text = entry_text(zip, "system-info.txt");
  ASSERT_TRUE(text.ends_with("\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 13u) << text;
  EXPECT_EQ(lines[0], "Quillmere support bundle");
  EXPECT_TRUE(lines[1].starts_with("Generated:     2026-01-01 ")) << lines[1];
  EXPECT_EQ(lines[2], "App version:   1.1.7");
  EXPECT_EQ(lines[3], "OS family:     linux");
  EXPECT_EQ(lines[4], "OS version:    6.1.0");
  EXPECT_TRUE(lines[5].starts_with("Architecture:  ")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("Web view:      ")) << lines[6];
  EXPECT_EQ(lines[7], "Host ID:       " + qm::ids::host_id() + "  (stable hash of hostname; cleartext never logged)");
  // The labels are padded so that values start at column 15: "App version:" has 12 characters and
  // 3 spaces follow. A space at that index would mean that a value is missing or out of line.
  for (std::size_t i = 1; i <= 7; ++i) EXPECT_NE(lines[i][15], ' ') << "line " << i + 1;
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[10], "daily log binds session_id \u2194 user_email via the `Session started`");
  EXPECT_EQ(lines[11], "lifecycle line \u2014 search that line, then grep `[<session_id>]` to");
  EXPECT_EQ(lines[12], "scope a single user's events.");

  // The working copy has to go after a successful export too, not just after a failed one.
  EXPECT_FALSE(has_snapshot_folder(temp_.tmp()));
}

TEST_F(SupportBundle, WithoutDestinationWritesBesideTheLogFolderAndReveals) {
  write_file(log_dir_ / "quillmere.2026-01-01", "x\n");
  qm::test::LogCapture cap;
  int calls = 0;
  // Fails on purpose. The bundle is already written by then, so run() must still succeed and leave
  // only a warning.
  const auto r = qm::commands::support_bundle::run(std::nullopt, [&](const fs::path& p) -> qm::error::Result<void> {
    revealed_.push_back(p);
    ++calls;
    return qm::error::fail(qm::error::AppError::internal("no file manager"));
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The default place is the log folder's parent, so an export never lands among the logs that a
  // later one collects.
  const fs::path expected = log_dir_.parent_path() / (std::string("logs_export_") + kStamp + ".zip");
  EXPECT_EQ(*r, expected.string());
  EXPECT_TRUE(fs::is_regular_file(expected));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(revealed_.size(), 1u);
  EXPECT_EQ(revealed_[0], expected);
  const auto* warn = cap.find("export_logs: reveal_item_in_dir failed", "auth::commands");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("error"), "no file manager");
  EXPECT_EQ(warn->field("path"), expected.string());
}

TEST_F(SupportBundle, EmptyLogFolderGivesSystemInfoAlone) {
  fs::create_directories(log_dir_);
  const fs::path zip = out_ / "b.zip";
  // No reveal callback is needed, since one is used only when the destination is left out.
  ASSERT_TRUE(qm::commands::support_bundle::run(zip.string(), nullptr).has_value());
  EXPECT_EQ(entry_names(zip), std::vector<std::string>{"system-info.txt"});
}

TEST_F(SupportBundle, FailuresLeaveNoSnapshotAndNoPartialZip) {
  // No log folder at all.
  auto missing = qm::commands::support_bundle::run((out_ / "b.zip").string(), nullptr);
  // SetUp does not create the log folder, so this stage has to come before write_standard_logs().
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, qm::error::ErrorKind::Internal);
  EXPECT_EQ(missing.error().code, "internal.unspecified");
  EXPECT_EQ(missing.error().message, "log directory does not exist: " + log_dir_.string());

  // A failed check keeps its own error and writes nothing.
  write_standard_logs();
  // The wrong ending is found before any copying, so no snapshot appears.
  auto refused = qm::commands::support_bundle::run((out_ / "b.txt").string(), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, qm::error::ErrorKind::Other);
  EXPECT_FALSE(has_snapshot_folder(temp_.tmp()));

  // The archive step fails after writing: the zip and the snapshot both go.
  const fs::path zip = out_ / "b.zip";
  qm::commands::support_bundle::Hooks hooks;
  // Set inside the hook, it proves both that the hook ran and that the copy was complete by then,
  // with other.log already filtered out.
  bool snapshot_seen = false;
  hooks.archive = [&](const fs::path& dest, std::string_view text,
                      const fs::path& snapshot) -> qm::error::Result<void> {
    snapshot_seen = fs::is_regular_file(snapshot / "quillmere.2026-01-01") && !fs::exists(snapshot / "other.log");
    EXPECT_EQ(snapshot.filename(), snapshot_name());
    EXPECT_EQ(snapshot.parent_path(), temp_.tmp());
    // Writes a genuine archive before failing, so that there is a file at the destination for
    // run() to clean up.
    EXPECT_TRUE(qm::commands::support_bundle::write_zip(dest, text, snapshot).has_value());
    return qm::error::fail(
        qm::error::AppError::io("writing the archive", OsError::posix(ENOSPC, "No space left on device")));
  };
  auto failed = qm::commands::support_bundle::run(zip.string(), nullptr, hooks);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(snapshot_seen);
  // The hook's I/O error does not come through as it is: run() wraps it as an internal error with
  // its own prefix.
  EXPECT_EQ(failed.error().kind, qm::error::ErrorKind::Internal);
  EXPECT_TRUE(failed.error().message.starts_with("export_logs io failed: ")) << failed.error().message;
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(has_snapshot_folder(temp_.tmp()));

  // A blocking job that throws.
  hooks.archive = [](const fs::path&, std::string_view, const fs::path&) -> qm::error::Result<void> {
    throw std::runtime_error("boom");
  };
  // An exception from the archive step must come back as an error value. It may neither escape
  // run() nor leave the snapshot behind.
  auto panicked = qm::commands::support_bundle::run(zip.string(), nullptr, hooks);
  ASSERT_FALSE(panicked.has_value());
  EXPECT_TRUE(panicked.error().message.starts_with("export_logs join failed: ")) << panicked.error().message;
  EXPECT_FALSE(has_snapshot_folder(temp_.tmp()));

  // The snapshot folder cannot be made (a file stands in its place).
  write_file(temp_.tmp() / snapshot_name(), "in the way");
  auto blocked = qm::commands::support_bundle::run(zip.string(), nullptr);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("export_logs snapshot io failed: ")) << blocked.error().message;
  // The helper counts plain files too, so this also expects the file that stood in the way to be
  // gone.
  EXPECT_FALSE(has_snapshot_folder(temp_.tmp()));
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(SupportBundle, ArchiveThatCannotBeCreatedFails) {
  write_standard_logs();
  const fs::path snapshot = temp_.tmp() / "snap";
  // A real snapshot, so that the missing destination folder is the only thing wrong in the first
  // call.
  ASSERT_TRUE(qm::commands::support_bundle::snapshot_logs(snapshot, log_dir_).has_value());
  const auto r = qm::commands::support_bundle::write_zip(out_ / "no-such-folder" / "b.zip", "text", snapshot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, qm::error::ErrorKind::Io);
  // The reverse case: the destination is fine, but the snapshot folder to be listed does not
  // exist.
  const auto unlisted = qm::commands::support_bundle::write_zip(out_ / "b.zip", "text", temp_.tmp() / "no-snapshot");
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().kind, qm::error::ErrorKind::Io);
}

// Sharing violations and other per-file failures, injected into the copy and the open.
struct FileFault {
  int failures;  // how many calls fail before one succeeds
  OsError error;
};

TEST_F(SupportBundle, HeldFilesGetOneRetryThenAreSkipped) {
  write_standard_logs();
  const OsError sharing = OsError::windows(32, "The process cannot access the file because it is being used");
  // Keyed by file name, since the same log has one path in the log folder and another in the
  // snapshot.
  std::map<std::string, FileFault> copy_faults = {
      {"quillmere.2025-12-30", {1, sharing}},           // the retry succeeds
      {"quillmere.2025-12-31", {2, sharing}},           // held through the retry
      {"msi-update.log", {1, OsError::posix(EACCES)}},  // any other error: no retry
  };
  std::map<std::string, FileFault> open_faults = {
      {"quillmere.2026-01-01", {1, sharing}},
  };
  qm::commands::support_bundle::Hooks hooks;
  // The real operations, to which the hooks pass on every call that is not meant to fail.
  const auto real = qm::commands::support_bundle::default_file_ops();
  hooks.files.copy_file = [&](const fs::path& from, const fs::path& to) -> std::expected<void, OsError> {
    auto it = copy_faults.find(from.filename().string());
    // The count is tested before it is lowered. With 1, the first call sees 1 and fails, and the
    // second sees 0 and goes to the real copy; with 2, the retry fails as well.
    if (it != copy_faults.end() && it->second.failures-- > 0) return std::unexpected(it->second.error);
    return real.copy_file(from, to);
  };
  // Captures the fault table by reference, so assigning a new table further down changes what this
  // same hook does.
  hooks.files.open_read = [&](const fs::path& path) -> std::expected<int, OsError> {
    auto it = open_faults.find(path.filename().string());
    if (it != open_faults.end() && it->second.failures-- > 0) return std::unexpected(it->second.error);
    return real.open_read(path);
  };

  qm::test::LogCapture cap;
  const fs::path zip = out_ / "b.zip";
  ASSERT_TRUE(qm::commands::support_bundle::run(zip.string(), nullptr, hooks).has_value());

  const auto names = entry_names(zip);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"system-info.txt", "quillmere.2025-12-30", "quillmere.2026-01-01"}));
  // One wait each for the copies of 2025-12-30 and 2025-12-31 and for the opening of 2026-01-01.
  // The file held through its retry gets no second wait.
  EXPECT_EQ(waited(), std::chrono::milliseconds(150));  // three 50 ms waits on the clock, none for EACCES

  const auto* held =
      cap.find("export_logs snapshot: sharing violation persisted; logs may be incomplete during an active sync");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->field("file"), "quillmere.2025-12-31");
  EXPECT_EQ(held->field("error"), sharing.text);
  const auto* denied = cap.find("export_logs snapshot: copy failed; skipping");
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->field("file"), "msi-update.log");
  // Only the two files left out are reported. A retry that succeeds leaves no warning.
  EXPECT_EQ(cap.size(), 2u);

  // The open of an entry: held through its retry, or failing otherwise.
  open_faults = {{"quillmere.2026-01-01", {2, sharing}}, {"quillmere.2025-12-31", {1, OsError::posix(EIO)}}};
  const fs::path snapshot = temp_.tmp() / "snap";
  // Copied without the hooks, so all four logs are in this snapshot and only opening them can
  // fail.
  ASSERT_TRUE(qm::commands::support_bundle::snapshot_logs(snapshot, log_dir_).has_value());
  // Drops the warnings of the first export, so the searches below see those of write_zip alone.
  cap.clear();
  ASSERT_TRUE(qm::commands::support_bundle::write_zip(out_ / "c.zip", "text", snapshot, hooks.files).has_value());
  const auto* open_held =
      cap.find("export_logs: sharing violation persisted after retry; logs may be incomplete during an active sync");
  ASSERT_NE(open_held, nullptr);
  EXPECT_EQ(open_held->field("file"), "quillmere.2026-01-01");
  const auto* open_failed = cap.find("export_logs: open failed; skipping");
  ASSERT_NE(open_failed, nullptr);
  EXPECT_EQ(open_failed->field("file"), "quillmere.2025-12-31");
  const auto c_names = entry_names(out_ / "c.zip");
  EXPECT_EQ(std::set<std::string>(c_names.begin(), c_names.end()),
            (std::set<std::string>{"system-info.txt", "quillmere.2025-12-30", "msi-update.log"}));
}

TEST_F(SupportBundle, ReadFailureKeepsTheEntryAndTheArchive) {
  write_standard_logs();
  const fs::path snapshot = temp_.tmp() / "snap";
  ASSERT_TRUE(qm::commands::support_bundle::snapshot_logs(snapshot, log_dir_).has_value());
  qm::commands::support_bundle::FileOps ops = qm::commands::support_bundle::default_file_ops();
  // Copied out before the member is replaced; calling ops.open_read from inside the new function
  // would call itself without end.
  const auto real_open = ops.open_read;
  // A descriptor whose reads fail (a folder: EISDIR) in place of one log file.
  ops.open_read = [&](const fs::path& path) -> std::expected<int, OsError> {
    // Opening a folder read-only succeeds, and the error comes only with the first read. That
    // reaches the point where the entry has already been started.
    if (path.filename() == "quillmere.2025-12-31") return ::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return real_open(path);
  };
  qm::test::LogCapture cap;
  const fs::path zip = out_ / "b.zip";
  ASSERT_TRUE(qm::commands::support_bundle::write_zip(zip, "text", snapshot, ops).has_value());
  const auto* warn = cap.find("export_logs: read failed; skipping");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("file"), "quillmere.2025-12-31");
  // The entry stays, empty, because it was begun before the read failed. A file that cannot be
  // opened is left out altogether.
  EXPECT_EQ(entry_names(zip).size(), 5u);
  EXPECT_EQ(entry_text(zip, "quillmere.2025-12-31"), "");
  EXPECT_EQ(entry_text(zip, "quillmere.2026-01-01"), "quillmere.2026-01-01 line\n");
  // unzip -t checks every CRC and length.
  EXPECT_NE(command_output("unzip -t '" + zip.string() + "'").find("No errors detected"), std::string::npos);
}

TEST_F(SupportBundle, ReplacesAnExistingFileButNotASymlinkTarget) {
  write_standard_logs();
  const fs::path target = out_ / "precious.txt";
  write_file(target, "keep me");
  const fs::path link = out_ / "b.zip";
  // The destination itself is the link here. Writing through it would overwrite precious.txt.
  fs::create_symlink(target, link);
  ASSERT_TRUE(qm::commands::support_bundle::run(link.string(), nullptr).has_value());
  // The link must have been replaced by a regular file, with its old target untouched.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(entry_names(link).size(), 5u);
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");

  // A second export over the first archive replaces it.
  fs::remove(log_dir_ / "msi-update.log");
  ASSERT_TRUE(qm::commands::support_bundle::run(link.string(), nullptr).has_value());
  // One fewer than before, as the installer log is gone. Had the new bundle been added to the old
  // one, that entry would still be listed.
  EXPECT_EQ(entry_names(link).size(), 4u);
}

}  // namespace
