/*
 * Checks count_whatsapp_new_by_chat, which counts the messages and media newer than a cursor held
 * per chat id and also returns the Unix dates of the dated media. The fixture collects rows in one
 * builder, and its count() places the store in the backup before counting. Tests that need their
 * own file operations or time zone call the function directly. Cursors and message dates are in
 * seconds since 2001-01-01, while the returned media dates are in Unix seconds.
 */
#include "browse/whatsapp_new_counts.h"

#include <gtest/gtest.h>

#include "support/backup_fixture.h"
#include "support/scoped_tz.h"
#include "support/wa_chat_store_builder.h"

namespace qm::wa_new_count_tests {
namespace {

namespace fs = std::filesystem;
using browse::count_whatsapp_new_by_chat;
using test::WaChatStoreBuilder;

constexpr const char* kJid = "15550100@s.whatsapp.net";
// Seconds from 1970-01-01 to 2001-01-01 UTC, added to a store date to get a Unix date: 2000
// becomes 978309200.
constexpr std::int64_t kUnixOfApple0 = 978'307'200;

class WhatsappNewCounts : public ::testing::Test {
 protected:
  std::int64_t chat(const char* jid = kJid) { return wa_.session({.jid = std::string(jid)}); }
  std::optional<browse::WhatsappNewCounts> count(const std::unordered_map<std::string, std::int64_t>& cursors,
                                                 std::int64_t floor = 0) {
    // The store is placed on each call, so rows have to be added to wa_ before count() is called.
    return count_whatsapp_new_by_chat(wa_.place(backup_), backup_.folder(), cursors, floor);
  }

  test::BackupFixture backup_;
  WaChatStoreBuilder wa_;
};

TEST_F(WhatsappNewCounts, CursorFloorAndUndatedRows) {
  const auto s = chat();
  wa_.message({.session = s, .date = std::int64_t{1000}, .text = std::string("at the cursor")});
  wa_.message({.session = s, .date = std::int64_t{1001}, .text = std::string("a second later")});
  wa_.message({.session = s, .text = std::string("no date")});
  const auto photo = wa_.media({.local_path = "Media/a.jpg", .blob = WaChatStoreBuilder::blob("jpeg")});
  wa_.message({.session = s, .type = std::int64_t{1}, .media = photo});  // undated: no media date
  const auto dated = wa_.media({.local_path = "Media/b.jpg", .blob = WaChatStoreBuilder::blob("jpeg")});
  wa_.message({.session = s, .date = std::int64_t{2000}, .text = std::string("caption"), .type = std::int64_t{1},
               .media = dated});

  auto got = count({{kJid, 1000}});
  ASSERT_TRUE(got);
  // The row at 1000 equals the cursor and is not new. Messages are the text at 1001, the undated
  // text and the caption at 2000, so 3. Both photos count as media, but the undated one adds no
  // date to the list.
  EXPECT_EQ(*got, (browse::WhatsappNewCounts{3, 2, {2000 + kUnixOfApple0}}));
  // A floor above the dated text rows leaves the undated ones and the later photo.
  EXPECT_EQ(count({}, 1500), (browse::WhatsappNewCounts{2, 2, {2000 + kUnixOfApple0}}));
  // Without a cursor every dated row counts.
  EXPECT_EQ(count({})->messages, 4);
  EXPECT_FALSE(count_whatsapp_new_by_chat(backup_.folder() / "none.sqlite", backup_.folder(), {}, 0));
}

TEST_F(WhatsappNewCounts, MediaCountsOnlyWithANonEmptyBlob) {
  const auto s = chat();
  const auto empty = wa_.media({.local_path = "Media/empty.jpg", .blob = WaChatStoreBuilder::empty_blob()});
  const auto unlisted = wa_.media({.local_path = "Media/unlisted.jpg"});
  // Captions are tried with both kinds of media, because a photo without usable content must not
  // count as a message through its caption either.
  for (const auto media : {empty, unlisted}) {
    wa_.message({.session = s, .date = std::int64_t{5}, .type = std::int64_t{1}, .media = media});
    wa_.message({.session = s, .date = std::int64_t{6}, .text = std::string("cap"), .type = std::int64_t{1},
                 .media = media});
  }
  EXPECT_EQ(count({}), (browse::WhatsappNewCounts{0, 0, {}}));
}

TEST_F(WhatsappNewCounts, OneDiskCheckPerMediaPath) {
  const auto s = chat();
  const auto shared = wa_.media({.local_path = "Media/same.jpg", .blob = WaChatStoreBuilder::blob("x")});
  wa_.message({.session = s, .date = std::int64_t{7}, .type = std::int64_t{1}, .media = shared});
  wa_.message({.session = s, .date = std::int64_t{8}, .type = std::int64_t{1}, .media = shared});
  int calls = 0;
  whatsapp::WaFileOps ops = whatsapp::default_wa_file_ops();
  // Counts the size lookups and hands each one to the default operation.
  ops.file_size = [&](backup::BackupFileLooks& looks, std::string_view relative) {
    ++calls;
    return whatsapp::default_wa_file_ops().file_size(looks, relative);
  };
  const auto got = count_whatsapp_new_by_chat(wa_.place(backup_), backup_.folder(), {}, 0, ops);
  ASSERT_TRUE(got);
  // Both messages count although the file they share is looked up once.
  EXPECT_EQ(got->media, 2);
  EXPECT_EQ(calls, 1);
}

// A cursor holds the digits of a local clock time as if they were UTC, so it has two possible
// readings: as it stands, or shifted by the zone's offset. An earlier shifted reading is used
// directly; a later one needs a message at exactly that second.
TEST_F(WhatsappNewCounts, CursorsReadInTheLocalZone) {
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t cursor;
    std::vector<std::int64_t> dates;
    // In the first Berlin case 688788900 reads as 02:15 and the message lies at 01:10Z. Taken as
    // 00:15Z, the cursor is before the message, so it counts; under UTC the cursor is 02:15Z and
    // it does not. In Bogota the later reading is 1018000. If a message has that date and none has
    // 1000000, the cursor moves there and 1000100 is old. With messages at both, it stays at
    // 1000000 and two are newer.
    std::int64_t expected;
  } cases[] = {
      // 2022-10-30T02:15 happens twice in Berlin: the first reading (00:15Z) is taken.
      {"repeated local time", "Europe/Berlin", 688'788'900, {688'785'000}, 1},
      {"repeated local time under UTC", "UTC", 688'788'900, {688'785'000}, 0},
      // 2022-03-27T02:15 never happens in Berlin: the cursor stays.
      {"skipped local time", "Europe/Berlin", 670'040'100, {670'040'099}, 0},
      // Five hours behind UTC: the later reading is taken only when a message meets it exactly.
      {"later reading met", "America/Bogota", 1'000'000, {1'000'000 + 5 * 3600, 1'000'000 + 100}, 0},
      {"later reading not met", "America/Bogota", 1'000'000, {1'000'000 + 100}, 1},
      {"both readings met", "America/Bogota", 1'000'000, {1'000'000, 1'000'000 + 5 * 3600, 1'000'000 + 100}, 2},
  };
  for (const auto& c : cases) {
    test::BackupFixture backup;
    WaChatStoreBuilder wa;
    const auto s = wa.session({.jid = std::string(kJid)});
    for (const auto d : c.dates) wa.message({.session = s, .date = d, .text = std::string("t")});
    // The zone has to be set before the count, since the cursor is converted during that call.
    test::ScopedTz tz(c.tz);
    const auto got = count_whatsapp_new_by_chat(wa.place(backup), backup.folder(), {{kJid, c.cursor}}, 0);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->messages, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm::wa_new_count_tests
