/*
 * Builds small message databases and checks how many messages and images lie beyond a chat's
 * cutoff row and a date bound. The fixture writes the same five messages in the modern and the
 * legacy schema, so a case can run on both files and expect one answer. A picture is counted
 * through its message: a cutoff or ledger entry that leaves out the message takes the picture with
 * it. The last test builds its own databases, because it checks dates rather than totals.
 */
#include "browse/imessage_new_counts.h"

#include <gtest/gtest.h>

#include "support/backup_fixture.h"
#include "support/log_capture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"

namespace qm::new_count_tests {
namespace {

using backup::SmsSchema;
using browse::count_imessage_new_by_chat;
using browse::count_imessage_new_media_dates;
using browse::ImessageCutoffList;
using test::at;
using test::SmsDbBuilder;

// Seconds from the start of 2001 back to the start of 1980, hence negative. It falls between the
// two messages of "+2", so it drops the 1979 row and keeps the 1980 one.
constexpr std::int64_t k1980Bound = -662'774'400;

class ImessageNewCounts : public test::TempFolderTest {
 protected:
  // Chat "+1": rows 1 "a1", 2 "pic" with a JPEG in the backup, 3 "a3". Chat "+2": row 4 in 1979,
  // row 5 in 1980.
  void SetUp() override {
    test::TempFolderTest::SetUp();
    const auto a = b_.chat({.identifier = "+1"});
    const auto c = b_.chat({.identifier = "+2"});
    b_.message({.text = "a1", .date = at(2022, 1, 1), .chats = {a}});
    const auto pic = b_.message({.text = "pic", .date = at(2022, 1, 2), .chats = {a}});
    b_.attachment({.filename = "~/Library/SMS/Attachments/ab/p.jpg", .mime_type = "image/jpeg"}, {pic});
    b_.message({.text = "a3", .date = at(2022, 1, 3), .chats = {a}});
    b_.message({.text = "old", .date = at(1979, 12, 31), .chats = {c}});
    b_.message({.text = "b2", .date = at(1980, 6, 1), .chats = {c}});
    b_.write(modern());
    b_.twin().write(legacy());
    // The backup path is the attachment's filename without its leading "~/".
    backup_.add_file(test::BackupFixture::kMediaDomain, "Library/SMS/Attachments/ab/p.jpg", "jpeg");
  }

  std::filesystem::path modern() const { return temp_.root() / "modern.db"; }
  std::filesystem::path legacy() const { return temp_.root() / "legacy.db"; }

  SmsDbBuilder b_{SmsSchema::Modern};
  test::BackupFixture backup_;
};

TEST_F(ImessageNewCounts, CutoffsPerChat) {
  // Expected values are messages, then media. A cutoff row itself is not new: with "+1" at 3, rows
  // 1 to 3 are out and the two rows of "+2" give {2, 0}. With 3 and then 1 for the same chat, 1
  // applies, so rows 2 and 3 count beside "+2" and give {4, 1}.
  struct Case {
    const char* name;
    ImessageCutoffList cutoffs;
    std::int64_t bound;
    browse::ImessageNewCounts expected;
  } cases[] = {
      {"no cutoffs, no bound", {}, 0, {5, 1}},
      {"the 1980 bound", {}, k1980Bound, {4, 1}},
      {"cutoff at the chat's highest row", {{"+1", 3}}, 0, {2, 0}},
      {"the later pair wins", {{"+1", 3}, {"+1", 1}}, 0, {4, 1}},
      {"an unknown chat changes nothing", {{"+9", 100}}, 0, {5, 1}},
  };
  for (const auto& c : cases) {
    for (const auto& file : {modern(), legacy()}) {
      EXPECT_EQ(count_imessage_new_by_chat(file, c.cutoffs, c.bound, backup_.folder(), std::nullopt), c.expected)
          << c.name << " " << file.filename();
    }
  }
  // A missing file yields no value rather than zeros, so a caller can tell failure from nothing
  // new.
  EXPECT_FALSE(count_imessage_new_by_chat(temp_.root() / "missing.db", {}, 0, backup_.folder(), std::nullopt));
}

// The ledger names the message with the picture, so the modern count falls from {5, 1} to {4, 0}.
// The legacy file is counted as if no ledger were given.
TEST_F(ImessageNewCounts, LedgerGuidsLeaveOutModernMessagesOnly) {
  auto ledger = imessage::GuidLedger::open((temp_.root() / "cache.db").string(), "u1");
  ASSERT_TRUE(ledger.has_value());
  const imessage::GuidLedgerRow row{"guid-2", "backup", 2, 1, 1};
  ASSERT_TRUE(ledger->record_guid_ledger(std::span<const imessage::GuidLedgerRow>(&row, 1)).has_value());
  const std::optional<imessage::GuidLedger> handle(*ledger);
  EXPECT_EQ(count_imessage_new_by_chat(modern(), {}, 0, backup_.folder(), handle), (browse::ImessageNewCounts{4, 0}));
  EXPECT_EQ(count_imessage_new_by_chat(legacy(), {}, 0, backup_.folder(), handle), (browse::ImessageNewCounts{5, 1}));
}

TEST_F(ImessageNewCounts, PerChatBreakdownOnlyAtDebug) {
  test::LogCapture logs;
  count_imessage_new_by_chat(modern(), {{"+1", 1}}, 0, backup_.folder(), std::nullopt);
  EXPECT_EQ(logs.count("count_new_content: per-chat iMessage breakdown"), 0u);

  // Raises one log name to debug and leaves the rest at info, which is enough to turn the
  // breakdown on.
  logs.set_filter("info,parse::imessage_new_counts=debug");
  count_imessage_new_by_chat(modern(), {{"+1", 2}}, 0, backup_.folder(), std::nullopt);
  const auto rows = logs.find_all("count_new_content: per-chat iMessage breakdown");
  ASSERT_EQ(rows.size(), 2u);
  // The larger group first: "+2" has no cutoff and two messages, "+1" one above its cutoff.
  EXPECT_EQ(rows[0].target, "sync_before");
  EXPECT_EQ(rows[0].field("chat_id"), "+2");
  // A chat without a cutoff reports 0 here; had_server_cutoff is what tells that apart from a
  // cutoff that was given.
  EXPECT_EQ(rows[0].field("last_id_used"), "0");
  EXPECT_EQ(rows[0].field("contributed"), "2");
  EXPECT_EQ(rows[0].field("had_server_cutoff"), "false");
  EXPECT_EQ(rows[1].field("chat_id"), "+1");
  EXPECT_EQ(rows[1].field("last_id_used"), "2");
  EXPECT_EQ(rows[1].field("contributed"), "1");
  EXPECT_EQ(rows[1].field("had_server_cutoff"), "true");
}

TEST_F(ImessageNewCounts, MediaDatesInUnixSeconds) {
  for (const auto schema : {SmsSchema::Modern, SmsSchema::Legacy}) {
    SmsDbBuilder b(schema);
    const auto chat = b.chat({.identifier = "+1"});
    // Both values mean one day after the start of 2001: nanoseconds in the modern schema, with 123
    // left over to be dropped, and seconds in the legacy one. Adding 86'400 to 978'307'200, the
    // Unix time of that start, gives the expected 978'393'600.
    const std::int64_t raw = schema == SmsSchema::Modern ? 86'400'000'000'123 : 86'400;
    const auto dated = b.message({.raw_date = raw, .chats = {chat}});
    b.attachment({.filename = "a.jpg", .mime_type = "image/jpeg"}, {dated});
    b.attachment({.filename = "b.png"}, {dated});  // one date per message
    const auto undated = b.message({.chats = {chat}});
    b.attachment({.filename = "c.jpg"}, {undated});
    // Dated a day later than the images, so counting it would show up as a second date in the
    // list.
    const auto audio = b.message({.raw_date = raw * 2, .chats = {chat}});
    b.attachment({.filename = "memo.caf"}, {audio});  // not an image
    b.write(temp_.root() / "dates.db");
    EXPECT_EQ(count_imessage_new_media_dates(temp_.root() / "dates.db", {}, 0), (std::vector<std::int64_t>{978'393'600}));
    EXPECT_TRUE(count_imessage_new_media_dates(temp_.root() / "dates.db", {{"+1", 10}}, 0).empty());
  }
}

}  // namespace
}  // namespace qm::new_count_tests
