/*
 * Checks which already parsed messages a forward sync drops before upload. A message's row id is
 * compared with its chat's cursor, its date with the chat's complete windows, and two id sets,
 * refills and Mac chats, can keep a message regardless. The fixture holds one parse result that
 * the filter changes in place, so each case either clears it or goes on with what the last call
 * left. The closing test covers how checkpoints become the cursor map.
 */
#include "sync/forward_filter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qm::sync {
namespace {

constexpr std::int64_t kFamilyRow = 10;

// Keeps the whole seconds of the parsed instant. Text that does not parse fails the test but still
// returns a default value, so the caller can finish.
backup::UtcDateTime utc(const char* text) {
  const auto t = time::parse_wide_instant(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->seconds : backup::UtcDateTime{};
}

transfer::IMessageSyncRangeEntry complete_range(const char* chat, std::optional<std::string> from, std::string to) {
  transfer::IMessageSyncRangeEntry e;
  e.chat_ref = chat;
  e.target_from = std::move(from);
  e.target_to = std::move(to);
  e.status = "complete";
  return e;
}

transfer::IMessageSyncStateCheckpoint checkpoint(const char* chat, std::optional<std::int64_t> last_id) {
  transfer::IMessageSyncStateCheckpoint c;
  c.chat_id = chat;
  c.last_id = last_id;
  return c;
}

// One chat "family" (row 10) with the messages the cases add.
class ForwardFilter : public ::testing::Test {
 protected:
  ForwardFilter() { parsed_.chats.push_back({kFamilyRow, "family", std::nullopt, 0, {}}); }

  // The returned reference points into the vector and may dangle after the next add, so finish
  // changing one message before adding another.
  imessage::SmsMessage& add(std::int64_t rowid, const char* date, std::optional<std::int64_t> chat = kFamilyRow) {
    imessage::SmsMessage m;
    m.rowid = rowid;
    m.date = utc(date);
    m.chat_id = chat;
    parsed_.messages.push_back(m);
    return parsed_.messages.back();
  }

  std::vector<std::int64_t> kept() const {
    std::vector<std::int64_t> out;
    for (const auto& m : parsed_.messages) out.push_back(m.rowid);
    return out;
  }

  // Removes messages from parsed_ itself; a second call sees only the survivors of the first.
  void filter(const CursorMap& cursors, const std::vector<transfer::IMessageSyncRangeEntry>& ranges,
              const std::unordered_set<std::int64_t>& refill = {}, const std::unordered_set<std::int64_t>& mac = {}) {
    apply_last_id_filter(parsed_, cursors, complete_windows_by_chat(ranges), refill, mac);
  }

  imessage::SmsParseResult parsed_;
};

TEST_F(ForwardFilter, CursorAndCompleteWindows) {
  const std::vector<transfer::IMessageSyncRangeEntry> july{
      complete_range("family", "2023-07-01T00:00:00Z", "2023-08-01T00:00:00Z")};
  struct Case {
    const char* name;
    std::vector<transfer::IMessageSyncRangeEntry> windows;
    std::int64_t rowid;
    const char* time;
    bool kept;
  };
  // All cases use cursor 2500. Without windows the row id decides: 2500 goes, 2501 stays. With
  // windows the date decides for rows up to the cursor: the start belongs to the window (e), the
  // end does not (f). Case h needs the half second in its end, since an end cut to whole seconds
  // would equal the start and cover nothing.
  const Case cases[] = {
      {"a", {}, 2500, "2023-07-20T10:00:00Z", false},
      {"b", {}, 1, "2023-07-20T10:00:00Z", false},
      {"c", {}, 2501, "2023-07-20T10:00:00Z", true},
      {"d", july, 2499, "2023-06-30T23:59:59Z", true},
      {"e", july, 2400, "2023-07-01T00:00:00Z", false},
      {"f", july, 2300, "2023-08-01T00:00:00Z", true},
      {"g", july, 2000, "2023-07-20T10:00:00Z", false},
      {"h", {complete_range("family", "2023-07-01T00:00:00Z", "2023-07-01T00:00:00.5Z")}, 2200,
       "2023-07-01T00:00:00Z", false},
      {"i", {complete_range("family", "2023-08-15T00:00:00Z", "9999-12-31T23:59:59Z")}, 2100, "2023-09-01T00:00:00Z",
       false},
  };
  for (const auto& c : cases) {
    parsed_.messages.clear();
    add(c.rowid, c.time);
    filter({{"family", 2500}}, c.windows);
    EXPECT_EQ(parsed_.messages.size(), c.kept ? 1u : 0u) << "case " << c.name;
  }
}

TEST_F(ForwardFilter, MacCursorsRefillsAndKeys) {
  const std::vector<transfer::IMessageSyncRangeEntry> july{
      complete_range("family", "2023-07-01T00:00:00Z", "2023-08-01T00:00:00Z")};
  add(5, "2023-07-20T10:00:00Z");
  filter({{"family", 1'000'000'000}}, {});
  EXPECT_EQ(kept(), std::vector<std::int64_t>{5});  // a Mac cursor is not compared with row numbers
  filter({{"family", 1'000'000'000}}, july, {}, {kFamilyRow});
  EXPECT_EQ(kept(), std::vector<std::int64_t>{5});  // the chat holds Mac uploads: kept whatever its date
  // 20 July lies inside the window and the chat is no longer in the Mac set, so the message kept
  // twice above now goes.
  filter({{"family", 1'000'000'000}}, july);
  EXPECT_TRUE(kept().empty());  // otherwise the windows decide

  parsed_.messages.clear();
  add(7, "2023-07-20T10:00:00Z");
  add(8, "2023-07-20T10:00:00Z");
  // Rows 7 and 8 are both below the cursor with no window to save them; 7 stays because it is in
  // the refill set.
  filter({{"family", 2500}}, {}, {7});
  EXPECT_EQ(kept(), std::vector<std::int64_t>{7});

  parsed_.messages.clear();
  add(9, "2023-07-20T10:00:00Z", 77);  // no chat has row 77
  add(11, "2023-07-20T10:00:00Z", std::nullopt).handle_id = 4;
  add(12, "2023-07-20T10:00:00Z");
  // A message whose chat is unknown is looked up as chat_77, one without a chat as handle_4.
  // Cursor 100 therefore drops rows 9 and 11, while 12 is above the family cursor of 1.
  filter({{"chat_77", 100}, {"handle_4", 100}, {"family", 1}}, {});
  EXPECT_EQ(kept(), std::vector<std::int64_t>{12});
}

TEST_F(ForwardFilter, SharedAttachmentsStayAndTheLineCounts) {
  auto& dropped = add(100, "2023-07-20T10:00:00Z");
  dropped.attachment_ids = {1, 2};
  auto& kept_message = add(3000, "2023-07-20T10:00:00Z");
  kept_message.attachment_ids = {2, 3};
  // Attachment 1 belongs to the dropped message alone and 4 to no message, so both go; 2 is shared
  // with the kept message and must survive.
  for (std::int64_t id : {1, 2, 3, 4}) {
    imessage::AttachmentDto a;
    a.rowid = id;
    a.filename = "f" + std::to_string(id);
    parsed_.attachments.push_back(a);
  }
  test::LogCapture logs;
  filter({{"family", 2500}, {"work", 9}}, {});
  EXPECT_EQ(kept(), std::vector<std::int64_t>{3000});
  std::vector<std::int64_t> attachments;
  for (const auto& a : parsed_.attachments) attachments.push_back(a.rowid);
  EXPECT_EQ(attachments, (std::vector<std::int64_t>{2, 3}));
  const auto* line = logs.find("iMessage forward: per-chat lastId filter applied (dropped already-synced messages)",
                               "im_diag");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, log::Level::info);
  EXPECT_EQ(line->field("messages_before"), "2");
  EXPECT_EQ(line->field("messages_after"), "1");
  EXPECT_EQ(line->field("attachments_after"), "2");
  // Counts the cursors passed in, so "work" is included although it has no message here.
  EXPECT_EQ(line->field("chats_with_cursor"), "2");
}

TEST(ForwardFilterCursors, LaterCheckpointWinsAndMissingIdsAddNothing) {
  // The second entry for "a" replaces 5 with 9, the missing id of "b" adds no key, and -1 for "c"
  // is kept as an ordinary value.
  const std::vector<transfer::IMessageSyncStateCheckpoint> checkpoints{checkpoint("a", 5),
                                                                       checkpoint("b", std::nullopt),
                                                                       checkpoint("a", 9), checkpoint("c", -1)};
  const CursorMap cursors = cursor_map_from_checkpoints(checkpoints);
  EXPECT_EQ(cursors, (CursorMap{{"a", 9}, {"c", -1}}));
  EXPECT_TRUE(cursor_map_from_checkpoints({}).empty());
}

}  // namespace
}  // namespace qm::sync
