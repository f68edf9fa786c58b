/*
 * Checks how media files are copied into a private folder for a later retry and deleted from it
 * again. stage builds the target name from a cleaned key and the source's file name, and returns
 * the path of the copy or nothing; remove accepts only paths inside that folder. The fixture
 * points the roaming folder into a scratch folder and swaps the shared environment, both of which
 * are process-wide and are put back after each test. Most tests look at the disk and the log
 * together, since failures are reported only as warnings.
 */
#include "media/retry_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env_var.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using qm::test::read_file;
using qm::test::write_file;

// The real Linux environment with the roaming folder pointed into a scratch folder.
class RetryStage : public ::testing::Test {
 protected:
  // The current environment is saved before it is replaced, because TearDown needs it. The
  // variable is set first, so it is already in place when the environment is next used.
  void SetUp() override {
    roaming_dir_.emplace("QUILLMERE_ROAMING_DATA_DIR", roaming().string());
    previous_ = qm::platform::shared_env();
    qm::platform::set_env(nullptr);
  }
  // Also undoes the fake environment that one of the tests installs, so nothing leaks into tests
  // that run later in this process.
  void TearDown() override {
    qm::platform::set_env(previous_);
    roaming_dir_.reset();
  }

  fs::path roaming() const { return scratch_.path() / "roaming"; }
  fs::path staging() const { return roaming() / "com.vellomar.quillmere" / "retry_media"; }

  qm::test::ScratchDir scratch_;
  std::optional<qm::test::ScopedEnvVar> roaming_dir_;
  std::shared_ptr<qm::platform::Env> previous_;
};

TEST_F(RetryStage, StagesUnderSanitisedKeyAndReplacesEarlierCopy) {
  const fs::path src = scratch_.path() / "x" / "IMG 0042.jpg";
  write_file(src, "first");
  const auto staged = qm::media::retry_stage::stage(src.string(), "wa_3EB0C.1_4915@s.whatsapp.net");
  ASSERT_TRUE(staged.has_value());
  // The dots and the @ of the key become underscores, then one more underscore joins it to the
  // file name, which keeps its space and its dot.
  EXPECT_EQ(*staged, (staging() / "wa_3EB0C_1_4915_s_whatsapp_net_IMG 0042.jpg").string());
  EXPECT_EQ(read_file(*staged), "first");

  // Staging again overwrites the copy, leaves no temporary file, and never touches the source.
  write_file(src, "second, longer");
  ASSERT_EQ(qm::media::retry_stage::stage(src.string(), "wa_3EB0C.1_4915@s.whatsapp.net"), staged);
  EXPECT_EQ(read_file(*staged), "second, longer");
  EXPECT_EQ(read_file(src), "second, longer");
  // Exactly one entry means that the second run reused the name and that its temporary file is
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 1);

  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  // The mask covers the special bits as well, so the folder must be open to its owner and to
  // nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RetryStage, ReplacesPlantedLinkWithoutWritingThroughIt) {
  const fs::path victim = scratch_.path() / "victim.db";
  write_file(victim, "precious");
  const fs::path src = scratch_.path() / "x" / "a.jpg";
  write_file(src, "image");
  // Creates the folder, so that the link can be planted at the exact name that key im_1 and a.jpg
  // will produce.
  ASSERT_TRUE(qm::media::retry_stage::staging_dir().has_value());
  fs::create_symlink(victim, staging() / "im_1_a.jpg");

  const auto staged = qm::media::retry_stage::stage(src.string(), "im_1");
  ASSERT_TRUE(staged.has_value());
  // Opening the target for writing would follow the link and overwrite victim.db. The link itself
  // has to be replaced by a regular file.
  EXPECT_FALSE(fs::is_symlink(*staged));
  EXPECT_EQ(read_file(*staged), "image");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(RetryStage, AlreadyStagedPathIsReturnedUnchanged) {
  const fs::path src = scratch_.path() / "x" / "IMG_1.HEIC";
  write_file(src, "heic");
  const auto staged = qm::media::retry_stage::stage(src.string(), "im_7");
  ASSERT_TRUE(staged.has_value());
  const auto mtime = fs::last_write_time(*staged);

  // A different key is used on purpose: staging again would create im_8_im_7_IMG_1.HEIC.
  // Recognising its own folder keeps names from growing with each retry.
  EXPECT_EQ(qm::media::retry_stage::stage(*staged, "im_8"), staged);
  EXPECT_EQ(fs::last_write_time(*staged), mtime);
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 1);
}

TEST_F(RetryStage, FailedCopyWarnsAndReturnsNone) {
  qm::test::LogCapture cap;
  const std::string missing = (scratch_.path() / "x" / "gone.jpg").string();
  EXPECT_EQ(qm::media::retry_stage::stage(missing, "im_1"), std::nullopt);
  const auto* warn = cap.find("retry_stage: copy to persistent staging failed; keeping original path",
                              "media::retry_stage");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, qm::log::Level::warn);
  EXPECT_EQ(warn->field("src"), missing);
  EXPECT_TRUE(warn->has_field("error"));
  // The folder is created before the copy is attempted, so it exists here but holds no partial
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 0);

  // A source without a file name stages nothing.
  EXPECT_EQ(qm::media::retry_stage::stage((scratch_.path() / "x/").string(), "im_1"), std::nullopt);
}

TEST_F(RetryStage, RemoveDeletesOnlyInsideTheFolder) {
  const fs::path src = scratch_.path() / "x" / "a.jpg";
  write_file(src, "image");
  const auto staged = qm::media::retry_stage::stage(src.string(), "im_1");
  ASSERT_TRUE(staged.has_value());
  const fs::path db = roaming() / "com.vellomar.quillmere" / "quillmere.db";
  write_file(db, "db");

  qm::test::LogCapture cap;
  // Both paths begin with the staging folder but lead out of it once the ".." parts are resolved,
  // so comparing the raw text would delete the database.
  qm::media::retry_stage::remove((staging() / ".." / "quillmere.db").string());
  qm::media::retry_stage::remove((staging() / "sub" / ".." / ".." / "quillmere.db").string());
  qm::media::retry_stage::remove(src.string());
  qm::media::retry_stage::remove(staging().string());
  // This sibling folder shares the leading characters of the staging folder, so a plain prefix
  // match would take it for inside.
  qm::media::retry_stage::remove((staging().string() + "_evil/a.jpg"));
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_TRUE(fs::is_directory(staging()));

  qm::media::retry_stage::remove(*staged);
  EXPECT_FALSE(fs::exists(*staged));
  qm::media::retry_stage::remove(*staged);  // already gone: silent
  // Covers all the calls above: refusing a path is as silent as removing a file that is already
  // gone.
  EXPECT_EQ(cap.size(), 0u);
}

TEST_F(RetryStage, RemoveNeverDeletesThroughALinkedFolder) {
  // A path outside the folder is left alone without the folder being made.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  write_file(elsewhere / "a.jpg", "keep");
  qm::media::retry_stage::remove((elsewhere / "a.jpg").string());
  EXPECT_FALSE(fs::exists(staging()));

  // A link planted where the folder belongs is refused, and nothing behind it goes.
  fs::create_directories(staging().parent_path());
  fs::create_directory_symlink(elsewhere, staging());
  qm::test::LogCapture cap;
  // By its text the path is inside the folder, but deleting it would follow the link and remove
  // the file in elsewhere. The folder itself is therefore checked first.
  qm::media::retry_stage::remove((staging() / "a.jpg").string());
  EXPECT_EQ(read_file(elsewhere / "a.jpg"), "keep");
  EXPECT_NE(cap.find("retry_stage: cannot create staging dir", "media::retry_stage"), nullptr);
}

TEST_F(RetryStage, RemoveFailureOtherThanAbsenceWarns) {
  ASSERT_TRUE(qm::media::retry_stage::staging_dir().has_value());
  const fs::path sub = staging() / "im_1_folder";
  fs::create_directories(sub);
  qm::test::LogCapture cap;
  // Only files are deleted. A directory is left in place even when it is empty, and that is
  // reported, unlike a file that is already gone.
  qm::media::retry_stage::remove(sub.string());
  const auto* warn = cap.find("retry_stage: staged-file delete failed", "media::retry_stage");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("path"), sub.string());
  EXPECT_TRUE(warn->has_field("error"));
  EXPECT_TRUE(fs::is_directory(sub));
}

TEST_F(RetryStage, NoRoamingFolderMeansNoStaging) {
  auto fake = std::make_shared<qm::test::FakeEnv>();
  qm::platform::set_env(fake);
  const fs::path src = scratch_.path() / "a.jpg";
  write_file(src, "x");
  qm::test::LogCapture cap;
  EXPECT_EQ(qm::media::retry_stage::stage(src.string(), "im_1"), std::nullopt);
  qm::media::retry_stage::remove(src.string());
  EXPECT_TRUE(fs::exists(src));
  // Having no roaming folder is treated as a normal state: unlike a failed copy, it is not logged.
  EXPECT_EQ(cap.size(), 0u);
}

struct KeyCase {
  const char* key;
  const char* want;
};

// Letters, digits, hyphens and underscores stay, and other characters become one underscore each.
// The result cannot be turned back, and different keys can meet: "a b" and "a.b" both give "a_b".
TEST_F(RetryStage, KeyGetsOneUnderscorePerCharacter) {
  const KeyCase cases[] = {
      {"im_123", "im_123"},
      {"im_né", "im_n_"},
      {"a b.c@d-e_f", "a_b_c_d-e_f"},
      {"wa_\xF0\x9F\x98\x80", "wa__"},  // a four-byte character is one
      {"x\xFFy", "x_y"},                // an invalid byte counts as one
      {"x\xE2\x82", "x__"},             // each byte of a cut-off sequence counts as one
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::media::retry_stage::sanitize_stage_key(c.key), c.want) << c.key;
  }
}

}  // namespace
