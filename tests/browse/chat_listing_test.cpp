// The chat listings of a backup: the summary record, the ledger staging, the newest uploadable
// message, both listings and the commands around them.

#include "browse/chat_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/immutable_db.h"
#include "browse/chat_summary.h"
#include "browse/imessage_chat_list.h"
#include "browse/ledger_staging.h"
#include "browse/listing_reader.h"
#include "browse/media_allowlist.h"
#include "browse/uploadable_newest.h"
#include "browse/whatsapp_chat_list.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "imessage/failed_store.h"
#include "imessage/sms_parser.h"
#include "state/app_state.h"
#include "support/address_book_builder.h"
#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/sms_db_builder.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/typedstream_blob.h"
#include "support/wa_chat_store_builder.h"
#include "time/rfc3339.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::browse {
namespace {

namespace fs = std::filesystem;
using test::at;
using test::SmsDbBuilder;
using test::WaChatStoreBuilder;

const std::string kListingUser = "user-1";

time::SystemTime listing_instant(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(time::SystemTime{});
}

// The pointer refers into rows and is valid as long as that vector is unchanged. It is null when
// the chat is not listed, so a test that dereferences it at once relies on the chat being there.
const ChatSummary* listing_row(const std::vector<ChatSummary>& rows, std::string_view chat_id) {
  for (const auto& r : rows) {
    if (r.chat_id == chat_id) return &r;
  }
  return nullptr;
}

// ---- the record

TEST(ChatSummaryJson, KeysInOrderNullsKeptAndEscaping) {
  // The values are picked for what JSON could spoil: a quote and a backslash in the id, a line
  // break and a non-ASCII letter in the name, and a negative count, which must come out as -3 and
  // not be clamped. Fields without a value are written as null and not left out.
  ChatSummary s;
  s.chat_id = "+1\"5\\5";
  s.display_name = "Zoë\n";
  s.identifier = "+155";
  s.message_count = -3;
  s.members = {{std::nullopt, "+1"}, {"Ann", "+2"}};
  const auto j = to_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chatId", "displayName", "identifier", "messageCount", "mediaCount", "isGroup",
                                      "firstActivity", "lastActivity", "lastMessageId", "windowFirstActivity",
                                      "members", "mediaMissing", "mediaNotInBackup", "mediaPendingRetry"}));
  EXPECT_EQ(
      j.dump(),
      R"({"chatId":"+1\"5\\5","displayName":"Zoë\n","identifier":"+155","messageCount":-3,"mediaCount":0,)"
      R"("isGroup":false,"firstActivity":null,"lastActivity":null,"lastMessageId":null,)"
      R"("windowFirstActivity":null,"members":[{"name":null,"identifier":"+1"},{"name":"Ann","identifier":"+2"}],)"
      R"("mediaMissing":0,"mediaNotInBackup":0,"mediaPendingRetry":0})");
  EXPECT_EQ(to_json(ChatSummary{}).at("members").dump(), "[]");
  EXPECT_EQ(to_json(BackupChatLists{}).dump(),
            R"({"imessage":[],"whatsapp":[],"unreadable":{"imessage":null,"whatsapp":null}})");
}

// ---- the window

TEST(ChatListWindow, BoundsInEachStoresUnits) {
  // The upper bound is exclusive and falls at 708611400.25 Apple seconds. The bound in seconds
  // keeps the second that has begun, 708611400, the nanosecond bound is the same value times
  // 1,000,000,000, and the WhatsApp bound ends one second earlier, at 708611399. The lower bound
  // is a whole second, so it is 708508800 in both forms that use seconds.
  const auto w =
      compute_list_window(listing_instant("2023-06-15T08:00:00.000Z"), listing_instant("2023-06-16T12:30:00.250Z"));
  EXPECT_EQ(w, (ChatListWindow{708508800000000000, 708611400000000000, 708508800, 708611400, 708508800, 708611399}));

  struct WindowCase {
    const char* to;
    std::int64_t to_secs;
    std::int64_t wa_to;
  };
  // On the exact second 725760000 both bounds step back by one to 725759999. Half a second later
  // to_secs becomes 725760000, because that second has begun, while wa_to stays where it was.
  for (const auto& c : {WindowCase{"2024-01-01T00:00:00Z", 725759999, 725759999},
                        WindowCase{"2024-01-01T00:00:00.500Z", 725760000, 725759999}}) {
    const auto t = compute_list_window(std::nullopt, listing_instant(c.to));
    EXPECT_EQ(t.to_secs, c.to_secs) << c.to;
    EXPECT_EQ(t.to_ns, c.to_secs * 1'000'000'000) << c.to;
    EXPECT_EQ(t.wa_to, c.wa_to) << c.to;
    EXPECT_EQ(t.from_ns, 0);
  }
  // A quarter second before 2000-01-01 is -31622400.25 Apple seconds, 366 days of 86400 seconds
  // and a fraction before 2001, and the lower bound rounds down to -31622401.
  EXPECT_EQ(compute_list_window(listing_instant("1999-12-31T23:59:59.750Z"), std::nullopt).from_secs, -31622401);
  // A lower bound at the very start of 2001 is 0, the same as no bound, so the window equals the
  // default one.
  EXPECT_EQ(compute_list_window(listing_instant("2001-01-01T00:00:00Z"), std::nullopt), ChatListWindow{});
  EXPECT_EQ(compute_list_window(listing_instant("2023-06-15 08:00:00+02:00"), std::nullopt),
            compute_list_window(listing_instant("2023-06-15t06:00:00z"), std::nullopt));
  // Signed 64-bit nanoseconds reach back about 292 years from 2001, to about 1708. Both dates lie
  // before that, so the nanosecond bounds stop at the smallest value instead of wrapping round to
  // a date in the future, while the bounds in seconds still hold the real date.
  const auto early =
      compute_list_window(listing_instant("1680-01-01T00:00:00Z"), listing_instant("1700-01-01T00:00:00Z"));
  EXPECT_EQ(early.from_ns, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(early.to_ns, std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(early.from_secs, std::numeric_limits<std::int64_t>::min() / 1'000'000'000);
}

TEST(ChatListWindow, UnparseableBoundIsLoggedAndIgnored) {
  test::LogCapture logs;
  // A bound that is absent is the normal case and logs nothing, so the single line counted below
  // comes from the unparseable one.
  EXPECT_FALSE(parse_date_bound("toDate", std::string("next week")));
  EXPECT_FALSE(parse_date_bound("fromDate", std::nullopt));
  const auto* e = logs.find("list_backup_chats: unparseable date-range bound — ignoring");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field("field"), "toDate");
  EXPECT_EQ(e->field("value"), "next week");
  EXPECT_EQ(e->field("error"), "not an RFC 3339 date-time with a UTC offset");
  EXPECT_EQ(logs.count("list_backup_chats: unparseable date-range bound — ignoring"), 1u);
}

// ---- ledger staging

class LedgerStaging : public test::TempFolderTest {
 protected:
  std::string cache_ = (temp_.roaming() / "cache.db").string();

  // An empty guids list opens the ledger without adding rows, which gives a user who has uploaded
  // nothing. Ledgers for several users can share this one cache file.
  imessage::GuidLedger ledger(const std::string& user, std::vector<std::string> guids) {
    auto l = imessage::GuidLedger::open(cache_, user);
    EXPECT_TRUE(l) << l.error().message;
    std::vector<imessage::GuidLedgerRow> rows;
    for (auto& g : guids) rows.push_back({std::move(g), "backup", 1, 0, 0});
    if (!rows.empty()) {
      EXPECT_TRUE(l->record_guid_ledger(rows));
    }
    return *l;
  }

  static std::int64_t staged(db::Connection& conn) {
    auto st = conn.prepare("SELECT COUNT(*) FROM qm_uploaded");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value_or(-1);
  }

  static bool ledger_attached(db::Connection& conn) {
    auto st = conn.prepare("PRAGMA database_list");
    while (st->step().value_or(false)) {
      if (st->row().get<std::string>(1).value_or("") == "qm_ledger") return true;
    }
    return false;
  }
};

TEST_F(LedgerStaging, StagesTheUsersGuidsOnceAndNeverStaysAttached) {
  (void)ledger("other", {"g-other"});
  // The other user's GUID lies in the same table and must not be staged, so two rows are right and
  // three would mean the user filter is gone. Staging twice on one connection must leave two as
  // well.
  const auto mine = ledger(kListingUser, {"g1", "g2"});
  test::BackupFixture backup;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  b.write(backup.folder() / "sms.db");
  auto conn = backup::open_immutable_db(backup.folder() / "sms.db");
  ASSERT_TRUE(conn);
  load_uploaded_guid_ledger(*conn, mine);
  load_uploaded_guid_ledger(*conn, mine);
  EXPECT_EQ(staged(*conn), 2);
  EXPECT_FALSE(ledger_attached(*conn));

  // A failing copy (the table is gone) still detaches.
  {
    // A second connection drops the table in a block of its own, so it is closed before the next
    // staging attaches the file. The copy then fails, the failure is logged and the two rows
    // staged before are still there.
    auto cache = db::Connection::open(cache_, db::kReadWriteCreate);
    ASSERT_TRUE(cache->exec("DROP TABLE im_guid_ledger"));
  }
  test::LogCapture logs;
  load_uploaded_guid_ledger(*conn, mine);
  EXPECT_NE(logs.find("qm_uploaded fill failed — counting without ledger", "im_ledger"), nullptr);
  EXPECT_FALSE(ledger_attached(*conn));
  EXPECT_EQ(staged(*conn), 2);
}

TEST_F(LedgerStaging, EmptyLedgerAndNoLedger) {
  const auto empty = ledger(kListingUser, {});
  auto conn = db::Connection::open(":memory:", db::kReadWriteCreate);
  test::LogCapture logs;
  logs.set_filter("debug");
  load_uploaded_guid_ledger(*conn, empty);
  const auto* e = logs.find("qm_uploaded staged", "im_ledger");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field("guids"), "0");
  // Clearing the capture makes the zero below speak for the second call alone. Without a ledger
  // the staging logs nothing and leaves qm_uploaded empty.
  logs.clear();
  load_uploaded_guid_ledger(*conn, std::nullopt);
  EXPECT_EQ(logs.size(), 0u);
  EXPECT_EQ(staged(*conn), 0);
}

// ---- newest uploadable message

class UploadableNewest : public test::TempFolderTest {
 protected:
  test::BackupFixture backup_;

  // The ledger is staged first, even when there is none, because the staging creates the
  // qm_uploaded table that the search for unsent messages reads. The database is written on each
  // call, so the builder must be complete by then. The result maps a chat's row id to the row id
  // of its newest message that could be uploaded.
  static std::map<std::int64_t, std::int64_t> newest(const SmsDbBuilder& b, const test::BackupFixture& backup) {
    b.write(backup.folder() / "sms.db");
    auto conn = backup::open_immutable_db(backup.folder() / "sms.db");
    EXPECT_TRUE(conn);
    load_uploaded_guid_ledger(*conn, std::nullopt);
    auto r = uploadable_max_rowids(*conn, backup.folder().string());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(std::map<std::int64_t, std::int64_t>{});
  }
};

TEST_F(UploadableNewest, PresentPhotoWinsOverOlderTextMissingOneDoesNot) {
  // Both rounds build the same chat and differ in whether the photo's file is in the backup. The
  // video is newer and its file is there, but its type is not uploadable and its text is a mere
  // placeholder; the newest row is a reaction. So the answer falls to the photo, or to the older
  // text when the photo's file is missing.
  for (const bool present : {true, false}) {
    test::BackupFixture backup;
    SmsDbBuilder b(backup::SmsSchema::Modern);
    const auto chat = b.chat({.identifier = "+1"});
    const auto text = b.message({.text = "hi", .date = at(2023, 1, 1), .chats = {chat}});
    const auto photo = b.message({.text = "\uFFFC", .date = at(2023, 1, 2), .chats = {chat}});
    b.attachment({.filename = "~/Library/SMS/Attachments/ab/p.jpg", .mime_type = "image/jpeg"}, {photo});
    const auto video = b.message({.text = " \uFFFC", .date = at(2023, 1, 3), .chats = {chat}});
    b.attachment({.filename = "~/Library/SMS/Attachments/ab/v.mov", .mime_type = "video/quicktime"}, {video});
    b.message({.text = "lol", .date = at(2023, 1, 4), .associated_type = 2000, .chats = {chat}});
    backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/v.mov", "video");
    if (present) backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/p.jpg", "jpeg");
    EXPECT_EQ(newest(b, backup), (std::map<std::int64_t, std::int64_t>{{chat, present ? photo : text}})) << present;
  }
}

TEST_F(UploadableNewest, WhiteSpaceTextWithHeicAndMacWithoutFile) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = "+1"});
  // The text is blank even though it holds a tab and an ideographic space, so the message depends
  // on its attachment. That one has no MIME type and is accepted by its .heic ending.
  const auto heic = b.message({.text = " \t\u3000", .chats = {chat}});
  b.attachment({.filename = "~/Library/SMS/Attachments/cd/x.heic", .transfer_name = "IMG_1.HEIC"}, {heic});
  const auto done = b.chat({.identifier = "+2"});
  b.message({.text = "uploaded", .guid = "G-UP", .chats = {done}});
  backup_.add_file("MediaDomain", "Library/SMS/Attachments/cd/x.heic", "heic");
  b.write(backup_.folder() / "sms.db");
  auto conn = backup::open_immutable_db(backup_.folder() / "sms.db");
  ASSERT_TRUE(conn);
  load_uploaded_guid_ledger(*conn, std::nullopt);
  // Putting the GUID into qm_uploaded by hand marks the only message of the second chat as sent.
  // That chat then has no entry in the map at all, rather than an entry of 0.
  ASSERT_TRUE(conn->exec("INSERT INTO qm_uploaded VALUES ('G-UP')"));
  EXPECT_EQ(uploadable_max_rowids(*conn, backup_.folder().string()).value(),
            (std::map<std::int64_t, std::int64_t>{{chat, heic}}));
  // The Mac source needs no file at all.
  fs::remove(backup_.folder() / "Manifest.db");
  EXPECT_EQ(uploadable_max_rowids(*conn, "mac://messages").value(),
            (std::map<std::int64_t, std::int64_t>{{chat, heic}}));
}

TEST_F(UploadableNewest, PendingAttachmentsAreReadInChunksOf500) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = "+1"});
  b.message({.text = "oldest text", .chats = {chat}});
  for (int i = 0; i < 1200; ++i) {
    const auto m = b.message({.text = "\uFFFC", .chats = {chat}});
    b.attachment({.filename = "~/Library/SMS/Attachments/zz/f.pdf", .mime_type = "application/pdf"}, {m});
  }
  // The trace is started before newest opens its connection, so it sees the statements. None of
  // the 1200 PDF messages qualifies, so the search has to go through them all before it settles on
  // the text, row 1.
  test::SqliteTrace trace;
  const auto r = newest(b, backup_);
  EXPECT_EQ(r, (std::map<std::int64_t, std::int64_t>{{chat, 1}}));
  std::vector<std::size_t> sizes;
  // The number of question marks in a statement is the number of ids bound to it: 500 + 500 + 200
  // make up the 1200 messages, so the last chunk is sized to what is left.
  for (const auto& s : trace.statements()) {
    if (s.find("WHERE maj.message_id IN (") != std::string::npos) sizes.push_back(std::ranges::count(s, '?'));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
}

// ---- the iMessage listing

struct ListingModernFixture {
  // solo_im and solo_sms are two chat rows with the same identifier, which the listing merges; the
  // other chats stay separate.
  std::int64_t solo_im = 0, solo_sms = 0, big_group = 0, named_group = 0, empty_chat = 0;
  std::int64_t m_hello = 0, m_photo = 0, m_video = 0;
};

// Two rows of one conversation, a 6-handle group, a named 2-handle group, a chat without handles.
ListingModernFixture build_listing_modern(SmsDbBuilder& b) {
  ListingModernFixture f;
  const auto zed = b.handle("+15550001");
  std::vector<std::int64_t> six;
  for (int i = 1; i <= 6; ++i) six.push_back(b.handle("+1555001" + std::to_string(i)));
  f.solo_im = b.chat({.identifier = "+15550001", .display_name = "Old name", .style = 45, .handles = {zed}});
  f.solo_sms = b.chat({.identifier = "+15550001", .style = 45, .handles = {zed}});
  f.big_group = b.chat({.identifier = "chat111", .style = 43, .handles = six});
  f.named_group =
      b.chat({.identifier = "chat222", .display_name = "Climbing", .style = 43, .handles = {six[0], six[1]}});
  f.empty_chat = b.chat({.identifier = "lonely@example.org", .style = 43});

  f.m_hello = b.message({.text = "hello", .date = at(2023, 1, 1), .handle = zed, .chats = {f.solo_im}});
  // Placeholders and spaces alone are no text, so this message adds to the media count and not to
  // the message count. The allowlist ignores the capitals in the MIME type and the file name.
  f.m_photo = b.message({.text = "\uFFFC  \uFFFC", .date = at(2023, 1, 2), .handle = zed, .chats = {f.solo_im}});
  b.attachment({.filename = "~/Library/SMS/Attachments/aa/IMG_1.JPG", .mime_type = "image/JPEG"}, {f.m_photo});
  // Spaces alone do not count as text, but the two line breaks of the next message do, which makes
  // the difference of one in the total of six.
  b.message({.text = "   ", .date = at(2023, 1, 3), .chats = {f.solo_im}});
  b.message({.text = "\n\n", .date = at(2023, 1, 4), .chats = {f.solo_im}});
  b.message({.body = test::TypedstreamBlob::message_archive("from the body").bytes(),
             .date = at(2023, 1, 5),
             .chats = {f.solo_im}});
  // A body counts in place of missing text when the message has no attachment, as in the message
  // above. This one has a PDF, so it is left out of the message count, and the PDF is no listed
  // media type either.
  const auto body_att = b.message({.body = test::TypedstreamBlob::message_archive("caption").bytes(),
                                   .date = at(2023, 1, 5),
                                   .chats = {f.solo_im}});
  b.attachment({.filename = "~/Library/SMS/Attachments/aa/doc.pdf", .mime_type = "application/pdf"}, {body_att});
  // A reaction and a group event are neither messages nor media for the counts. The undated
  // message after them counts as long as no lower bound is set.
  b.message({.text = "Loved “hello”", .date = at(2023, 1, 6), .associated_type = 2000, .chats = {f.solo_im}});
  b.message({.text = "group event", .date = at(2023, 1, 6), .item_type = 1, .chats = {f.solo_im}});
  b.message({.text = "undated", .chats = {f.solo_im}});

  // This row makes the merged chat begin on 2022-12-31, a day before the first message of solo_im.
  // Its memo has no MIME type and counts by its ending, with .CAF in capitals.
  const auto memo = b.message({.text = "sms hi", .date = at(2022, 12, 31), .chats = {f.solo_sms}});
  b.attachment({.filename = "~/Library/SMS/Attachments/bb/memo.CAF"}, {memo});
  // The text counts as a message although the .mov file does not count as media, and the date
  // makes it the last activity of the merged chat.
  const auto mov = f.m_video = b.message({.text = "video", .date = at(2023, 2, 1), .chats = {f.solo_sms}});
  b.attachment({.filename = "~/Library/SMS/Attachments/bb/clip.mov", .mime_type = "video/quicktime"}, {mov});

  // The PNG is known by its MIME type alone and the HEIC by its file name alone, so the chat has
  // two media but one message, as the second text is blank.
  const auto png = b.message({.text = "climb", .date = at(2023, 3, 1), .chats = {f.named_group}});
  b.attachment({.mime_type = "image/png"}, {png});
  const auto heic = b.message({.text = " ", .date = at(2023, 3, 2), .chats = {f.named_group}});
  b.attachment({.filename = "~/Library/SMS/Attachments/cc/x.heic"}, {heic});
  b.message({.text = "hi all", .date = at(2023, 4, 1), .chats = {f.big_group}});
  return f;
}

void place_listing_contacts(test::BackupFixture& backup, const fs::path& scratch) {
  test::AddressBookBuilder book;
  book.phone(book.person({.first = "Zed", .last = "Poe"}), "+15550001");
  book.phone(book.person({.first = "Ann", .last = "Lee"}), "+15550011");
  book.phone(book.person({.first = "Bob", .last = "Ray"}), "+15550012");
  book.phone(book.person({.first = "Cy", .last = "Dee"}), "+15550013");
  book.write_device(scratch / "ab.sqlitedb");
  backup.place_address_book(scratch / "ab.sqlitedb");
}

// ---- the chat rows both listings start from

struct ChatRowsCase {
  const char* name;
  const char* sql;
  // Says whether an error at the very first step fails the whole read or is treated as one dropped
  // row. An error at a later step ends the read and keeps the rows before it.
  FirstStepFailure first_failure;
  bool read_fails;
  std::size_t row_warnings;
  std::optional<std::string> kept_rows;  // the totals line's, nothing without one
};

TEST(ListingChatRows, DroppedRowsAndAFailingFirstStep) {
  // abs() of the smallest integer fails the step that computes it.
  const ChatRowsCase cases[] = {
      {"clean", "SELECT 1 UNION ALL SELECT 2", FirstStepFailure::FailsRead, false, 0, std::nullopt},
      {"unmapped row", "SELECT 1 UNION ALL SELECT 'x' UNION ALL SELECT 3", FirstStepFailure::FailsRead, false, 1, "2"},
      {"first step fails the read", "SELECT abs(-9223372036854775808)", FirstStepFailure::FailsRead, true, 0,
       std::nullopt},
      {"first step drops a row", "SELECT abs(-9223372036854775808)", FirstStepFailure::DropsRow, false, 1, "0"},
      {"a later step only ends the read", "SELECT 1 UNION ALL SELECT abs(-9223372036854775808)",
       FirstStepFailure::FailsRead, false, 1, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = db::Connection::open(":memory:", db::kReadWriteCreate);
    ASSERT_TRUE(conn);
    auto st = conn->prepare(c.sql);
    ASSERT_TRUE(st);
    test::LogCapture cap;
    std::vector<std::int64_t> kept;
    // The callback keeps a row by returning nothing and drops it by returning the error text. In
    // the second case 'x' is no integer, so 1 and 3 are kept, one warning is logged and the totals
    // line says 2. When the first step itself fails, the same SQL either fails the read or ends it
    // with 0 rows kept, depending on first_failure.
    const auto read = read_listing_chat_rows(*st, c.first_failure, "chat row dropped", "im_diag", "chat rows dropped",
                                             [&](const db::Row& r) -> std::optional<std::string> {
                                               auto v = r.get<std::int64_t>(0);
                                               if (!v) return v.error().text;
                                               kept.push_back(*v);
                                               return std::nullopt;
                                             });
    EXPECT_EQ(!read, c.read_fails);
    EXPECT_EQ(cap.count("chat row dropped"), c.row_warnings);
    // The totals line is written when something was dropped, so its absence is part of the clean
    // case and of the read that fails.
    const auto* total = cap.find("chat rows dropped", "im_diag");
    EXPECT_EQ(total ? total->field("kept_rows") : std::nullopt, c.kept_rows);
    if (c.kept_rows) {
      EXPECT_EQ(std::to_string(kept.size()), *c.kept_rows);
    }
  }
}

class ImessageChatList : public test::TempFolderTest {
 protected:
  // The default window is all zeros, which sets no bounds, and the default ledger is none. The
  // database and the backup folder are separate arguments: the messages come from db, and the
  // folder serves to find contacts and attachment files.
  error::Result<std::vector<ChatSummary>> list(const test::BackupFixture& backup, const fs::path& db, bool names_only,
                                               ChatListWindow w = {},
                                               const std::optional<imessage::GuidLedger>& ledger = {}) {
    return list_imessage_chats(db, backup.folder().string(), w.from_ns, w.to_ns, w.from_secs, w.to_secs, ledger, token_,
                               names_only);
  }
  runtime::CancellationToken token_;
};

TEST_F(ImessageChatList, ModernRowsNamesMembersAndCounts) {
  test::BackupFixture backup;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  build_listing_modern(b);
  backup.place_sms_db(b);
  place_listing_contacts(backup, temp_.root());
  b.write(temp_.root() / "sms.db");

  test::LogCapture logs;
  auto rows = list(backup, temp_.root() / "sms.db", false);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 4u);  // the two rows of "+15550001" are one
  const auto& solo = *listing_row(*rows, "+15550001");
  EXPECT_EQ(solo.display_name, "Zed Poe");
  EXPECT_FALSE(solo.is_group);
  EXPECT_TRUE(solo.members.empty());
  EXPECT_EQ(solo.message_count, 6);  // hello, line breaks, body, undated, sms hi, video
  EXPECT_EQ(solo.media_count, 2);    // the photo and the memo, never the video
  // Both ends come from the second chat row, solo_sms, which shows that merging widens the range
  // of dates as well as adding the counts.
  EXPECT_EQ(solo.first_activity, "2022-12-31T00:00:00+00:00");
  EXPECT_EQ(solo.last_activity, "2023-02-01T00:00:00+00:00");

  const auto& big = *listing_row(*rows, "chat111");
  // A group without a name of its own is called after its first three members, and the rest are
  // given as a number: 6 - 3 = 3.
  EXPECT_EQ(big.display_name, "Ann Lee, Bob Ray, Cy Dee +3 others");
  ASSERT_EQ(big.members.size(), 6u);
  EXPECT_EQ(big.members[0], (ChatMember{"Ann Lee", "+15550011"}));
  EXPECT_EQ(big.members[5], (ChatMember{std::nullopt, "+15550016"}));
  const auto& named = *listing_row(*rows, "chat222");
  EXPECT_EQ(named.display_name, "Climbing");
  EXPECT_EQ(named.message_count, 1);
  EXPECT_EQ(named.media_count, 2);  // a PNG without file name, a HEIC under a blank text
  const auto& lonely = *listing_row(*rows, "lonely@example.org");
  EXPECT_EQ(lonely.display_name, "lonely@example.org");
  EXPECT_TRUE(lonely.members.empty());
  // A full listing writes 0 for a chat without messages, where a names-only listing of the Modern
  // layout leaves the field empty.
  EXPECT_EQ(lonely.last_message_id, 0);
  EXPECT_EQ(lonely.first_activity, std::nullopt);

  std::vector<std::string> steps;
  for (const auto& e : logs.find_all("[PERF] list_imessage_chats step")) steps.push_back(*e.field("step"));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"open + ledger", "contacts", "chats", "message counts", "attachment counts",
                                      "uploadable max rowids (new badge)", "partial media", "build + merge"}));
  const auto* done = logs.find("list_imessage_chats: enumerated chats", "im_diag");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->field("schema"), "modern");
  EXPECT_EQ(done->field("chat_count"), "4");
}

// A phone's sms.db whose newest messages, and a chat, are only in its write-ahead log.
TEST_F(ImessageChatList, ChatsAndMessagesOnlyInTheWriteAheadLogAreListed) {
  test::BackupFixture backup;
  test::ScratchDir files;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto kai = b.handle("+15550001");
  const auto first = b.chat({.identifier = "+15550001", .handles = {kai}});
  b.message({.text = "hi", .date = at(2023, 1, 1), .handle = kai, .chats = {first}});
  // older.db is written while the builder holds one message, and the builder then grows, so
  // newer.db contains the same rows and more. Joined as database and write-ahead log, the second
  // message and the whole second chat exist in the log alone, and a reader that skips the log
  // would list one chat with one message.
  b.write(files.path() / "older.db");
  b.message({.text = "more", .date = at(2023, 1, 2), .handle = kai, .chats = {first}});
  const auto bo = b.handle("+15550002");
  const auto second = b.chat({.identifier = "+15550002", .handles = {bo}});
  b.message({.text = "new chat", .date = at(2023, 1, 3), .handle = bo, .chats = {second}});
  b.write(files.path() / "newer.db");
  const auto id = backup.add_db_with_wal(test::BackupFixture::kHomeDomain, test::BackupFixture::kSmsPath,
                                         files.path() / "older.db", files.path() / "newer.db");

  auto rows = list(backup, backup.blob(id), false);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(listing_row(*rows, "+15550001")->message_count, 2);
  ASSERT_NE(listing_row(*rows, "+15550002"), nullptr);
  EXPECT_EQ(listing_row(*rows, "+15550002")->last_activity, "2023-01-03T00:00:00+00:00");
  EXPECT_TRUE(fs::is_empty(temp_.tmp()));
}

TEST_F(ImessageChatList, NamesOnlyAndLegacy) {
  test::BackupFixture backup;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto f = build_listing_modern(b);
  b.write(temp_.root() / "modern.db");
  b.twin().write(temp_.root() / "legacy.db");
  // The end of the window is exclusive, so the message of 2023-03-01 in the named group falls
  // outside by its very first moment.
  const auto w = compute_list_window(listing_instant("2023-01-01T00:00:00Z"), listing_instant("2023-03-01T00:00:00Z"));

  auto names = list(backup, temp_.root() / "modern.db", true, w);
  ASSERT_TRUE(names);
  std::vector<std::string> ids;
  // In the Modern layout a names-only pass fills in the last activity and leaves the counts at 0
  // and the other fields empty, so they must not be read as real figures.
  for (const auto& r : *names) {
    ids.push_back(r.chat_id);
    EXPECT_EQ(r.message_count, 0);
    EXPECT_EQ(r.first_activity, std::nullopt);
    EXPECT_EQ(r.window_first_activity, std::nullopt);
    EXPECT_EQ(r.last_message_id, std::nullopt);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"+15550001"}));  // the groups' activity lies outside the window
  EXPECT_EQ(names->front().last_activity, "2023-02-01T00:00:00+00:00");

  // For the Legacy layout the same flag still gives counts, and it keeps chats without activity in
  // the window: chat111 has 0 messages there and its first activity in April. The four messages
  // are hello, the line breaks, the body text and the video.
  auto legacy = list(backup, temp_.root() / "legacy.db", true, w);
  ASSERT_TRUE(legacy);
  const auto& solo = *listing_row(*legacy, "+15550001");
  EXPECT_EQ(solo.message_count, 4);  // a lower bound leaves the undated one out; sms hi lies before it
  EXPECT_EQ(solo.window_first_activity, "2023-01-01T00:00:00+00:00");
  EXPECT_EQ(solo.last_message_id, f.m_video);  // the newest counted id, no ledger filter
  EXPECT_EQ(listing_row(*legacy, "chat111")->message_count, 0);
  EXPECT_EQ(listing_row(*legacy, "chat111")->first_activity, "2023-04-01T00:00:00+00:00");
}

// A message joined to its chat twice is one message, and a name that is not UTF-8 keeps its chat.
TEST_F(ImessageChatList, RepeatedJoinsCountOnceAndOddNamesKeepTheChat) {
  test::BackupFixture backup;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto kai = b.handle("+15550001");
  const auto ann = b.handle("+15550002");
  const auto chat =
      b.chat({.identifier = "chat-twice", .display_name = "Trip \xff", .style = 43, .handles = {kai, ann}});
  for (int i = 0; i < 3; ++i) {
    const auto m =
        b.message({.text = "m" + std::to_string(i), .date = at(2023, 1, 2 + i), .handle = kai, .chats = {chat}});
    // The builder already joined the message to its chat, so this adds a second join row. Three
    // messages then have six joins, and a count of join rows would give 6.
    b.join_chat_message(chat, m);
  }
  b.write(temp_.root() / "modern.db");
  b.twin().write(temp_.root() / "legacy.db");
  for (const char* file : {"modern.db", "legacy.db"}) {
    SCOPED_TRACE(file);
    auto rows = list(backup, temp_.root() / file, false);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().message_count, 3);
    EXPECT_EQ(rows->front().display_name, "Trip \uFFFD");
    // The sync reads each of them once.
    auto parsed = imessage::sms_parser::parse(std::nullopt, temp_.root() / file, {});
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->messages.size(), 3u);
  }
}

TEST_F(ImessageChatList, SchemaProbe) {
  test::BackupFixture backup;
  SmsDbBuilder::write_both_tables(temp_.root() / "both.db");
  SmsDbBuilder::write_no_message_table(temp_.root() / "none.db");
  test::LogCapture logs;
  ASSERT_TRUE(list(backup, temp_.root() / "both.db", false));
  EXPECT_EQ(logs.find("list_imessage_chats: enumerated chats")->field("schema"), "modern");
  // A database without a message table is there but cannot be read: never an empty list.
  auto none = list(backup, temp_.root() / "none.db", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "The Messages database in this backup could not be read (it has no message table: it may come from an "
            "iOS version this program does not read).");
  auto missing = list(backup, temp_.root() / "absent.db", false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("list_imessage_chats: cannot open sms.db: "));
}

TEST_F(ImessageChatList, EveryShapeOfTheDatabaseIsListedInFullAndByNameWithinARange) {
  using Shape = SmsDbBuilder::Shape;
  const auto w = compute_list_window(listing_instant("2023-06-01T00:00:00Z"), std::nullopt);
  for (const backup::SmsSchema layout : {backup::SmsSchema::Modern, backup::SmsSchema::Legacy}) {
    for (const Shape shape : {Shape::oldest, Shape::today, Shape::newer}) {
      SCOPED_TRACE(std::string(imessage::schema_name(layout)) + " " + std::to_string(static_cast<int>(shape)));
      test::BackupFixture backup;
      SmsDbBuilder b(layout);
      b.shape(shape);
      const auto kai = b.handle("+15550001");
      const auto old_chat = b.chat({.identifier = "+15550001", .handles = {kai}});
      const auto new_chat = b.chat({.identifier = "+15550002", .display_name = "Trip"});
      b.message({.text = "old", .date = test::at(2023, 1, 5), .handle = kai, .chats = {old_chat}});
      b.message({.text = "new", .date = test::at(2023, 7, 5), .is_from_me = 1, .chats = {new_chat}});
      b.message({.text = "newer", .date = test::at(2023, 7, 6), .chats = {new_chat}});
      const fs::path db = temp_.root() / "shaped.db";
      b.write(db);

      auto full = list(backup, db, false);
      ASSERT_TRUE(full) << full.error().message;
      ASSERT_EQ(full->size(), 2u);
      EXPECT_EQ(listing_row(*full, "+15550001")->message_count, 1);
      EXPECT_EQ(listing_row(*full, "+15550002")->message_count, 2);
      // The names-only pass of the Modern layout dates messages by the join's date where it has one.
      if (layout == backup::SmsSchema::Legacy) continue;
      auto named = list(backup, db, true, w);
      ASSERT_TRUE(named) << named.error().message;
      ASSERT_EQ(named->size(), 1u);
      EXPECT_EQ(named->front().chat_id, "+15550002");
    }
  }
}

TEST_F(ImessageChatList, BackupInAnOddlyNamedFolderIsReadInPlace) {
  // These characters have a meaning in a URI: # and ? would cut the path short, and %41 would be
  // read as the letter A. The expected URI therefore has the percent sign itself escaped, as
  // %2541.
  const fs::path folder = temp_.root() / "bk #1 ?x=é%41";
  test::BackupFixture backup(folder);
  SmsDbBuilder b(backup::SmsSchema::Modern);
  build_listing_modern(b);
  const auto id = backup.place_sms_db(b);
  const fs::path db = backup.blob(id);
  // A leftover log with junk in it must neither disturb the read nor be changed by it. The checks
  // at the end also make sure that no -journal or -shm file appears next to the database.
  std::ofstream(db.string() + "-wal") << "stale junk";
  EXPECT_THAT(backup::immutable_uri(db.string()), ::testing::HasSubstr("/bk%20%231%20%3Fx%3D%C3%A9%2541/"));
  auto rows = list(backup, db, false);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 4u);
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  std::ifstream wal(db.string() + "-wal");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wal), {}), "stale junk");
}

TEST_F(ImessageChatList, LedgerDecidesTheNewestMessage) {
  test::BackupFixture backup;
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = "L"});
  const auto m1 = b.message({.text = "first", .date = at(2023, 1, 1), .chats = {chat}});
  const auto m2 = b.message({.text = "\uFFFC", .date = at(2023, 1, 2), .guid = "G2", .chats = {chat}});
  b.attachment({.filename = "~/Library/SMS/Attachments/aa/p.jpeg", .mime_type = "image/jpeg"}, {m2});
  b.message({.text = "newest", .date = at(2023, 1, 3), .guid = "G3", .chats = {chat}});
  b.write(temp_.root() / "sms.db");
  const auto blob = backup.add_file("MediaDomain", "Library/SMS/Attachments/aa/p.jpeg", "jpeg");
  const std::string cache = (temp_.roaming() / "cache.db").string();
  auto mine = imessage::GuidLedger::open(cache, kListingUser);
  auto other = imessage::GuidLedger::open(cache, "other");
  ASSERT_TRUE(mine && other);
  // G3, the newest message, is in the ledger of the user who lists, so it counts as sent. G2 is
  // recorded for another user and stays unsent, which leaves the photo message m2 as the newest to
  // upload.
  const std::vector<imessage::GuidLedgerRow> g3 = {{"G3", "backup", 3, 0, 0}};
  const std::vector<imessage::GuidLedgerRow> g2 = {{"G2", "backup", 2, 1, 1}};
  ASSERT_TRUE(mine->record_guid_ledger(g3));
  ASSERT_TRUE(other->record_guid_ledger(g2));

  auto rows = list(backup, temp_.root() / "sms.db", false, {}, *mine);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().last_message_id, m2);
  // The file goes but its manifest row stays. The photo can then no longer be uploaded, so the
  // answer moves on to m1, which shows that the file itself is looked for.
  fs::remove(backup.blob(blob));
  rows = list(backup, temp_.root() / "sms.db", false, {}, *mine);
  EXPECT_EQ(rows->front().last_message_id, m1);
}

TEST_F(ImessageChatList, MacSourceOffsetsIdsAndCountsMissingFiles) {
  SmsDbBuilder b(backup::SmsSchema::Modern);
  const auto chat = b.chat({.identifier = "+1"});
  const auto reactions = b.chat({.identifier = "+2"});
  // A chat with nothing but a reaction has no message to send. Its id comes out as the bare
  // offset, which is the 0 of a backup listing plus kMacListingIdOffset.
  b.message({.text = "ha", .associated_type = 2001, .chats = {reactions}});
  const auto m = b.message({.text = "three", .date = at(2023, 1, 1), .chats = {chat}});
  b.attachment({.filename = "~/Library/Messages/Attachments/a/here.jpg"}, {m});
  b.attachment({.filename = "~/Library/Messages/Attachments/a/gone.jpg"}, {m});
  // This file exists, yet it counts as missing because it lies outside the attachments folder of
  // Messages. With gone.jpg that makes two missing, while the media count stays 3, since it comes
  // from the database and not from the disk.
  b.attachment({.filename = (temp_.root() / "outside.jpg").string()}, {m});
  std::ofstream(temp_.root() / "outside.jpg") << "x";
  fs::create_directories(temp_.home() / "Library/Messages/Attachments/a");
  std::ofstream(temp_.home() / "Library/Messages/Attachments/a/here.jpg") << "x";
  b.write(temp_.home() / "Library/Messages/chat.db");

  auto rows = list_imessage_chats(temp_.home() / "Library/Messages/chat.db", "mac://messages", 0, 0, 0, 0, std::nullopt,
                                  token_, false);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(listing_row(*rows, "+1")->last_message_id, kMacListingIdOffset + m);
  EXPECT_EQ(listing_row(*rows, "+1")->media_missing, 2);
  EXPECT_EQ(listing_row(*rows, "+1")->media_count, 3);
  EXPECT_EQ(listing_row(*rows, "+2")->last_message_id, kMacListingIdOffset);
}

TEST(ImessageChatListSql, AllowlistStatementsAreTheDocumentedOnes) {
  const std::string mime =
      "LOWER(COALESCE(a.mime_type, '')) IN ('image/jpeg', 'image/jpg', 'image/png', 'image/bmp', 'image/x-bmp', "
      "'image/webp', 'image/heic', 'image/heif', 'audio/mpeg', 'audio/mp3', 'audio/wav', 'audio/x-wav', 'audio/wave', "
      "'audio/flac', 'audio/x-flac', 'audio/aac', 'audio/x-aac', 'audio/mp4', 'audio/m4a', 'audio/x-m4a', "
      "'audio/ogg', 'audio/webm', 'audio/opus', 'audio/x-caf', 'audio/amr', 'audio/aiff', 'audio/x-aiff')";
  std::string globs;
  for (const char* p :
       {"*.jpg", "*.jpeg", "*.png",  "*.bmp", "*.webp", "*.heic", "*.heif", "*.mp3",  "*.wav", "*.flac",
        "*.aac", "*.ogg",  "*.webm", "*.m4a", "*.opus", "*.caf",  "*.amr",  "*.aiff", "*.aif", "*.aifc"}) {
    globs += std::string(" OR LOWER(COALESCE(a.filename, '')) GLOB '") + p + "'";
  }
  // A bound of 0 switches its condition off. Undated messages pass the upper bound through the IS
  // NULL test but not a lower one, because comparing NULL with >= is not true. Both statements
  // share this filter, so the missing files are looked for among the same attachments that are
  // counted.
  const std::string filters =
      " FROM message_attachment_join maj CROSS JOIN message m ON m.ROWID = maj.message_id CROSS JOIN "
      "chat_message_join cmj ON cmj.message_id = m.ROWID INNER JOIN attachment a ON a.ROWID = maj.attachment_id "
      "WHERE COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 AND (?1 = 0 OR m.date >= "
      "?1) AND (?2 = 0 OR m.date IS NULL OR m.date <= ?2) AND (" +
      mime + globs + ")";
  // DISTINCT counts an attachment once even when joins repeat it, and the FILTER on qm_uploaded
  // narrows max_id alone, so messages already sent still count.
  EXPECT_EQ(imessage_attachment_count_sql(backup::SmsSchema::Modern),
            "SELECT cmj.chat_id, COUNT(DISTINCT a.ROWID) AS cnt, MAX(m.date) AS max_d, MAX(m.ROWID) FILTER (WHERE "
            "m.guid NOT IN (SELECT guid FROM qm_uploaded)) AS max_id" +
                filters + " GROUP BY cmj.chat_id");
  EXPECT_EQ(imessage_missing_media_sql(), "SELECT DISTINCT cmj.chat_id, m.guid, a.ROWID, a.filename" + filters);
  EXPECT_THAT(imessage_attachment_count_sql(backup::SmsSchema::Legacy),
              ::testing::HasSubstr("LOWER(COALESCE(za.ZMIMETYPE, '')) IN ('image/jpeg',"));
  EXPECT_EQ(media_allowlist_terms("t", "n", 1, 1),
            "LOWER(COALESCE(t, '')) IN ('image/jpeg') OR LOWER(COALESCE(n, '')) GLOB '*.jpg'");
}

// ---- the WhatsApp listing

class WhatsappChatList : public test::TempFolderTest {
 protected:
  runtime::CancellationToken token_;
};

TEST_F(WhatsappChatList, SessionsNamesMembersAndMedia) {
  WaChatStoreBuilder wa;
  const auto mia = wa.session({.jid = "15550100@s.whatsapp.net", .partner_name = "Mia"});
  wa.session({.jid = "15550200@s.whatsapp.net", .partner_name = ""});
  wa.session({.jid = "15550300@s.whatsapp.net", .partner_name = "  "});
  // The status session and the ones without a JID are not listed, which leaves five of the eight
  // sessions in the order they were added.
  wa.session({.type = std::int64_t{2}, .jid = "status@broadcast"});
  wa.session({.jid = ""});
  wa.session({.jid = nullptr});
  const auto group = wa.session({.type = std::int64_t{1}, .jid = "1234-5678@g.us", .partner_name = "Hikers"});
  wa.session({.jid = "99@lid", .contact_identifier = "15550400@s.whatsapp.net"});
  const auto solo_members = mia;

  // The names come from four places: Mia from the partner name of her own session although her
  // member row has another text, "Rae =" from the contact name, Lee from the first name and Pushy
  // from the push names. status@broadcast is no participant and is the one row reported as
  // skipped.
  wa.member({.session = group, .jid = "15550100@s.whatsapp.net", .contact_name = "Zm9v="});
  wa.member({.session = group, .jid = "15550500@s.whatsapp.net", .contact_name = "Rae ="});
  wa.member({.session = group, .jid = "99@lid", .first_name = "Lee"});
  wa.member({.session = group, .jid = "status@broadcast"});
  wa.member({.session = group, .jid = "15550600@s.whatsapp.net"});
  // A member row on a chat that is not a group must not show up, so Mia's chat has no members.
  wa.member({.session = solo_members, .jid = "15550700@s.whatsapp.net"});
  wa.push_name(std::string("15550600@s.whatsapp.net"), std::string("Pushy"));

  // Mia: a caption-less photo, a captioned one, pic.JPG and scan.pdf documents, voice.opus, a .mov video.
  const auto p1 = wa.media({.local_path = "Media/a.jpg"});
  const auto p2 = wa.media({.local_path = "Media/b.jpg", .title = "sunset"});
  const auto d1 = wa.media({.local_path = "Media/pic.JPG"});
  const auto d2 = wa.media({.local_path = "Media/scan.pdf"});
  const auto a1 = wa.media({.local_path = "Media/voice.opus"});
  const auto v1 = wa.media({.local_path = "Media/clip.mov", .title = "clip"});
  const auto none = wa.media({.local_path = nullptr});
  wa.message({.session = mia, .date = 700000000.5, .type = std::int64_t{1}, .media = p1});
  wa.message({.session = mia, .date = std::int64_t{700000001}, .type = std::int64_t{1}, .media = p2});
  wa.message({.session = mia, .date = std::int64_t{700000002}, .type = std::int64_t{8}, .media = d1});
  wa.message({.session = mia, .date = std::int64_t{700000003}, .type = std::int64_t{8}, .media = d2});
  wa.message({.session = mia, .date = std::int64_t{700000004}, .type = std::int64_t{3}, .media = a1});
  wa.message({.session = mia, .date = std::int64_t{700000005}, .type = std::int64_t{2}, .media = v1});
  wa.message({.session = mia, .date = std::int64_t{700000006}, .text = "hello", .type = std::int64_t{0}});
  // A photo without a path adds nothing to the media count, and the missing date leaves the first
  // activity alone.
  wa.message({.session = mia, .date = nullptr, .type = std::int64_t{1}, .media = none});
  wa.message({.session = group, .date = std::int64_t{700000010}, .text = "hi hikers"});

  const auto store = wa.write(temp_.root() / "ChatStorage.sqlite");
  test::LogCapture logs;
  auto rows = list_whatsapp_chats(store, 0, 0, token_, false);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"15550100@s.whatsapp.net", "15550200@s.whatsapp.net",
                                           "15550300@s.whatsapp.net", "1234-5678@g.us", "99@lid"}));
  const auto& m = *listing_row(*rows, "15550100@s.whatsapp.net");
  EXPECT_EQ(m.display_name, "Mia");
  EXPECT_EQ(m.message_count, 2);  // the captioned photo and the text
  EXPECT_EQ(m.media_count, 4);    // both photos, pic.JPG, voice.opus
  EXPECT_TRUE(m.members.empty());
  EXPECT_EQ(m.last_message_id, std::nullopt);
  EXPECT_EQ(m.first_activity, "2023-03-08T20:26:40+00:00");
  EXPECT_EQ(listing_row(*rows, "15550200@s.whatsapp.net")->display_name, "15550200");
  EXPECT_EQ(listing_row(*rows, "15550300@s.whatsapp.net")->display_name, "  ");
  EXPECT_EQ(listing_row(*rows, "15550200@s.whatsapp.net")->first_activity, std::nullopt);

  const auto& g = *listing_row(*rows, "1234-5678@g.us");
  EXPECT_TRUE(g.is_group);
  EXPECT_EQ(g.members, (std::vector<ChatMember>{{"Mia", "15550100@s.whatsapp.net"},
                                                {"Rae =", "15550500@s.whatsapp.net"},
                                                {"Lee", "15550400@s.whatsapp.net"},
                                                {"Pushy", "15550600@s.whatsapp.net"}}));
  const auto* skipped = logs.find("list_whatsapp_chats: group member rows skipped — ZMEMBERJID not a participant JID");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->field("skipped_non_jid"), "1");
}

// A partner or member name that is not UTF-8, or not text at all, keeps its chat and messages.
TEST_F(WhatsappChatList, UnreadableNamesKeepTheChat) {
  WaChatStoreBuilder wa;
  // The literal is split because a hex escape takes in every hex digit that follows: \xffa would
  // be read as one escape. The bad byte alone is replaced, so the name becomes Mi, U+FFFD, a.
  const auto odd = wa.session({.jid = "15550100@s.whatsapp.net", .partner_name = std::string("Mi\xff" "a")});
  // A name stored as a number is not used, and the chat is called by the part of its JID before
  // the @.
  const auto real = wa.session({.jid = "15550200@s.whatsapp.net", .partner_name = 2.5});
  const auto group = wa.session({.type = std::int64_t{1}, .jid = "1234-5678@g.us", .partner_name = "Hikers"});
  wa.member({.session = group, .jid = "15550300@s.whatsapp.net", .contact_name = std::string("R\xff" "e")});
  for (int i = 0; i < 93; ++i) wa.message({.session = odd, .date = std::int64_t{700000000 + i}, .text = "hi"});
  wa.message({.session = real, .date = std::int64_t{700000100}, .text = "hello"});
  wa.message({.session = group, .date = std::int64_t{700000200}, .text = "hey"});

  auto rows = list_whatsapp_chats(wa.write(temp_.root() / "ChatStorage.sqlite"), 0, 0, token_, false);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  const auto& mia = *listing_row(*rows, "15550100@s.whatsapp.net");
  EXPECT_EQ(mia.display_name, "Mi\uFFFDa");
  EXPECT_EQ(mia.message_count, 93);
  EXPECT_EQ(listing_row(*rows, "15550200@s.whatsapp.net")->display_name, "15550200");
  const auto& hikers = *listing_row(*rows, "1234-5678@g.us");
  ASSERT_EQ(hikers.members.size(), 1u);
  EXPECT_EQ(hikers.members[0].name, "R\uFFFDe");
}

TEST_F(WhatsappChatList, WindowBoundsAndNamesOnly) {
  WaChatStoreBuilder wa;
  const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
  const auto quiet = wa.session({.jid = "15550200@s.whatsapp.net"});
  const auto silent = wa.session({.jid = "15550300@s.whatsapp.net"});
  // Five messages lie around both edges of the window, among them one without a date, and three of
  // them count. The limits used are wa_from 708508800 and wa_to 708611399.
  for (const WaChatStoreBuilder::Value& d :
       {WaChatStoreBuilder::Value(708508799.5), WaChatStoreBuilder::Value(708508800.0),
        WaChatStoreBuilder::Value(708611399.7), WaChatStoreBuilder::Value(708611400.0),
        WaChatStoreBuilder::Value(nullptr)}) {
    wa.message({.session = chat, .date = d, .text = "t"});
  }
  wa.message({.session = quiet, .date = std::int64_t{100}, .text = "long ago"});
  (void)silent;
  const auto store = wa.write(temp_.root() / "ChatStorage.sqlite");
  const auto w =
      compute_list_window(listing_instant("2023-06-15T08:00:00.000Z"), listing_instant("2023-06-16T12:30:00.250Z"));

  auto full = list_whatsapp_chats(store, w.wa_from, w.wa_to, token_, false);
  ASSERT_TRUE(full);
  // A full listing keeps chats with no message in the window, with a count of 0; the names-only
  // listing below drops the two of them.
  EXPECT_EQ(full->size(), 3u);
  EXPECT_EQ(listing_row(*full, "15550100@s.whatsapp.net")->message_count, 3);
  EXPECT_EQ(listing_row(*full, "15550300@s.whatsapp.net")->message_count, 0);

  auto names = list_whatsapp_chats(store, w.wa_from, w.wa_to, token_, true);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().message_count, 0);
  EXPECT_EQ(names->front().last_activity, "2023-06-16T12:30:00+00:00");
  EXPECT_EQ(names->front().first_activity, std::nullopt);

  auto missing = list_whatsapp_chats(temp_.root() / "absent.sqlite", 0, 0, token_, false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("list_whatsapp_chats: cannot open ChatStorage.sqlite: "));
}

// ---- the commands

class ChatListing : public test::TempFolderTest {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(std::make_shared<test::RecordingShell>(), "http://127.0.0.1:1/api",
                                           temp_.local() / "settings.json");
    ASSERT_TRUE(created) << created.error().message;
    state_ = *created;
    state::mark_session_ready(*state_);
    // The listing takes both paths from the manifest, so the files must be registered there
    // although their content does not matter.
    backup_.add_file("HomeDomain", "Library/SMS/sms.db", "not read by the doubles");
    backup_.add_file(test::BackupFixture::kWhatsAppDomain, "ChatStorage.sqlite", "not read either");
  }

  static ChatSummary summary(std::string id) {
    ChatSummary s;
    s.chat_id = s.identifier = s.display_name = std::move(id);
    return s;
  }

  // to reaches the listing as text and is part of the cache key, so even a value that is no date,
  // such as to1, makes a listing of its own.
  error::Result<BackupChatLists> listing(std::optional<std::string> to = std::nullopt, bool names_only = false) {
    return run_chat_listing(*state_, backup_.folder().string(), std::nullopt, std::move(to), names_only, sources_);
  }

  test::BackupFixture backup_;
  std::shared_ptr<state::AppState> state_;
  // Counts real runs of the iMessage source, which tells a cache hit from a miss. It is atomic
  // because a source may run on another thread than the test.
  std::atomic<int> imessage_calls_{0};
  ChatListSources sources_{[this](const fs::path&, const std::string&, const ChatListWindow&,
                                  const std::optional<imessage::GuidLedger>&, const runtime::CancellationToken&,
                                  bool) -> error::Result<std::vector<ChatSummary>> {
                             ++imessage_calls_;
                             return std::vector<ChatSummary>{summary("+1")};
                           },
                           [](const fs::path&, const ChatListWindow&, const runtime::CancellationToken&,
                              bool) -> error::Result<std::vector<ChatSummary>> {
                             return std::vector<ChatSummary>{summary("1@s.whatsapp.net")};
                           }};
};

TEST_F(ChatListing, CacheHitsMissesAndPendingRetry) {
  test::LogCapture logs;
  ASSERT_TRUE(listing());
  auto again = listing();
  ASSERT_TRUE(again);
  EXPECT_EQ(imessage_calls_.load(), 1);
  auto perf = logs.find_all("[PERF] list_backup_chats total");
  ASSERT_EQ(perf.size(), 2u);
  EXPECT_EQ(perf[0].field("cache_hit"), "false");
  EXPECT_EQ(perf[1].field("cache_hit"), "true");
  EXPECT_EQ(perf[1].field("imessage_chats"), "1");

  // The retry stores are read again on a hit.
  const auto cache = db::cache_db_path().value();
  auto failed = whatsapp::WaFailedStore::open(cache);
  ASSERT_TRUE(failed);
  auto conn = db::Connection::open(cache, db::kReadWriteCreate);
  ASSERT_TRUE(
      conn->exec("INSERT INTO wa_failed_media (message_id, chat_jid, file_path, filename) VALUES "
                 "('a', '1@s.whatsapp.net', '/x', 'x'), ('b', '1@s.whatsapp.net', '/y', 'y')"));
  again = listing();
  EXPECT_EQ(again->whatsapp.front().media_pending_retry, 2);
  EXPECT_EQ(imessage_calls_.load(), 1);

  // Eight keys fit; a ninth empties the cache.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(listing("to" + std::to_string(i)));
  // The listing without an end date and to1 to to7 make eight keys and eight runs, so asking for
  // the first one again is still a hit.
  EXPECT_EQ(imessage_calls_.load(), 8);
  ASSERT_TRUE(listing());
  EXPECT_EQ(imessage_calls_.load(), 8);
  // The ninth key is run 9 and clears the rest, so the plain listing has to run again as run 10.
  ASSERT_TRUE(listing("to8"));
  ASSERT_TRUE(listing());
  EXPECT_EQ(imessage_calls_.load(), 10);

  // A changed manifest misses.
  backup_.add_row("HomeDomain", "Library/Other");
  ASSERT_TRUE(listing());
  EXPECT_EQ(imessage_calls_.load(), 11);
}

TEST_F(ChatListing, ANewerFullListingSupersedesTheRunningOne) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first call waits: it reports that it is inside the source and holds there until
  // release. Calls after it return at once, which they must, as setting entered twice would throw.
  std::atomic<bool> first{true};
  sources_.imessage = [&](const fs::path&, const std::string&, const ChatListWindow&,
                          const std::optional<imessage::GuidLedger>&, const runtime::CancellationToken&,
                          bool) -> error::Result<std::vector<ChatSummary>> {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return std::vector<ChatSummary>{summary("+1")};
  };
  auto older = std::async(std::launch::async, [&] { return listing(); });
  entered.get_future().wait();
  auto names = std::async(std::launch::async, [&] { return listing(std::nullopt, true); });
  ASSERT_TRUE(names.get());  // a names-only listing supersedes nothing
  ASSERT_TRUE(cancel_chat_list(*state_));
  auto newer = std::async(std::launch::async, [&] { return listing(std::string("other")); });
  // The older listing is let go after the cancel, since otherwise it could finish first and be a
  // normal result. The newer one is started with another end date, so it cannot be answered from
  // the cache.
  release.set_value();
  auto old_result = older.get();
  ASSERT_FALSE(old_result);
  EXPECT_EQ(old_result.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(old_result.error().message, "list_backup_chats: superseded");
  ASSERT_TRUE(newer.get());
  EXPECT_EQ(state_->chat_list_cache->entries.size(), 2u);  // the names-only and the newer listing
}

TEST_F(ChatListing, CancelDuringNamesOnlyLetsItComplete) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  sources_.imessage = [&](const fs::path&, const std::string&, const ChatListWindow&,
                          const std::optional<imessage::GuidLedger>&, const runtime::CancellationToken&,
                          bool) -> error::Result<std::vector<ChatSummary>> {
    entered.set_value();
    released.wait();
    return std::vector<ChatSummary>{summary("+1")};
  };
  auto names = std::async(std::launch::async, [&] { return listing(std::nullopt, true); });
  entered.get_future().wait();
  // The cancel arrives while the source is held, yet the result below is a success: cancelling
  // touches full listings and not names-only ones.
  ASSERT_TRUE(cancel_chat_list(*state_));
  release.set_value();
  EXPECT_TRUE(names.get());
}

TEST_F(ChatListing, AFailingSideLeavesTheOtherAndIsNotCached) {
  sources_.imessage = [&](const fs::path&, const std::string&, const ChatListWindow&,
                          const std::optional<imessage::GuidLedger>&, const runtime::CancellationToken&,
                          bool) -> error::Result<std::vector<ChatSummary>> {
    ++imessage_calls_;
    return error::fail(error::AppError::database("list_imessage_chats: chats prepare", "boom"));
  };
  test::LogCapture logs;
  auto r = listing();
  // One failing source does not fail the listing: its side is empty and the other side is
  // complete. The second call runs the source again, so a half result is not kept for later.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->imessage.empty());
  EXPECT_EQ(r->whatsapp.size(), 1u);
  EXPECT_NE(logs.find("list_backup_chats: iMessage enumeration failed; returning empty"), nullptr);
  ASSERT_TRUE(listing());
  EXPECT_EQ(imessage_calls_.load(), 2);

  // An exception from the WhatsApp source empties that side alone, unlike one from the iMessage
  // source, which the next test shows failing the whole listing. The new end date keeps the key
  // apart from the calls before.
  sources_.whatsapp = [](const fs::path&, const ChatListWindow&, const runtime::CancellationToken&,
                         bool) -> error::Result<std::vector<ChatSummary>> {
    throw std::runtime_error("thread trouble");
  };
  r = listing("x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->whatsapp.empty());
  EXPECT_NE(logs.find("list_backup_chats: WhatsApp listing thread panicked; returning empty"), nullptr);
}

TEST_F(ChatListing, AFailureEscapingTheJobIsInternal) {
  sources_.imessage = [](const fs::path&, const std::string&, const ChatListWindow&,
                         const std::optional<imessage::GuidLedger>&, const runtime::CancellationToken&,
                         bool) -> error::Result<std::vector<ChatSummary>> { throw std::runtime_error("bad state"); };
  auto r = listing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(r.error().message, "list_backup_chats panicked: bad state");
}

TEST_F(ChatListing, LocateBackupFileRefusesForeignIds) {
  EXPECT_TRUE(locate_backup_file(backup_.folder(), backup_.manifest_path(), "HomeDomain", "Library/SMS/sms.db"));
  // The third argument gives the row a file id that is a path and not a plain id, so no file may
  // be returned for it. A manifest that does not exist gives no file either.
  backup_.add_row("HomeDomain", "Library/Evil", "../../../../etc/passwd");
  EXPECT_FALSE(locate_backup_file(backup_.folder(), backup_.manifest_path(), "HomeDomain", "Library/Evil"));
  EXPECT_FALSE(locate_backup_file(backup_.folder(), backup_.folder() / "nope.db", "HomeDomain", "Library/SMS/sms.db"));
}

}  // namespace
}  // namespace qm::browse
