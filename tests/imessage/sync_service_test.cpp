/*
 * Exercises how synced messages become upload items, how their GUIDs are recorded in a SQLite
 * ledger, and how backfill messages are ordered and regrouped. Small builders make conversations,
 * attachment records, retry-queue rows and GUID maps that line up by numeric id. The ledger tests
 * run a real service on a scratch database, then read the outcome back through a ledger handle,
 * plain SQL, captured logs or a trace of executed statements. A ledger row needs a GUID for its
 * message id. Messages without attachments are recorded with their chunk, while those with
 * attachments wait until the uploads are accounted for.
 */
#include "imessage/sync_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/upload_test_util.h"

namespace qm::imessage {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScratchDir;
using namespace test::upload;

// Sender and timestamp are fixed, so messages differ only in id and attachments. The attachment
// ids are what later match a message to its AttachmentDto, to a queue row and to a set of
// confirmed ids.
UploadMessage message(std::int64_t id, std::vector<std::int64_t> attachment_ids = {}) {
  UploadMessage m;
  m.message_id = id;
  m.sender = "s";
  m.timestamp = "2024-01-01T00:00:00+00:00";
  for (const auto a : attachment_ids) m.attachments.push_back(UploadAttachmentRef{a, "image", std::nullopt, std::nullopt});
  return m;
}

// The name is derived from the chat id, which lets a test tell that a regrouped conversation kept
// its own header fields.
UploadConversation conversation(std::string chat_id, std::vector<UploadMessage> messages) {
  UploadConversation c;
  c.chat_id = std::move(chat_id);
  c.name = "name of " + c.chat_id;
  c.chat_type = "individual";
  c.messages = std::move(messages);
  return c;
}

// File name and size are derived from the id, so id 3 gives file3.jpg and 1003 bytes and a
// mixed-up record shows. A null path stands for an attachment whose file was not resolved.
AttachmentDto dto(std::int64_t id, std::optional<std::string> path) {
  AttachmentDto d;
  d.rowid = id;
  d.filename = "file" + std::to_string(id) + ".jpg";
  d.mime_type = "image/jpeg";
  d.total_bytes = 1000 + id;
  d.resolved_path = std::move(path);
  d.latitude = 10.5;
  d.longitude = -20.25;
  return d;
}

// Longitude is left unset while latitude is given, so a conversion has to carry each coordinate
// separately.
FailedAttachmentRow queue_row(std::int64_t id, std::int64_t message_id) {
  FailedAttachmentRow r;
  r.attachment_id = id;
  r.message_id = message_id;
  r.chat_id = "c1";
  r.file_path = "/staged/" + std::to_string(id);
  r.filename = "f.jpg";
  r.mime_type = "image/jpeg";
  r.retry_count = 1;
  r.error_message = "HTTP 500";
  r.backup_path = "/backup";
  r.latitude = 1.0;
  return r;
}

// A service on its own database file, without a ledger until attach_ledger is called. Member order
// matters: path is built from dir and service from path, and destruction in reverse order ends the
// service before dir.
struct ServiceDb {
  ScratchDir dir;
  fs::path path = dir.path() / "cache.db";
  SyncService service = SyncService::create(nullptr, nullptr, path.string(), "/backup").value();

  // Opens the ledger in the same file as the service's retry queue and hands it over with the
  // GUIDs. The returned handle lets a test look rows up without going through the service.
  GuidLedger attach_ledger(GuidMap guids) {
    auto ledger = GuidLedger::open(path.string(), "user-1").value();
    service.with_guid_ledger(ledger, std::move(guids));
    return ledger;
  }
};

// Each pair is a message id and its attachment total; the found count is set equal to the total.
// The pair {7, 2} becomes GUID-7 with two attachments, all found.
GuidMap guid_map(std::initializer_list<std::pair<std::int64_t, std::int64_t>> id_and_total) {
  GuidMap m;
  for (const auto& [id, total] : id_and_total) {
    m.insert_or_assign(GuidInfo{"GUID-" + std::to_string(id), "backup", id, total, total});
  }
  return m;
}

TEST(SyncServiceItems, CreateFailsWhenTheQueueCannotOpen) {
  ScratchDir dir;
  // A regular file stands where the database path needs a directory, so opening the queue beneath
  // it must fail.
  std::ofstream(dir.path() / "file") << "x";
  auto s = SyncService::create(nullptr, nullptr, (dir.path() / "file" / "cache.db").string(),
                               std::string(kMacMessagesBackupPath));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, error::ErrorKind::Io);
}

TEST(SyncServiceItems, ItemsFromReferences) {
  // Attachment 3 is referenced by two messages and 99 by none, which separates counting references
  // from counting files.
  const std::vector<UploadConversation> convs{conversation("c1", {message(1, {1, 2, 3}), message(2, {3, 4})})};
  const std::vector<AttachmentDto> dtos{dto(2, std::nullopt), dto(3, "/stage/3.jpg"), dto(4, "/stage/4.jpg"),
                                        dto(99, "/stage/99.jpg")};
  LogCapture cap;
  const auto items = build_attachment_items(convs, dtos);
  ASSERT_EQ(items.size(), 3u);
  // One item is made per reference, not per file: 3 appears once for message 1 and again for
  // message 2. References 1 and 2 are dropped, and the unreferenced 99 is never considered.
  EXPECT_EQ(items[0], (AttachmentUploadItem{3, 1, "c1", "/stage/3.jpg", "file3.jpg", "image/jpeg", 10.5, -20.25, 1003}));
  EXPECT_EQ(items[1].attachment_id, 3);
  EXPECT_EQ(items[1].message_id, 2);
  EXPECT_EQ(items[2].attachment_id, 4);

  const auto warns = cap.for_target("im_diag");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].message,
            "build_attachment_items: AttachmentDto missing for attachment_id in JSON payload — server will have a "
            "NULL-s3_url row for this id");
  EXPECT_EQ(warns[0].field("attachment_id"), "1");
  EXPECT_EQ(warns[0].field("chat_id"), "c1");
  EXPECT_EQ(warns[1].message,
            "build_attachment_items: resolved_path is None for an attachment the transformer included — server will "
            "have a NULL-s3_url row for this id (transformer filter drift)");
  EXPECT_EQ(warns[1].field("filename"), "file2.jpg");
  const auto& info = warns[2];
  EXPECT_EQ(info.message, "build_attachment_items: ready for /media_upload");
  EXPECT_EQ(info.level, log::Level::info);
  // The counts add up: five references are three items plus one without a dto and one without a
  // path.
  EXPECT_EQ(info.field("attachment_refs_in_json"), "5");
  EXPECT_EQ(info.field("attachment_items_to_upload"), "3");
  EXPECT_EQ(info.field("dropped_no_dto"), "1");
  EXPECT_EQ(info.field("dropped_no_path"), "1");
}

TEST(SyncServiceItems, ItemFromQueueRow) {
  const auto item = item_from_failed_row(queue_row(5, 50));
  // The size comes out as 0 because the queue row supplies none, and the unset longitude stays
  // unset instead of turning into 0.
  EXPECT_EQ(item, (AttachmentUploadItem{5, 50, "c1", "/staged/5", "f.jpg", "image/jpeg", 1.0, std::nullopt, 0}));
}

TEST(SyncServiceItems, FirstOccurrenceOfAMessageWins) {
  ServiceDb db;
  const auto ledger = db.attach_ledger(guid_map({{7, 2}}));
  const std::vector<UploadConversation> convs{conversation("a", {message(7, {1})}),
                                              conversation("b", {message(7, {1, 2}), message(8, {3})})};
  // All three attachments count as accounted for, so the resolved number depends only on which
  // listing of message 7 is used.
  const AttachmentIdSet accounted{1, 2, 3};
  db.service.record_in_ledger(convs, &accounted);
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"), 1);  // 8 has no GUID
  const auto rows = ledger.lookup_guid_ledger(std::vector<std::string>{"GUID-7"}).value();
  // Resolved is 1 because chat a lists message 7 with attachment 1 alone; using chat b's listing
  // would give 2. The total of 2 comes from the GUID map, not from the references.
  EXPECT_EQ(rows.at("GUID-7"), (GuidLedgerEntry{7, 2, 1, "backup"}));
}

TEST(SyncServiceItems, RowsWithFilesFollowEachMessagesFirstOccurrence) {
  ServiceDb db;
  const auto ledger = db.attach_ledger(guid_map({{7, 1}, {9, 1}}));
  // 7 is first listed without files, so its row went in with its chunk; 9 first with its file.
  const std::vector<UploadConversation> convs{conversation("a", {message(7), message(9, {2})}),
                                              conversation("b", {message(7, {1})})};
  // Both files are confirmed, yet 7 is still skipped: its first listing decides that it has no
  // files to wait for, and the later listing with attachment 1 does not bring it back.
  record_uploaded_guids(db.service, convs, AttachmentIdSet{1, 2});
  const auto rows = ledger.lookup_guid_ledger(std::vector<std::string>{"GUID-7", "GUID-9"}).value();
  EXPECT_FALSE(rows.contains("GUID-7"));
  EXPECT_EQ(rows.at("GUID-9"), (GuidLedgerEntry{9, 1, 1, "backup"}));
}

TEST(SyncServiceItems, ResolvedCountsConfirmedAndQueuedAttachments) {
  ServiceDb db;
  const auto ledger = db.attach_ledger(guid_map({{40, 4}}));
  const std::vector<FailedAttachmentRow> queued{queue_row(2, 40), queue_row(3, 40)};
  // Attachments 2 and 3 are saved in the retry queue, so they count as resolved although they were
  // not uploaded.
  ASSERT_TRUE(db.service.failed_store().save_failed(queued));
  const std::vector<UploadConversation> convs{conversation("c1", {message(40, {1, 2, 3, 4})})};
  const auto resolved = [&] {
    return ledger.lookup_guid_ledger(std::vector<std::string>{"GUID-40"}).value().at("GUID-40").attachments_resolved;
  };

  db.service.record_in_ledger(convs);  // the per-chunk call
  // Without a set of accounted attachments the row is written with nothing resolved, even though
  // two of its attachments are already queued.
  EXPECT_EQ(resolved(), 0);
  LogCapture cap;
  record_uploaded_guids(db.service, convs, AttachmentIdSet{1});
  // Attachment 1 is confirmed and 2 and 3 are queued, which makes 3 of 4; attachment 4 is in
  // neither place.
  EXPECT_EQ(resolved(), 3);
  EXPECT_EQ(cap.for_target("im_ledger").size(), 0u);

  record_uploaded_guids(db.service, convs, AttachmentIdSet{});  // a later, smaller count
  // The second call can account only for the two queued attachments, but the stored 3 stands: a
  // repeat recording does not lower the count.
  EXPECT_EQ(resolved(), 3);
}

TEST(SyncServiceItems, UnreadableQueueCountsOnlyConfirmedFiles) {
  ServiceDb db;
  const auto ledger = db.attach_ledger(guid_map({{40, 4}}));
  const std::vector<FailedAttachmentRow> queued{queue_row(2, 40), queue_row(3, 40)};
  ASSERT_TRUE(db.service.failed_store().save_failed(queued));
  // Renaming the table after the service has opened makes the later queue read fail while the
  // ledger table in the same file stays usable.
  exec_sql(db.path, "ALTER TABLE failed_attachments RENAME TO failed_attachments_gone");
  const std::vector<UploadConversation> convs{conversation("c1", {message(40, {1, 2, 3, 4})})};

  LogCapture cap;
  record_uploaded_guids(db.service, convs, AttachmentIdSet{1});
  const auto* warn = cap.find("retry queue read failed; ledger counts only uploaded files", "im_ledger");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, log::Level::warn);
  EXPECT_NE(warn->field("error").value_or("").find("no such table"), std::string::npos);
  // The failed read costs only the queued part of the count: the row is still written, with 1 in
  // place of the 3 a readable queue would give.
  EXPECT_EQ(ledger.lookup_guid_ledger(std::vector<std::string>{"GUID-40"}).value().at("GUID-40").attachments_resolved, 1);
}

// Rows come in read order, but a message listed twice, or a caller's own order, must still find the
// row added last, before and after the rows are put in place.
TEST(SyncServiceItems, GuidRowsAnswerTheRowAddedLastForAnId) {
  GuidMap rows;
  rows.insert_or_assign(GuidInfo{"G5-old", "backup", 5, 1, 0});
  rows.insert_or_assign(GuidInfo{"G3", "mac_messages", 3, 2, 2});
  rows.insert_or_assign(GuidInfo{"G5-new", "backup", 5, 4, 1});
  // An empty GUID is still a stored row, so finding id 1 must give an empty string, unlike id 2,
  // which finds nothing.
  rows.insert_or_assign(GuidInfo{"", "backup", 1, 0, 0});
  for (const bool settled : {false, true}) {
    if (settled) rows.settle();
    const auto five = rows.find(5);
    ASSERT_TRUE(five) << settled;
    EXPECT_EQ(five->message_guid, "G5-new");
    EXPECT_EQ(five->attachments_total, 4);
    EXPECT_EQ(five->attachments_found, 1);
    const auto three = rows.find(3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->message_guid, "G3");
    EXPECT_EQ(three->source, "mac_messages");
    ASSERT_TRUE(rows.find(1));
    EXPECT_EQ(rows.find(1)->message_guid, "");
    EXPECT_FALSE(rows.find(2));
  }
  // Four rows went in under three ids, so the earlier row for 5 is no longer counted.
  EXPECT_EQ(rows.size(), 3u);
}

// Every shape of GUID comes back exactly as it went in.
TEST(SyncServiceItems, GuidRowsGiveBackEveryGuidAsItWasAdded) {
  const std::vector<std::string> guids{
      "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0",    // a UUID in capitals, as phones write them
      "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0",    // in small letters
      "1B2C3D4E-5F60-4172-8394-a5b6c7d8e9f0",    // both: kept as text
      "12345678-1234-1234-1234-123456789012",    // no letters at all
      "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9FG",    // not hex
      "1B2C3D4E5F60-4172-8394-A5B6C7D8E9F0-",    // dashes elsewhere
      "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F",     // one short
      "p:0/1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0",
      "",
      std::string(200, 'x'),  // a length of two bytes
  };
  GuidMap rows;
  for (std::size_t i = 0; i < guids.size(); ++i) {
    // Source alternates and the total equals the index, so a GUID returned with a neighbour's
    // other fields would be noticed.
    rows.insert_or_assign(GuidInfo{guids[i], i % 2 == 0 ? "backup" : "mac_messages", static_cast<std::int64_t>(i + 1),
                                   static_cast<std::int64_t>(i), 0});
  }
  rows.settle();
  for (std::size_t i = 0; i < guids.size(); ++i) {
    const auto info = rows.find(static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->message_guid, guids[i]) << i;
    EXPECT_EQ(info->source, i % 2 == 0 ? "backup" : "mac_messages") << i;
    EXPECT_EQ(info->attachments_total, static_cast<std::int64_t>(i)) << i;
  }
}

TEST(SyncServiceItems, RowsOfManyBatchesGoInOneTransaction) {
  ServiceDb db;
  // Two full batches and one row over, a message repeated across chats and messages with no GUID.
  const auto n = static_cast<std::int64_t>(2 * kLedgerBatchRows + 1);
  GuidMap guids;
  std::vector<UploadMessage> first;
  std::vector<UploadMessage> second;
  // The last ten ids get no GUID and must leave no row. Even ids go to the first chat and odd ids
  // to the second, so neither chat lists the ids in one unbroken run.
  for (std::int64_t id = 1; id <= n + 10; ++id) {
    if (id <= n) guids.insert_or_assign(GuidInfo{"GUID-" + std::to_string(id), "backup", id, 1, 1});
    (id % 2 == 0 ? first : second).push_back(message(id, {id}));
  }
  second.push_back(message(2, {2}));
  const auto ledger = db.attach_ledger(std::move(guids));
  const std::vector<UploadConversation> convs{conversation("a", std::move(first)), conversation("b", std::move(second))};
  const AttachmentIdSet accounted{2, n};
  test::SqliteTrace trace;
  db.service.record_in_ledger(convs, &accounted);
  // A single commit covers all three batches, so the rows become visible together.
  EXPECT_EQ(trace.count_containing("COMMIT"), 1u);
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"), n);
  // Every message refers to one attachment with its own id, so only messages 2 and n have theirs
  // accounted for.
  EXPECT_EQ(query_int(db.path, "SELECT SUM(attachments_resolved) FROM im_guid_ledger"), 2);
}

// The rows go in GUID order across batches; of two messages with one GUID the one met first keeps
// its source and message id wherever the order puts them.
TEST(SyncServiceItems, FirstMessageOfAGuidKeepsItsRowInAnyOrder) {
  ServiceDb db;
  const auto n = static_cast<std::int64_t>(kLedgerBatchRows + 10);
  GuidMap guids;
  std::vector<UploadMessage> later;
  for (std::int64_t id = 1; id <= n; ++id) {
    const bool shared = id == 2 || id == n - 1;
    // The number falls as the id rises, so GUID order runs against message order. SHARED sorts
    // after the GUID- names, which places the first message met among the last rows.
    guids.insert_or_assign(GuidInfo{shared ? "SHARED" : "GUID-" + std::to_string(1000000 - id),
                                    id == n - 1 ? "mac_messages" : "backup", id, 1, 0});
    if (id != n - 1) later.push_back(message(id));
  }
  const auto ledger = db.attach_ledger(std::move(guids));
  const std::vector<UploadConversation> convs{conversation("a", {message(n - 1)}), conversation("b", std::move(later))};
  db.service.record_in_ledger(convs);
  // There are n messages, but two share a GUID and therefore one row.
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"), n - 1);
  const auto rows = ledger.lookup_guid_ledger(std::vector<std::string>{"SHARED", "GUID-999999"}).value();
  // Message n - 1 is met first, in chat a, so its id and source stay on the shared row and message
  // 2 does not replace them.
  EXPECT_EQ(rows.at("SHARED"), (GuidLedgerEntry{n - 1, 1, 0, "mac_messages"}));
  EXPECT_EQ(rows.at("GUID-999999"), (GuidLedgerEntry{1, 1, 0, "backup"}));
}

TEST(SyncServiceItems, LedgerFailureIsLoggedNotReturned) {
  ServiceDb db;
  db.attach_ledger(guid_map({{1, 0}, {2, 0}}));
  exec_sql(db.path, "DROP TABLE im_guid_ledger");
  const std::vector<UploadConversation> convs{conversation("c1", {message(1), message(2), message(3)})};
  LogCapture cap;
  db.service.record_in_ledger(convs);
  const auto* warn = cap.find("GUID ledger record failed (duplicate risk only)", "im_ledger");
  ASSERT_NE(warn, nullptr);
  // Message 3 has no GUID, so only two of the three messages were rows to write. The call returns
  // no error, which leaves this log line as the sign of failure.
  EXPECT_EQ(warn->field("rows"), "2");
  EXPECT_EQ(warn->field("error"), "im_guid_ledger insert prepare: no such table: im_guid_ledger");
}

// Confirmed chunks' rows wait for one commit; none is lost when a chunk does not follow the last,
// and none goes without its chunk.
TEST(SyncServiceItems, ConfirmedChunksGoInTogetherAndNoneIsLost) {
  ServiceDb db;
  db.attach_ledger(guid_map({{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 0}, {6, 0}}));
  const std::vector<UploadConversation> convs{conversation("c1", {message(1), message(2)}),
                                              conversation("c2", {message(3), message(4, {40})}),
                                              conversation("c3", {message(5)}), conversation("c4", {message(6)})};
  // The chunks are views into one vector, which is what allows one to directly follow another.
  const std::span<const UploadConversation> all(convs);
  const auto rows = [&] { return query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"); };
  test::SqliteTrace trace;
  {
    ConfirmedLedgerRows confirmed(db.service);
    confirmed.add(all.subspan(0, 1));
    confirmed.add(all.subspan(1, 1));
    // Two adjacent chunks are held back together, and nothing is written yet.
    EXPECT_EQ(rows(), 0);
    confirmed.add(all.subspan(3, 1));  // not after c2: c1 and c2 go in first
    EXPECT_EQ(rows(), 3);               // 4 refers to a file and waits for it
    EXPECT_EQ(trace.count_containing("INSERT INTO im_guid_ledger"), 1u);
  }
  // Leaving the scope wrote the chunk still waiting, c4 with message 6. Message 5 stays out
  // because c3 was never added.
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger WHERE message_guid = 'GUID-5'"), 0);
  EXPECT_EQ(trace.count_containing("INSERT INTO im_guid_ledger"), 2u);
}

TEST(SyncServiceItems, WithoutLedgerNothingIsWrittenButTheQueueIsRead) {
  ServiceDb db;
  ASSERT_TRUE(GuidLedger::open(db.path.string(), "user-1"));  // the table exists, nobody attached it
  const std::vector<UploadConversation> convs{conversation("c1", {message(1, {5})})};
  test::SqliteTrace trace;
  record_uploaded_guids(db.service, convs, AttachmentIdSet{5});
  db.service.record_in_ledger(convs);
  // The one queue read belongs to record_uploaded_guids, which gathers the queued attachments even
  // when there is no ledger to write to.
  EXPECT_EQ(trace.count_containing("FROM failed_attachments"), 1u);
  // Checked before the table is counted, since that query names im_guid_ledger itself.
  EXPECT_EQ(trace.count_containing("im_guid_ledger"), 0u);
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"), 0);
}

TEST(SyncServiceItems, WithGuidLedgerReplacesTheEarlierOne) {
  ServiceDb db;
  db.attach_ledger(guid_map({{1, 1}}));
  EXPECT_TRUE(db.service.has_guid_ledger());
  const auto second = GuidLedger::open(db.path.string(), "user-2").value();
  // Ledger and GUID map are replaced as a pair: message 1 loses its GUID along with the old map,
  // and message 2 is recorded under user-2.
  db.service.with_guid_ledger(second, guid_map({{2, 1}}));
  const std::vector<UploadConversation> convs{conversation("c1", {message(1), message(2)})};
  db.service.record_in_ledger(convs);
  EXPECT_EQ(query_text(db.path, "SELECT user_id || ':' || message_guid FROM im_guid_ledger"), "user-2:GUID-2");
  EXPECT_EQ(query_int(db.path, "SELECT COUNT(*) FROM im_guid_ledger"), 1);
}

TEST(SyncServiceItems, BackfillOrderAndRegroup) {
  const std::vector<UploadConversation> convs{
      conversation("c0", {message(30), message(10)}),
      conversation("c1", {message(5)}),
      conversation("c2", {message(60), message(20, {1}), message(20, {2}), message(40)}),
  };
  // A limit of zero or below means no limit, so all seven messages come back, sorted by id across
  // the conversations.
  const auto order = backfill_order(convs, 0);
  ASSERT_EQ(order.size(), 7u);
  std::vector<std::int64_t> ids;
  for (const auto& r : order) ids.push_back(convs[r.conversation].messages[r.message].message_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 10, 20, 20, 30, 40, 60}));
  EXPECT_EQ(order[2], (transfer::MessageRef{2, 1}));  // equal ids keep their listed order
  EXPECT_EQ(order[3], (transfer::MessageRef{2, 2}));
  EXPECT_TRUE(backfill_before(order[0], order[1], convs));
  // Equal ids do not come before each other, so the listed order of the two 20s is not decided by
  // this comparison.
  EXPECT_FALSE(backfill_before(order[2], order[3], convs));
  EXPECT_EQ(backfill_order(convs, -3).size(), 7u);
  const auto limited = backfill_order(convs, 50);
  ASSERT_EQ(limited.size(), 6u);  // 60 is not below the limit
  EXPECT_EQ(limited.back(), (transfer::MessageRef{2, 3}));

  // The batch is deliberately out of order and starts with c2. The result follows conversation
  // order instead, c0 then c2, and c1 gets no empty entry.
  const std::vector<transfer::MessageRef> batch{{2, 3}, {2, 2}, {0, 0}, {2, 1}, {0, 1}};
  const auto grouped = regroup_backfill_batch(convs, batch);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].chat_id, "c0");
  EXPECT_EQ(grouped[0].name, "name of c0");
  ASSERT_EQ(grouped[0].messages.size(), 2u);
  EXPECT_EQ(grouped[0].messages[0].message_id, 10);
  EXPECT_EQ(grouped[0].messages[1].message_id, 30);
  EXPECT_EQ(grouped[1].chat_id, "c2");
  ASSERT_EQ(grouped[1].messages.size(), 3u);
  EXPECT_EQ(grouped[1].messages[0].message_id, 20);
  // Messages are sorted by id within a conversation, but the two 20s keep their batch order: {2,
  // 2} was listed before {2, 1}, so attachment 2 comes first.
  EXPECT_EQ(grouped[1].messages[0].attachments[0].attachment_id, 2);  // listed first in the batch
  EXPECT_EQ(grouped[1].messages[1].attachments[0].attachment_id, 1);
  EXPECT_EQ(grouped[1].messages[2].message_id, 40);
}

}  // namespace
}  // namespace qm::imessage
