/*
 * Drives the settings store against real files in a temporary data folder: a test puts a
 * settings.json in place or leaves it out, calls the store, then checks the returned values, the
 * bytes on disk and the captured log events. Loading never reports an error here; a missing,
 * malformed or unreadable file gives defaults. A change first loads the current contents, then
 * saves the whole file by way of a .tmp file that is renamed into place. A malformed file is moved
 * to .bak so that changes can go on, while an unreadable one stays where it is and makes changes
 * fail.
 */
#include "settings/settings_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;
using qm::log::Level;

class Settings : public qm::test::TempFolderTest {
 protected:
  fs::path file() const { return temp_.local() / "Quillmere" / "settings.json"; }
  fs::path bak() const { return temp_.local() / "Quillmere" / "settings.json.bak"; }
  fs::path tmp() const { return temp_.local() / "Quillmere" / "settings.json.tmp"; }

  // The parent folder comes first because an ofstream does not create directories. The temporary
  // stream closes at the end of its statement, so the store finds the whole text on disk.
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Settings, PathIsInLocalDataElseTheTempFolder) {
  EXPECT_EQ(SettingsStore().path(), file());
  temp_.env().local_data = std::nullopt;
  EXPECT_EQ(SettingsStore().path(), temp_.tmp() / "Quillmere" / "settings.json");
  EXPECT_FALSE(fs::exists(temp_.tmp() / "Quillmere"));  // touches no file
}

TEST_F(Settings, ExtraKeyIgnoredAndSaveWritesTheExactForm) {
  write(R"({"backup_dir":"/srv/b","extra":1})");
  SettingsStore store;
  EXPECT_TRUE(store.image_processing_enabled());
  // The file has no version key, which reads as 0; the save below writes version 1 whatever was
  // loaded.
  EXPECT_EQ(store.load().version, 0u);
  EXPECT_EQ(store.backup_dir(), "/srv/b");

  ASSERT_TRUE(store.set_device_id("dev-1"));
  // The full text fixes key order, two-space indentation and the lack of a final newline. The
  // unknown "extra" key is gone, and an empty list of earlier folders is left out, whereas an
  // empty per_user is still written.
  EXPECT_EQ(read(file()),
            "{\n  \"version\": 1,\n  \"device_id\": \"dev-1\",\n  \"backup_dir\": \"/srv/b\",\n"
            "  \"image_processing_enabled\": true,\n  \"per_user\": {}\n}");
  EXPECT_FALSE(fs::exists(tmp()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Settings, NoFileGivesDefaultsAndWritesNothing) {
  SettingsStore store;
  qm::test::LogCapture cap;
  EXPECT_EQ(store.load(), SettingsFile{});
  EXPECT_FALSE(store.image_processing_enabled());
  EXPECT_EQ(store.backup_dir(), (temp_.home() / "Quillmere").string());
  // Asking for the default backup folder leaves it existing on disk, although no settings file is
  // written.
  EXPECT_TRUE(fs::is_directory(temp_.home() / "Quillmere"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(cap.size(), 0u);

  // The same store now fails where it succeeded above, so the home folder is looked up on each
  // call and not kept from construction.
  temp_.env().home = std::nullopt;
  auto no_home = store.backup_dir();
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().kind(), error::AuthError::Kind::TokenStore);
  EXPECT_EQ(no_home.error().text(), "Token store error: no home directory");
}

// A file that exists but lacks a key has other defaults than no file at all: image processing is
// on here and off when the file is missing.
TEST_F(Settings, EmptyObjectReadsSecondDefaultColumn) {
  write("{}");
  SettingsStore store;
  auto s = store.load();
  EXPECT_EQ(s.version, 0u);
  EXPECT_TRUE(s.image_processing_enabled);
  EXPECT_FALSE(s.device_id);
  EXPECT_FALSE(s.backup_dir);
  EXPECT_TRUE(s.per_user.empty());
}

TEST_F(Settings, MalformedFilesMoveToBakWithTheErrorLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null error means the message is not compared, as for text that is not JSON at all. For
  // version, 4294967296 is 2^32, one past the largest 32-bit value, and 1.0 is refused although it
  // is a whole number.
  const Case cases[] = {
      {R"({"backup_dir":"/a","backup_dir":"/b"})", "duplicate field `backup_dir`"},
      {R"({"per_user":{"u":{"has_seen_welcome_guide":true,"has_seen_welcome_guide":false}}})",
       "duplicate field `has_seen_welcome_guide`"},
      {"{not json", nullptr},
      {"[]", "invalid type: expected a settings object"},
      {R"({"version":"1"})", "invalid type for `version`: expected an unsigned 32-bit integer"},
      {R"({"version":1.0})", "invalid type for `version`: expected an unsigned 32-bit integer"},
      {R"({"version":-1})", "invalid type for `version`: expected an unsigned 32-bit integer"},
      {R"({"version":4294967296})", "invalid type for `version`: expected an unsigned 32-bit integer"},
      {R"({"device_id":5})", "invalid type for `device_id`: expected a string or null"},
      {R"({"image_processing_enabled":null})", "invalid type for `image_processing_enabled`: expected a boolean"},
      {R"({"per_user":[]})", "invalid type for `per_user`: expected an object"},
      {R"({"earlier_backup_dirs":"/a"})", "invalid type for `earlier_backup_dirs`: expected an array of strings"},
      {R"({"earlier_backup_dirs":["/a",1]})", "invalid type for `earlier_backup_dirs`: expected an array of strings"},
      {R"({"per_user":{"u":1}})", "invalid type for `per_user.u`: expected an object"},
      {R"({"per_user":{"u":{"has_seen_welcome_guide":"yes"}}})",
       "invalid type for `has_seen_welcome_guide`: expected a boolean"},
  };
  // One store serves all the cases. Each load moves the bad file away, and the .bak check against
  // the current text shows that a newer backup replaces the one from the round before.
  SettingsStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // A new capture in each round makes the count of one event cover this load alone.
    qm::test::LogCapture cap;
    EXPECT_EQ(store.load(), SettingsFile{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read(bak()), c.text);
    ASSERT_EQ(cap.size(), 1u);
    auto e = cap.events()[0];
    EXPECT_EQ(e.level, Level::error);
    EXPECT_EQ(e.message, "settings.json parse failed; preserving as .bak and returning defaults");
    EXPECT_EQ(e.field("path"), file().string());
    if (c.error != nullptr) {
      EXPECT_EQ(e.field("error"), c.error);
    }
  }

  // The next change writes a fresh file: version 1, the change, defaults elsewhere.
  write("{not json");
  // The change loads first, so the malformed text goes to .bak and the new folder is set on the
  // defaults for a missing file. That is why image processing reads false below and not true as
  // for an empty object.
  ASSERT_TRUE(store.set_backup_dir("/media/backups"));
  EXPECT_EQ(read(bak()), "{not json");
  auto s = store.load();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.backup_dir, "/media/backups");
  EXPECT_FALSE(s.device_id);
  EXPECT_FALSE(s.image_processing_enabled);
}

TEST_F(Settings, UnreadableFileReadsDefaultsButChangesFailAndKeepIt) {
  fs::create_directories(file());  // a directory where the file should be
  SettingsStore store;
  qm::test::LogCapture cap;
  EXPECT_EQ(store.load(), SettingsFile{});
  auto warn = cap.find("settings.json read failed; falling back to defaults");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, Level::warn);
  EXPECT_EQ(warn->field("error"), "Is a directory");
  EXPECT_EQ(warn->field("path"), file().string());

  // A change must know the current contents; saving defaults plus the change would lose whatever
  // could not be read. The list is built before the loop starts, so all three calls have run by
  // the first check.
  for (auto result : {store.set_backup_dir("/x"), store.clear_backup_dir(), store.set_device_id("d")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), error::AuthError::Kind::Io);
    EXPECT_EQ(result.error().text(), "IO error: Is a directory");
  }
  // Creating an id means saving it, so this getter fails like a setter, while load() still answers
  // with defaults.
  auto id = store.device_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), error::AuthError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_FALSE(fs::exists(bak()));
}

TEST_F(Settings, SaveFailuresLeaveThePreviousFile) {
  // Rename over a non-empty directory fails; the temp file is removed.
  fs::create_directories(file() / "inner");
  SettingsStore store;
  auto renamed = store.save(SettingsFile{});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), error::AuthError::Kind::Io);
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_TRUE(fs::is_directory(file() / "inner"));

  // The folder cannot be created under a plain file.
  std::ofstream(temp_.root() / "plain") << "x";
  // A path given to the constructor is used instead of the one from the environment.
  SettingsStore blocked(temp_.root() / "plain" / "Quillmere" / "settings.json");
  auto folder = blocked.save(SettingsFile{});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "IO error: Not a directory");
  EXPECT_EQ(read(temp_.root() / "plain"), "x");
}

TEST_F(Settings, DeviceIdIsCreatedOnceForConcurrentCallers) {
  write(R"({"backup_dir":"/srv/b"})");
  SettingsStore store;
  // One slot per thread: the vector is never resized while they run, so the references stay valid
  // and no lock is needed.
  std::vector<std::string> ids(16);
  {
    // The jthreads join when this block ends, so all the slots are filled before the set below
    // reads them.
    std::vector<std::jthread> threads;
    for (auto& slot : ids) {
      // A failed call stores "error". If one thread fails the set has two values; if all fail it
      // has one, which the length check catches with 5 instead of 36.
      threads.emplace_back([&store, &slot] { slot = store.device_id().value_or("error"); });
    }
  }
  const std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), 1u);
  const std::string id = *distinct.begin();
  EXPECT_EQ(id.size(), 36u);
  // A UUID has groups of 8-4-4-4-12 characters, so index 14 (8 + 1 + 4 + 1) starts the third group
  // and holds the version digit, 4 for a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(store.load().device_id, id);
  EXPECT_EQ(store.load().backup_dir, "/srv/b");
  EXPECT_EQ(store.device_id(), id);
}

TEST_F(Settings, ClearBackupDirAndPerUserPassThrough) {
  write(R"({"version":9,"backup_dir":"/old","image_processing_enabled":false,)"
        R"("per_user":{"u-2":{"has_seen_welcome_guide":true,"theme":"dark"},"u-1":{}}})");
  SettingsStore store;
  ASSERT_TRUE(store.clear_backup_dir());
  // Version 9 is accepted and saved as 1. The cleared folder moves to the earlier ones, the
  // unknown "theme" is dropped, "u-1" gets its flag written out as false, and the users keep their
  // order from the file instead of being sorted.
  EXPECT_EQ(read(file()),
            "{\n  \"version\": 1,\n  \"device_id\": null,\n  \"backup_dir\": null,\n"
            "  \"earlier_backup_dirs\": [\n    \"/old\"\n  ],\n"
            "  \"image_processing_enabled\": false,\n  \"per_user\": {\n"
            "    \"u-2\": {\n      \"has_seen_welcome_guide\": true\n    },\n"
            "    \"u-1\": {\n      \"has_seen_welcome_guide\": false\n    }\n  }\n}");
  EXPECT_EQ(store.backup_dir(), (temp_.home() / "Quillmere").string());
}

TEST_F(Settings, ChangingTheBackupFolderKeepsTheEarlierFoldersOnceEach) {
  const std::string home_default = (temp_.home() / "Quillmere").string();
  SettingsStore store;
  EXPECT_TRUE(store.earlier_backup_dirs().empty());
  // No folder was set before this, so the folder being left is the default one, and it becomes the
  // first earlier entry.
  ASSERT_TRUE(store.set_backup_dir("/srv/a"));
  ASSERT_TRUE(store.set_backup_dir("/srv/a"));  // the same folder again moves nothing
  ASSERT_TRUE(store.set_backup_dir("/srv/b"));
  EXPECT_EQ(store.earlier_backup_dirs(), (std::vector<std::string>{home_default, "/srv/a"}));
  // Going back to a folder takes it out of the earlier ones; the default counts as a folder too.
  ASSERT_TRUE(store.set_backup_dir("/srv/a"));
  EXPECT_EQ(store.earlier_backup_dirs(), (std::vector<std::string>{home_default, "/srv/b"}));
  // Clearing makes the default folder current again: "/srv/a" is added at the end and the default
  // is taken out, so [default, b] becomes [b, a].
  ASSERT_TRUE(store.clear_backup_dir());
  EXPECT_EQ(store.earlier_backup_dirs(), (std::vector<std::string>{"/srv/b", "/srv/a"}));
  EXPECT_EQ(store.backup_dir(), home_default);
  // A second store reads the list from disk, which proves that it was saved and not just held in
  // memory.
  EXPECT_EQ(SettingsStore().load().earlier_backup_dirs, (std::vector<std::string>{"/srv/b", "/srv/a"}));
}

}  // namespace
}  // namespace qm::settings
