/*
 * Stages backup media into temp folders and cleans them up again, on real files, links and a cache
 * database. Staging has to end in a folder open to its owner alone, or fail when something else
 * already holds the folder's name. Cleanup leaves the iMessage folder in place while a failed
 * attachment still waits in the retry store. The last test covers the sweep that removes old parse
 * copies by file name.
 */
#include "sync/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/temp_copies.h"
#include "db/cache_db.h"
#include "imessage/failed_store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::sync {
namespace {

namespace fs = std::filesystem;

class RunWorkspace : public test::TempFolderTest {
 protected:
  fs::path attachments() const { return temp_.tmp() / kAttachmentsFolder; }

  // One attachment whose backup file exists.
  std::vector<imessage::AttachmentDto> one_attachment() {
    const fs::path blob = temp_.root() / "blob";
    test::write_file(blob, "jpeg bytes");
    imessage::AttachmentDto a;
    a.rowid = 1;
    a.filename = "IMG_1.JPG";
    a.source_path = blob.string();
    return {a};
  }

  // Leaves one row in the iMessage retry store, pointing at the file x that the cleanup test
  // writes. It returns void because the ASSERT macros leave a function with a bare return.
  void queue_one_failed_attachment() {
    auto path = db::cache_db_path();
    ASSERT_TRUE(path.has_value());
    auto store = imessage::FailedStore::open(*path);
    ASSERT_TRUE(store.has_value());
    imessage::FailedAttachmentRow row;
    row.attachment_id = 9;
    row.message_id = 3;
    row.chat_id = "chat";
    row.file_path = (attachments() / "x").string();
    row.filename = "x";
    ASSERT_TRUE(store->save_failed(std::span<const imessage::FailedAttachmentRow>(&row, 1)).has_value());
  }

  // Null when the capture holds no such line, so callers assert on the pointer before reading a
  // field.
  static const test::CapturedEvent* perf_line(const test::LogCapture& logs) {
    return logs.find("[PERF] iMessage attachment staging", kSyncAllTarget);
  }

  runtime::CancellationToken cancel_;
};

TEST_F(RunWorkspace, StagingTimesTheCopyIntoAPrivateFolder) {
  {
    test::LogCapture logs;
    // An empty list still counts as a staging run: it succeeds and writes the timing line.
    const auto staged = stage_imessage_attachments({}, cancel_);
    ASSERT_TRUE(staged.has_value());
    const auto* line = perf_line(logs);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("ok"), "true");
    EXPECT_TRUE(line->has_field("ms"));
  }
  test::LogCapture logs;
  const auto staged = stage_imessage_attachments(one_attachment(), cancel_);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  ASSERT_TRUE((*staged)[0].resolved_path.has_value());
  // The mask keeps the permission bits alone; what is left must be exactly 0700, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(attachments()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RunWorkspace, StagingRefusesWhatLiesUnderTheFolderName) {
  const fs::path elsewhere = temp_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Puts a plain file under the name first, then a link to a real directory. A check that follows
  // the link would take it for a usable folder.
  for (const bool link : {false, true}) {
    // The link of the second pass cannot be created while the file of the first still holds the
    // name.
    fs::remove_all(attachments());
    if (link) {
      fs::create_directory_symlink(elsewhere, attachments());
    } else {
      test::write_file(attachments(), "a file");
    }
    test::LogCapture logs;
    const auto staged = stage_imessage_attachments(one_attachment(), cancel_);
    ASSERT_FALSE(staged.has_value()) << (link ? "link" : "file");
    EXPECT_TRUE(staged.error().message.starts_with("Cannot create attachment output dir: ")) << staged.error().message;
    const auto* line = perf_line(logs);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("ok"), "false");
  }
  // Had staging written through the link, the copy would have landed here.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RunWorkspace, WhatsAppStagingCopiesIntoItsOwnPrivateFolderOrRefusesALink) {
  const fs::path blob = temp_.root() / "wa-blob";
  test::write_file(blob, "opus bytes");
  whatsapp::WaMediaItem item;
  item.z_pk = 4;
  item.message = 40;
  item.local_path = "Media/voice.opus";
  item.blob_path = blob.string();
  {
    test::LogCapture logs;
    const auto staged = stage_wa_media({item}, cancel_);
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    ASSERT_TRUE((*staged)[0].staged_path.has_value());
    EXPECT_TRUE(fs::path(*(*staged)[0].staged_path).string().starts_with((temp_.tmp() / kWaMediaFolder).string()));
    EXPECT_EQ(test::read_file(*(*staged)[0].staged_path), "opus bytes");
    EXPECT_EQ(fs::status(temp_.tmp() / kWaMediaFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto* line = logs.find("[PERF] WA media staging", kSyncAllTarget);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("ok"), "true");
  }
  const fs::path elsewhere = temp_.root() / "wa-elsewhere";
  fs::create_directories(elsewhere);
  // The first half left a real folder under this name, which has to go before a link can take its
  // place.
  fs::remove_all(temp_.tmp() / kWaMediaFolder);
  fs::create_directory_symlink(elsewhere, temp_.tmp() / kWaMediaFolder);
  const auto refused = stage_wa_media({item}, cancel_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Cannot create WA media output dir: ")) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RunWorkspace, CleanupKeepsTheFolderWhileRetriesWait) {
  fs::create_directories(attachments());
  test::write_file(attachments() / "x", "copy");
  queue_one_failed_attachment();
  {
    test::LogCapture logs;
    cleanup_temp_attachments();
    const auto* kept = logs.find("temp attachments kept — media still queued for retry (next run re-sends it)", "resync");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->field("queued"), "1");
    EXPECT_EQ(test::read_file(attachments() / "x"), "copy");
  }
  auto store = imessage::FailedStore::open(*db::cache_db_path());
  ASSERT_TRUE(store.has_value());
  const std::int64_t ids[] = {9};
  ASSERT_TRUE(store->remove_succeeded(ids).has_value());
  test::LogCapture logs;
  cleanup_temp_attachments();
  EXPECT_FALSE(fs::exists(attachments()));
  cleanup_temp_attachments();  // absent now: nothing to say
  cleanup_temp_wa_media();
  // Covers the three calls since this capture opened: the removal that does something is as silent
  // as the two that find nothing.
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(RunWorkspace, CleanupRemovesALinkNotItsTarget) {
  const fs::path target = temp_.root() / "target";
  fs::create_directories(target);
  test::write_file(target / "keep.jpg", "mine");
  fs::create_directory_symlink(target, temp_.tmp() / kWaMediaFolder);
  cleanup_temp_wa_media();
  // symlink_status looks at the link itself. A plain exists would follow it and miss a link whose
  // target had vanished.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_.tmp() / kWaMediaFolder)));
  EXPECT_EQ(test::read_file(target / "keep.jpg"), "mine");
}

TEST_F(RunWorkspace, CleanupGoesOnWithoutACacheDatabase) {
  fs::create_directories(temp_.tmp() / kWaMediaFolder);
  // Without a data folder there is no path for the cache database and so no retry store to ask;
  // the media folder goes all the same.
  temp_.env().roaming_data = std::nullopt;
  cleanup_temp_wa_media();
  EXPECT_FALSE(fs::exists(temp_.tmp() / kWaMediaFolder));
}

TEST_F(RunWorkspace, SweepRemovesOnlyMatchingPlainFiles) {
  const fs::path tmp = temp_.tmp();
  // Covers an empty middle part and the side files SQLite can leave beside a database: -wal, -shm
  // and -journal.
  const std::vector<std::string> removed = {"quillmere_sms_parse_0f.db", "quillmere_sms_parse_.db",
                                            "quillmere_sms_parse_0f.db-wal", "quillmere_sms_parse_0f.db-shm",
                                            "quillmere_sms_parse_0e.db-journal"};
  for (const auto& name : removed) test::write_file(tmp / name, "x");
  // Near misses that must stay: another extension, an unknown tail after .db, and the prefix in
  // capitals. The last has a number of its own, so it stays a separate file even where the file
  // system ignores case.
  for (const char* name :
       {"quillmere_sms_parse_0f.sqlite", "quillmere_sms_parse_0f.db-x", "QUILLMERE_SMS_PARSE_1.db"}) {
    test::write_file(tmp / name, "x");
  }
  // A directory stays although its name fits the pattern.
  fs::create_directories(tmp / "quillmere_sms_parse_d.db");
  backup::remove_stale_temp_copies(tmp, kSmsParseCopyPrefix);
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const char* kept : {"quillmere_sms_parse_0f.sqlite", "quillmere_sms_parse_0f.db-x", "QUILLMERE_SMS_PARSE_1.db",
                           "quillmere_sms_parse_d.db"}) {
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
  }
}

}  // namespace
}  // namespace qm::sync
