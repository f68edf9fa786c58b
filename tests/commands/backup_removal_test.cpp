/*
 * Runs delete_backup and clean_encrypted_backup on real folders below a temporary home and checks
 * what is left on disk, in the retry queue and in the log. The fixture points the settings at a
 * backups folder, builds small backups in it, and can add queue rows whose staged files should
 * live or die with a backup. Deleting takes a full path, while moving aside takes only a device id
 * and finds the folder through the settings. Most checks compare the folder's complete list of
 * entries, so that removing too much fails as surely as removing too little.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/device_commands.h"
#include "db/cache_db.h"
#include "imessage/failed_store.h"
#include "media/retry_stage.h"
#include "settings/settings_store.h"
#include "state/app_state.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;

// Serves as both the backup's folder name and the device id, which are expected to be the same
// text.
constexpr std::string_view kPhone = "00008101-000A1B2C3D4E5F60";

class BackupRemoval : public test::TempFolderTest {
 protected:
  // clean_encrypted_backup is given no path, so the backup folder has to be in the settings before
  // any test body runs.
  void SetUp() override {
    state_.settings = std::make_shared<settings::SettingsStore>(temp_.local() / "settings.json");
    root_ = temp_.home() / "backups";
    fs::create_directories(root_);
    ASSERT_TRUE(state_.settings->set_backup_dir(root_.string()));
  }

  // Creates the parent folders as well, so one call can make a whole `x.discarded-1/f` tree.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The least that passes for a backup: a regular Manifest.db at the top. The nested file makes
  // sure that deletion has to go into subfolders.
  fs::path make_backup(std::string_view name) {
    const fs::path folder = root_ / name;
    touch(folder / "Manifest.db");
    touch(folder / "ab" / "ab12");
    return folder;
  }
  // Returns the names of direct children only. The set removes the dependence on
  // directory_iterator's order, which is unspecified.
  std::set<std::string> root_entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }

  // A queue row for `backup_path` whose staged copy sits in the retry folder.
  fs::path queue_row(std::int64_t id, const std::string& backup_path) {
    const fs::path src = temp_.tmp() / ("src" + std::to_string(id) + ".jpg");
    touch(src);
    const auto staged = media::retry_stage::stage(src.string(), std::to_string(id));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path. On failure the helper goes on with an empty path.
    EXPECT_TRUE(staged);
    imessage::FailedAttachmentRow row;
    row.attachment_id = id;
    row.message_id = id;
    row.chat_id = "c";
    row.file_path = staged.value_or("");
    row.filename = "f.jpg";
    // Kept exactly as the caller spelled it, which the delete test relies on to tell two rows
    // apart.
    row.backup_path = backup_path;
    const std::vector<imessage::FailedAttachmentRow> rows{row};
    EXPECT_TRUE(store().save_failed(rows));
    return staged.value_or("");
  }
  // Opens the queue afresh on each call, so checks read what is in the database. value() throws if
  // that fails, which fails the test.
  imessage::FailedStore store() const { return imessage::FailedStore::open(db::cache_db_path().value()).value(); }

  state::AppState state_;
  fs::path root_;
};

TEST_F(BackupRemoval, DeleteTakesTheFolderItsMovedAsideCopiesAndItsQueueRowsOnly) {
  const fs::path folder = make_backup(kPhone);
  const std::string u(kPhone);
  // Near misses around the pattern `<name>.discarded-`. The first two match; ".discardedX" lacks
  // the dash and "V" is another backup's name.
  for (const std::string& d : {u + ".discarded-20240301T120000Z", u + ".discarded-x", u + ".discardedX",
                               std::string("V.discarded-20240301T120000Z")}) {
    touch(root_ / d / "file");
  }
  touch(root_ / (u + ".discarded-old"));  // a file, not a folder
  const fs::path gone = queue_row(1, folder.string());
  // The same folder spelled with a trailing slash. Rows are matched on the exact text, so this one
  // and its staged file must stay.
  const fs::path kept = queue_row(2, folder.string() + "/");

  test::LogCapture cap;
  auto answer = commands::delete_backup(state_, folder.string());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  // Six entries before the call: the backup, four folders and one file. The backup and its two
  // matching folders go, which leaves these three.
  EXPECT_EQ(root_entries(), (std::set<std::string>{u + ".discardedX", u + ".discarded-old", "V.discarded-20240301T120000Z"}));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
  const auto rows = store().load_retryable().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attachment_id, 2);
  EXPECT_EQ(cap.count("deleted .discarded folder"), 2u);
  const auto* done = cap.find("deleted backup folder", "backup_delete");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("udid"), u);
}

TEST_F(BackupRemoval, TrailingSeparatorAndLinkDeleteThatBackupOnly) {
  const std::string u(kPhone);
  make_backup(u);
  touch(root_ / (u + ".discarded-1") / "f");
  touch(root_ / "W.discarded-1" / "f");  // would match an empty name
  // For a path ending in a separator, std::filesystem gives an empty filename(). The name has to
  // be taken without the slash, or this backup's own ".discarded-1" folder would not be
  // recognised.
  ASSERT_TRUE(commands::delete_backup(state_, (root_ / u).string() + "/"));
  EXPECT_EQ(root_entries(), (std::set<std::string>{"W.discarded-1"}));

  make_backup(u);
  touch(root_ / (u + ".discarded-2") / "f");
  const fs::path link = temp_.home() / "L";
  // The link lies outside the backups folder. Deleting through it must remove the real backup, the
  // copies beside that backup and the link as well.
  fs::create_directory_symlink(root_ / u, link);
  ASSERT_TRUE(commands::delete_backup(state_, link.string()));
  EXPECT_EQ(root_entries(), (std::set<std::string>{"W.discarded-1"}));
  // symlink_status looks at the link itself. A plain exists(link) follows it and would be false
  // for a dangling link too, so it would prove nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(BackupRemoval, RefusalsDeleteNothing) {
  const fs::path no_manifest = root_ / "empty";
  fs::create_directories(no_manifest / "Manifest.db");  // a folder of that name
  make_backup("relative");
  const fs::path linked_manifest = root_ / "linked";
  fs::create_directories(linked_manifest);
  // A link to a genuine Manifest.db is refused like a missing one: the check wants a regular file
  // in the folder itself.
  fs::create_symlink(root_ / "relative" / "Manifest.db", linked_manifest / "Manifest.db");
  const auto before = root_entries();
  const struct {
    std::string path;
    error::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"relative/U", error::ErrorKind::Io, "Backup path must be absolute"},
      {(root_ / "missing").string(), error::ErrorKind::Io, "Backup path does not exist"},
      {no_manifest.string(), error::ErrorKind::Device,
       "'" + no_manifest.string() + "' is not an iOS backup folder (no Manifest.db inside)"},
      {linked_manifest.string(), error::ErrorKind::Device,
       "'" + linked_manifest.string() + "' is not an iOS backup folder (no Manifest.db inside)"},
      {"/", error::ErrorKind::Device, "'/' is not an iOS backup folder (no Manifest.db inside)"},
  };
  // The "/" case counts on the machine's root folder having no Manifest.db.
  for (const auto& c : cases) {
    auto answer = commands::delete_backup(state_, c.path);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().kind, c.kind) << c.path;
    EXPECT_EQ(answer.error().message, c.message);
  }
  EXPECT_EQ(root_entries(), before);
  // root_entries() sees only the top level, so a file deep inside a backup is checked separately.
  EXPECT_TRUE(fs::exists(root_ / "relative" / "ab" / "ab12"));
}

// Tests the mapping directly, with no need to provoke real failures. Both permission codes share
// one text, and a code without a text of its own falls back to the system's description, as the
// busy case shows.
TEST(BackupRemovalMessages, ByErrorKind) {
  const struct {
    std::errc error;
    std::string message;
  } cases[] = {
      {std::errc::permission_denied, "Permission denied. The folder may be in use by another program."},
      {std::errc::operation_not_permitted, "Permission denied. The folder may be in use by another program."},
      {std::errc::no_such_file_or_directory, "Backup folder not found. It may have already been deleted."},
      {std::errc::device_or_resource_busy, "Failed to delete backup: Device or resource busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::delete_failure_message(std::make_error_code(c.error)), c.message);
}

TEST_F(BackupRemoval, CleanEncryptedMovesAsideWithoutReplacing) {
  // Held still, so both moves read the same second.
  const test::ScopedClock still(std::make_shared<time::ManualClock>());
  test::LogCapture cap;
  // The "nothing to move aside" line is logged at debug level and would not be captured without
  // this.
  cap.set_filter("debug");
  const std::string u(kPhone);
  make_backup(u);
  ASSERT_TRUE(commands::clean_encrypted_backup(state_, u));
  const auto* moved = cap.find("moved previous encrypted backup aside before retry — prior data preserved for manual recovery",
                               "encryption");
  ASSERT_NE(moved, nullptr);
  // The folder's new name is taken from the log field, then checked on disk. A missing field gives
  // an empty name, which fails the pattern.
  const std::string first = fs::path(moved->field("archived_path").value_or("")).filename().string();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(^00008101-000A1B2C3D4E5F60\.discarded-\d{8}T\d{6}Z$)"))) << first;
  EXPECT_TRUE(fs::exists(root_ / first / "Manifest.db"));

  // The same name is taken: the second copy gets "-2".
  make_backup(u);
  ASSERT_TRUE(commands::clean_encrypted_backup(state_, u));
  EXPECT_EQ(root_entries(), (std::set<std::string>{first, first + "-2"}));

  // Makes the empty "encryption" check below cover the third call only; the two real moves have
  // logged there already.
  cap.clear();
  // The folder has already been moved, so there is nothing to do, and that counts as success with
  // a null answer.
  auto answer = commands::clean_encrypted_backup(state_, u);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(cap.for_target("encryption").empty());
  const auto* nothing = cap.find("clean_encrypted_backup: nothing to move aside at " + (root_ / u).string());
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing->level, log::Level::debug);

  // An id with a leading dash is refused with a message of its own instead of being looked up as a
  // folder.
  EXPECT_EQ(commands::clean_encrypted_backup(state_, "-x").error().message, "invalid UDID: leading dash");
}

}  // namespace
}  // namespace qm::device
