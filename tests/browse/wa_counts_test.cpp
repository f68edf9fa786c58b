/*
 * Checks count_whatsapp_rows against small chat stores built row by row, each passed in with the
 * backup folder, a server anchor, a date floor and a flag. The result is two pairs, text rows then
 * media rows; in the text pair the first number is the total and the second is what lies past the
 * anchor and the floor. WaChatStoreBuilder either places the store inside a backup, where media
 * files can be resolved, or writes it alone to a path. Sessions and media rows have to be added
 * before the messages that refer to them, because messages take their ids.
 */
#include "browse/wa_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/backup_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/wa_chat_store_builder.h"

namespace qm::browse::commands {
namespace {

namespace fs = std::filesystem;
using test::WaChatStoreBuilder;

class WaCounts : public test::TempFolderTest {
 protected:
  // Returns the id of the one session that each test hangs its messages on.
  std::int64_t chat(WaChatStoreBuilder& wa) { return wa.session({.jid = "15550100@s.whatsapp.net"}); }
};

TEST_F(WaCounts, ReadsInPlaceAndLeavesNothingBeside) {
  // The space, #, ? and % have a meaning of their own in a URI, so the store opens from this
  // folder only if the path is taken literally or escaped.
  const fs::path folder = temp_.root() / "Back up #1 ?%";
  test::BackupFixture backup(folder);
  WaChatStoreBuilder wa;
  const auto c = chat(wa);
  const auto photo = wa.media({.local_path = "Media/p.jpg", .blob = WaChatStoreBuilder::blob("jpeg")});
  wa.message({.session = c, .date = 10.0, .text = "hi"});
  wa.message({.session = c, .date = 11.0, .text = "caption", .type = std::int64_t{1}, .media = photo});
  const auto store = wa.place(backup);
  // Taken after the store is placed and before the count, so that any byte written by the count
  // shows up in the comparison.
  const std::string before = test::read_file(store);

  const auto counts = count_whatsapp_rows(store, folder, 0, 0, false);
  ASSERT_TRUE(counts);
  // The captioned photo counts twice, as text and as media: two text rows and one media row.
  EXPECT_EQ(*counts, (WaRowCounts{2, 2, 1, 1}));
  EXPECT_EQ(test::read_file(store), before);
  // SQLite puts these files next to a database it opens for writing or in WAL mode.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(store.native() + side)) << side;
  }
  // A store that cannot be opened gives no result at all, so callers can tell it from a store with
  // zero rows.
  EXPECT_FALSE(count_whatsapp_rows(folder / "missing.sqlite", folder, 0, 0, false));
}

TEST_F(WaCounts, ForwardAnchor) {
  struct Case {
    std::int64_t server_pk;
    std::int64_t local_max;
    std::int64_t anchor;
    bool clamped;
    WaRowCounts counts;
  };
  // The anchor is exclusive: with 200 only the row with key 300 is past it, so the second count is
  // 1. Checkpoint 9999 lies above the highest local key, 250, and is replaced by 0, which makes
  // all three rows count again. A checkpoint of 0 gives the same anchor without any clamping.
  const Case cases[] = {
      {9999, 250, 0, true, {3, 3, 0, 0}},
      {200, 300, 200, false, {3, 1, 0, 0}},
      {0, 300, 0, false, {3, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_pk);
    WaChatStoreBuilder wa;
    const auto s = chat(wa);
    wa.message({.session = s, .text = "a", .pk = 100});
    wa.message({.session = s, .text = "b", .pk = 200});
    // This row carries the highest key, which is what the checkpoint is compared with.
    wa.message({.session = s, .text = "c", .pk = c.local_max});
    const auto store = wa.write(temp_.root() / "ChatStorage.sqlite");
    test::LogCapture logs;
    const auto counts = count_whatsapp_rows(store, temp_.root(), c.server_pk, 0, false);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, c.counts);
    const auto* clamp = logs.find(
        "WhatsApp forward sync: server checkpoint exceeds local max — likely a cross-device backup restore. Clamping "
        "anchor to 0; server-side upsert absorbs the overlap.");
    // Checked in both directions: the warning has to be missing when the checkpoint is within
    // range.
    ASSERT_EQ(clamp != nullptr, c.clamped);
    if (clamp != nullptr) {
      EXPECT_EQ(clamp->level, log::Level::warn);
      EXPECT_EQ(clamp->field("server_last_known_pk"), std::to_string(c.server_pk));
      EXPECT_EQ(clamp->field("local_max_z_pk"), std::to_string(c.local_max));
    }
    const auto* summary = logs.find(
        "WhatsApp source-page COUNT — resolution-aware (text + media whose blob resolves); matches the sync gate");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->field("effective_anchor"), std::to_string(c.anchor));
  }
}

TEST_F(WaCounts, DateFloor) {
  struct Case {
    std::int64_t floor;
    bool applies_to_totals;
    WaRowCounts counts;  // rows dated 900 and 1000 and one without a date
  };
  // The floor is inclusive and spares undated rows: with 1000 the rows dated 1000 and undated
  // stay, giving 2. The total keeps all three rows unless applies_to_totals is set, which brings
  // it down to 2 as well.
  const Case cases[] = {
      {0, false, {3, 3, 0, 0}},
      {1000, false, {3, 2, 0, 0}},
      {1000, true, {2, 2, 0, 0}},
  };
  WaChatStoreBuilder wa;
  const auto s = chat(wa);
  wa.message({.session = s, .date = 900.0, .text = "old"});
  wa.message({.session = s, .date = 1000.0, .text = "new"});
  wa.message({.session = s, .date = nullptr, .text = "undated"});
  const auto store = wa.write(temp_.root() / "ChatStorage.sqlite");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.floor << " " << c.applies_to_totals);
    const auto counts = count_whatsapp_rows(store, temp_.root(), 0, c.floor, c.applies_to_totals);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, c.counts);
  }
}

TEST_F(WaCounts, TextAndResolvedMedia) {
  struct Case {
    const char* what;
    std::int64_t type;
    std::optional<WaChatStoreBuilder::Media> media;
    WaChatStoreBuilder::Value text;
    WaRowCounts counts;
  };
  // A photo row counts for both pairs or for neither: when its file does not resolve to a
  // non-empty blob, the caption is dropped too. A media title stands in for missing text. The
  // video has the photo's type and a good blob, yet its .mov path keeps it out.
  const Case cases[] = {
      {"captioned photo whose file resolves", 1,
       WaChatStoreBuilder::Media{.local_path = "Media/a.jpg", .blob = WaChatStoreBuilder::blob("x")}, "look",
       {1, 1, 1, 1}},
      {"titled photo whose file resolves", 1,
       WaChatStoreBuilder::Media{.local_path = "Media/t.jpg", .title = "Sunset", .blob = WaChatStoreBuilder::blob("x")},
       nullptr, {1, 1, 1, 1}},
      {"captioned photo with a zero-byte file", 1,
       WaChatStoreBuilder::Media{.local_path = "Media/b.jpg", .blob = WaChatStoreBuilder::empty_blob()}, "look",
       {0, 0, 0, 0}},
      {"photo with a crafted identifier", 1,
       WaChatStoreBuilder::Media{.local_path = "Media/c.jpg", .blob = WaChatStoreBuilder::crafted_id("../../x")},
       "look", {0, 0, 0, 0}},
      {"image without a media row", 1, std::nullopt, "look", {0, 0, 0, 0}},
      {"text", 0, std::nullopt, "hello", {1, 1, 0, 0}},
      {"text of line breaks", 0, std::nullopt, "\n\n", {0, 0, 0, 0}},
      {"video", 1, WaChatStoreBuilder::Media{.local_path = "Media/v.mov", .blob = WaChatStoreBuilder::blob("x")},
       "look", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new backup and store for each case, so the expected numbers cover exactly one message.
    test::BackupFixture backup;
    WaChatStoreBuilder wa;
    const auto s = chat(wa);
    std::optional<std::int64_t> media;
    if (c.media) media = wa.media(*c.media);
    wa.message({.session = s, .date = 10.0, .text = c.text, .type = c.type, .media = media});
    const auto counts = count_whatsapp_rows(wa.place(backup), backup.folder(), 0, 0, false);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, c.counts);
  }
}

// wa.write puts the store in a plain folder with no backup around it, so no media path can
// resolve. The photo's caption goes with it, which leaves the plain text row as the single count.
TEST_F(WaCounts, WithoutManifestOnlyTextCounts) {
  WaChatStoreBuilder wa;
  const auto s = chat(wa);
  const auto photo = wa.media({.local_path = "Media/p.jpg"});
  wa.message({.session = s, .text = "caption", .type = std::int64_t{1}, .media = photo});
  wa.message({.session = s, .text = "plain"});
  const auto store = wa.write(temp_.root() / "ChatStorage.sqlite");
  test::LogCapture logs;
  const auto counts = count_whatsapp_rows(store, temp_.root(), 0, 0, false);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (WaRowCounts{1, 1, 0, 0}));
  const auto* summary = logs.find(
      "WhatsApp source-page COUNT — resolution-aware (text + media whose blob resolves); matches the sync gate");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("manifest_wa_files"), "0");
}

TEST_F(WaCounts, OneMetadataCallPerLocalPath) {
  test::BackupFixture backup;
  WaChatStoreBuilder wa;
  const auto s = chat(wa);
  const auto shared = wa.media({.local_path = "Media/same.jpg", .blob = WaChatStoreBuilder::blob("x")});
  // These messages have no text, so they appear in the media pair alone.
  for (int i = 0; i < 100; ++i) wa.message({.session = s, .type = std::int64_t{1}, .media = shared});
  std::vector<fs::path> calls;
  whatsapp::WaFileOps ops = whatsapp::default_wa_file_ops();
  // Records each size lookup and passes it on to the default one, so the count sees real sizes
  // while the test sees how often it asked.
  ops.file_size = [&](backup::BackupFileLooks& looks, std::string_view relative) {
    calls.push_back(std::string(relative));
    return whatsapp::default_wa_file_ops().file_size(looks, relative);
  };
  const auto counts = count_whatsapp_rows(wa.place(backup), backup.folder(), 0, 0, false, ops);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (WaRowCounts{0, 0, 100, 100}));
  // The answer for a path is remembered: 100 messages share one file and cause one lookup.
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace qm::browse::commands
