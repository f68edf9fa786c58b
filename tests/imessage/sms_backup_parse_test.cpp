/*
 * Tests reading messages out of a phone backup, out of the Mac's own chat.db, and through SQLite's
 * immutable mode. The backup tests build a folder with a manifest and an sms.db, call
 * parse_imessage_backup and compare the ROWIDs returned; many also check that no working copy
 * stays in the temp folder, whether the parse succeeded or failed. The snapshot tests do the same
 * for mac_messages_snapshot, which shifts its ids by a fixed offset. Databases are made by
 * SmsDbBuilder, so each expected id follows from the dates and ids given to it.
 */
#include "imessage/sms_backup_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/immutable_db.h"
#include "backup/manifest.h"
#include "imessage/mac_snapshot.h"
#include "support/address_book_builder.h"
#include "support/backup_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::at;
using test::SmsDbBuilder;

// Must match the logged message exactly, dash included, as the backfill test looks the line up by
// this text.
constexpr std::string_view kFallback =
    "iMessage backfill: date lookup for first_known_id failed — falling back to full-archive backfill";

// The order is whatever the file system gives, so a caller that compares several names must sort
// them. A folder that does not exist makes the iterator throw.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Matching on the prefix also finds files that SQLite leaves beside a copy, such as one ending in
// .db-journal.
bool any_copy_in(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.starts_with("quillmere_sms_parse_")) return true;
  }
  return false;
}

std::vector<std::int64_t> rowids(const SmsParseResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& m : r.messages) out.push_back(m.rowid);
  return out;
}

class SmsBackupParse : public test::TempFolderTest {
 protected:
  // Messages 1..5, one a day from 2023-06-01 10:00:00, in one chat.
  static SmsDbBuilder five_days(backup::SmsSchema schema) {
    // The handle is made before the chat, and the chat before the messages, because each step
    // needs the id returned by the one before. The messages set no ROWID and get 1 to 5 in the
    // order added.
    SmsDbBuilder b(schema);
    const auto kai = b.handle("+15550001");
    const auto chat = b.chat({.identifier = "+15550001", .handles = {kai}});
    for (int d = 1; d <= 5; ++d) {
      b.message({.text = "m" + std::to_string(d), .date = at(2023, 6, d, 10), .handle = kai, .chats = {chat}});
    }
    return b;
  }
};

TEST_F(SmsBackupParse, FailuresLeaveNoCopy) {
  {  // no sms.db row: nothing is created at all
    test::BackupFixture backup;
    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "parse.unspecified");
    EXPECT_EQ(r.error().message, "sms.db not found in Manifest.db");
    // Stricter than the checks below: the temp folder must be empty, not just free of copies,
    // since the parse stops at the manifest.
    EXPECT_TRUE(names_in(temp_.tmp()).empty());
  }
  {  // a row whose blob is missing: the backup is incomplete
    test::BackupFixture backup;
    // Adds only the manifest row. The add_file call in the next block stores a blob as well, which
    // is why the two end in different errors.
    backup.add_row("HomeDomain", "Library/SMS/sms.db");
    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Parse);
    EXPECT_EQ(r.error().message,
              "The Messages database in this backup could not be read (the backup is incomplete: its manifest lists "
              "the file but the backup folder does not hold it; make a new backup of the phone).");
    EXPECT_FALSE(any_copy_in(temp_.tmp()));
  }
  {  // a blob that is not a database: the parser's error, and the copy is gone
    test::BackupFixture backup;
    backup.add_file("HomeDomain", "Library/SMS/sms.db", "this is not sqlite");
    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_FALSE(any_copy_in(temp_.tmp()));
  }
}

// sms.db or Manifest.db replaced by a link to a database outside the backup is refused with a clear
// error and nothing is copied; an address book that is a link only goes unread. The backup folder
// itself may be a link.
TEST_F(SmsBackupParse, LinksInsideTheBackupAreRefused) {
  const fs::path outside = temp_.root() / "outside";
  fs::create_directories(outside);
  // The link target is a good database, so following the link would make the parse succeed and the
  // test fail.
  five_days(backup::SmsSchema::Modern).write(outside / "sms.db");
  constexpr std::string_view kLinkText = "is a symbolic link (links inside a backup are not followed)";
  {
    test::BackupFixture backup;
    const std::string id = backup.add_symlink("HomeDomain", "Library/SMS/sms.db", outside / "sms.db");
    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
    // The error names the blob's path inside the backup, not the place the link points to.
    EXPECT_EQ(r.error().message, "Cannot read sms.db: " + backup::manifest::blob_path(backup.folder(), id).string() +
                                     " " + std::string(kLinkText));
    EXPECT_FALSE(any_copy_in(temp_.tmp()));
  }
  {
    test::BackupFixture real(outside / "real");
    real.place_sms_db(five_days(backup::SmsSchema::Modern));
    test::BackupFixture backup;
    // create_symlink fails if the path exists, so the fixture's own manifest is removed first. The
    // linked one belongs to a complete backup, so only the link can be the reason for the refusal.
    fs::remove(backup.manifest_path());
    fs::create_symlink(real.manifest_path(), backup.manifest_path());
    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().message,
              "Cannot open Manifest.db: " + backup.manifest_path().string() + " " + std::string(kLinkText));
  }
  {
    test::BackupFixture backup;
    backup.place_sms_db(five_days(backup::SmsSchema::Modern));
    test::AddressBookBuilder book;
    // The linked book is valid and names this number Kai, so a followed link would show up in the
    // resolve check below.
    book.phone(book.person({.first = "Kai"}), "+15550001");
    book.write_device(outside / "AddressBook.sqlitedb");
    backup.add_symlink("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", outside / "AddressBook.sqlitedb");
    const fs::path picked = temp_.root() / "picked";
    // The parse is given a link to the backup folder, which is allowed; only the address book
    // inside is refused.
    fs::create_directory_symlink(backup.folder(), picked);
    test::LogCapture cap;
    auto r = parse_imessage_backup(picked, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(rowids(*r), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // A number with no known contact resolves to itself, which shows that the book was not read.
    EXPECT_EQ(r->contacts.resolve("+15550001"), "+15550001");
    EXPECT_TRUE(cap.any_line_contains("AddressBook load failed: Cannot open AddressBook: "));
    EXPECT_TRUE(cap.any_line_contains(std::string(kLinkText)));
  }
}

TEST_F(SmsBackupParse, SweepsLeftoversAndReadsWithoutAddressBook) {
  test::BackupFixture backup;
  backup.place_sms_db(five_days(backup::SmsSchema::Modern));
  // These stand for what an interrupted run left behind. The parse has to remove them along with
  // its own copy, as the last check wants an empty folder.
  test::write_file(temp_.tmp() / "quillmere_sms_parse_old.db", "old");
  test::write_file(temp_.tmp() / "quillmere_sms_parse_old.db-journal", "old");
  test::LogCapture cap;
  // The filter must be set before the parse, because the lines are captured while it runs.
  cap.set_filter("debug");
  auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rowids(*r), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r->contacts.resolve("+15550001"), "+15550001");
  EXPECT_NE(cap.find("AddressBook.sqlitedb not in Manifest.db"), nullptr);
  EXPECT_NE(cap.find("[PERF] iMessage parse: sms.db open"), nullptr);
  const auto* perf = cap.find("[PERF] iMessage parse: sms_parser::parse");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->field("messages"), "5");
  // What SQLite left beside a copy goes with the copies.
  EXPECT_TRUE(names_in(temp_.tmp()).empty());
}

// A phone's sms.db in WAL mode whose newest messages are only in its log: they are read, and the
// copy's log and shared memory are gone with the copy.
TEST_F(SmsBackupParse, RowsOnlyInTheWriteAheadLogAreRead) {
  for (const auto schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    test::BackupFixture backup;
    test::ScratchDir files;
    auto builder = five_days(schema);
    // The same builder is written twice: first with five messages, then with a sixth that has its
    // own handle and chat. The backup gets the first state as the database file and the rest
    // through its log.
    builder.write(files.path() / "older.db");
    const auto kai = builder.handle("+15550002");
    const auto chat = builder.chat({.identifier = "+15550002", .handles = {kai}});
    builder.message({.text = "m6", .date = at(2023, 6, 6, 10), .handle = kai, .chats = {chat}});
    builder.write(files.path() / "newer.db");
    backup.add_db_with_wal(test::BackupFixture::kHomeDomain, test::BackupFixture::kSmsPath, files.path() / "older.db",
                           files.path() / "newer.db");

    auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    // Id 6 is the proof: a parse that read only the database file would stop at 5.
    EXPECT_EQ(rowids(*r), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(names_in(temp_.tmp()).empty());
  }
}

TEST_F(SmsBackupParse, DamagedAddressBookWarnsAndSucceeds) {
  test::BackupFixture backup;
  backup.place_sms_db(five_days(backup::SmsSchema::Modern));
  backup.add_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "damaged");
  test::LogCapture cap;
  auto r = parse_imessage_backup(backup.folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  // The contacts are optional, so a book that cannot be read costs a warning and not the messages.
  EXPECT_TRUE(cap.any_line_contains("AddressBook load failed: "));
  EXPECT_FALSE(any_copy_in(temp_.tmp()));
}

TEST_F(SmsBackupParse, BackfillAnchor) {
  for (const auto schema : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    SCOPED_TRACE(schema_name(schema));
    test::BackupFixture backup;
    backup.place_sms_db(five_days(schema));
    // The window starts on 2 June at midnight, so message 1, sent on 1 June at 10:00, is left out
    // in both cases below.
    const auto start = at(2023, 6, 2);
    {  // anchor 4: below it, back to the window start; the window end has no effect
      auto r = parse_imessage_backup(backup.folder(), 4, start, at(2023, 6, 2, 12), std::nullopt);
      ASSERT_TRUE(r) << r.error().message;
      // The anchor row itself is included and 5 lies past it. Had the end at noon on 2 June
      // counted, only message 2 would be left.
      EXPECT_EQ(rowids(*r), (std::vector<std::int64_t>{2, 3, 4}));
    }
    {  // a missing anchor row: everything from the window start
      test::LogCapture cap;
      auto r = parse_imessage_backup(backup.folder(), 99, start, std::nullopt, std::nullopt);
      ASSERT_TRUE(r) << r.error().message;
      // With no anchor date there is no upper limit, so message 5 comes back too.
      EXPECT_EQ(rowids(*r), (std::vector<std::int64_t>{2, 3, 4, 5}));
      const auto* warn = cap.find(kFallback);
      ASSERT_NE(warn, nullptr);
      EXPECT_EQ(warn->field("first_known_id"), "99");
    }
  }
}

// Two adjoining windows, as the forward run forms them (the end minus 1 ms, the next start at the
// edge), share every nanosecond-stamped message exactly once.
TEST_F(SmsBackupParse, FractionalWindowEdgesLoseNothing) {
  // The edge in the database's own nanoseconds. Raw dates are built from it so that messages can
  // lie a fraction of a second from the edge.
  const std::int64_t edge_ns = SmsDbBuilder::stored_date(at(2023, 6, 16), backup::SmsSchema::Modern);
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto kai = b.handle("+15550001");
  const auto chat = b.chat({.identifier = "+15550001", .handles = {kai}});
  const std::int64_t offsets_ms[] = {-2'000, -500, -1, 0, 250, 900};
  for (const auto off : offsets_ms) {
    // One millisecond is 1,000,000 ns. In list order the offsets become ROWIDs 1 to 6: three
    // before the edge, one on it and two after.
    b.message({.text = "x", .raw_date = edge_ns + off * 1'000'000, .handle = kai, .chats = {chat}});
  }
  test::BackupFixture backup;
  backup.place_sms_db(b);
  const time::SystemTime edge = at(2023, 6, 16);
  auto before = parse_imessage_backup(backup.folder(), std::nullopt, at(2023, 6, 1), edge - 1ms, std::nullopt);
  auto after = parse_imessage_backup(backup.folder(), std::nullopt, edge, at(2023, 7, 1), std::nullopt);
  ASSERT_TRUE(before && after);
  // Both limits are inclusive, so the message at -1 ms belongs here. If the end were cut to whole
  // seconds it would be 23:59:59.000, and the messages at -500 and -1 ms would be in neither
  // window.
  EXPECT_EQ(rowids(*before), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(rowids(*after), (std::vector<std::int64_t>{4, 5, 6}));
  // A fractional start keeps its fraction too.
  auto late = parse_imessage_backup(backup.folder(), std::nullopt, edge + 250ms, std::nullopt, std::nullopt);
  ASSERT_TRUE(late);
  // Message 5 lies exactly on the start. A start cut to the whole second would also bring back
  // message 4.
  EXPECT_EQ(rowids(*late), (std::vector<std::int64_t>{5, 6}));
}

// Puts a chat.db under the test's home folder, where mac_messages_snapshot looks for it, so the
// real one is never read.
class MacSnapshot : public test::TempFolderTest {
 protected:
  fs::path chat_db() const { return temp_.home() / "Library/Messages/chat.db"; }

  // ROWIDs 1..300 a day apart from 2023-01-01; message 50 carries attachments 40 and 41.
  void write_chat_db(std::optional<std::int64_t> extra_rowid = std::nullopt) const {
    SmsDbBuilder b(backup::SmsSchema::Modern);
    const auto kai = b.handle("+15550001");
    const auto chat = b.chat({.identifier = "+15550001", .handles = {kai}});
    for (int i = 1; i <= 300; ++i) {
      // ROWIDs are set by hand here, so a test can also add one far outside the run of 1 to 300.
      b.message({.text = "m", .date = at(2023, 1, 1) + std::chrono::days(i - 1), .handle = kai, .chats = {chat},
                 .rowid = i});
    }
    b.attachment({.filename = "~/Library/Messages/Attachments/a.jpg", .mime_type = "image/jpeg", .rowid = 40}, {50});
    b.attachment({.filename = "~/Library/Messages/Attachments/b.jpg", .mime_type = "image/jpeg", .rowid = 41}, {50});
    if (extra_rowid) {
      // Dated 10 January at noon, so this message lies inside the window the tests use.
      b.message({.text = "big", .date = at(2023, 1, 10, 12), .handle = kai, .chats = {chat}, .rowid = *extra_rowid});
    }
    fs::create_directories(chat_db().parent_path());
    b.write(chat_db());
  }
  // Message 50 is dated 1 January plus 49 days, which is 19 February at midnight; message 51 comes
  // a day later, after this noon.
  static std::optional<time::SystemTime> window_end() { return at(2023, 2, 19, 12); }  // holds 1..50
};

TEST_F(MacSnapshot, OffsetsIdsAndRemovesTheSnapshot) {
  write_chat_db();
  auto r = mac_messages_snapshot(std::nullopt, window_end(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->parsed.messages.size(), 50u);
  // The offset is 1,000,000,000, so ROWID 1 becomes 1,000,000,001. Attachment ids are shifted in
  // the same way, both in their own records and in the messages that refer to them; otherwise the
  // two would no longer match.
  EXPECT_EQ(r->parsed.messages.front().rowid, 1'000'000'001);
  EXPECT_EQ(r->parsed.messages.back().rowid, 1'000'000'050);
  EXPECT_EQ(r->parsed.messages.back().attachment_ids, (std::vector<std::int64_t>{1'000'000'040, 1'000'000'041}));
  std::vector<std::int64_t> attachment_rowids;
  for (const auto& a : r->parsed.attachments) attachment_rowids.push_back(a.rowid);
  std::sort(attachment_rowids.begin(), attachment_rowids.end());
  EXPECT_EQ(attachment_rowids, (std::vector<std::int64_t>{1'000'000'040, 1'000'000'041}));
  // The maximum covers the whole table, not the window: 300 is the highest ROWID although only 50
  // messages were returned.
  EXPECT_EQ(r->max_message_id, 1'000'000'300);
  EXPECT_FALSE(fs::exists(temp_.tmp() / kMacSnapshotName));
}

TEST_F(MacSnapshot, RefusesIdsAtTheOffset) {
  // A ROWID this high already lies in the range that shifted ids use, so the call fails and names
  // the unshifted id.
  write_chat_db(1'500'000'000);
  auto r = mac_messages_snapshot(std::nullopt, window_end(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "parse.unspecified");
  EXPECT_EQ(r.error().message, "chat.db ROWID 1500000000 exceeds the Mac ID namespace offset");
  EXPECT_FALSE(fs::exists(temp_.tmp() / kMacSnapshotName));
}

TEST_F(MacSnapshot, PlantedLinkIsRemovedNotFollowed) {
  write_chat_db();
  const fs::path outside = temp_.root() / "outside.txt";
  test::write_file(outside, "keep me");
  fs::create_symlink(outside, temp_.tmp() / kMacSnapshotName);
  auto r = mac_messages_snapshot(std::nullopt, window_end(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  // symlink_status looks at the link itself. A plain exists() follows it, and would report a
  // leftover link as gone if its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_.tmp() / kMacSnapshotName)));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(MacSnapshot, SourceErrors) {
  {
    // No chat.db has been written, so the home folder resolves but the open fails. This case must
    // come before home is cleared, which lasts for the rest of the test.
    auto r = mac_messages_snapshot(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "db.unspecified");
    EXPECT_TRUE(r.error().message.starts_with("Cannot open chat.db: ")) << r.error().message;
  }
  temp_.env().home = std::nullopt;
  auto r = mac_messages_snapshot(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(r.error().message, "Cannot resolve home directory");
}

TEST(ImmutableOpen, UriEncoding) {
  // Letters, digits and the characters / - _ . ~ : stay as they are; any other byte becomes a
  // percent sign and two hex digits. A bare ? would start the query and a bare # the fragment,
  // cutting the path short. A literal %41 must become %2541, or SQLite would decode it to the
  // letter A.
  const struct {
    std::string_view path, uri;
  } cases[] = {
      {"/data/My Backup/sms.db", "file:/data/My%20Backup/sms.db?immutable=1"},
      {"rel/a-b_c.~d:e", "file:rel/a-b_c.~d:e?immutable=1"},
      {"/bk #1 ?x=\xC3\xA9%41/sms.db", "file:/bk%20%231%20%3Fx%3D%C3%A9%2541/sms.db?immutable=1"},
      {"C:\\Data\\sms.db", "file:C:%5CData%5Csms.db?immutable=1"},
      {"/x/My Backup#1/a%b?.db", "file:/x/My%20Backup%231/a%25b%3F.db?immutable=1"},
      {"/x/a\\b.db", "file:/x/a%5Cb.db?immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::immutable_uri(c.path), c.uri) << c.path;
}

TEST(ImmutableOpen, ReadsInPlaceAndLeavesNothingBeside) {
  test::ScratchDir scratch;
  // The folder name holds the characters that need encoding, so this checks that SQLite decodes
  // the URI back to the same path.
  const fs::path dir = scratch.path() / "bk #1 ?x=\xC3\xA9%41";
  fs::create_directories(dir);
  SmsDbBuilder b(backup::SmsSchema::Modern);
  b.message({.text = "hi", .date = at(2023, 1, 1)});
  b.write(dir / "sms.db");
  // Immutable mode ignores a write-ahead log, so garbage in it must not disturb the read.
  test::write_file(dir / "sms.db-wal", "stale garbage");
  {
    auto conn = backup::open_immutable_db(dir / "sms.db");
    ASSERT_TRUE(conn) << conn.error().text;
    auto st = conn->prepare("SELECT COUNT(*) FROM message");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->row().get<std::int64_t>(0).value_or(-1), 1);
  }
  // The statement and connection are closed by now, so a file that SQLite made and left behind
  // would be listed here.
  std::vector<std::string> names = names_in(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sms.db", "sms.db-wal"}));
  EXPECT_FALSE(backup::open_immutable_db(dir / "missing.db"));
  // SQLite can create a missing database when it opens one, so the failed open must also leave no
  // file.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace qm::imessage
