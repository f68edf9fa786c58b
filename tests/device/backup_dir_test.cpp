/*
 * Checks the backup folder setting through the command functions: which paths are refused and with
 * what text, what gets stored or created, and what the disk space query answers. The prefix table
 * test calls a plain function and needs no folder. The other tests work in a temporary home with a
 * settings store of their own in state_, which carries the choice from set_backup_dir to
 * get_backup_dir. The refusal() helper turns each attempt into a text, so accepted and refused
 * paths can be compared in the same way.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/device_commands.h"
#include "settings/settings_store.h"
#include "state/app_state.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;

class BackupDir : public test::TempFolderTest {
 protected:
  void SetUp() override {
    state_.settings = std::make_shared<settings::SettingsStore>(temp_.local() / "settings.json");
  }

  // The message of a refused folder, "" when it was accepted.
  std::string refusal(const std::string& path) {
    auto answer = commands::set_backup_dir(state_, path);
    if (answer) return "";
    // Each refusal has the same kind and code, so the message is the only thing that tells one
    // reason from another.
    EXPECT_EQ(answer.error().kind, error::ErrorKind::Device);
    EXPECT_EQ(answer.error().code, qm::error::codes::device_unspecified);
    return answer.error().message;
  }

  state::AppState state_;
};

// The match is on raw bytes at the start of the path, with no check that a folder name ends there:
// "/binaries/x" gives "/bin". Case counts, so "C:\\windows\\x" gives nothing, while "/srv/etc"
// gives nothing because "/etc" is not at its start.
TEST(BackupDirPrefixes, ByteExactTableOrderNoSeparatorRule) {
  const struct {
    std::string_view path;
    std::string_view prefix;
  } cases[] = {
      {"C:\\Windows\\Temp\\x", "C:\\Windows"},
      {"C:\\WindowsStuff", "C:\\Windows"},
      {"c:\\programdata\\x", "c:\\programdata"},
      {"C:\\Program Files (x86)\\x", "C:\\Program Files"},
      {"C:\\windows\\x", ""},
      {"C:\\PROGRAMDATA\\x", ""},
      {"/usr/share/qm", "/usr"},
      {"/binaries/x", "/bin"},
      {"/sbin", "/sbin"},
      {"/srv/etc", ""},
      {"D:\\Backups", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::refused_system_prefix(c.path), c.prefix) << c.path;
}

TEST_F(BackupDir, RefusedTextsAndNothingStored) {
  const fs::path file = temp_.home() / "a-file";
  std::ofstream(file) << "x";
  // "/tmp/../etc/qm" is refused for '/etc' although its text starts with "/tmp", so the ".." is
  // resolved before the prefixes are compared. Two leading separators of either kind mean a
  // network or device path; a single backslash is merely not absolute.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/usr/share/qm", "backup_dir: path under system directory '/usr' is not allowed"},
      {"/binaries/x", "backup_dir: path under system directory '/bin' is not allowed"},
      {"/tmp/../etc/qm", "backup_dir: path under system directory '/etc' is not allowed"},
      {"//srv/share", "backup_dir: network or device paths are not allowed"},
      {"\\\\srv\\share", "backup_dir: network or device paths are not allowed"},
      {"\\\\?\\C:\\Backups", "backup_dir: network or device paths are not allowed"},
      {"backups", "backup_dir: must be an absolute path"},
      {"\\Backups", "backup_dir: must be an absolute path"},
      {file.string(), "backup_dir: not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.message) << c.path;
  // A refused path must not reach the store, so after nine refusals the setting is still unset.
  EXPECT_FALSE(state_.settings->load().backup_dir);
  // The validator itself refuses an empty path; set_backup_dir takes the same text as a request to
  // clear the setting.
  EXPECT_EQ(commands::validate_backup_dir("").error().message, "backup_dir: empty path");
}

TEST_F(BackupDir, MissingFolderIsCreatedStoredAsGivenAndClearedBackToTheDefault) {
  // Not normalised: the trailing separator and the "." stay in the stored text.
  const std::string chosen = (temp_.home() / "New" / "Deep" / "." / "Backups").string() + "/";
  EXPECT_EQ(refusal(chosen), "");
  EXPECT_TRUE(fs::is_directory(chosen));
  // Writability is tested with a file of this name, which must be gone again once the folder is
  // accepted.
  EXPECT_FALSE(fs::exists(fs::path(chosen) / ".qm-write-probe"));
  EXPECT_EQ(commands::get_backup_dir(state_)->get<std::string>(), chosen);

  ASSERT_TRUE(commands::set_backup_dir(state_, ""));
  const fs::path fallback = temp_.home() / "Quillmere";
  EXPECT_EQ(commands::get_backup_dir(state_)->get<std::string>(), fallback.string());
  // The default folder has to exist on disk by now, not just be named in the answer.
  EXPECT_TRUE(fs::is_directory(fallback));
}

TEST_F(BackupDir, UnwritableFolderAndAPlantedProbeLink) {
  const fs::path locked = temp_.home() / "locked";
  fs::create_directory(locked);
  // Read and execute without write: the folder can be entered and listed, but no file can be
  // created in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so the refusal can be expected only from other
  // users.
  if (::geteuid() != 0) {
    EXPECT_TRUE(refusal(locked.string()).starts_with("backup_dir: not writable: "));
  }
  fs::permissions(locked, fs::perms::owner_all);

  // The probe never writes through a link of its name: the target keeps its bytes.
  const fs::path target = temp_.home() / "precious";
  std::ofstream(target) << "keep me";
  const fs::path folder = temp_.home() / "planted";
  fs::create_directory(folder);
  fs::create_symlink(target, folder / ".qm-write-probe");
  (void)refusal(folder.string());
  // Whether the planted folder is accepted is left open; only the content of the link's target is
  // checked.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(BackupDir, CheckDiskSpaceCommand) {
  // Both volumes contain the path, and the answer must come from the deeper one (20 of 200), not
  // from "/" (10 of 100). The asked folder does not exist, so the query has to work from the path
  // alone. The mount point is canonical in case the temporary home is reached through a link.
  temp_.env().volume_list = {platform::Volume{"/", 100, 10}, platform::Volume{fs::canonical(temp_.home()), 200, 20}};
  auto space = commands::check_disk_space(state_, (temp_.home() / "no" / "such" / "dir").string());
  ASSERT_TRUE(space) << space.error().message;
  EXPECT_EQ(space->dump(), R"({"freeBytes":20,"totalBytes":200})");

  auto empty = commands::check_disk_space(state_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, error::ErrorKind::Device);
  EXPECT_EQ(empty.error().code, qm::error::codes::device_unspecified);
  EXPECT_EQ(empty.error().message, "disk_space: empty path");
}

}  // namespace
}  // namespace qm::device
