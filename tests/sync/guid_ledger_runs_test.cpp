/*
 * Exercises the steps that tie a parsed backup to the per-user GUID ledger in the cache database.
 * Before an upload the ledger decides which messages are already known, which return as refills
 * because the backup now has more photos, and which chats hold Mac uploads; afterwards new rows
 * are built from the parse result. A further step compares Mac rows with the backup's media counts
 * and marks them as seen, so a gap is reported once. Each test starts with a ledger opened for
 * user u1.
 */
#include "sync/ledger_steps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/cache_db.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/temp_folder.h"

namespace qm::sync {
namespace {

class GuidLedgerRuns : public test::TempFolderTest {
 protected:
  // The session gets its user id before the ledger is opened, because opening fails without one.
  void SetUp() override {
    auto path = db::cache_db_path();
    ASSERT_TRUE(path.has_value());
    db_ = *path;
    state_.session = std::make_shared<auth::SessionSlot>();
    auth::TokenSession s;
    s.user_id = "u1";
    state_.session->set(s);
    auto ledger = open_guid_ledger(state_);
    ASSERT_TRUE(ledger.has_value()) << ledger.error().display();
    ledger_.emplace(std::move(*ledger));
  }

  // The assertion is fatal only to this helper: after a failed write it returns and the calling
  // test carries on.
  void record(std::string guid, std::string source, std::int64_t id, std::int64_t total, std::int64_t resolved) {
    const imessage::GuidLedgerRow row{std::move(guid), std::move(source), id, total, resolved};
    ASSERT_TRUE(ledger_->record_guid_ledger(std::span<const imessage::GuidLedgerRow>(&row, 1)).has_value());
  }

  std::int64_t rows_of(const char* user) const {
    return test::query_int(db_, std::string("SELECT COUNT(*) FROM im_guid_ledger WHERE user_id = '") + user + "'");
  }

  // An attachment counts as present in the backup through its source_path; with in_backup false
  // the path stays unset while the other fields are filled.
  static imessage::AttachmentDto attachment(std::int64_t rowid, const char* name, std::optional<std::string> mime,
                                            bool in_backup = true) {
    imessage::AttachmentDto a;
    a.rowid = rowid;
    a.filename = name;
    a.mime_type = std::move(mime);
    if (in_backup) a.source_path = "/backup/" + std::string(name);
    return a;
  }

  // One message with `n_jpegs` JPEGs in the backup, plus a video and a PDF that never count.
  static imessage::SmsParseResult one_message(std::int64_t rowid, int n_jpegs) {
    imessage::SmsParseResult p;
    p.chats.push_back({10, "family", std::nullopt, 0, {}});
    imessage::SmsMessage m;
    m.rowid = rowid;
    m.chat_id = 10;
    m.guid = "G";
    // JPEG ids count up from 100 and the two other files take 200 and 201, so n_jpegs must not
    // exceed 100 or the ids collide.
    for (int i = 0; i < n_jpegs; ++i) {
      p.attachments.push_back(attachment(100 + i, "IMG.JPG", "image/jpeg"));
      m.attachment_ids.push_back(100 + i);
    }
    p.attachments.push_back(attachment(200, "clip.mov", "video/quicktime"));
    p.attachments.push_back(attachment(201, "doc.pdf", "application/pdf"));
    m.attachment_ids.push_back(200);
    m.attachment_ids.push_back(201);
    p.messages.push_back(m);
    return p;
  }

  std::filesystem::path db_;
  state::AppState state_;
  std::optional<imessage::GuidLedger> ledger_;
};

TEST_F(GuidLedgerRuns, OpenNeedsAUserId) {
  state::AppState st;
  st.session = std::make_shared<auth::SessionSlot>();
  st.session->set(auth::TokenSession{});
  // SetUp has already created the database. Removing it lets the last check show that an open
  // refused for lack of a user does not create the file again.
  std::filesystem::remove(db_);
  const auto opened = open_guid_ledger(st);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, error::ErrorKind::Auth);
  EXPECT_EQ(opened.error().code, error::codes::auth_unspecified);
  EXPECT_EQ(opened.error().message, "GUID ledger: no user_id in session");
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(GuidLedgerRuns, StaleClearKeepsOtherUsers) {
  for (int i = 0; i < 3; ++i) record("g" + std::to_string(i), "backup", i + 1, 0, 0);
  // A second ledger on the same file but for u2, to show that clearing touches the rows of one
  // user only.
  auto other = imessage::GuidLedger::open(db_.string(), "u2");
  ASSERT_TRUE(other.has_value());
  const imessage::GuidLedgerRow theirs[] = {{"x", "backup", 1, 0, 0}, {"y", "backup", 2, 0, 0}};
  ASSERT_TRUE(other->record_guid_ledger(theirs).has_value());

  test::LogCapture logs;
  // True means that the server does have sync state, so the ledger still describes it and all
  // three rows stay. With false they describe uploads the server no longer knows.
  clear_stale_guid_ledger(*ledger_, true);
  EXPECT_EQ(rows_of("u1"), 3);
  clear_stale_guid_ledger(*ledger_, false);
  const auto* line = logs.find("server has no iMessage sync state — stale GUID ledger cleared", "im_ledger");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::warn);
  EXPECT_EQ(line->field("rows"), "3");
  EXPECT_EQ(rows_of("u1"), 0);
  EXPECT_EQ(rows_of("u2"), 2);
  logs.clear();
  clear_stale_guid_ledger(*ledger_, false);  // nothing left: no line
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(GuidLedgerRuns, ApplyTheRefillRule) {
  struct Case {
    std::int64_t rowid;
    std::int64_t resolved;
    int available;
    bool kept;
    std::int64_t rowid_after;
  };
  // The ledger holds G as row 41 with two attachments in total. One photo against one resolved
  // gains nothing, so the message is dropped; two against one make it a refill. Row 58 with none
  // resolved is also a refill but takes over the ledger's id 41, so that the server sees the same
  // message. Row 58 with one resolved is dropped even though the backup offers three.
  const Case cases[] = {
      {41, 1, 1, false, 0},
      {41, 1, 2, true, 41},
      {58, 0, 1, true, 41},
      {58, 1, 3, false, 0},
  };
  for (const auto& c : cases) {
    // All cases reuse GUID G, so the ledger is emptied first; the query below confirms that the
    // row starts with the resolved count the case asks for.
    ASSERT_TRUE(ledger_->clear_guid_ledger().has_value());
    record("G", "backup", 41, 2, c.resolved);
    ASSERT_EQ(test::query_int(db_, "SELECT attachments_resolved FROM im_guid_ledger WHERE message_guid = 'G'"),
              c.resolved);
    auto parsed = one_message(c.rowid, c.available);
    const auto outcome = apply_guid_ledger(parsed, *ledger_, "backup", std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(parsed.messages.size(), c.kept ? 1u : 0u) << c.rowid << "/" << c.available;
    if (c.kept) {
      EXPECT_EQ(parsed.messages[0].rowid, c.rowid_after);
      EXPECT_EQ(outcome->refill_ids, (std::unordered_set<std::int64_t>{41}));
      // The extra two are the video and the PDF, which stay with a kept message although they do
      // not count as photos.
      EXPECT_EQ(parsed.attachments.size(), static_cast<std::size_t>(c.available) + 2);
    } else {
      EXPECT_TRUE(outcome->refill_ids.empty());
      EXPECT_TRUE(parsed.attachments.empty());  // nobody references them now
    }
  }
}

TEST_F(GuidLedgerRuns, MacChatsAndTheChatFilter) {
  // The ledger knows G from a Mac upload with both attachments resolved, so the backup's copy
  // under row 41 is dropped and its chat 10 is reported as holding Mac uploads.
  record("G", "mac_messages", 1'000'000'041, 2, 2);
  auto parsed = one_message(41, 1);
  const auto outcome = apply_guid_ledger(parsed, *ledger_, "backup", std::nullopt);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(parsed.messages.empty());
  EXPECT_EQ(outcome->mac_chat_ids, (std::unordered_set<std::int64_t>{10}));

  // Neither set contains "family". An empty filter selects no chat, unlike nullopt above, which
  // leaves every chat in play; outside the selection the message is left alone and its chat is not
  // reported.
  for (const auto& filter : {std::unordered_set<std::string>{}, std::unordered_set<std::string>{"work"}}) {
    auto again = one_message(41, 1);
    const auto kept = apply_guid_ledger(again, *ledger_, "backup", filter);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(again.messages.size(), 1u);
    EXPECT_TRUE(kept->mac_chat_ids.empty());
  }
}

TEST_F(GuidLedgerRuns, LedgerRowsCountStagedAttachments) {
  imessage::SmsParseResult p;
  imessage::SmsMessage m;
  m.rowid = 7;
  m.guid = "G7";
  m.attachment_ids = {1, 2, 3};
  p.messages.push_back(m);
  // A message without a GUID has no ledger key, so the tables built below hold one row, not two.
  imessage::SmsMessage no_guid;
  no_guid.rowid = 8;
  p.messages.push_back(no_guid);
  for (std::int64_t id : {1, 2, 3}) {
    auto a = attachment(id, "IMG.JPG", "image/jpeg");
    // Attachment 2 gets no staged file: it counts towards the total of 3 but not towards the 2
    // found.
    if (id != 2) a.resolved_path = "/tmp/staged" + std::to_string(id);
    p.attachments.push_back(a);
  }
  // Has to run before take_ledger_rows, which strips the GUIDs that this call reads.
  const auto rows = build_ledger_rows(p, "backup");
  // The forward run's way: the GUIDs leave the parsed messages for the rows before the transform.
  const auto taken = take_ledger_rows(p, "backup");
  EXPECT_FALSE(p.messages[0].guid.has_value());
  for (const auto* built : {&rows, &taken}) {
    ASSERT_EQ(built->size(), 1u);
    const auto info = built->find(7);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message_guid, "G7");
    EXPECT_EQ(info->source, "backup");
    EXPECT_EQ(info->attachments_total, 3);
    EXPECT_EQ(info->attachments_found, 2);
  }
}

TEST_F(GuidLedgerRuns, BackupGaps) {
  record("M", "mac_messages", 1'000'000'001, 4, 1);
  record("Z", "mac_messages", 1'000'000'002, 2, 1);
  test::LogCapture logs;
  // Without a ledger there is nothing to compare, so a null pointer gives 0.
  EXPECT_EQ(apply_backup_gaps(nullptr, {{"M", 3}}), 0u);
  // The backup lists three photos for M and one is already resolved, which leaves 3 - 1 = 2 that
  // it could not supply.
  EXPECT_EQ(apply_backup_gaps(&*ledger_, {{"M", 3}}), 2u);
  const auto* line = logs.find("backup couldn't supply Mac-missing photos", "im_ledger");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("messages"), "1");
  EXPECT_EQ(line->field("photos"), "2");
  EXPECT_EQ(test::query_int(db_, "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'M'"), 1);
  logs.clear();
  // M was marked as seen by the call above, so the same gap is neither counted nor logged again.
  EXPECT_EQ(apply_backup_gaps(&*ledger_, {{"M", 3}}), 0u);
  EXPECT_EQ(logs.count("backup couldn't supply Mac-missing photos"), 0u);
  // A count of 0 leaves no gap to report, yet the row is still marked as seen.
  EXPECT_EQ(apply_backup_gaps(&*ledger_, {{"Z", 0}}), 0u);
  EXPECT_EQ(test::query_int(db_, "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'Z'"), 1);

  imessage::SmsParseResult p = one_message(5, 2);
  // Has neither a MIME type nor a source path; it still joins the two JPEGs in the count.
  p.attachments.push_back(attachment(300, "IMG.HEIC", std::nullopt, false));
  p.messages[0].attachment_ids.push_back(300);
  EXPECT_EQ(count_backup_media_by_guid(p).at("G"), 3);  // found or not, videos and PDFs aside
}

TEST_F(GuidLedgerRuns, BackupGapsNeedOnlyTheUnseenMacRows) {
  record("M", "mac_messages", 1'000'000'001, 4, 1);
  record("Z", "mac_messages", 1'000'000'002, 2, 2);  // complete, may still turn incomplete
  record("B", "backup", 3, 1, 0);
  // The row from the backup is not in the set: only Mac rows that have not yet been compared with
  // a backup are.
  EXPECT_EQ(ledger_->guid_ledger_unseen_mac().value(), (std::unordered_set<std::string>{"M", "Z"}));
  EXPECT_EQ(apply_backup_gaps(&*ledger_, {{"M", 3}}), 2u);
  EXPECT_EQ(ledger_->guid_ledger_unseen_mac().value(), (std::unordered_set<std::string>{"Z"}));
  record("Z", "backup", 5, 3, 2);  // a backup row for the same GUID keeps the Mac source
  EXPECT_EQ(ledger_->guid_ledger_unseen_mac().value(), (std::unordered_set<std::string>{"Z"}));

  imessage::SmsParseResult p = one_message(5, 2);
  // The copy refers to the same attachment ids as G, so both messages have two photos; the
  // restriction to Z must therefore leave G out by its GUID.
  imessage::SmsMessage other = p.messages[0];
  other.rowid = 6;
  other.guid = "Z";
  p.messages.push_back(other);
  const std::unordered_set<std::string> only{"Z"};
  const auto counts = count_backup_media_by_guid(p, &only);
  EXPECT_EQ(counts, (std::unordered_map<std::string, std::int64_t>{{"Z", 2}}));
  EXPECT_EQ(apply_backup_gaps(&*ledger_, counts), 0u);  // 2 of 3 resolved, the backup has the same 2
  EXPECT_EQ(test::query_int(db_, "SELECT backup_seen FROM im_guid_ledger WHERE message_guid = 'Z'"), 1);
}

}  // namespace
}  // namespace qm::sync
