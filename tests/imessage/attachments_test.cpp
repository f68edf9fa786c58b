/*
 * Follows message attachments through three stages: listing their rows from a message database,
 * finding the file behind a row, and copying found files into a staging folder. The stages share
 * one record, AttachmentDto. Listing fills in names, types and relative_path; resolution uses
 * relative_path to set source_path, through a backup's manifest or under a Mac home folder;
 * staging copies source_path and sets resolved_path. An empty source_path or resolved_path marks
 * an attachment that a stage could not provide, which by itself is not an error. Log lines are
 * checked beside the results, because they carry the reasons and counts. The final test covers the
 * date lookup for a message row.
 */
#include "imessage/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/manifest.h"
#include "db/connection.h"
#include "imessage/sms_types.h"
#include "support/backup_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace qm::imessage {
namespace {

using qm::test::read_file;
using qm::test::write_file;

namespace fs = std::filesystem;
using sms_parser::apple_date_for_rowid;
using sms_parser::extract_attachments;
using sms_parser::resolve_attachments;
using sms_parser::resolve_mac_attachments;
using sms_parser::stage_attachments;
using test::SmsDbBuilder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Listing tests loop over both layouts, so the same rows have to give the same answers whichever
// schema holds them.
constexpr backup::SmsSchema kSchemas[] = {backup::SmsSchema::Modern, backup::SmsSchema::Legacy};
// Three resolution tests find the summary by this text. If the wording of the log line changes, it
// has to change here too, or the lookup yields null and those tests stop at their ASSERT_NE.
constexpr std::string_view kUnresolvedWarn =
    "iMessage resolve_attachments: some attachments could not be resolved on disk; refs to these IDs will be "
    "dropped from the upload payload so no NULL-s3_url rows are created server-side";

// Lets a test look items up by id without relying on list order. emplace keeps the first entry for
// a rowid, so the size of the map counts distinct rowids.
std::map<std::int64_t, AttachmentDto> by_rowid(const std::vector<AttachmentDto>& items) {
  std::map<std::int64_t, AttachmentDto> out;
  for (const auto& a : items) out.emplace(a.rowid, a);
  return out;
}

// Builds an item as if resolution had already found its file, so staging tests need neither a
// database nor a manifest. Fields not set here, such as resolved_path, keep their defaults.
AttachmentDto with_source(std::int64_t rowid, std::string filename, const fs::path& source) {
  AttachmentDto a;
  a.rowid = rowid;
  a.filename = std::move(filename);
  a.source_path = source.string();
  return a;
}

class Attachments : public test::TempFolderTest {
 protected:
  // Reads the attachments of `builder` written in `schema`'s layout.
  error::Result<std::vector<AttachmentDto>> list(const SmsDbBuilder& builder, backup::SmsSchema schema,
                                                 const SmsParseOptions& options = {}) {
    // The layouts get separate file names, so a loop over both does not write one database over
    // the other. Repeated calls for one schema use the same path again, as the window test does
    // for its cases.
    const fs::path file = temp_.root() / (schema == backup::SmsSchema::Modern ? "modern.db" : "legacy.db");
    // A test describes its rows once. When the builder's own layout is not the one asked for,
    // twin() supplies the counterpart in the other layout.
    if (builder.schema() == schema) {
      builder.write(file);
    } else {
      builder.twin().write(file);
    }
    auto conn = db::Connection::open(file.string(), db::kReadOnly);
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a Result.
    EXPECT_TRUE(conn.has_value());
    return extract_attachments(*conn, schema, options);
  }

  // Only names the folder and does not create it, so tests can check whether staging made it, or
  // put a link or old files there first.
  fs::path outdir() const { return temp_.tmp() / "quillmere_attachments"; }
};

// ---- listing

TEST_F(Attachments, TypesAndNamesFromStoredRows) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto m = b.message({.text = "files", .date = test::at(2023, 1, 2)});
  // Input columns and the expected outcome for one attachment. An nullopt column is one with no
  // stored value, and an empty want_mime marks a row that must be absent from the listing.
  struct Row {
    std::int64_t rowid;
    std::optional<std::string> path;
    std::optional<std::string> transfer;
    std::optional<std::string> mime;
    std::string want_filename;
    std::string want_mime;
  };
  // The rows fix the order of choice. A transfer name beats the path's last part (row 6 gives
  // Holiday.heic), a blank one counts as absent (row 2), and with neither the name is attachment_
  // plus the rowid (row 12). A stored type is kept exactly, even against the extension (row 9), a
  // blank one counts as absent (row 8), and otherwise the extension decides in either letter case.
  // Only the last extension counts, so archive.tar.gz gives application/gzip, while .profile and
  // noext fall back to application/octet-stream.
  const Row rows[] = {
      {1, "~/Library/SMS/Attachments/aa/01/voice.CAF", std::nullopt, std::nullopt, "voice.CAF",
       "audio/x-caf"},
      {2, "~/Library/SMS/Attachments/aa/02/notes.TXT", "  ", std::nullopt, "notes.TXT", "text/plain"},
      {3, "/var/mobile/Library/SMS/Attachments/Archive.7Z", std::nullopt, std::nullopt, "Archive.7Z",
       "application/x-7z-compressed"},
      {4, "~/Library/SMS/.profile", std::nullopt, std::nullopt, ".profile", "application/octet-stream"},
      {5, "~/Library/SMS/noext", std::nullopt, std::nullopt, "noext", "application/octet-stream"},
      {6, "~/Library/SMS/IMG_0001.HEIC", "Holiday.heic", std::nullopt, "Holiday.heic", "image/heic"},
      {7, "~/Library/SMS/archive.tar.gz", std::nullopt, std::nullopt, "archive.tar.gz", "application/gzip"},
      {8, "~/Library/SMS/blank.png", std::nullopt, " \t ", "blank.png", "image/png"},
      {9, "~/Library/SMS/shout.jpg", std::nullopt, "IMAGE/PNG", "shout.jpg", "IMAGE/PNG"},
      {10, "~/Library/SMS/clip.mov", std::nullopt, std::nullopt, "clip.mov", "video/quicktime"},
      {11, "~/Library/SMS/clip.mp4", std::nullopt, "video/mp4", "", ""},  // never listed
      {12, std::nullopt, "   ", std::nullopt, "attachment_12", "application/octet-stream"},
  };
  for (const auto& r : rows) {
    // All rows hang on the same ordinary message, so a row missing from the result was left out
    // because of its own columns and not because of its message.
    b.attachment({.filename = r.path, .transfer_name = r.transfer, .mime_type = r.mime, .rowid = r.rowid},
                 {m});
  }
  for (const backup::SmsSchema schema : kSchemas) {
    SCOPED_TRACE(schema_name(schema));
    auto got = list(b, schema);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto found = by_rowid(*got);
    // Twelve rows go in and eleven must come out, the one left out being clip.mp4. The lookups
    // below find missing rows; this count also catches unexpected ones.
    EXPECT_EQ(found.size(), std::size(rows) - 1);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.rowid);
      const auto it = found.find(r.rowid);
      if (r.want_mime.empty()) {
        EXPECT_EQ(it, found.end());
        continue;
      }
      ASSERT_NE(it, found.end());
      EXPECT_EQ(it->second.filename, r.want_filename);
      EXPECT_EQ(it->second.mime_type, r.want_mime);
      EXPECT_EQ(it->second.relative_path, r.path ? backup::manifest::attachment_relative_path(*r.path) : "");
      // No size was stored, which reads as 0. Listing leaves source_path and resolved_path unset,
      // since those belong to the later stages.
      EXPECT_EQ(it->second.total_bytes, 0);
      EXPECT_FALSE(it->second.source_path || it->second.resolved_path || it->second.latitude);
    }
    // The loop takes its expected path from attachment_relative_path, so this literal pins the
    // actual form: the leading ~/ is gone and the rest is unchanged. Resolution looks up paths of
    // this form in the manifest.
    EXPECT_EQ(found.at(1).relative_path, "Library/SMS/Attachments/aa/01/voice.CAF");
  }
}

// Attachment ids match message ids, so a list of wanted ids reads as the messages that pass. The
// exception is attachment 1, linked to messages 1 and 7, which appears when either one passes.
// Messages 2, 3 and 4 (a reaction, a group event, and one with neither text nor body) are missing
// from the wanted lists throughout, while message 5 shows that a body without text is enough.
TEST_F(Attachments, ListsOnlyAttachmentsOfOrdinaryMessagesInTheWindow) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto d = [](int day) { return test::at(2023, 5, day); };
  const auto plain = b.message({.text = "a", .date = d(1)});  // 1
  const auto reaction = b.message({.text = "b", .date = d(2), .associated_type = 2000});
  const auto group_event = b.message({.text = "c", .date = d(3), .item_type = 1});
  const auto bare = b.message({.date = d(4)});  // no text, no body
  const auto with_body = b.message({.body = std::vector<std::uint8_t>{1, 2}, .date = d(5)});
  const auto undated = b.message({.text = "f"});                                         // 6, NULL date
  const auto late = b.message({.text = "g", .date = d(20)});                             // 7
  b.attachment({.filename = "~/a.jpg", .total_bytes = 321, .rowid = 1}, {plain, late});  // listed once
  b.attachment({.filename = "~/b.jpg", .rowid = 2}, {reaction});
  b.attachment({.filename = "~/c.jpg", .rowid = 3}, {group_event});
  b.attachment({.filename = "~/d.jpg", .rowid = 4}, {bare});
  b.attachment({.filename = "~/e.jpg", .rowid = 5}, {with_body});
  b.attachment({.filename = "~/f.jpg", .rowid = 6}, {undated});
  b.attachment({.filename = "~/g.jpg", .rowid = 7}, {late});

  struct Case {
    const char* label;
    SmsParseOptions options;
    std::vector<std::int64_t> want;
  };
  for (const backup::SmsSchema schema : kSchemas) {
    SCOPED_TRACE(schema_name(schema));
    // The cases are built inside the schema loop because before_date and after_date are given in
    // the layout's stored form, which stored_date works out per schema; from_date and to_date take
    // the plain value. Both rowid bounds are exclusive: after_rowid 5 drops 5 and upper_rowid 6
    // drops 6. With after_rowid 5, attachment 1 stays through message 7. from_date and to_date
    // include their own day, while after_date does not: day 5 passes from_date but fails
    // after_date. Upper date bounds keep message 6 with its NULL date, and lower ones drop it.
    const Case cases[] = {
        {"no bounds", {}, {1, 5, 6, 7}},
        {"after_rowid", {.after_rowid = 5}, {1, 6, 7}},
        {"upper_rowid", {.upper_rowid = 6}, {1, 5}},
        {"before_date keeps NULL dates",
         {.before_date = SmsDbBuilder::stored_date(d(10), schema)},
         {1, 5, 6}},
        {"from_date drops NULL dates", {.from_date = d(5)}, {1, 5, 7}},
        {"to_date", {.to_date = d(1)}, {1, 6}},
        {"after_date", {.after_date = SmsDbBuilder::stored_date(d(5), schema)}, {1, 7}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto got = list(b, schema, c.options);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Ids are collected in a vector and not a set, so an attachment listed twice, as number 1
      // could be through its two messages, would fail the comparison. Sorting removes any
      // dependence on list order.
      std::vector<std::int64_t> ids;
      for (const auto& a : *got) ids.push_back(a.rowid);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.want);
      for (const auto& a : *got) {
        if (a.rowid == 1) {
          EXPECT_EQ(a.total_bytes, 321);
        }
      }
    }
  }
}

TEST_F(Attachments, DropsRowsThatDoNotMap) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto m = b.message({.text = "x", .date = test::at(2023, 1, 1)});
  b.attachment({.filename = "~/ok.png", .rowid = 1}, {m});
  b.attachment({.filename = "~/bad.png", .rowid = 2}, {m});
  // SQLite keeps the byte ff as TEXT without checking it, but it is not valid UTF-8, so row 2
  // cannot be mapped. The two statements make the same change, one in each layout's table.
  b.raw_sql("UPDATE attachment SET filename = CAST(x'ff' AS TEXT) WHERE ROWID = 2",
            "UPDATE ZATTACHMENT SET ZFILENAME = CAST(x'ff' AS TEXT) WHERE ZROWID = 2");
  for (const backup::SmsSchema schema : kSchemas) {
    SCOPED_TRACE(schema_name(schema));
    test::LogCapture cap;
    cap.set_filter("debug");
    auto got = list(b, schema);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].rowid, 1);
    // A bad row costs only itself: the listing still succeeds, this line reports the drop, and a
    // warning sums up afterwards. The counts have to add up, here 1 dropped and 1 kept out of 2.
    const auto* row = cap.find("iMessage attachments: row dropped (mapping error)", "parse");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->field("extractor"), "extract_attachments");
    EXPECT_EQ(row->field("dropped_so_far"), "1");
    EXPECT_EQ(row->field("error_code"), "parse.row_drop");
    const auto* summary = cap.find("iMessage attachments: row-level mapping errors", "im_diag");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->level, log::Level::warn);
    EXPECT_EQ(summary->field("dropped_rows"), "1");
    EXPECT_EQ(summary->field("kept_rows"), "1");
    EXPECT_EQ(summary->field("total_rows"), "2");
  }
}

TEST_F(Attachments, ListingFailsWithoutItsTables) {
  const fs::path file = temp_.root() / "empty.db";
  // The file is a real database that opens normally but has no message table, so the failure comes
  // from preparing the query, as the message prefix shows. An absent table is an error, not an
  // empty list.
  SmsDbBuilder::write_no_message_table(file);
  auto conn = db::Connection::open(file.string(), db::kReadOnly);
  ASSERT_TRUE(conn.has_value());
  auto got = extract_attachments(*conn, backup::SmsSchema::Modern, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, error::ErrorKind::Database);
  EXPECT_THAT(got.error().message, StartsWith("Attachments prepare: "));
}

// ---- resolution in a backup

TEST_F(Attachments, ResolvesThroughTheManifest) {
  test::BackupFixture backup;
  const std::string found = "Library/SMS/Attachments/aa/01/IMG_1.HEIC";
  const std::string no_blob = "Library/SMS/Attachments/aa/02/IMG_2.HEIC";
  const std::string id = backup.add_file("MediaDomain", found, "heic bytes");
  // Adds a manifest row with no blob behind it, so the lookup succeeds and the file check fails.
  // The next file has a blob, but under another domain, and must not be found by its path alone.
  backup.add_row("MediaDomain", no_blob);
  backup.add_file("CameraRollDomain", "Library/SMS/Attachments/aa/03/IMG_3.HEIC", "elsewhere");

  std::vector<AttachmentDto> items(5);
  // One path per outcome: items 1 and 5 share a file that exists, item 2 has a row but no blob,
  // item 3 exists only in the other domain, and item 4 has no path at all. The summary must
  // therefore read 5 in total: 2 resolved, 2 not in the manifest (items 3 and 4) and 1 not on disk
  // (item 2).
  const std::string paths[] = {found, no_blob, "Library/SMS/Attachments/aa/03/IMG_3.HEIC", "", found};
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].rowid = static_cast<std::int64_t>(i + 1);
    items[i].relative_path = paths[i];
  }
  items[3].filename = "attachment_4";

  test::LogCapture cap;
  cap.set_filter("debug");
  ASSERT_TRUE(resolve_attachments(backup.folder(), backup.manifest_path(), items).has_value());
  const std::string blob = backup::manifest::blob_path(backup.folder(), id).string();
  EXPECT_EQ(items[0].source_path, blob);
  EXPECT_EQ(items[4].source_path, blob);  // a shared path resolves for both
  EXPECT_EQ(items[1].source_path, std::nullopt);
  EXPECT_EQ(items[2].source_path, std::nullopt);
  EXPECT_EQ(items[3].source_path, std::nullopt);

  const auto* summary = cap.find(kUnresolvedWarn, "im_diag");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->level, log::Level::warn);
  EXPECT_EQ(summary->field("total"), "5");
  EXPECT_EQ(summary->field("resolved"), "2");
  EXPECT_EQ(summary->field("miss_manifest"), "2");
  EXPECT_EQ(summary->field("miss_disk"), "1");
  EXPECT_NE(cap.find("Attachment not in Manifest.db: id=4 path=", "parse::sms_parser"), nullptr);
  EXPECT_NE(
      cap.find(fmt::format(
                   "Attachment file missing on disk: id=2 src={}",
                   backup::manifest::blob_path(backup.folder(), backup.file_id_for("MediaDomain", no_blob)).string()),
               "parse::sms_parser"),
      nullptr);
  // The two summaries exclude each other: a run with unresolved items gives the warning and must
  // not also claim that everything resolved.
  EXPECT_EQ(cap.find("iMessage resolve_attachments: all attachments resolved"), nullptr);
}

// A blob far over the attachment's recorded size is not that attachment: it is left unresolved (and so
// never staged or uploaded) with its reason, while a blob near its size, or one with no record, resolves.
TEST_F(Attachments, BlobFarOverItsRecordedSizeIsNotResolved) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* name;
    std::int64_t total_bytes;
    std::uint64_t on_disk;
    bool resolves;
  };
  // The cases fit a rule that refuses a blob only when it is both more than twice the record and
  // more than 1 MiB above it. 3,000 bytes is three times 1,000 but just 2,000 over, so it passes.
  // For a 2 MiB record, 4 MiB is exactly twice and passes, while one byte more is refused. A
  // record of 0 means there is nothing to compare with, so even 6 GiB resolves.
  const Case cases[] = {
      {"6 GiB in place of 322 KB", 322'000, std::uint64_t{6} << 30, false},
      {"exactly the record", 322'000, 322'000, true},
      {"three times a small record: within 1 MiB", 1'000, 3'000, true},
      {"twice and 1 MiB over", 2 * kMiB, 4 * kMiB + 1, false},
      {"twice the record, just", 2 * kMiB, 4 * kMiB, true},
      {"no recorded size", 0, std::uint64_t{6} << 30, true},
  };
  test::BackupFixture backup;
  std::vector<AttachmentDto> items;
  for (const Case& c : cases) {
    // The current item count goes into the path before the item is added, so paths run from 00 to
    // 05 and stay distinct, while rowids run from 1 to 6 in case order.
    const std::string path = fmt::format("Library/SMS/Attachments/bb/{:02}/IMG.JPG", items.size());
    const std::string id = backup.add_file("MediaDomain", path, "");
    // truncate extends the empty blob to the wanted length without writing data, so on file
    // systems with sparse files the 6 GiB cases take almost no space.
    ASSERT_EQ(::truncate(backup::manifest::blob_path(backup.folder(), id).c_str(), static_cast<off_t>(c.on_disk)), 0);
    AttachmentDto a;
    a.rowid = static_cast<std::int64_t>(items.size() + 1);
    a.relative_path = path;
    a.total_bytes = c.total_bytes;
    items.push_back(a);
  }
  test::LogCapture cap;
  ASSERT_TRUE(resolve_attachments(backup.folder(), backup.manifest_path(), items).has_value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(items[i].source_path.has_value(), cases[i].resolves) << cases[i].name;
  }
  const auto oversized =
      cap.find_all("iMessage resolve_attachments: backup file far larger than the backup records — not uploaded");
  // The first and fourth cases are the refused ones. 6 GiB is 6 × 1,073,741,824 = 6,442,450,944
  // bytes, the size logged for attachment 1.
  ASSERT_EQ(oversized.size(), 2u);
  EXPECT_EQ(oversized[0].field("attachment_id"), "1");
  EXPECT_EQ(oversized[0].field("bytes_on_disk"), "6442450944");
  EXPECT_EQ(oversized[0].field("total_bytes"), "322000");
  const auto* summary = cap.find(kUnresolvedWarn, "im_diag");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("oversized"), "2");
}

// A blob, or the sub-folder holding it, replaced by a link to a file outside the backup counts as
// missing; a blob swapped for a link after resolution is not staged. The backup folder itself may be
// a link.
TEST_F(Attachments, LinksInsideTheBackupAreNotFollowed) {
  test::BackupFixture backup;
  const fs::path secret = temp_.root() / "outside" / "secret.jpg";
  write_file(secret, "secret");
  const std::string paths[] = {"Library/SMS/Attachments/aa/01/a.jpg", "Library/SMS/Attachments/aa/02/b.jpg",
                               "Library/SMS/Attachments/aa/03/c.jpg", "Library/SMS/Attachments/aa/04/d.jpg"};
  const std::string plain = backup.add_file("MediaDomain", paths[0], "jpeg");
  const std::string swapped = backup.add_file("MediaDomain", paths[1], "jpeg 2");
  backup.add_symlink("MediaDomain", paths[2], secret);
  backup.add_in_linked_folder("MediaDomain", paths[3], temp_.root() / "outside-folder", "secret");
  // The backup is opened through a link to its folder, to show that the ban on links covers what
  // lies inside the backup and not the folder the caller names.
  const fs::path picked = temp_.root() / "picked";
  fs::create_directory_symlink(backup.folder(), picked);

  std::vector<AttachmentDto> items(4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].rowid = static_cast<std::int64_t>(i + 1);
    items[i].filename = fs::path(paths[i]).filename().string();
    items[i].relative_path = paths[i];
  }
  test::LogCapture cap;
  cap.set_filter("debug");
  ASSERT_TRUE(resolve_attachments(picked, picked / "Manifest.db", items).has_value());
  // The source path keeps the folder as the caller gave it, and is not rewritten to the link's
  // target.
  EXPECT_EQ(items[0].source_path, backup::manifest::blob_path(picked, plain).string());
  EXPECT_EQ(items[1].source_path, backup::manifest::blob_path(picked, swapped).string());
  EXPECT_EQ(items[2].source_path, std::nullopt);
  EXPECT_EQ(items[3].source_path, std::nullopt);
  const auto* summary = cap.find(kUnresolvedWarn, "im_diag");
  ASSERT_NE(summary, nullptr);
  // Items 3 (the blob is a link) and 4 (its sub-folder is a link) count as missing on disk. The
  // separate refused line covers the same two and gives the reason, so the counters overlap and
  // must not be added together.
  EXPECT_EQ(summary->field("miss_disk"), "2");
  const auto* refused = cap.find("iMessage resolve_attachments: backup files refused, counted as missing", "im_diag");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->level, log::Level::warn);
  EXPECT_EQ(refused->field("refused"), "2");
  EXPECT_THAT(refused->field("first").value_or(""),
              HasSubstr("is a symbolic link (links inside a backup are not followed)"));

  // The swap comes after resolution, so item 2 already has a source_path. Staging therefore has to
  // check for a link again when it copies, and cannot rely on the earlier check.
  fs::remove(backup.blob(swapped));
  fs::create_symlink(secret, backup.blob(swapped));
  cap.clear();
  auto staged = stage_attachments(items, outdir(), runtime::CancellationToken{});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  ASSERT_TRUE((*staged)[0].resolved_path.has_value());
  EXPECT_EQ(read_file(*(*staged)[0].resolved_path), "jpeg");
  // A refused link fails only its own item: the call succeeds, item 1 is copied and item 2 simply
  // has no staged path.
  EXPECT_EQ((*staged)[1].resolved_path, std::nullopt);
  // Reads everything in the staging folder, so the outside file's contents would be noticed under
  // whatever name they had landed.
  for (const auto& e : fs::directory_iterator(outdir())) EXPECT_NE(read_file(e.path()), "secret") << e.path();
  EXPECT_NE(cap.find("Failed to copy attachment id=2 b.jpg: " + backup::manifest::blob_path(picked, swapped).string() +
                     " is a symbolic link (links inside a backup are not followed)"),
            nullptr);
}

TEST_F(Attachments, ResolutionSummaryWhenEverythingResolves) {
  test::BackupFixture backup;
  backup.add_file("MediaDomain", "Library/a.png", "png");
  std::vector<AttachmentDto> items(1);
  items[0].rowid = 1;
  items[0].relative_path = "Library/a.png";
  test::LogCapture cap;
  ASSERT_TRUE(resolve_attachments(backup.folder(), backup.manifest_path(), items).has_value());
  const auto* info = cap.find("iMessage resolve_attachments: all attachments resolved", "im_diag");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->field("total"), "1");
  EXPECT_EQ(info->field("resolved"), "1");
  // The all-resolved summary leaves out the miss counters instead of reporting zeros.
  EXPECT_FALSE(info->has_field("miss_disk"));
}

TEST_F(Attachments, ManifestFailureLeavesTheListAlone) {
  std::vector<AttachmentDto> items(1);
  items[0].rowid = 1;
  items[0].relative_path = "Library/a.png";
  auto r = resolve_attachments(temp_.root(), temp_.root() / "Manifest.db", items);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
  EXPECT_THAT(r.error().message, StartsWith("Cannot open Manifest.db: "));
  EXPECT_EQ(items[0].source_path, std::nullopt);
  // SQLite creates a missing database when opened with its default flags, so this shows that a
  // failed lookup leaves no empty Manifest.db behind.
  EXPECT_FALSE(fs::exists(temp_.root() / "Manifest.db"));
}

// ---- resolution on a Mac

TEST_F(Attachments, MacPathsMustStayInsideTheProfileFolder) {
  const fs::path home = temp_.home();
  write_file(home / "Library/Messages/Attachments/77/voice memo.m4a", "m4a");
  write_file(home / "Library/Messages/Attachments/78/IMG.PNG", "png");
  write_file(temp_.root() / "outside.txt", "secret");
  fs::create_directories(home / "Library/Messages/Attachments/dir");

  struct Case {
    std::string relative_path;
    std::optional<fs::path> want;
  };
  // Paths are normalised before they are compared with the home folder. An absolute path with a
  // dot in it, or a relative one that goes up and comes back inside, is accepted and yields the
  // tidy path. The seventh case starts with the home folder's text yet leaves it through .., so
  // comparing raw prefixes would let it in. A folder is no attachment either, even though it
  // exists.
  const Case cases[] = {
      {backup::manifest::attachment_relative_path("~/Library/Messages/Attachments/77/voice memo.m4a"),
       home / "Library/Messages/Attachments/77/voice memo.m4a"},
      {(home / "Library/Messages/./Attachments/78/IMG.PNG").string(), home / "Library/Messages/Attachments/78/IMG.PNG"},
      {"Library/Messages/../Messages/Attachments/78/IMG.PNG", home / "Library/Messages/Attachments/78/IMG.PNG"},
      {"../../etc/hostname", std::nullopt},
      {"/etc/hostname", std::nullopt},
      {"../outside.txt", std::nullopt},
      {(home / ".." / "outside.txt").string(), std::nullopt},
      {"Library/Messages/Attachments/dir", std::nullopt},
      {"Library/Messages/Attachments/missing.png", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<AttachmentDto> items;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AttachmentDto a;
    a.rowid = static_cast<std::int64_t>(i + 1);
    a.relative_path = cases[i].relative_path;
    items.push_back(a);
  }
  test::LogCapture cap;
  cap.set_filter("debug");
  ASSERT_TRUE(resolve_mac_attachments(items).has_value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].relative_path);
    if (cases[i].want) {
      EXPECT_EQ(items[i].source_path, cases[i].want->string());
    } else {
      EXPECT_EQ(items[i].source_path, std::nullopt);
    }
  }
  const auto* info = cap.find("Mac Messages resolve_attachments", "im_diag");
  ASSERT_NE(info, nullptr);
  // Ten cases give 3 resolved and 7 missing. A path outside the home folder gets no counter of its
  // own: it is counted and logged as missing, as item 5 shows.
  EXPECT_EQ(info->field("total"), "10");
  EXPECT_EQ(info->field("resolved"), "3");
  EXPECT_EQ(info->field("missing"), "7");
  EXPECT_NE(cap.find("Mac attachment missing on disk: id=5 src=/etc/hostname", "parse::sms_parser"), nullptr);
}

TEST_F(Attachments, MacResolutionNeedsAProfileFolder) {
  // Without a home folder there is nothing to resolve against, so the whole call fails; the items
  // are not reported as missing one by one.
  temp_.env().home = std::nullopt;
  std::vector<AttachmentDto> items(1);
  auto r = resolve_mac_attachments(items);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(r.error().code, "io.unspecified");
  EXPECT_EQ(r.error().message, "Cannot resolve home directory");
}

// ---- staging

TEST_F(Attachments, StagedNames) {
  // Both names are 40 hexadecimal characters, the form of a backup file id. Staging puts the first
  // eight in front of the attachment name, with their letter case kept. A source whose name lacks
  // that form gets mac plus the rowid instead, as the voice memo does with mac77_.
  const std::string blob_a = "a1b2c3d4" + std::string(32, 'e');
  const std::string blob_b = "A1B2C3D4" + std::string(32, 'F');
  const fs::path backup = temp_.root() / "backup";
  write_file(backup / "a1" / blob_a, "first png");
  write_file(backup / "A1" / blob_b, "second png");
  write_file(temp_.home() / "Library/Messages/voice memo.m4a", "voice");
  write_file(backup / "zz" / "not-a-file-id.jpg", "jpg");

  // One x and 150 two-byte characters make 301 bytes. With mac7_ in front and .jpeg behind, the
  // full name would be 311 bytes, so it has to be shortened.
  const std::string long_stem = "x" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // 300 bytes of é
    return s;
  }();
  std::vector<AttachmentDto> items{
      with_source(90, "IMG_0002.PNG", backup / "a1" / blob_a),
      with_source(91, "IMG_0002.PNG", backup / "A1" / blob_b),
      with_source(77, "voice memo.m4a", temp_.home() / "Library/Messages/voice memo.m4a"),
      with_source(5, "a/b\\c.jpg", backup / "zz" / "not-a-file-id.jpg"),
      with_source(6, std::string("x\x01y\nz\0w.jpg", 11), backup / "zz" / "not-a-file-id.jpg"),
      with_source(7, long_stem + ".jpeg", backup / "zz" / "not-a-file-id.jpg"),
  };
  test::LogCapture cap;
  auto staged = stage_attachments(items, outdir(), runtime::CancellationToken{});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  ASSERT_EQ(staged->size(), items.size());

  const auto name_of = [&](std::size_t i) {
    return fs::path(*(*staged)[i].resolved_path).filename().string();
  };
  EXPECT_EQ(name_of(0), "a1b2c3d4_IMG_0002.PNG");
  EXPECT_EQ(name_of(1), "A1B2C3D4_IMG_0002.PNG");  // another prefix: no collision
  EXPECT_EQ(name_of(2), "mac77_voice memo.m4a");
  EXPECT_EQ(name_of(3), "mac5_a_b_c.jpg");
  EXPECT_EQ(name_of(4), "mac6_x_y_z_w.jpg");
  const std::string shortened = name_of(5);
  // 255 bytes is the usual limit for one file name. The cut comes out of the stem, so the
  // extension survives, and it must fall between characters: half of a two-byte é would fail the
  // UTF-8 check below.
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_THAT(shortened, StartsWith("mac7_x\xC3\xA9"));
  EXPECT_TRUE(shortened.ends_with(".jpeg"));
  EXPECT_TRUE(text::is_valid_utf8(shortened));

  for (const auto& a : *staged) {
    // Slashes in an attachment name must not create or reach other folders, so the copies all sit
    // directly in the staging folder. The name a/b\c.jpg became a_b_c.jpg for this reason.
    EXPECT_EQ(fs::path(*a.resolved_path).parent_path(), outdir());
    EXPECT_EQ(read_file(*a.resolved_path), read_file(*a.source_path));
  }
  EXPECT_EQ((*staged)[1].filename, "IMG_0002.PNG");  // the upload name is never changed
  struct stat st {};
  ASSERT_EQ(::stat(outdir().c_str(), &st), 0);
  // Only the owner may enter or list the staging folder, as it holds copies of message
  // attachments.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto* info = cap.find("iMessage: staged attachments for upload", "im_diag");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->field("copied"), "6");
  EXPECT_EQ(info->field("copy_fail"), "0");
}

TEST_F(Attachments, SameNameFromTwoBlobsGetsTheRowId) {
  const fs::path backup = temp_.root() / "backup";
  const std::string blob_a = "a1b2c3d4" + std::string(32, '0');
  const std::string blob_b = "a1b2c3d4" + std::string(32, '1');
  write_file(backup / "a1" / blob_a, "first");
  write_file(backup / "a1" / blob_b, "second");
  // Both blobs share their first eight characters, so the prefix cannot tell them apart. Row 90
  // takes the plain name, and rows 91 and 92 add their rowid before the extension, even though
  // those two share a blob. Row 93 is really called IMG_0002_91.PNG, which row 91 has already
  // taken, so it becomes IMG_0002_91_93.PNG. Names made with a suffix must count as taken too, or
  // row 93 would replace row 91's copy.
  std::vector<AttachmentDto> items{
      with_source(90, "IMG_0002.PNG", backup / "a1" / blob_a),
      with_source(91, "IMG_0002.PNG", backup / "a1" / blob_b),
      with_source(92, "IMG_0002.PNG", backup / "a1" / blob_b),
      with_source(93, "IMG_0002_91.PNG", backup / "a1" / blob_a),  // a real name equal to a suffixed one
  };
  auto staged = stage_attachments(items, outdir(), runtime::CancellationToken{});
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*(*staged)[0].resolved_path, (outdir() / "a1b2c3d4_IMG_0002.PNG").string());
  EXPECT_EQ(*(*staged)[1].resolved_path, (outdir() / "a1b2c3d4_IMG_0002_91.PNG").string());
  EXPECT_EQ(*(*staged)[2].resolved_path, (outdir() / "a1b2c3d4_IMG_0002_92.PNG").string());
  EXPECT_EQ(*(*staged)[3].resolved_path, (outdir() / "a1b2c3d4_IMG_0002_91_93.PNG").string());
  EXPECT_EQ(read_file(*(*staged)[0].resolved_path), "first");
  EXPECT_EQ(read_file(*(*staged)[1].resolved_path), "second");
  EXPECT_EQ(read_file(*(*staged)[3].resolved_path), "first");
}

TEST_F(Attachments, NothingToStageCreatesNoFolder) {
  runtime::CancellationToken cancelled;
  // The token is cancelled beforehand, yet the call succeeds: with no source_path on either item
  // there is no work to cancel, so the list comes back and the folder is not created.
  cancelled.cancel();
  std::vector<AttachmentDto> items(2);
  items[0].rowid = 1;
  items[1].rowid = 2;
  auto staged = stage_attachments(items, outdir(), cancelled);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->size(), 2u);
  EXPECT_FALSE(fs::exists(outdir()));
}

TEST_F(Attachments, CancelledBeforeAnyCopy) {
  write_file(temp_.root() / "src.png", "png");
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  int copies = 0;
  // Counts calls but still does the real copy, so a copy made despite the cancelled token would
  // show both in the counter and in the folder.
  const sms_parser::CopyFileFn counting = [&](const fs::path& from, const fs::path& to) {
    ++copies;
    return sms_parser::copy_new_file(from, to);
  };
  AttachmentDto no_source;
  no_source.rowid = 1;
  auto staged = stage_attachments({no_source, with_source(2, "a.png", temp_.root() / "src.png")}, outdir(),
                                  cancelled, counting);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(staged.error().message, "iMessage: while staging attachments");
  EXPECT_EQ(copies, 0);
  // With one item to copy, the folder is created before the token is honoured. Cancelling
  // therefore leaves an empty folder behind, not a missing one.
  EXPECT_TRUE(fs::is_directory(outdir()));
  EXPECT_TRUE(fs::is_empty(outdir()));
}

TEST_F(Attachments, DiskFullRemovesThePartialFileAndStops) {
  write_file(temp_.root() / "src.png", "png");
  int copies = 0;
  // Stands in for a copy that runs out of space midway: it leaves a partial file and reports
  // ENOSPC. Removing that file is the job of stage_attachments, not of the copy function.
  const sms_parser::CopyFileFn full_disk = [&](const fs::path&,
                                               const fs::path& to) -> std::expected<void, sys::OsError> {
    ++copies;
    write_file(to, "partial");
    return std::unexpected(sys::OsError::posix(ENOSPC));
  };
  auto staged = stage_attachments(
      {with_source(1, "a.png", temp_.root() / "src.png"), with_source(2, "b.png", temp_.root() / "src.png")},
      outdir(), runtime::CancellationToken{}, full_disk);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(staged.error().code, "io.disk_full");
  EXPECT_THAT(staged.error().message, HasSubstr("(staging iMessage attachments)"));
  // A full disk ends the whole call with an error, so the second item is not tried. Other copy
  // failures are counted and skipped instead, as the next test shows.
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(fs::is_empty(outdir()));
}

TEST_F(Attachments, OtherCopyFailuresAreCountedAndSkipped) {
  write_file(temp_.root() / "src.png", "png");
  test::LogCapture cap;
  auto staged = stage_attachments({with_source(1, "gone.png", temp_.root() / "missing.png"),
                                   with_source(2, "b.png", temp_.root() / "src.png")},
                                  outdir(), runtime::CancellationToken{});
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ((*staged)[0].resolved_path, std::nullopt);
  ASSERT_TRUE((*staged)[1].resolved_path.has_value());
  EXPECT_EQ(read_file(*(*staged)[1].resolved_path), "png");
  // The failed item leaves no file under the name it would have had, so the folder holds nothing
  // that lacks a matching resolved_path.
  EXPECT_FALSE(fs::exists(outdir() / "mac1_gone.png"));
  const auto warns = cap.for_target("parse::sms_parser");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::warn);
  EXPECT_THAT(warns[0].message, StartsWith("Failed to copy attachment id=1 gone.png: "));
  const auto* info = cap.find("iMessage: staged attachments for upload");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->field("copied"), "1");
  EXPECT_EQ(info->field("copy_fail"), "1");
}

TEST_F(Attachments, StagingFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = temp_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a real folder, so a check that follows links would accept it. Staging has to
  // fail as a whole here, and the link's target must stay empty.
  fs::create_directory_symlink(elsewhere, outdir());
  write_file(temp_.root() / "src.png", "png");
  auto staged = stage_attachments({with_source(1, "a.png", temp_.root() / "src.png")}, outdir(),
                                  runtime::CancellationToken{});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(staged.error().code, "io.unspecified");
  EXPECT_THAT(staged.error().message, StartsWith("Cannot create attachment output dir: "));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Attachments, ExistingDestinationIsReplacedNotWrittenThrough) {
  write_file(temp_.root() / "src.png", "new bytes");
  write_file(temp_.root() / "victim.txt", "keep me");
  ASSERT_TRUE(platform::make_private_dir(outdir()).has_value());
  // Sources without a backup file id are staged as mac, rowid and name, so the test can occupy
  // both destinations in advance: one with a link to victim.txt, one with an ordinary old file.
  // Opening the link for writing would overwrite victim.txt; the old entry has to be removed and a
  // new file created.
  fs::create_symlink(temp_.root() / "victim.txt", outdir() / "mac1_a.png");
  write_file(outdir() / "mac2_b.png", "stale");
  auto staged = stage_attachments(
      {with_source(1, "a.png", temp_.root() / "src.png"), with_source(2, "b.png", temp_.root() / "src.png")},
      outdir(), runtime::CancellationToken{});
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(read_file(temp_.root() / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(outdir() / "mac1_a.png"));
  EXPECT_EQ(read_file(outdir() / "mac1_a.png"), "new bytes");
  // A file left from before is replaced under the same name. Only names given out within the
  // current call count as taken, so no rowid suffix is added.
  EXPECT_EQ(read_file(outdir() / "mac2_b.png"), "new bytes");
}

// ---- date of a message row

TEST_F(Attachments, AppleDateForRowid) {
  const fs::path missing = temp_.root() / "missing.db";
  // Row 0 is answered with no date before the database is opened, which is why a missing path
  // gives neither an error nor a new file. Row 1 on the same path does try to open it and fails.
  auto none = apple_date_for_rowid(missing.string(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(missing));

  auto open_failure = apple_date_for_rowid(missing.string(), 1);
  ASSERT_FALSE(open_failure.has_value());
  EXPECT_EQ(open_failure.error().kind, error::ErrorKind::Database);
  EXPECT_THAT(open_failure.error().message, StartsWith("apple_date_for_rowid open: "));

  SmsDbBuilder b(backup::SmsSchema::Modern);
  // The value is far above 2^53, where a double can no longer hold every integer, so a conversion
  // through floating point would change the last digits and fail the comparisons below.
  b.message({.text = "a", .raw_date = 700'000'000'123'456'789});
  b.message({.text = "b"});  // NULL date
  const fs::path modern = temp_.root() / "modern.db";
  const fs::path legacy = temp_.root() / "legacy.db";
  const fs::path both = temp_.root() / "both.db";
  b.write(modern);
  b.twin().write(legacy);
  // Works on a copy, so the plain modern file and its twin stay as they were. This database has
  // both message tables, with date 42 for row 1 in ZMESSAGE; getting the long value back shows
  // that the modern table wins.
  SmsDbBuilder with_both = b;
  with_both.raw_sql("CREATE TABLE ZMESSAGE (ZROWID INTEGER PRIMARY KEY, ZDATE INTEGER)");
  with_both.raw_sql("INSERT INTO ZMESSAGE VALUES (1, 42)");
  with_both.write(both);

  EXPECT_EQ(apple_date_for_rowid(modern.string(), 1).value(), 700'000'000'123'456'789);
  EXPECT_EQ(apple_date_for_rowid(legacy.string(), 1).value(), 700'000'000'123'456'789);
  EXPECT_EQ(apple_date_for_rowid(both.string(), 1).value(), 700'000'000'123'456'789);

  test::LogCapture cap;
  // Row 2 exists with a NULL date and row 99 does not exist. Both give an empty result and the
  // same log line, not an error, so a caller cannot tell them apart by the return value.
  EXPECT_EQ(apple_date_for_rowid(modern.string(), 2).value(), std::nullopt);
  EXPECT_EQ(apple_date_for_rowid(modern.string(), 99).value(), std::nullopt);
  const auto lines =
      cap.find_all("apple_date_for_rowid: row missing or NULL date — caller falls back to full scan");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("rowid"), "99");

  const fs::path neither = temp_.root() / "neither.db";
  SmsDbBuilder::write_no_message_table(neither);
  auto no_table = apple_date_for_rowid(neither.string(), 1);
  ASSERT_FALSE(no_table.has_value());
  // The database opens but has neither message table, which is reported as a Parse error, unlike
  // the Database error for a file that cannot be opened.
  EXPECT_EQ(no_table.error().kind, error::ErrorKind::Parse);
  EXPECT_EQ(no_table.error().message, "apple_date_for_rowid: no known message table");
}

}  // namespace
}  // namespace qm::imessage
