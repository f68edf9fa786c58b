/*
 * Follows WhatsApp media from the chat store to a staged copy. Messages are parsed into items,
 * each item's path is looked up in the backup manifest to find its blob, and staging copies the
 * found blobs into an output folder. The stages share the item list: resolving fills blob_path,
 * staging reads it and fills staged_path, and an empty value means that stage did not succeed for
 * the item. Tests replace single file operations to force errors or record access, and use
 * temporary folders throughout. The last test covers a separate lookup of a message's date.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/backup_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/wa_chat_store_builder.h"
#include "whatsapp/wa_parser.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;
using test::BackupFixture;
using test::WaChatStoreBuilder;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps only the
// permission bits; if the call fails, the zeroed struct yields 0.
unsigned media_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Compares path text only and never touches the disk, so it cannot notice links. Normalising first
// matters: "/b/x/../../c" becomes "/c", which is "../c" relative to "/b" and therefore outside.
bool media_inside(const fs::path& root, const fs::path& p) {
  const auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

class WaMedia : public test::TempFolderTest {
 protected:
  // One chat whose messages carry `media` (all images), read through the reader.
  std::vector<WaMediaItem> read_items(WaChatStoreBuilder& wa, const std::vector<WaChatStoreBuilder::Media>& media) {
    // The messages must be added before the store is placed in the backup, because the parser
    // reads that placed copy.
    const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
    for (const auto& m : media) {
      wa.message({.session = chat, .date = 1.0, .type = std::int64_t{1}, .media = wa.media(m)});
    }
    const auto store = wa.place(backup_);
    auto r = wa_parser::parse(backup_.folder().native(), store.native(), 0, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
    EXPECT_TRUE(r) << r.error().message;
    // A failed parse is already recorded above; the empty list then lets the caller's size check
    // stop the test before it indexes an item.
    return r ? r->media_items : std::vector<WaMediaItem>{};
  }

  // Only the path is built here. Staging has to create the folder, which lets tests check whether
  // it did so and put something else in its place beforehand.
  fs::path out_dir() const { return temp_.tmp() / "quillmere_wa_media"; }

  test::BackupFixture backup_;
  // Stays uncancelled for the ordinary staging calls; the cancellation test uses a token of its
  // own.
  runtime::CancellationToken token_;
};

TEST_F(WaMedia, ManifestLookupInChunksOf500) {
  std::vector<std::string> paths;
  std::vector<WaMediaItem> items;
  // 1001 is two full chunks of 500 plus one path, so both the full and the partly filled query are
  // exercised. The manifest stores these paths with a "Message/" prefix that the item's local path
  // lacks.
  for (int i = 0; i < 1001; ++i) {
    WaMediaItem item;
    item.z_pk = i + 1;
    item.local_path = "Media/" + std::to_string(i) + ".jpg";
    paths.push_back("Message/" + *item.local_path);
    items.push_back(item);
  }
  backup_.add_rows(BackupFixture::kWhatsAppDomain, paths);

  test::LogCapture logs;
  // The trace has to exist before the lookup, as the number of paths per query shows only in the
  // SQL text.
  test::SqliteTrace trace;
  ASSERT_TRUE(wa_parser::resolve_media(backup_.manifest_path(), backup_.folder(), items));
  std::vector<bool> tails;
  for (const auto& sql : trace.statements()) {
    if (sql.find("FROM Files WHERE +domain = ?1 AND relativePath IN") == std::string::npos) continue;
    // The domain takes parameter 1, so 500 paths use 2 to 501 and the list ends in "?501)". The
    // third query holds a single path and lacks that ending, which gives true, true, false.
    tails.push_back(sql.find("?501)") != std::string::npos);
  }
  EXPECT_EQ(tails, (std::vector<bool>{true, true, false}));
  const auto perf = logs.find_all("[PERF] WA manifest lookup");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].field("paths"), "1001");
  // Found counts manifest rows, not files on disk, so it reaches 1001 although no item gets a
  // blob.
  EXPECT_EQ(perf[0].field("found"), "1001");
  // The rows have no blobs: every item stays unresolved.
  for (const auto& item : items) EXPECT_EQ(item.blob_path, std::nullopt);
}

TEST_F(WaMedia, OnlyPresentNonEmptyBlobsResolve) {
  WaChatStoreBuilder wa;
  test::LogCapture logs;
  logs.set_filter("debug");
  // Five ways a blob can stand: with content, empty, listed but absent, not listed at all, and
  // large but sparse. The last one resolves, since its size counts and not what its bytes contain.
  const auto items = read_items(wa, {{.local_path = "Media/ok.jpg", .blob = WaChatStoreBuilder::blob("jpeg")},
                                     {.local_path = "Media/empty.jpg", .blob = WaChatStoreBuilder::empty_blob()},
                                     {.local_path = "Media/gone.jpg", .blob = WaChatStoreBuilder::missing_blob()},
                                     {.local_path = "Media/none.jpg"},
                                     {.local_path = "Media/big.jpg", .blob = WaChatStoreBuilder::sparse_blob(1 << 20)}});
  ASSERT_EQ(items.size(), 5u);
  std::vector<bool> resolved;
  for (const auto& item : items) resolved.push_back(item.blob_path.has_value());
  EXPECT_EQ(resolved, (std::vector<bool>{true, false, false, false, true}));
  // The builder numbers its files from one, so item 0 belongs to file 1.
  EXPECT_EQ(items[0].blob_path, backup_.blob(wa.file_id(1)).native());
  EXPECT_NE(logs.find("WA media is zero-byte: " + backup_.blob(wa.file_id(2)).native()), nullptr);
  EXPECT_NE(logs.find("WA media missing on disk: " + backup_.blob(wa.file_id(3)).native()), nullptr);
  EXPECT_NE(logs.find("WA media not in Manifest.db: Message/Media/none.jpg"), nullptr);
}

// A blob far over the size the chat store records for it is not that medium and is not uploaded.
TEST_F(WaMedia, BlobFarOverItsRecordedSizeIsNotResolved) {
  WaChatStoreBuilder wa;
  test::LogCapture logs;
  // The value is widened before the shift because 6 GiB does not fit in 32 bits. The file is
  // sparse, so it reports 6442450944 bytes without needing that much disk space.
  const std::uintmax_t six_gib = std::uintmax_t{6} << 30;
  using Store = WaChatStoreBuilder;
  // The comparison leaves some room: 3,000 bytes against a recorded 1,000 still resolve, while 6
  // GiB against 322,000 does not. Without a recorded size there is nothing to compare with, so the
  // same 6 GiB is accepted.
  const auto items = read_items(
      wa, {{.local_path = "Media/huge.jpg", .file_size = std::int64_t{322'000}, .blob = Store::sparse_blob(six_gib)},
           {.local_path = "Media/near.jpg", .file_size = std::int64_t{1'000}, .blob = Store::sparse_blob(3'000)},
           {.local_path = "Media/unrecorded.jpg", .blob = Store::sparse_blob(six_gib)}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].blob_path, std::nullopt);
  EXPECT_TRUE(items[1].blob_path.has_value());
  EXPECT_TRUE(items[2].blob_path.has_value());
  const auto* warn = logs.find("WA resolve_media: backup file far larger than the chat store records — not uploaded");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("bytes_on_disk"), "6442450944");
  EXPECT_EQ(warn->field("file_size"), "322000");
}

TEST_F(WaMedia, CraftedIdentifiersNeverLeaveTheBackup) {
  test::write_file(backup_.folder().parent_path() / "outside", "secret");
  std::vector<fs::path> touched;
  WaFileOps ops = default_wa_file_ops();
  // Notes each path whose size is asked for and then does the real work, so the list shows which
  // files the resolver looked at, not just what it returned.
  ops.file_size = [&](backup::BackupFileLooks& looks, std::string_view relative) {
    touched.push_back(backup_.folder() / std::string(relative));
    return default_wa_file_ops().file_size(looks, relative);
  };
  std::vector<WaMediaItem> items(3);
  items[0].local_path = "Media/a.jpg";
  items[1].local_path = "Media/b.jpg";
  items[2].local_path = "Media/c.jpg";
  // The last argument is the row's file identifier. One climbs out of the folder and the other
  // contains a slash; both rows are treated as if the manifest did not list the file.
  backup_.add_row(BackupFixture::kWhatsAppDomain, "Message/Media/a.jpg", "../../outside");
  backup_.add_row(BackupFixture::kWhatsAppDomain, "Message/Media/b.jpg", "ab/cd");
  const auto good = backup_.add_file(BackupFixture::kWhatsAppDomain, "Message/Media/c.jpg", "x");

  test::LogCapture logs;
  logs.set_filter("debug");
  ASSERT_TRUE(wa_parser::resolve_media(backup_.manifest_path(), backup_.folder(), items, ops));
  EXPECT_EQ(items[0].blob_path, std::nullopt);
  EXPECT_EQ(items[1].blob_path, std::nullopt);
  EXPECT_EQ(items[2].blob_path, backup_.blob(good).native());
  EXPECT_NE(logs.find("WA media not in Manifest.db: Message/Media/a.jpg"), nullptr);
  EXPECT_NE(logs.find("WA media not in Manifest.db: Message/Media/b.jpg"), nullptr);
  // One access for three items: the two malformed identifiers were turned down before any path
  // made from them was looked at. Checking only the results would miss a lookup that happened and
  // then failed.
  ASSERT_EQ(touched.size(), 1u);
  for (const auto& p : touched) EXPECT_TRUE(media_inside(backup_.folder(), p)) << p;
}

// A blob, or its sub-folder, that is a link to a file outside the backup counts as missing; a blob
// swapped for a link after resolution is not staged.
TEST_F(WaMedia, LinksInsideTheBackupAreNotFollowed) {
  const fs::path secret = temp_.root() / "outside" / "secret.jpg";
  test::write_file(secret, "secret");
  const std::string names[] = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  // The four items cover an ordinary blob, one that is replaced later, a blob that is itself a
  // link, and a blob inside a linked folder.
  std::vector<WaMediaItem> items(4);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].local_path = "Media/" + names[i];
  const auto plain = backup_.add_file(BackupFixture::kWhatsAppDomain, "Message/Media/a.jpg", "jpeg");
  const auto swapped = backup_.add_file(BackupFixture::kWhatsAppDomain, "Message/Media/b.jpg", "jpeg 2");
  backup_.add_symlink(BackupFixture::kWhatsAppDomain, "Message/Media/c.jpg", secret);
  backup_.add_in_linked_folder(BackupFixture::kWhatsAppDomain, "Message/Media/d.jpg", temp_.root() / "outside-folder",
                               "secret");

  test::LogCapture logs;
  ASSERT_TRUE(wa_parser::resolve_media(backup_.manifest_path(), backup_.folder(), items));
  EXPECT_EQ(items[0].blob_path, backup_.blob(plain).native());
  EXPECT_EQ(items[1].blob_path, backup_.blob(swapped).native());
  EXPECT_EQ(items[2].blob_path, std::nullopt);
  EXPECT_EQ(items[3].blob_path, std::nullopt);
  const auto* refused = logs.find("WA resolve_media: backup files refused, counted as missing");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->level, log::Level::warn);
  // Counts the linked blob and the blob in the linked folder. They share one warning with a total.
  EXPECT_EQ(refused->field("refused"), "2");

  // The item still holds the path resolved earlier, and that path now names a link. Staging must
  // therefore check again at copy time and cannot rely on the earlier result.
  fs::remove(backup_.blob(swapped));
  fs::create_symlink(secret, backup_.blob(swapped));
  logs.clear();
  // One refused blob does not fail the run: the call succeeds, the other item is copied, and the
  // refused one gets a warning and no staged path.
  ASSERT_TRUE(wa_parser::stage_wa_media(items, out_dir(), token_));
  ASSERT_TRUE(items[0].staged_path.has_value());
  EXPECT_EQ(test::read_file(*items[0].staged_path), "jpeg");
  EXPECT_EQ(items[1].staged_path, std::nullopt);
  // Reads every staged file, because an unset staged_path alone would not prove that nothing was
  // copied.
  for (const auto& e : fs::recursive_directory_iterator(out_dir())) {
    if (e.is_regular_file()) {
      EXPECT_NE(test::read_file(e.path()), "secret") << e.path();
    }
  }
  EXPECT_NE(logs.find("Failed to copy WA media b.jpg: " + backup_.blob(swapped).native() +
                      " is a symbolic link (links inside a backup are not followed)"),
            nullptr);
}

TEST_F(WaMedia, StagesSameNamesApartInPrivateFolders) {
  WaChatStoreBuilder wa;
  // Two blobs share the name "IMG.jpg", the third path ends in "..", and the fourth item has no
  // blob and must be passed over.
  auto items = read_items(wa, {{.local_path = "Media/a/IMG.jpg", .blob = WaChatStoreBuilder::blob("first")},
                               {.local_path = "Media/b/IMG.jpg", .blob = WaChatStoreBuilder::blob("second")},
                               {.local_path = "Media/c/..", .blob = WaChatStoreBuilder::blob("dots")},
                               {.local_path = "Media/d/x.jpg"}});
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(wa_parser::stage_wa_media(items, out_dir(), token_));
  // The paths are dereferenced below, so the test has to stop here if one is unset.
  ASSERT_TRUE(items[0].staged_path && items[1].staged_path && items[2].staged_path);
  EXPECT_EQ(items[3].staged_path, std::nullopt);
  const fs::path a(*items[0].staged_path);
  const fs::path b(*items[1].staged_path);
  EXPECT_EQ(a.filename(), "IMG.jpg");
  EXPECT_EQ(b.filename(), "IMG.jpg");
  // Both copies keep the original file name, so they can differ only in the folder that holds
  // them.
  EXPECT_NE(a, b);
  EXPECT_EQ(test::read_file(a), "first");
  EXPECT_EQ(test::read_file(b), "second");
  // A name that is no file name falls back to the blob's identifier.
  EXPECT_EQ(fs::path(*items[2].staged_path).filename(), wa.file_id(3));
  // The output folder and the folder around each copy are open to the owner alone, and the copy
  // can be read and written by the owner only.
  EXPECT_EQ(media_mode(out_dir()), 0700u);
  EXPECT_EQ(media_mode(a.parent_path()), 0700u);
  EXPECT_EQ(media_mode(a), 0600u);

  // Staging again replaces each blob's own copy.
  ASSERT_TRUE(wa_parser::stage_wa_media(items, out_dir(), token_));
  EXPECT_EQ(test::read_file(a), "first");
}

TEST_F(WaMedia, StagingFolderThatIsALinkIsRefused) {
  WaChatStoreBuilder wa;
  auto items = read_items(wa, {{.local_path = "Media/IMG.jpg", .blob = WaChatStoreBuilder::blob("x")}});
  const fs::path target = temp_.root() / "elsewhere";
  fs::create_directories(target);
  // The output path exists but is a link to another folder. Staging must fail as a whole and leave
  // the target empty, since following the link would put media outside the chosen place.
  fs::create_directory_symlink(target, out_dir());
  auto staged = wa_parser::stage_wa_media(items, out_dir(), token_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().code, error::codes::io_unspecified);
  EXPECT_TRUE(staged.error().message.starts_with("Cannot create WA media output dir: ")) << staged.error().message;
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(items[0].staged_path, std::nullopt);
}

TEST_F(WaMedia, CopyFailures) {
  WaChatStoreBuilder wa;
  const std::vector<WaChatStoreBuilder::Media> media = {
      {.local_path = "Media/1/IMG.jpg", .blob = WaChatStoreBuilder::blob("one")},
      {.local_path = "Media/2/IMG.jpg", .blob = WaChatStoreBuilder::blob("two")},
      {.local_path = "Media/3/IMG.jpg", .blob = WaChatStoreBuilder::blob("three")}};
  // Parsed once and copied for each case, because staging writes its results into the items.
  const auto read = read_items(wa, media);
  struct Case {
    int error;
    bool fails;
  };
  for (const Case c : {Case{ENOSPC, true}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.error);
    // Clears the copies left by the previous case, so each one starts without an output folder.
    fs::remove_all(out_dir());
    auto items = read;
    int calls = 0;
    fs::path partial;
    WaFileOps ops = default_wa_file_ops();
    // The second copy leaves two bytes at its destination and then fails, like a write cut short.
    // Staging has to remove that remnant, or a truncated file could pass for a finished one. The
    // other calls do a real copy.
    ops.copy_file = [&](const fs::path& from, const fs::path& to) -> std::expected<void, sys::OsError> {
      if (++calls != 2) return default_wa_file_ops().copy_file(from, to);
      partial = to;
      test::write_file(to, "tw");
      return std::unexpected(sys::OsError::posix(c.error));
    };
    test::LogCapture logs;
    auto staged = wa_parser::stage_wa_media(items, out_dir(), token_, ops);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(items[0].staged_path.has_value());
    EXPECT_EQ(items[1].staged_path, std::nullopt);
    // A full disk ends the run after two calls, since later copies would most likely fail too; the
    // first item keeps its staged path. A permission error concerns one file, so it costs a
    // warning and the third item is still staged.
    if (c.fails) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().code, error::codes::io_disk_full);
      EXPECT_EQ(items[2].staged_path, std::nullopt);
      EXPECT_EQ(calls, 2);
    } else {
      ASSERT_TRUE(staged) << staged.error().message;
      EXPECT_TRUE(items[2].staged_path.has_value());
      const auto warned = logs.with_prefix("Failed to copy WA media IMG.jpg: ");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::warn);
    }
  }
}

TEST_F(WaMedia, CancelledAndEmptyStaging) {
  WaChatStoreBuilder wa;
  auto items = read_items(wa, {{.local_path = "Media/IMG.jpg", .blob = WaChatStoreBuilder::blob("x")},
                               {.local_path = "Media/gone.jpg"}});
  // Cancelled before either call, which makes the order of staging's own steps visible.
  runtime::CancellationToken cancelled;
  cancelled.cancel();

  // Nothing resolved: success, no folder, whatever the token says.
  std::vector<WaMediaItem> unresolved{items[1]};
  ASSERT_TRUE(wa_parser::stage_wa_media(unresolved, out_dir(), cancelled));
  EXPECT_FALSE(fs::exists(out_dir()));

  // With something to copy, the folder is made before the token is checked. The call therefore
  // reports cancellation but leaves an empty folder behind.
  auto staged = wa_parser::stage_wa_media(items, out_dir(), cancelled);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(staged.error().message, "WhatsApp: while staging media");
  EXPECT_TRUE(fs::is_directory(out_dir()));
  EXPECT_TRUE(fs::is_empty(out_dir()));
  EXPECT_EQ(items[0].staged_path, std::nullopt);
}

TEST_F(WaMedia, AppleSecondsForAMessage) {
  WaChatStoreBuilder wa;
  const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
  // The fraction is cut off, not rounded: 700000000.9 must read back as 700000000. The keys are
  // set explicitly so that the lookups below can name them.
  wa.message({.session = chat, .date = 700000000.9, .text = "a", .pk = 5});
  wa.message({.session = chat, .date = nullptr, .text = "b", .pk = 6});
  const auto store = wa.write(temp_.root() / "copy.sqlite");

  test::SqliteTrace trace;
  test::LogCapture logs;
  // Key 0 returns no value before the store is opened. The path does not exist, yet there is no
  // error, no SQL statement and no log line.
  auto none = wa_parser::apple_secs_for_pk((temp_.root() / "missing.sqlite").native(), 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(trace.statements().empty());
  EXPECT_EQ(logs.size(), 0u);

  const auto five = wa_parser::apple_secs_for_pk(store.native(), 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, std::optional<std::int64_t>{700000000});
  // Row 6 exists with a NULL date and row 99 does not exist. Both give success without a value,
  // and the log line names the key, because the caller then falls back to a full backfill.
  for (const std::int64_t pk : {6, 99}) {
    logs.clear();
    auto r = wa_parser::apple_secs_for_pk(store.native(), pk);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
    const auto* line =
        logs.find("apple_secs_for_pk: row missing or NULL date — caller falls back to full-archive backfill");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("pk"), std::to_string(pk));
  }
  // The same absent file with a real key is an error, so a store that cannot be opened is not
  // mistaken for a row without a date.
  auto missing = wa_parser::apple_secs_for_pk((temp_.root() / "missing.sqlite").native(), 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("apple_secs_for_pk open: ")) << missing.error().message;
}

}  // namespace
}  // namespace qm::whatsapp
