/*
 * Checks the totals of visible messages and countable attachments in a message database, and how
 * many of them are new since a date floor. One fixture mixes rows that count with rows that must
 * not, and both tests draw on it: the first through the whole count, the second by running the
 * media query directly with its parameters and an optional backup folder. With a folder given, an
 * attachment also needs its file in the backup to be counted.
 */
#include "browse/imessage_row_counts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/immutable_db.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"

namespace qm::row_count_tests {
namespace {

using backup::open_immutable_db;
using backup::SmsSchema;
using browse::count_imessage_attachments;
using browse::count_imessage_rows;
using browse::imessage_media_count_sql;
using test::at;
using test::SmsDbBuilder;

class ImessageRowCounts : public test::TempFolderTest {};
class ImessageAttachments : public test::TempFolderTest {};

// Visible and invisible messages, countable and other media, one of them undated.
SmsDbBuilder row_count_fixture(SmsSchema schema) {
  // Counted as messages are "hello", the tab, "vid" and "note". The lone object placeholder, the
  // three spaces, the reaction and the message without text are not, though the placeholder's and
  // the memo's attachments still count as media.
  SmsDbBuilder b(schema);
  const auto chat = b.chat({.identifier = "+15550100"});
  b.message({.text = "hello", .date = at(2022, 1, 1), .chats = {chat}});
  const auto heic = b.message({.text = "\uFFFC", .date = at(2022, 3, 1), .chats = {chat}});
  // The upper-case type here and the upper-case extension of the memo, which has no type, both
  // count, so matching must ignore case and fall back to the file name.
  b.attachment({.filename = "~/Library/SMS/Attachments/ab/x.jpg", .mime_type = "IMAGE/JPEG"}, {heic});
  b.message({.text = "   ", .date = at(2022, 3, 2), .chats = {chat}});
  b.message({.text = "\t", .date = at(2022, 3, 3), .chats = {chat}});
  const auto reaction = b.message({.text = "lol", .date = at(2022, 3, 4), .associated_type = 2001, .chats = {chat}});
  b.attachment({.filename = "~/Library/SMS/Attachments/ab/r.jpg", .mime_type = "image/jpeg"}, {reaction});
  const auto memo = b.message({.date = at(2022, 3, 5), .chats = {chat}});
  b.attachment({.filename = "~/Library/SMS/Attachments/ab/memo.CAF"}, {memo});
  const auto mov = b.message({.text = "vid", .date = at(2022, 3, 6), .chats = {chat}});
  b.attachment({.filename = "~/Library/SMS/Attachments/ab/v.mov", .mime_type = "video/quicktime"}, {mov});
  // Has no date, so it is in the total but drops out of the new figure once a floor is set.
  b.message({.text = "note", .chats = {chat}});
  return b;
}

TEST_F(ImessageRowCounts, TotalsNewFiguresAndSchemas) {
  test::BackupFixture backup;
  const auto b = row_count_fixture(SmsSchema::Modern);
  b.write(temp_.root() / "modern.db");
  b.twin().write(temp_.root() / "legacy.db");
  // hello, the tab, vid, note; the JPEG and the memo (never the reaction's photo or the video).
  const auto all = count_imessage_rows(temp_.root() / "modern.db", 0, 0, 0, std::nullopt);
  ASSERT_TRUE(all);
  // The order is total messages, new messages, total media, new media. A floor of 0 means no
  // floor, so even the undated message is new.
  EXPECT_EQ(*all, (browse::ImessageRowCounts{4, 4, 2, 2}));

  // A floor drops the undated message and those before it.
  const auto floor = SmsDbBuilder::stored_date(at(2022, 3, 3), SmsSchema::Modern);
  // The same moment in both units, since the count takes a floor for each schema and uses the one
  // that fits the file. The floor is inclusive: the tab, sent exactly then, and "vid" are the 2
  // new messages, and the memo is the 1 new attachment.
  const auto legacy_floor = SmsDbBuilder::stored_date(at(2022, 3, 3), SmsSchema::Legacy);
  EXPECT_EQ(count_imessage_rows(temp_.root() / "modern.db", 0, legacy_floor, floor, std::nullopt),
            (browse::ImessageRowCounts{4, 2, 2, 1}));
  EXPECT_EQ(count_imessage_rows(temp_.root() / "legacy.db", 0, legacy_floor, floor, std::nullopt),
            (browse::ImessageRowCounts{4, 2, 2, 1}));
  // Before 2001 every dated message is new.
  EXPECT_EQ(count_imessage_rows(temp_.root() / "modern.db", 0, -662'774'400, -662'774'400'000'000'000, std::nullopt),
            (browse::ImessageRowCounts{4, 3, 2, 2}));

  // With both message tables present, the modern one is read, as the logged schema shows.
  SmsDbBuilder::write_both_tables(temp_.root() / "both.db");
  SmsDbBuilder::write_no_message_table(temp_.root() / "none.db");
  test::LogCapture logs;
  const auto both = count_imessage_rows(temp_.root() / "both.db", 0, 0, 0, std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_EQ(logs.find("iMessage source-page COUNT — messages (text content) and media (attachment files) reported "
                      "separately")
                ->field("schema"),
            "modern");
  // Cleared so that the size checked below covers the failing call alone.
  logs.clear();
  // A file without a message table cannot be counted; the one line says why.
  EXPECT_FALSE(count_imessage_rows(temp_.root() / "none.db", 0, 0, 0, std::nullopt));
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.find("message database: a table or key column the readers need is missing")->field("missing"),
            "message");
}

TEST_F(ImessageAttachments, FileResolutionShapesAndParameters) {
  test::BackupFixture backup;
  row_count_fixture(SmsSchema::Modern).write(temp_.root() / "sms.db");
  backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/x.jpg", "jpeg");
  auto conn = open_immutable_db(temp_.root() / "sms.db");
  ASSERT_TRUE(conn);
  const std::string media = imessage_media_count_sql(SmsSchema::Modern);
  // The media query takes two parameters. Passing three must fail instead of returning a count,
  // with or without a backup folder.
  const std::int64_t two[] = {0, 0};
  const std::int64_t three[] = {0, 0, 0};
  EXPECT_EQ(count_imessage_attachments(*conn, media, two, std::nullopt), 2);
  EXPECT_EQ(count_imessage_attachments(*conn, media, two, backup.folder()), 1);  // the memo's file is not there
  EXPECT_FALSE(count_imessage_attachments(*conn, media, three, std::nullopt));
  EXPECT_FALSE(count_imessage_attachments(*conn, media, three, backup.folder()));

  test::LogCapture logs;
  // This query cannot be joined to file lookups, so it runs as given and the folder is ignored. It
  // counts the 4 attachment rows of the fixture, although just one of their files is in the
  // backup.
  EXPECT_EQ(count_imessage_attachments(*conn, "SELECT COUNT(*) FROM attachment WHERE ?1 = ?2", two, backup.folder()),
            4);
  EXPECT_NE(logs.find("attachment count query has an unexpected shape — counting without file resolution"), nullptr);
}

}  // namespace
}  // namespace qm::row_count_tests
