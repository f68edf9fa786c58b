/*
 * Checks how server sync ranges and checkpoints become per-chat coverage, and how that coverage
 * decides which Mac messages are kept. Range entries go through covered_intervals_by_chat and
 * checkpoints through synced_through_by_chat; outside_server_coverage then weighs one message time
 * against both. The MacFilter tests feed parsed messages to the keep decision, the history floor
 * and the ledger rows for photo-only messages. Several expected values depend on the local time
 * zone, because a server time marked Z may be read either as UTC or as local wall time.
 */
#include "sync/mac_coverage.h"

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace qm::sync {
namespace {

// A bad literal fails the test here, and the zero instant lets the rest run without dereferencing
// an empty optional.
time::WideInstant mac_instant(const char* text) {
  const auto t = time::parse_wide_instant(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : time::WideInstant{};
}

transfer::IMessageSyncRangeEntry mac_range(const char* chat, const char* status, std::optional<std::string> from,
                                           std::string to, std::optional<std::string> covered_from = std::nullopt,
                                           std::optional<std::string> covered_through = std::nullopt) {
  transfer::IMessageSyncRangeEntry e;
  e.chat_ref = chat;
  e.status = status;
  e.target_from = std::move(from);
  e.target_to = std::move(to);
  e.covered_from = std::move(covered_from);
  e.covered_through = std::move(covered_through);
  return e;
}

transfer::IMessageSyncStateCheckpoint synced(const char* chat, const char* through) {
  transfer::IMessageSyncStateCheckpoint c;
  c.chat_id = chat;
  c.synced_through = mac_instant(through).to_system_time();
  return c;
}

// One in-progress range of chat "c" covering 03:00Z to 15:00Z on 2023-05-01.
std::vector<transfer::IMessageSyncRangeEntry> may_day() {
  return {mac_range("c", "in_progress", "2023-04-01T00:00:00Z", "2023-06-01T00:00:00Z", "2023-05-01T03:00:00Z",
                    "2023-05-01T15:00:00Z")};
}

// Each covered time has two readings, and the interval keeps the later start and the earlier end.
// In Tokyo (+9) 15:00 read as local is 06:00Z, so the end moves back while the start stays at
// 03:00Z. In New York (-4 in May) 03:00 read as local is 07:00Z, so the start moves forward while
// the end stays at 15:00Z. The extra second turns an inclusive covered-through time into an
// exclusive end.
TEST(MacCoverage, InProgressRangesTakeTheNarrowerReading) {
  struct Case {
    const char* zone;
    const char* start;
    const char* end;
  };
  const Case cases[] = {{"Asia/Tokyo", "2023-05-01T03:00:00Z", "2023-05-01T06:00:01Z"},
                        {"America/New_York", "2023-05-01T07:00:00Z", "2023-05-01T15:00:01Z"},
                        {"UTC", "2023-05-01T03:00:00Z", "2023-05-01T15:00:01Z"}};
  for (const auto& c : cases) {
    test::ScopedTz tz(c.zone);
    const auto covered = covered_intervals_by_chat(may_day());
    ASSERT_EQ(covered.at("c").size(), 1u) << c.zone;
    EXPECT_EQ(covered.at("c")[0].first, mac_instant(c.start)) << c.zone;
    EXPECT_EQ(covered.at("c")[0].second, mac_instant(c.end)) << c.zone;
  }
  // The loop's zone objects are gone by now, so Tokyo is set again. The interval is 03:00:00Z up
  // to but not including 06:00:01Z: 06:00:00Z is covered, while one second past either edge is
  // outside.
  test::ScopedTz tokyo("Asia/Tokyo");
  const auto covered = covered_intervals_by_chat(may_day());
  const struct {
    const char* time;
    bool kept;
  } messages[] = {{"2023-05-01T06:00:00Z", false}, {"2023-05-01T06:00:01Z", true}, {"2023-05-01T02:59:59Z", true}};
  for (const auto& m : messages) {
    EXPECT_EQ(outside_server_coverage(covered, {}, "c", mac_instant(m.time)), m.kept) << m.time;
  }
  // A range without both covered times covers nothing.
  EXPECT_TRUE(covered_intervals_by_chat(std::vector{mac_range("c", "in_progress", std::nullopt, "2023-06-01T00:00:00Z",
                                                              "2023-05-01T03:00:00Z")})
                  .empty());
}

// The earlier reading wins, so a message is not taken as synced on the strength of the later one.
// Tokyo's 12:00 becomes 03:00Z; New York's would become 16:00Z, so 12:00Z stands. Berlin's 02:30
// on 2023-10-29 occurs at 00:30Z and again at 01:30Z, and the first counts. On 2023-03-26 the
// clock skips 02:30, which leaves only the UTC reading.
TEST(MacCoverage, SyncedThroughTakesTheEarlierReading) {
  struct Case {
    const char* zone;
    const char* through;
    const char* counts_as;
  };
  const Case cases[] = {{"Asia/Tokyo", "2023-05-01T12:00:00Z", "2023-05-01T03:00:00Z"},
                        {"America/New_York", "2023-05-01T12:00:00Z", "2023-05-01T12:00:00Z"},
                        {"Europe/Berlin", "2023-10-29T02:30:00Z", "2023-10-29T00:30:00Z"},  // read twice
                        {"Europe/Berlin", "2023-03-26T02:30:00Z", "2023-03-26T02:30:00Z"}};  // never read
  for (const auto& c : cases) {
    test::ScopedTz tz(c.zone);
    // Two checkpoints for one chat must give a single entry, and here the 2020 one must not be the
    // one that stays.
    const auto map = synced_through_by_chat(std::vector{synced("c", "2020-01-01T00:00:00Z"), synced("c", c.through)});
    EXPECT_EQ(map.at("c"), mac_instant(c.counts_as)) << c.zone << " " << c.through;
  }
}

// An absent start leaves a complete range open towards the past, and its target end is exclusive.
// A range whose start cannot be parsed is dropped instead of being treated as open, which would
// cover too much.
TEST(MacCoverage, CompleteRangesAsSent) {
  test::ScopedTz tz("Asia/Tokyo");
  const auto yesterday = "2023-04-30T00:00:00Z";
  const std::vector ranges{mac_range("open", "complete", std::nullopt, "2023-05-01T00:00:00Z"),
                           mac_range("gone", "complete", "2023-05-01T00:00:00Z", yesterday),
                           mac_range("bad", "complete", "not a time", "2023-05-01T00:00:00Z")};
  const auto covered = covered_intervals_by_chat(ranges);
  EXPECT_FALSE(covered.contains("bad"));
  // Both synced-through times lie in 2030, so they would hide every message below if they were
  // consulted for a chat that has a complete range.
  const ChatFloors through{{"open", mac_instant("2030-01-01T00:00:00Z")}, {"gone", mac_instant("2030-01-01T00:00:00Z")}};
  EXPECT_FALSE(outside_server_coverage(covered, through, "open", mac_instant("1990-01-01T00:00:00Z")));
  EXPECT_TRUE(outside_server_coverage(covered, through, "open", mac_instant("2023-05-01T00:00:00Z")));
  // Nothing lies in [May 1, Apr 30): covered nowhere, and the synced-through time is not consulted.
  EXPECT_TRUE(outside_server_coverage(covered, through, "gone", mac_instant("2023-04-30T12:00:00Z")));
}

class MacFilter : public ::testing::Test {
 protected:
  MacFilter() { parsed_.chats.push_back({3, "Y", std::nullopt, 0, {}}); }

  // The returned reference points into parsed_.messages, so a later add may invalidate it; finish
  // editing one message before adding the next.
  imessage::SmsMessage& add(std::int64_t rowid, const char* date, std::optional<std::int64_t> chat = 3) {
    imessage::SmsMessage m;
    m.rowid = rowid;
    m.date = mac_instant(date).seconds;
    m.chat_id = chat;
    parsed_.messages.push_back(m);
    return parsed_.messages.back();
  }

  imessage::SmsParseResult parsed_;
};

// The message date lies inside Y's covered window, so a kept message owes it to the refill set or
// the cursor. An id above a real cursor passes even when covered. Cursor 0 means there is none:
// otherwise every positive id would count as above it and the third case would be kept. Messages
// that cannot be tied to a known chat are dropped.
TEST_F(MacFilter, KeepRules) {
  const CompleteWindows covered{{"Y", {{mac_instant("2023-01-01T00:00:00Z"), mac_instant("2024-01-01T00:00:00Z")}}}};
  const auto chats = imessage::transformer::index_chats(parsed_.chats);
  struct Case {
    const char* name;
    std::int64_t id;
    std::optional<std::int64_t> chat;
    bool refill;
    std::int64_t cursor;
    bool kept;
  };
  const Case cases[] = {
      {"refill", 1'000'000'041, 3, true, 0, true},
      {"above the cursor", 1'000'000'041, 3, false, 1'000'000'040, true},
      {"covered, no cursor", 1'000'000'041, 3, false, 0, false},
      {"no chat rowid", 1'000'000'042, std::nullopt, false, 0, false},
      {"unknown chat rowid", 1'000'000'043, 99, false, 0, false},
  };
  for (const auto& c : cases) {
    parsed_.messages.clear();
    const auto& m = add(c.id, "2023-06-01T00:00:00Z", c.chat);
    const std::unordered_set<std::int64_t> refills = c.refill ? std::unordered_set<std::int64_t>{c.id}
                                                              : std::unordered_set<std::int64_t>{};
    EXPECT_EQ(keep_mac_message(refills, c.cursor, chats, covered, {}, m), c.kept) << c.name;
  }
}

// A chat counts towards the floor when both the server's coverage and the requested window begin
// more than a day before its oldest message on the Mac. That message is from 2022-02-01, so a
// start of 2022-01-31 on either side is exactly one day earlier and gives no floor. Without a
// covered start there is nothing to compare.
TEST_F(MacFilter, HistoryFloors) {
  const auto y_covered = [](const char* from) {
    return mac_range("Y", "in_progress", std::nullopt, "2023-01-01T00:00:00Z", from, "2022-12-01T00:00:00Z");
  };
  add(1'000'000'010, "2022-02-01T00:00:00Z");
  add(1'000'000'011, "2022-03-01T00:00:00Z");
  const auto window = mac_instant("2019-01-01T00:00:00Z");
  struct Case {
    const char* name;
    std::vector<transfer::IMessageSyncRangeEntry> ranges;
    time::WideInstant start;
    std::uint64_t chats;
    std::optional<const char*> floor;
  };
  const Case cases[] = {
      {"older coverage", {y_covered("2021-06-01T00:00:00Z")}, window, 1, "2022-02-01T00:00:00Z"},
      {"within a day", {y_covered("2022-01-31T00:00:00Z")}, window, 0, std::nullopt},
      {"late window", {y_covered("2021-06-01T00:00:00Z")}, mac_instant("2022-01-31T00:00:00Z"), 0, std::nullopt},
      {"no coveredFrom", {mac_range("Y", "complete", std::nullopt, "2023-01-01T00:00:00Z")}, window, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto floor = collect_history_floors(c.ranges, parsed_, c.start);
    EXPECT_EQ(floor.chats, c.chats) << c.name;
    EXPECT_EQ(floor.earliest.has_value(), c.floor.has_value()) << c.name;
    if (c.floor && floor.earliest) {
      EXPECT_EQ(*floor.earliest, mac_instant(*c.floor)) << c.name;
    }
  }
  // With two chats behind the server, the count is 2 and the earliest value is the older of their
  // first messages, 2021-11-05 from Z. A complete range takes part too once it has a covered
  // start.
  parsed_.chats.push_back({4, "Z", std::nullopt, 0, {}});
  add(1'000'000'012, "2021-11-05T00:00:00Z", 4);
  const std::vector two{y_covered("2021-06-01T00:00:00Z"),
                        mac_range("Z", "complete", std::nullopt, "2023-01-01T00:00:00Z", "2020-01-01T00:00:00Z")};
  const auto floor = collect_history_floors(two, parsed_, window);
  EXPECT_EQ(floor.chats, 2u);
  EXPECT_EQ(floor.earliest, mac_instant("2021-11-05T00:00:00Z"));
}

// The message has attachments but no text. Its row counts all three attachments as total and none
// as resolved.
TEST_F(MacFilter, PhotoOnlyRows) {
  auto& m = add(1'000'000'020, "2022-02-01T00:00:00Z");
  m.attachment_ids = {5, 6, 7};
  m.guid = "G20";
  const auto rows = photo_only_ledger_rows(parsed_, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_guid, "G20");
  EXPECT_EQ(rows[0].source, "mac_messages");
  EXPECT_EQ(rows[0].message_id, 1'000'000'020);
  EXPECT_EQ(rows[0].attachments_total, 3);
  EXPECT_EQ(rows[0].attachments_resolved, 0);

  // A message already carried by an upload conversation gets no separate row; the match is on
  // message id, as the carried copy has no guid set.
  imessage::UploadConversation carried;
  carried.chat_id = "Y";
  imessage::UploadMessage sent;
  sent.message_id = 1'000'000'020;
  carried.messages.push_back(sent);
  EXPECT_TRUE(photo_only_ledger_rows(parsed_, std::vector{carried}).empty());
  // Without a guid there is nothing to key a ledger row on, so the message is left out.
  parsed_.messages[0].guid.reset();
  EXPECT_TRUE(photo_only_ledger_rows(parsed_, {}).empty());
}

}  // namespace
}  // namespace qm::sync
