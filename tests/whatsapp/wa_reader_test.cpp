/*
 * Tests wa_parser::parse, which turns a WhatsApp ChatStorage.sqlite into sessions, messages, media
 * items, push names and group members. Each case builds a small store with WaChatStoreBuilder,
 * writes it to a plain path or places it in a backup, reads it, and checks the result together
 * with captured logs or traced SQL. Many cases run with typed and untyped columns and with and
 * without a chat selection, because those decide how the messages are read and the outcome must
 * not depend on it. Others cover damaged stores, absent tables and oddly typed values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/backup_fixture.h"
#include "support/fake_env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sql_helpers.h"
#include "support/sqlite_trace.h"
#include "support/temp_folder.h"
#include "support/wa_chat_store_builder.h"
#include "whatsapp/wa_parser.h"

namespace qm::whatsapp {
namespace {

using test::WaChatStoreBuilder;
using Value = WaChatStoreBuilder::Value;
using JidList = std::optional<std::vector<std::string>>;
using Columns = WaChatStoreBuilder::Columns;
// The column kind decides the read plan: with declared types a chat selection is read through the
// chat index, with untyped columns it is not. Looping over both keeps the two plans in agreement.
constexpr Columns kColumnKinds[] = {Columns::untyped, Columns::declared};

// Keeps the reader's own order, so comparing with a sorted list also checks that messages come
// back by ascending key.
std::vector<std::int64_t> reader_pks(const WaParseResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& m : r.messages) out.push_back(m.z_pk);
  return out;
}

// Every call reads the whole store: no window, no selection.
error::Result<WaParseResult> read_all(const std::filesystem::path& backup, const std::filesystem::path& store,
                                      const JidList& jids = std::nullopt) {
  // The anchor 0 lets through every key the builder gives out, and the three empty bounds are the
  // key ceiling, the lower date and the date ceiling. For jids, nullopt means the whole store,
  // while an empty list selects no chat at all.
  return wa_parser::parse(backup.native(), store.native(), 0, std::nullopt, std::nullopt, std::nullopt, jids);
}

class WaReader : public test::TempFolderTest {
 protected:
  // A plain copy outside any backup, for cases that need no media files looked up.
  std::filesystem::path store_path() const { return temp_.root() / "copy" / "ChatStorage.sqlite"; }
  test::BackupFixture backup_;
};

TEST_F(WaReader, MessageTypeGate) {
  struct Case {
    const char* what;
    std::int64_t type;
    const char* path;  // media file, if any
    const char* text;
    bool group_of_type_2;
    bool passes;
  };
  // The file's extension decides along with the type: audio passes with an audio file and a
  // document with an image, but not the other way round. Case does not matter, and the last
  // extension counts, so a.jpeg.mov is a movie. Text passes without media, even if it is just line
  // breaks.
  const Case cases[] = {
      {"audio with an audio file", 3, "Media/voice.M4A", nullptr, false, true},
      {"document with an image file", 8, "Media/scan.HEIC", nullptr, false, true},
      {"image", 1, "Media/a.JPEG", nullptr, false, true},
      {"text of line breaks only", 0, nullptr, "\n\n", false, true},
      {"audio with an image file", 3, "Media/pic.png", nullptr, false, false},
      {"document with a document", 8, "Media/doc.docx", nullptr, false, false},
      {"video type with a video file", 2, "Media/clip.webm", nullptr, false, false},
      {"captioned text with a video", 0, "Media/v.3gp", "look", false, false},
      {"type 5", 5, nullptr, "x", false, false},
      {"image that is a movie", 1, "Media/a.jpeg.mov", nullptr, false, false},
      {"text in a session of type 2", 0, nullptr, "hi", true, false},
  };
  // Both read plans (see WaReader.SelectionsReadThroughTheChatIndexWhenTheColumnsAreTyped) gate alike.
  for (const auto columns : kColumnKinds) {
    for (const bool selected : {false, true}) {
      SCOPED_TRACE(testing::Message() << (columns == Columns::declared ? "typed" : "untyped")
                                      << (selected ? ", selected" : ", whole store"));
      // Each combination gets a backup folder of its own, so no files from one round are found in
      // the next.
      test::BackupFixture backup(temp_.root() / fmt::format("backup-{}-{}", static_cast<int>(columns), selected));
      WaChatStoreBuilder wa;
      if (columns == Columns::declared) wa.declare_column_types();
      const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
      const auto broadcast = wa.session({.type = std::int64_t{2}, .jid = "status@broadcast"});
      const auto other = wa.session({.jid = "15550900@s.whatsapp.net"});
      std::vector<std::int64_t> expected;
      for (const auto& c : cases) {
        std::optional<std::int64_t> media;
        if (c.path != nullptr) media = wa.media({.local_path = c.path});
        // Keys are handed out in order from 1, so the rows of the table become messages 1 to 11.
        // The media checks below rely on this.
        const auto pk = wa.message({.session = c.group_of_type_2 ? broadcast : chat,
                                    .date = 700000000.0,
                                    .text = c.text == nullptr ? Value(nullptr) : Value(std::string(c.text)),
                                    .type = c.type,
                                    .media = media});
        // Expected keys are collected as the rows are written, in ascending order, which is the
        // order the reader must return.
        if (c.passes) expected.push_back(pk);
      }
      // A message in a chat that is not on the list. It is expected in the whole-store rounds and
      // must be absent from the selected ones.
      const auto elsewhere = wa.message({.session = other, .text = "not selected"});
      if (!selected) expected.push_back(elsewhere);
      const auto photo = wa.media({.local_path = "Media/elsewhere.jpg"});
      wa.message({.session = other, .type = std::int64_t{1}, .media = photo});
      // The photo message written just above took the key right after elsewhere, so it is 13 when
      // elsewhere is 12.
      if (!selected) expected.push_back(elsewhere + 1);
      auto r = read_all(backup.folder(), wa.place(backup),
                        selected ? JidList{{"15550100@s.whatsapp.net", "status@broadcast"}} : std::nullopt);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(reader_pks(*r), expected);
      std::vector<std::int64_t> media_owners;
      for (const auto& m : r->media_items) media_owners.push_back(m.message);
      // The order of media items is not part of what is checked, so they are sorted before the
      // comparison.
      std::sort(media_owners.begin(), media_owners.end());
      // The first three rows of the table are the ones that pass with a file. The fourth passes as
      // text and has no media item.
      EXPECT_EQ(media_owners, selected ? (std::vector<std::int64_t>{1, 2, 3})
                                       : (std::vector<std::int64_t>{1, 2, 3, elsewhere + 1}));
      // The count is the same in the selected rounds, so the chat list is not narrowed by the
      // selection.
      ASSERT_EQ(r->sessions.size(), 2u);  // type 2 is never listed
    }
  }
}

TEST_F(WaReader, WindowBounds) {
  struct Msg {
    std::int64_t pk;
    Value date;
  };
  struct Case {
    const char* what;
    std::optional<time::SystemTime> min_date;
    std::optional<std::int64_t> upper_z_pk;
    std::optional<std::int64_t> max_apple_secs;
    std::vector<Msg> rows;
    std::vector<std::int64_t> in;
    // The default of 0 comes before the first key and so leaves the window open at the start.
    std::int64_t anchor_z_pk = 0;
  };
  // 2001-01-01T01:23:20Z is Apple second 5000.
  const auto t5000 = time::SystemTime{std::chrono::seconds{978307200 + 5000}};
  // Rows without a date pass each date bound here. The ceiling compares whole seconds, so 6000.7
  // is in and 6001.0 is out. With two ceilings one is enough: key 40 is below 50 despite its late
  // date, key 60 has an early date, and 61 has neither. The anchor itself is excluded, so 8 leaves
  // just 9.
  const Case cases[] = {
      {"lower date bound with its fraction", t5000, std::nullopt, std::nullopt,
       {{1, 4999.9}, {2, 5000.0}, {3, nullptr}}, {2, 3}},
      {"date ceiling on whole seconds", std::nullopt, std::nullopt, 6000,
       {{1, 6000.7}, {2, 6001.0}, {3, nullptr}}, {1, 3}},
      {"the two ceilings form a union", std::nullopt, 50, 6000,
       {{40, std::int64_t{7000}}, {60, 5500.0}, {61, 7000.0}}, {40, 60}},
      {"rows after the anchor only", std::nullopt, std::nullopt, std::nullopt,
       {{7, 100.0}, {8, 100.0}, {9, 100.0}}, {9}, 8},
  };
  for (const auto& c : cases) {
    for (const auto columns : kColumnKinds) {
      for (const bool selected : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << (columns == Columns::declared ? ", typed" : ", untyped")
                                        << (selected ? ", selected" : ", whole store"));
        WaChatStoreBuilder wa;
        if (columns == Columns::declared) wa.declare_column_types();
        const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
        for (const auto& m : c.rows) wa.message({.session = chat, .date = m.date, .text = "t", .pk = m.pk});
        // The store holds no media, so the bare test folder can serve as the backup folder.
        auto r = wa_parser::parse(temp_.root().native(), wa.write(store_path()).native(), c.anchor_z_pk,
                                  c.upper_z_pk, c.min_date, c.max_apple_secs,
                                  selected ? JidList{{"15550100@s.whatsapp.net"}} : std::nullopt);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(reader_pks(*r), c.in);
      }
    }
  }
}

TEST_F(WaReader, FieldsAndNullRules) {
  // The 750 ms are there so that cutting the time to a whole second shows in the result.
  const auto now = time::SystemTime{std::chrono::seconds{1'767'225'600} + std::chrono::milliseconds{750}};
  // Held in an optional so that the manual clock can be put away right after the read, before the
  // checks.
  std::optional<test::ScopedClock> scoped_clock(std::in_place, std::make_shared<time::ManualClock>(now));
  WaChatStoreBuilder wa;
  const auto group = wa.session({.type = std::int64_t{1}, .jid = "1203@g.us", .partner_name = "Team",
                                 .group_info = std::int64_t{7}});
  wa.session({.jid = "15550100@s.whatsapp.net"});
  const auto member = wa.member({.session = group, .jid = "+4915712345678@s.whatsapp.net", .first_name = "Ana"});
  // The title is three blanks and no blob is given, so one media row checks both that a blank
  // title reads as absent and that a file not in the backup leaves blob_path empty.
  const auto photo = wa.media({.local_path = "Media/p.jpg", .title = "   ", .file_size = std::int64_t{99}});
  // Most fields sit at an edge: text with outer blanks, a sender flag of 2 and an empty stanza id.
  // They must come out as unchanged text, true and absent.
  wa.message({.session = group, .date = std::int64_t{700000000}, .text = " hi ", .type = std::int64_t{1},
              .media = photo, .from_jid = "4915712345678@s.whatsapp.net", .is_from_me = std::int64_t{2},
              .group_member = member, .stanza_id = ""});
  wa.message({.session = group, .date = nullptr, .text = "x", .stanza_id = "3EB0"});
  auto r = read_all(backup_.folder(), wa.place(backup_));
  scoped_clock.reset();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_EQ(r->sessions[0], (WaSession{1, 1, "1203@g.us", "Team", 7}));
  // A chat without a name or group info keeps both as nullopt, and its type defaults to 0.
  EXPECT_EQ(r->sessions[1], (WaSession{2, 0, "15550100@s.whatsapp.net", std::nullopt, std::nullopt}));
  ASSERT_EQ(r->group_members.size(), 1u);
  EXPECT_EQ(r->group_members[0].first_name, "Ana");
  ASSERT_EQ(r->messages.size(), 2u);
  const auto& m = r->messages[0];
  // Apple seconds are turned into Unix time by adding 978307200, the distance between the two
  // epochs.
  EXPECT_EQ(m.timestamp, backup::UtcDateTime{std::chrono::seconds{978307200 + 700000000}});
  EXPECT_EQ(m.text, " hi ");
  EXPECT_TRUE(m.is_from_me);
  EXPECT_EQ(m.group_member, member);
  EXPECT_EQ(m.stanza_id, std::nullopt);
  EXPECT_EQ(r->messages[1].stanza_id, "3EB0");
  EXPECT_FALSE(r->messages[1].is_from_me);
  // A NULL date is "now", to the whole second.
  EXPECT_EQ(r->messages[1].timestamp, std::chrono::floor<std::chrono::seconds>(now));
  ASSERT_EQ(r->media_items.size(), 1u);
  // The size comes from the database column and not from a file, which is why it is known although
  // there is no blob.
  EXPECT_EQ(r->media_items[0].file_size, 99);
  EXPECT_EQ(r->media_items[0].title, std::nullopt);
  EXPECT_EQ(r->media_items[0].blob_path, std::nullopt);
}

// The highest placeholder of each message statement whose text holds `from`.
std::vector<int> highest_placeholders(const test::SqliteTrace& trace, std::string_view from) {
  std::vector<int> highest;
  // Matches SQLite's numbered placeholders such as ?12. The highest number in a statement tells
  // how many values were bound to it, and so how many chats its chunk held.
  const std::regex placeholder(R"(\?(\d+))");
  for (const auto& sql : trace.statements()) {
    // The trace also holds session, media and other statements, so those that do not select
    // messages or do not contain the wanted join are passed over.
    if (!sql.starts_with("SELECT m.Z_PK") || sql.find(from) == std::string::npos) continue;
    int top = 0;
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), placeholder); it != std::sregex_iterator(); ++it) {
      top = std::max(top, std::stoi((*it)[1].str()));
    }
    // One entry per statement, in the order they ran, so the vector's size is the number of chunks
    // as well.
    highest.push_back(top);
  }
  return highest;
}

TEST_F(WaReader, LargeSelectionsAreBoundInChunks) {
  WaChatStoreBuilder wa;
  std::vector<std::string> jids;
  for (int i = 0; i < 1050; ++i) {
    jids.push_back(std::to_string(4915000000 + i) + "@s.whatsapp.net");
    wa.session({.jid = jids.back()});
  }
  // Later chunks hold the older messages, so the chunk order is not the z_pk order.
  wa.message({.session = 1050, .date = 1.0, .text = "a", .pk = 10});
  wa.message({.session = 501, .date = 1.0, .text = "b", .pk = 20});
  wa.message({.session = 1, .date = 1.0, .text = "c", .pk = 30});
  wa.message({.session = 1049, .date = 1.0, .text = "d", .pk = 40});
  const auto store = wa.write(store_path());

  test::SqliteTrace trace;
  auto r = read_all(temp_.root(), store, jids);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(reader_pks(*r), (std::vector<std::int64_t>{10, 20, 30, 40}));
  // Untyped columns: the chat index cannot serve the join, so the messages drive.
  EXPECT_EQ(highest_placeholders(trace, "FROM ZWAMESSAGE m INNER JOIN"), (std::vector<int>{504, 504, 54}));
}

TEST_F(WaReader, SelectionsReadThroughTheChatIndexWhenTheColumnsAreTyped) {
  WaChatStoreBuilder wa;
  wa.declare_column_types();
  std::vector<std::string> jids;
  for (int i = 0; i < 1050; ++i) {
    jids.push_back(std::to_string(4915000000 + i) + "@s.whatsapp.net");
    wa.session({.jid = jids.back()});
  }
  const auto photo = wa.media({.local_path = "Media/p.jpg"});
  wa.message({.session = 1050, .date = 1.0, .text = "a", .pk = 10});
  wa.message({.session = 501, .date = 1.0, .type = std::int64_t{1}, .media = photo, .pk = 20});
  wa.message({.session = 1, .date = 1.0, .text = "c", .pk = 30});
  // A second message in the same chat, so one session has to yield more than one row.
  wa.message({.session = 1, .date = 1.0, .text = "e", .pk = 35});
  wa.message({.session = 1049, .date = 1.0, .text = "d", .pk = 40});
  wa.message({.session = 7, .date = 1.0, .text = "not selected", .pk = 50});
  // Index 6 is the chat of session 7, which holds key 50. Taking it out also moves the later chats
  // up by one, so session 501 now ends the first chunk and keys 10 and 40 lie in the third.
  jids.erase(jids.begin() + 6);
  const auto store = wa.place(backup_);

  test::SqliteTrace trace;
  test::LogCapture logs;
  // Opens the log to debug level before the read, because the chosen read plan is looked for
  // below.
  logs.set_filter("debug");
  auto r = read_all(backup_.folder(), store, jids);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(reader_pks(*r), (std::vector<std::int64_t>{10, 20, 30, 35, 40}));
  ASSERT_EQ(r->media_items.size(), 1u);
  EXPECT_EQ(r->media_items[0].message, 20);
  // SQLite keeps the order of a CROSS JOIN, so the sessions are the outer loop and the messages
  // are reached through the chat index. The 1049 chats give chunks of 500, 500 and 49, with four
  // more placeholders in each.
  EXPECT_EQ(highest_placeholders(trace, "FROM ZWACHATSESSION s CROSS JOIN ZWAMESSAGE m"),
            (std::vector<int>{504, 504, 53}));
  EXPECT_EQ(highest_placeholders(trace, "FROM ZWAMESSAGE m INNER JOIN"), std::vector<int>{});
  // The media read follows the same plan, with one statement for each of the three chunks.
  EXPECT_EQ(trace.count_containing("SELECT mi.Z_PK, mi.ZMESSAGE, mi.ZMEDIALOCALPATH, mi.ZFILESIZE, mi.ZMOVIEDURATION, "
                                   "mi.ZTITLE FROM ZWACHATSESSION s CROSS JOIN"),
            3u);
  const auto* plan = logs.find("WA messages: chunked read plan");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->field("driven_by"), "sessions");

  // The whole store still reads in key order.
  trace.clear();
  ASSERT_TRUE(read_all(backup_.folder(), store));
  EXPECT_EQ(trace.count_containing("FROM ZWAMESSAGE m INNER JOIN"), 1u);
  // Without a selection there is nothing to drive from the sessions, so typed columns alone do not
  // change the plan.
  EXPECT_EQ(trace.count_containing("CROSS JOIN"), 0u);
}

TEST_F(WaReader, EmptySelectionReadsNoMessagesAndNoMedia) {
  WaChatStoreBuilder wa;
  const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
  wa.member({.session = chat, .jid = "15550200@s.whatsapp.net"});
  wa.push_name(std::string("15550200@s.whatsapp.net"), std::string("Bo"));
  const auto photo = wa.media({.local_path = "Media/p.jpg"});
  wa.message({.session = chat, .text = "hi", .type = std::int64_t{1}, .media = photo});
  const auto store = wa.write(store_path());

  // No Manifest.db here: opening it would fail the call.
  ASSERT_FALSE(std::filesystem::exists(temp_.root() / "Manifest.db"));
  test::LogCapture logs;
  test::SqliteTrace trace;
  // An empty list, not nullopt: the caller chose no chats. Reading it as "no selection" would
  // return the whole store.
  auto r = read_all(temp_.root(), store, std::vector<std::string>{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->messages.empty());
  EXPECT_TRUE(r->media_items.empty());
  // Chats, names and members are still read in full; the empty selection holds back just the
  // messages and media.
  EXPECT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->push_names.size(), 1u);
  EXPECT_EQ(r->group_members.size(), 1u);
  // No statement on messages runs at all, so the empty result does not come from a query that
  // matched nothing.
  EXPECT_EQ(trace.count_containing("ZWAMESSAGE m"), 0u);
  EXPECT_EQ(trace.count_containing("FROM Files"), 0u);
  EXPECT_NE(logs.find("WA extract_messages: selected_jids is empty, returning no messages"), nullptr);
  EXPECT_NE(logs.find("WA extract_media_items: selected_jids is empty, returning no media items"), nullptr);
}

// The diagnostic counts by (type, is_from_me), NULL as -1, in that order: counted from integers, and
// grouped by SQLite as before once a value of another type is in the store.
TEST_F(WaReader, BreakdownByTypeAndSender) {
  using Value = WaChatStoreBuilder::Value;
  struct Case {
    const char* what;
    std::vector<std::pair<Value, Value>> rows;  // (type, is_from_me)
    std::vector<std::string> lines;             // "type,is_from_me=count"
  };
  // In the first case six rows fall into five groups, as (1, 0) occurs twice, and -1 for NULL
  // sorts before 0. In the second, the two integer rows form the group 0,1=2 and the row with the
  // text type gets no line.
  const Case cases[] = {
      {"integers and NULLs",
       {{std::int64_t{1}, std::int64_t{0}}, {std::int64_t{0}, std::int64_t{1}}, {std::int64_t{1}, std::int64_t{0}},
        {nullptr, std::int64_t{1}}, {std::int64_t{0}, nullptr}, {std::int64_t{7}, std::int64_t{1}}},
       {"-1,1=1", "0,-1=1", "0,1=1", "1,0=2", "7,1=1"}},
      {"a text type: SQLite's groups, the text one left out",
       {{std::int64_t{0}, std::int64_t{1}}, {std::string("x"), std::int64_t{0}}, {std::int64_t{0}, std::int64_t{1}}},
       {"0,1=2"}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaChatStoreBuilder wa;
    const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
    for (const auto& [type, from_me] : c.rows) {
      wa.message({.session = chat, .text = "t", .type = type, .is_from_me = from_me});
    }
    // Each case has a folder of its own, named after the case, so the stores do not overwrite one
    // another.
    const auto store = temp_.root() / c.what / "ChatStorage.sqlite";
    std::filesystem::create_directories(store.parent_path());
    test::LogCapture logs;
    ASSERT_TRUE(read_all(temp_.root(), wa.write(store)));
    const auto* total = logs.find("WA DB raw row count");
    ASSERT_NE(total, nullptr);
    // The raw total counts each row in the table, including the one with a text type that the
    // breakdown leaves out.
    EXPECT_EQ(total->field("total_zwamessage_rows"), std::to_string(c.rows.size()));
    std::vector<std::string> lines;
    for (const auto& e : logs.find_all("WA breakdown by (type, is_from_me)")) {
      // A field that is absent shows up as "?" in the compared line, so the check fails with a
      // readable text.
      lines.push_back(e.field("message_type").value_or("?") + "," + e.field("is_from_me").value_or("?") + "=" +
                      e.field("count").value_or("?"));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(WaReader, RowsThatDoNotMapAreDroppedOrSkipped) {
  WaChatStoreBuilder wa;
  const auto chat = wa.session({.type = std::int64_t{1}, .jid = "1203@g.us"});
  // The name is stored as a blob, which the push name reader refuses. Group member names are more
  // lenient and accept one.
  wa.push_name(std::string("15550200@s.whatsapp.net"), std::vector<std::uint8_t>{'B', 'o'});
  wa.push_name(std::string("15550300@s.whatsapp.net"), std::string("Cy"));
  // The three members take three paths: without a session the row is an error and is dropped,
  // status@broadcast is no participant and is skipped, and the last one is kept.
  wa.member({.session = nullptr, .jid = "15550400@s.whatsapp.net"});
  wa.member({.session = chat, .jid = "status@broadcast"});
  wa.member({.session = chat, .jid = "15550500@s.whatsapp.net"});
  wa.message({.session = chat, .text = "kept"});
  // A fraction is no usable sender flag, so the whole message is dropped and not guessed to be
  // sent or received.
  wa.message({.session = chat, .text = "dropped", .is_from_me = 0.5});

  test::LogCapture logs;
  logs.set_filter("debug");
  auto r = read_all(temp_.root(), wa.write(store_path()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->push_names, (std::vector<WaPushName>{{"15550300@s.whatsapp.net", "Cy"}}));
  ASSERT_EQ(r->group_members.size(), 1u);
  EXPECT_EQ(r->group_members[0].member_jid, "15550500@s.whatsapp.net");
  EXPECT_EQ(reader_pks(*r), (std::vector<std::int64_t>{1}));

  const auto* names = logs.find("WA push names: rows dropped due to row-level mapping errors");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->field("dropped_rows"), "1");
  EXPECT_EQ(names->field("total_rows"), "2");
  const auto* members = logs.find("WA group members: rows dropped due to row-level mapping errors");
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members->field("dropped_rows"), "1");
  // The total is one dropped plus one kept.
  EXPECT_EQ(members->field("total_rows"), "2");  // skipped rows are in neither count
  const auto* skipped = logs.find("WA group members: rows skipped — ZMEMBERJID not a participant JID");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->field("skipped_non_jid"), "1");
  EXPECT_EQ(skipped->field("kept_rows"), "1");
  const auto dropped = logs.with_prefix("WA extract_messages row dropped (mapping error): ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::warn);
  const auto* summary = logs.find(
      "WA messages: rows dropped due to row-level mapping errors — investigate the warn log lines above");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->field("dropped_message_rows"), "1");
  // The caller is told about the loss through the result too, not just through the log.
  EXPECT_EQ(r->messages_unreadable, 1u);
}

// Text that is not UTF-8 and values of another storage type keep their chats and messages; a name
// that cannot be read at all reads as absent.
TEST_F(WaReader, OddlyStoredValuesKeepTheirRows) {
  for (const Columns columns : kColumnKinds) {
    SCOPED_TRACE(columns == Columns::declared ? "declared" : "untyped");
    WaChatStoreBuilder wa;
    if (columns == Columns::declared) wa.declare_column_types();
    // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, so the chat keeps the
    // readable part of its name.
    const auto odd = wa.session({.jid = "15550100@s.whatsapp.net", .partner_name = std::string("Mi\xff")});
    const auto real = wa.session({.jid = "15550200@s.whatsapp.net", .partner_name = 2.5});
    const auto group = wa.session({.type = std::int64_t{1}, .jid = "1203@g.us", .partner_name = "Team"});
    // The literal is split after \xff because a hex escape takes in all hex digits that follow,
    // and "e" is one of them.
    wa.member({.session = group, .jid = "15550300@s.whatsapp.net", .contact_name = std::string("R\xff" "e"),
               .first_name = std::vector<std::uint8_t>{'A', 'n', 'a'}});
    wa.message({.session = odd, .date = std::int64_t{700000000}, .text = std::string("caf\xe9")});
    // Text stored as a blob must read as "hi", and the quarter second in the date must be cut off.
    wa.message({.session = odd, .date = 700000001.25, .text = std::vector<std::uint8_t>{'h', 'i'}});
    wa.message({.session = real, .date = std::int64_t{700000002}, .text = std::int64_t{42},
                .is_from_me = std::string("1")});
    // The flag "1" above can be read as a number, but "yes" cannot. This message is therefore lost
    // and counted as unreadable, while its chat stays in the list.
    wa.message({.session = group, .date = std::int64_t{700000003}, .text = "unread", .is_from_me = std::string("yes")});

    auto r = read_all(temp_.root(), wa.write(store_path()));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->sessions.size(), 3u);
    EXPECT_EQ(r->sessions[0].partner_name, "Mi\uFFFD");
    // A REAL is no name; a declared text column has already made it one.
    EXPECT_EQ(r->sessions[1].partner_name,
              columns == Columns::declared ? std::optional<std::string>("2.5") : std::nullopt);
    ASSERT_EQ(r->group_members.size(), 1u);
    EXPECT_EQ(r->group_members[0].contact_name, "R\uFFFDe");
    EXPECT_EQ(r->group_members[0].first_name, "Ana");
    ASSERT_EQ(r->messages.size(), 3u);
    EXPECT_EQ(r->messages[0].text, "caf\uFFFD");
    EXPECT_EQ(r->messages[1].text, "hi");
    EXPECT_EQ(r->messages[1].timestamp, backup::UtcDateTime{std::chrono::seconds{978307200 + 700000001}});
    EXPECT_EQ(r->messages[2].text, "42");
    EXPECT_TRUE(r->messages[2].is_from_me);
    EXPECT_EQ(r->messages_unreadable, 1u);
  }
}

TEST_F(WaReader, AReadCutShortByADamagedStoreFails) {
  struct Case {
    const char* table;
    const char* rows;
    Columns columns;
    bool selected;
  };
  // The sessions and the messages are damaged in turn, and the messages are read by each plan,
  // since each runs its own statement and has to notice on its own that the rows ended early.
  const Case cases[] = {
      {"ZWACHATSESSION", "chat sessions", Columns::untyped, false},
      {"ZWAMESSAGE", "messages", Columns::untyped, false},
      {"ZWAMESSAGE", "messages", Columns::untyped, true},
      {"ZWAMESSAGE", "messages", Columns::declared, true},  // read through the chat index
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << (c.columns == Columns::declared ? " typed" : "")
                                    << (c.selected ? " selected" : ""));
    WaChatStoreBuilder wa;
    if (c.columns == Columns::declared) wa.declare_column_types();
    const auto chat = wa.session({.jid = "15550100@s.whatsapp.net"});
    for (int i = 2; i <= 2001; ++i) wa.session({.jid = fmt::format("1555{:07}@s.whatsapp.net", i)});
    // The texts are padded to more than 80 characters so that 2001 messages spread over many
    // database pages, and damage can lie beyond rows that still read well.
    for (int i = 1; i <= 2001; ++i) wa.message({.session = chat, .date = 708508800.0 + i, .text = fmt::format("m{:->80}", i)});
    const auto store = wa.write(store_path());
    // If no page was damaged, the read would succeed for the wrong reason, so the count is checked
    // first.
    ASSERT_GT(test::damage_table_pages(store, c.table, 2), 0u);
    const JidList jids = c.selected ? JidList{{"15550100@s.whatsapp.net"}} : std::nullopt;
    auto r = read_all(temp_.root(), store, jids);
    // The rows read before the damage must not be passed off as a complete result. If that
    // happens, the message tells how many came back.
    ASSERT_FALSE(r) << r->messages.size() << " messages";
    EXPECT_EQ(r.error().kind, error::ErrorKind::Database);
    EXPECT_EQ(r.error().code, error::codes::db_unspecified);
    EXPECT_EQ(r.error().message,
              fmt::format("The WhatsApp chat store is damaged or unreadable: reading {} stopped early (database disk "
                          "image is malformed)",
                          c.rows));
  }
}

TEST_F(WaReader, OnlyTheChatsAndMessagesAndTheirKeysAreNeeded) {
  {
    // A path without a file must give an error, not a new empty database.
    auto r = read_all(temp_.root(), temp_.root() / "missing.sqlite");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Cannot open ChatStorage.sqlite: ")) << r.error().message;
  }
  constexpr std::string_view kNewer =
      ": it may come from a WhatsApp version this program does not read).";
  struct Case {
    const char* table;
    const char* column;  // nullptr: the whole table
    std::string error;   // empty: read without it
  };
  // The first four rows are what the reader cannot do without: both main tables, the link from a
  // message to its chat, and the chat's JID. The rest have an empty error and must read without
  // the table or column.
  const Case cases[] = {
      {"ZWACHATSESSION", nullptr, "(it has no ZWACHATSESSION table" + std::string(kNewer)},
      {"ZWAMESSAGE", nullptr, "(it has no ZWAMESSAGE table" + std::string(kNewer)},
      {"ZWAMESSAGE", "ZCHATSESSION", "(its ZWAMESSAGE table has no ZCHATSESSION column" + std::string(kNewer)},
      {"ZWACHATSESSION", "ZCONTACTJID", "(its ZWACHATSESSION table has no ZCONTACTJID column" + std::string(kNewer)},
      {"ZWAPROFILEPUSHNAME", nullptr, ""},
      {"ZWAGROUPMEMBER", nullptr, ""},
      {"ZWAMEDIAITEM", nullptr, ""},
      {"ZWAMEDIAITEM", "ZTITLE", ""},
      {"ZWAMEDIAITEM", "ZMOVIEDURATION", ""},
      {"ZWAMESSAGE", "ZSTANZAID", ""},
      {"ZWAMESSAGE", "ZGROUPMEMBER", ""},
      {"ZWACHATSESSION", "ZPARTNERNAME", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + (c.column ? c.column : "*"));
    WaChatStoreBuilder wa;
    const auto chat = wa.session({.jid = "15550100@s.whatsapp.net", .partner_name = "Mia"});
    const auto media = wa.media({.local_path = "Media/a.jpg", .title = "Beach"});
    wa.message({.session = chat, .date = 708508800.0, .text = "hello", .stanza_id = "s1"});
    wa.message({.session = chat, .date = 708508801.0, .type = std::int64_t{1}, .media = media, .stanza_id = "s2"});
    // The store is filled completely first and the part is taken out on writing, so the rounds
    // differ in just that one thing.
    if (c.column) {
      wa.omit_column(c.table, c.column);
    } else {
      wa.omit_table(c.table);
    }
    test::BackupFixture backup;
    test::LogCapture logs;
    auto r = read_all(backup.folder(), wa.place(backup));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // A table that is not there counts as a Parse error, unlike a damaged store, which is
      // reported as a Database error.
      EXPECT_EQ(r.error().kind, error::ErrorKind::Parse);
      EXPECT_EQ(r.error().message, "WhatsApp's chat store in this backup could not be read " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->sessions.size(), 1u);
    // The photo message is kept even when the media table is gone, so its absence costs the media
    // details and not the message.
    EXPECT_EQ(r->messages.size(), 2u);
    const auto* absent = logs.find("WA chat store: read without the optional tables and columns it lacks");
    ASSERT_NE(absent, nullptr);
    // Names exactly the omitted part, as TABLE or TABLE.COLUMN. A second entry would mean the
    // reader lacks something that a complete store has.
    EXPECT_EQ(absent->field("absent"), std::string(c.table) + (c.column ? std::string(".") + c.column : ""));
  }
}

TEST_F(WaReader, WhatLaterVersionsAddedIsReadWhenThereAndPassedOverWhenNot) {
  using Shape = WaChatStoreBuilder::Shape;
  // The oldest shape lacks what the checks below expect to be absent. The other two must read
  // alike, so additions in the newer one are passed over.
  for (const Shape shape : {Shape::oldest, Shape::today, Shape::newer}) {
    SCOPED_TRACE(static_cast<int>(shape));
    WaChatStoreBuilder wa;
    wa.shape(shape);
    const auto club = wa.session({.type = std::int64_t{1}, .jid = "120363@g.us", .partner_name = "Club"});
    const auto ravi = wa.member({.session = club, .jid = "15550004@s.whatsapp.net", .contact_name = "Ravi"});
    wa.push_name("15550004@s.whatsapp.net", "Ravi P");
    const auto media = wa.media({.local_path = "Media/a.jpg", .title = "Beach", .file_size = std::int64_t{4}});
    wa.message({.session = club, .date = 708508800.0, .text = "hello", .from_jid = "15550004@s.whatsapp.net",
                .group_member = ravi, .stanza_id = "s1"});
    wa.message({.session = club, .date = 708508801.0, .type = std::int64_t{1}, .media = media, .stanza_id = "s2"});
    test::BackupFixture backup;
    auto r = read_all(backup.folder(), wa.place(backup));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->messages.size(), 2u);
    ASSERT_EQ(r->media_items.size(), 1u);
    const bool old = shape == Shape::oldest;
    // In the oldest shape push names and group members come back as empty lists and not as an
    // error.
    EXPECT_EQ(r->push_names.size(), old ? 0u : 1u);
    EXPECT_EQ(r->group_members.size(), old ? 0u : 1u);
    EXPECT_EQ(r->media_items[0].title, old ? std::nullopt : std::optional<std::string>("Beach"));
    EXPECT_EQ(r->messages[0].stanza_id, old ? std::nullopt : std::optional<std::string>("s1"));
    EXPECT_EQ(r->messages[0].group_member, old ? std::nullopt : std::optional<std::int64_t>(ravi));
    // The sender's JID is read in each shape, so a group message still has a sender where the
    // member link is not there.
    EXPECT_EQ(r->messages[0].from_jid, "15550004@s.whatsapp.net");
  }
}

TEST_F(WaReader, HostileTextsAreBoundNeverSpliced) {
  // Holds both kinds of quotes, the LIKE wildcards % and _, and a piece that would end a statement
  // and start another. Text put straight into SQL would break the statement or match the wrong
  // rows.
  const std::string hostile = "a'b\"c%d_e'); DROP TABLE ZWAMESSAGE; --";
  auto& backup = backup_;
  WaChatStoreBuilder wa;
  const auto chat = wa.session({.jid = hostile, .partner_name = hostile});
  const auto media = wa.media({.local_path = hostile, .blob = WaChatStoreBuilder::blob("x")});
  wa.member({.session = chat, .jid = "1" + hostile, .contact_name = hostile});
  wa.push_name(hostile, hostile);
  wa.message({.session = chat, .text = hostile, .type = std::int64_t{1}, .media = media, .from_jid = hostile,
              .stanza_id = hostile});
  const auto store = wa.place(backup);
  // Taken before the read and compared at the end, so even a single changed byte in the store
  // would show.
  const std::string before = test::read_file(store);

  // The selection uses the same text, so the chat filter is covered along with the values read
  // from the tables.
  auto r = wa_parser::parse(backup.folder().native(), store.native(), 0, std::nullopt, std::nullopt, std::nullopt,
                            std::vector<std::string>{hostile});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->sessions[0].contact_jid, hostile);
  EXPECT_EQ(r->sessions[0].partner_name, hostile);
  EXPECT_EQ(r->push_names, (std::vector<WaPushName>{{hostile, hostile}}));
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].text, hostile);
  EXPECT_EQ(r->messages[0].from_jid, hostile);
  EXPECT_EQ(r->messages[0].stanza_id, hostile);
  ASSERT_EQ(r->media_items.size(), 1u);
  EXPECT_EQ(r->media_items[0].local_path, hostile);
  // The path was also used to look up the file in the backup's manifest, so finding the right blob
  // shows that this query takes the text literally too.
  EXPECT_EQ(r->media_items[0].blob_path, backup.blob(wa.file_id(media)).native());
  EXPECT_EQ(test::read_file(store), before);
}

TEST(WaReaderGate, ParticipantJids) {
  // Blanks and a tab around the text are ignored, one leading plus is allowed, and the part after
  // @ may be left out. What remains before the @ must be digits and not empty, so 12+34, a second
  // plus and the hyphen of a group id are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"4915712345678@s.whatsapp.net", true}, {" +4915712345678@s.whatsapp.net\t", true},
      {"4915712345678", true},                {"+", false},
      {"@s.whatsapp.net", false},             {"status@broadcast", false},
      {"12+34@s.whatsapp.net", false},        {"++49@s.whatsapp.net", false},
      {"1203-5678@g.us", false},              {"", false},
  };
  for (const auto& [text, participant] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_participant_jid(text), participant);
  }
}

}  // namespace
}  // namespace qm::whatsapp
