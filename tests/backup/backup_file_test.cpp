#include "backup/backup_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/bench_tools.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace qm::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kBlobId = "ab00000000000000000000000000000000000001";
constexpr std::string_view kLinkId = "ab00000000000000000000000000000000000002";
constexpr std::string_view kFolderId = "ab00000000000000000000000000000000000003";
constexpr std::string_view kFifoId = "ab00000000000000000000000000000000000004";
constexpr std::string_view kLinkedSubId = "cd00000000000000000000000000000000000005";

std::string relative(std::string_view id) { return std::string(id.substr(0, 2)) + "/" + std::string(id); }

// A backup with one blob and one of each kind of thing that is not a file of the backup: a link to
// a file outside, a folder, a FIFO, and a sub-folder that is a link to a folder outside.
class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(backup() / "Manifest.db", "manifest");
    test::write_file(backup() / relative(kBlobId), "blob");
    test::write_file(outside() / "secret.txt", "secret");
    test::write_file(outside() / std::string(kLinkedSubId), "secret");
    fs::create_symlink(outside() / "secret.txt", backup() / relative(kLinkId));
    fs::create_directories(backup() / relative(kFolderId));
    ASSERT_EQ(::mkfifo((backup() / relative(kFifoId)).c_str(), 0600), 0);
    fs::create_directory_symlink(outside(), backup() / "cd");
  }

  fs::path backup() const { return scratch_.path() / "backup"; }
  fs::path outside() const { return scratch_.path() / "outside"; }

  test::ScratchDir scratch_;
};

TEST_F(BackupFiles, OnlyRegularFilesReachedWithoutLinksAreRead) {
  const struct {
    std::string relative;
    std::optional<BackupFileProblem> problem;  // nothing: read
    std::string refused;                       // what the message names
  } cases[] = {
      {"Manifest.db", std::nullopt, ""},
      {relative(kBlobId), std::nullopt, ""},
      {relative(kLinkId), BackupFileProblem::link, relative(kLinkId)},
      {relative(kLinkedSubId), BackupFileProblem::link, "cd"},
      {relative(kFolderId), BackupFileProblem::not_regular, relative(kFolderId)},
      {relative(kFifoId), BackupFileProblem::not_regular, relative(kFifoId)},
      {"Manifest.db/x", BackupFileProblem::not_regular, "Manifest.db"},
      {"ab/ab00000000000000000000000000000000000009", BackupFileProblem::missing, ""},
      {"../outside/secret.txt", BackupFileProblem::missing, ""},
      {"ab//" + std::string(kBlobId), BackupFileProblem::missing, ""},
      {"./Manifest.db", BackupFileProblem::missing, ""},
      {"", BackupFileProblem::missing, ""},
  };
  auto folder = BackupFolder::open(backup());
  ASSERT_TRUE(folder) << folder.error().message();
  BackupFileLooks looks(backup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto st = folder->stat_file(c.relative);
    auto fd = folder->open_file(c.relative);
    const auto looked = looks.stat_file(c.relative);
    ASSERT_EQ(looked.has_value(), !c.problem);
    if (!c.problem) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(looked->st_ino, st->st_ino);
      char buffer[16] = {};
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      EXPECT_EQ(static_cast<std::uintmax_t>(n), fs::file_size(backup() / c.relative));
      EXPECT_EQ(static_cast<std::uintmax_t>(st->st_size), fs::file_size(backup() / c.relative));
      continue;
    }
    ASSERT_FALSE(st);
    ASSERT_FALSE(fd);
    EXPECT_EQ(st.error().problem, *c.problem);
    EXPECT_EQ(fd.error().problem, *c.problem);
    EXPECT_EQ(looked.error().problem, *c.problem);
    if (!c.refused.empty()) {
      EXPECT_EQ(fd.error().path, (backup() / c.refused).string());
    }
  }
  // Many at once, by one listing per folder, tell the same.
  std::vector<std::string_view> all;
  for (const auto& c : cases) all.push_back(c.relative);
  BackupFileLooks listed(backup());
  const auto problems = listed.regular_files(all);
  ASSERT_EQ(problems.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(problems[i], cases[i].problem) << all[i];

  const auto link = folder->open_file(relative(kLinkId));
  EXPECT_EQ(link.error().message(),
            (backup() / relative(kLinkId)).string() + " is a symbolic link (links inside a backup are not followed)");
  EXPECT_EQ(link.error().os_error().code, ELOOP);
  EXPECT_EQ(folder->open_file("ab/ab00000000000000000000000000000000000009").error().os_error().kind(),
            sys::OsErrorKind::not_found);
}

// A backup's blobs lie in up to 256 folders: the descriptors a pass over them holds do not grow with
// the folders it meets.
TEST(BackupFileLooksDescriptors, APassOverEveryBlobFolderHoldsABoundedNumber) {
  test::ScratchDir scratch;
  const auto held_after_pass = [&](int folders) {
    const fs::path backup = scratch.path() / fmt::format("backup-{}", folders);
    std::vector<std::string> relatives;
    for (int k = 0; k < folders; ++k) {
      const std::string shard = fmt::format("{:02x}", k);
      relatives.push_back(shard + "/" + shard + std::string(38, '0'));
      test::write_file(backup / relatives.back(), "blob");
    }
    const long before = test::open_descriptor_count();
    BackupFileLooks looks(backup);
    for (const auto& r : relatives) EXPECT_TRUE(looks.stat_file(r)) << r;
    BackupFileLooks listed(backup);
    const std::vector<std::string_view> all(relatives.begin(), relatives.end());
    for (const auto& problem : listed.regular_files(all)) EXPECT_FALSE(problem);
    return test::open_descriptor_count() - before;
  };
  const long few = held_after_pass(16);
  const long every = held_after_pass(256);
  EXPECT_EQ(few, 2 * (16 + 1));
  EXPECT_EQ(every, 2 * static_cast<long>(kBackupLooksKeptFolders + 1)) << "256 folders held " << every;
}

// The rule is about what lies inside the backup: the folder the user picked may be a link.
TEST_F(BackupFiles, TheBackupFolderItselfMayBeALink) {
  const fs::path picked = scratch_.path() / "picked";
  fs::create_directory_symlink(backup(), picked);
  auto folder = BackupFolder::open(picked);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->open_file(relative(kBlobId)));
  EXPECT_TRUE(open_backup_file(picked / relative(kBlobId)));
  EXPECT_TRUE(stat_backup_file(picked / "Manifest.db"));
  EXPECT_EQ(open_backup_file(picked / relative(kLinkId)).error().problem, BackupFileProblem::link);
  EXPECT_EQ(BackupFolder::open(scratch_.path() / "absent").error().problem, BackupFileProblem::missing);
}

TEST(BackupPaths, SplitIntoTheBackupFolderAndThePartInsideIt) {
  const std::string id(kBlobId);
  const struct {
    std::string path;
    std::string folder;
    std::string relative;
  } cases[] = {
      {"/b/ab/" + id, "/b", "ab/" + id},
      {"/b/Manifest.db", "/b", "Manifest.db"},
      {"/b/cd/" + id, "/b/cd", id},                    // not under its own sub-folder
      {"/b/ab/not-an-identifier", "/b/ab", "not-an-identifier"},
      {"Manifest.db", "", "Manifest.db"},
  };
  for (const auto& c : cases) {
    const BackupPath split = split_backup_path(c.path);
    EXPECT_EQ(split.folder, fs::path(c.folder)) << c.path;
    EXPECT_EQ(split.relative, c.relative) << c.path;
  }
}

// A database of the backup is read through the descriptor opened after the check: what comes to lie
// at its name later is never read, and a link is refused before SQLite sees anything.
TEST_F(BackupFiles, DatabasesAreReadThroughTheCheckedFile) {
  const fs::path manifest = backup() / "Manifest.db";
  fs::remove(manifest);
  for (const auto& [file, word] : {std::pair{manifest, "inside"}, std::pair{outside() / "other.db", "outside"}}) {
    auto conn = db::Connection::open(file.native(), db::kReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(std::string("CREATE TABLE t(w TEXT); INSERT INTO t VALUES ('") + word + "')"));
  }
  auto read_word = [](db::Connection& conn) {
    auto st = conn.prepare("SELECT w FROM t");
    if (!st || !st->step()) return std::string("?");
    return st->row().get<std::string>(0).value_or("?");
  };

  auto conn = open_backup_db(manifest);
  ASSERT_TRUE(conn) << conn.error().text;
  fs::remove(manifest);
  fs::create_symlink(outside() / "other.db", manifest);
  EXPECT_EQ(read_word(*conn), "inside");
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(manifest.native() + side)) << side;

  auto linked = open_backup_db(manifest);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, SQLITE_CANTOPEN);
  EXPECT_THAT(linked.error().text, HasSubstr("Manifest.db is a symbolic link (links inside a backup are not followed)"));
}

TEST_F(BackupFiles, CopiesRefuseLinksAndLeaveNothingBehind) {
  const fs::path to = scratch_.path() / "copy";
  ASSERT_TRUE(copy_backup_file(backup() / relative(kBlobId), to));
  EXPECT_EQ(test::read_file(to), "blob");
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const std::string_view id : {kLinkId, kLinkedSubId}) {
    const fs::path again = scratch_.path() / ("copy-" + std::string(id));
    const auto refused = copy_backup_file(backup() / relative(id), again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ELOOP);
    EXPECT_FALSE(fs::exists(fs::symlink_status(again)));
  }
}

// Sources of a staging copy: files the kernel copies itself, and descriptors where copy_file_range
// fails or answers nothing (a pipe, a file of another file system type, procfs), which must still be
// copied whole, from the descriptor's current offset.
TEST(CopyToNewFile, CopiesFromTheOffsetWhateverTheKernelCanCopy) {
  test::ScratchDir scratch;
  std::string big(300 * 1024 + 7, '\0');  // more than one block of the buffered copy
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::string cmdline = test::read_file("/proc/self/cmdline");
  struct Source {
    const char* name;
    std::function<int()> open;  // the descriptor, positioned where the copy starts
    std::string expected;
  };
  const auto regular = [&](const char* name, const std::string& content, off_t offset) {
    const fs::path path = scratch.path() / name;
    test::write_file(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(fd, offset, SEEK_SET);
    return fd;
  };
  const auto in_memory = [&](const std::string& content) {
    // tmpfs behind a memfd: copy_file_range to the test's folder crosses file system types.
    const int fd = ::memfd_create("source", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  };
  const std::vector<Source> sources = {
      {"regular file", [&] { return regular("big", big, 0); }, big},
      {"regular file from an offset", [&] { return regular("offset", "skip-this", 5); }, "this"},
      {"empty file", [&] { return regular("empty", "", 0); }, ""},
      {"memfd of another file system", [&] { return in_memory(big); }, big},
      {"pipe",
       [&] {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         EXPECT_EQ(::write(fds[1], "piped", 5), 5);
         ::close(fds[1]);
         return fds[0];
       },
       "piped"},
      {"procfs file", [] { return ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); }, cmdline},
  };
  int n = 0;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    const int fd = source.open();
    ASSERT_GE(fd, 0);
    const fs::path to = scratch.path() / fmt::format("copy-{}", n++);
    const auto copied = copy_to_new_file(fd, to);
    ::close(fd);
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(test::read_file(to), source.expected);
  }
}

// A staging copy only ever makes a new file: a destination planted as a link to a blob of the
// backup, or left behind, is refused and the backup keeps its bytes.
TEST_F(BackupFiles, CopiesNeverWriteThroughTheirDestination) {
  const fs::path blob = backup() / relative(kBlobId);
  const fs::path planted = scratch_.path() / "planted";
  fs::create_symlink(blob, planted);
  const fs::path left = scratch_.path() / "left";
  test::write_file(left, "stale");
  for (const fs::path& to : {planted, left}) {
    SCOPED_TRACE(to.filename().string());
    const auto refused = copy_backup_file(backup() / relative(kBlobId), to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
  }
  EXPECT_EQ(test::read_file(blob), "blob");
  EXPECT_EQ(test::read_file(left), "stale");
}

}  // namespace
}  // namespace qm::backup
