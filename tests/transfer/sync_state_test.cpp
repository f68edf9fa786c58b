/*
 * Checks how saved sync state is read for iMessage and WhatsApp, mostly from folders of case
 * files. The file name says whether a case must be read or refused, and an optional expectation
 * file beside it adds details to compare. One templated runner serves both kinds of state, taking
 * the reader and the status conversion as arguments. The remaining tests pin down field values,
 * view order and the duplicate-key report with inline data.
 */
#include "transfer/sync_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/reader.h"
#include "support/upload_test_util.h"

namespace qm::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace test::upload;

// What a case file can promise beside "read" or "refused", from its "<case>.expect.json".
struct Expectation {
  std::optional<ordered_json> views;             // chat_status_json of every checkpoint
  std::optional<ordered_json> extra;             // the top level's extra map
  std::optional<ordered_json> checkpoint_extra;  // each checkpoint's extra map
  std::optional<std::string> ranges_written;     // write_range_entries of the ranges
  std::optional<std::string> error;              // a text the refusal must contain
};

// A case without an expectation file yields empty fields, so nothing beyond read or refused is
// checked for it.
Expectation expectation_for(const fs::path& case_file) {
  Expectation e;
  fs::path p = case_file;
  // Just the last extension is replaced: read-a.json becomes read-a.expect.json.
  p.replace_extension(".expect.json");
  if (!fs::exists(p)) return e;
  const auto j = ordered_json::parse(read_file(p));
  if (j.contains("views")) e.views = j["views"];
  if (j.contains("extra")) e.extra = j["extra"];
  if (j.contains("checkpoint_extra")) e.checkpoint_extra = j["checkpoint_extra"];
  if (j.contains("ranges_written")) e.ranges_written = j["ranges_written"].get<std::string>();
  if (j.contains("error")) e.error = j["error"].get<std::string>();
  return e;
}

std::vector<fs::path> cases_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Expectation files end in .json too and would otherwise be run as cases.
    if (name.ends_with(".json") && !name.ends_with(".expect.json")) out.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting keeps runs and their failure output
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

template <class State, class Statuses>
void check_read(const State& state, const Expectation& e, Statuses statuses) {
  // The status conversion takes the checkpoints by move and `state` is const, so a copy is handed
  // over. The extras have to be read from it before that move.
  auto checkpoints = state.checkpoints;
  if (e.checkpoint_extra) {
    ordered_json extras = ordered_json::array();
    for (const auto& c : checkpoints) extras.push_back(ordered_json(c.extra));
    EXPECT_EQ(extras, *e.checkpoint_extra);
  }
  if (e.views) {
    ordered_json views = ordered_json::array();
    for (const auto& v : statuses(std::move(checkpoints))) views.push_back(chat_status_json(v));
    EXPECT_EQ(views, *e.views);
  }
  if (e.extra) {
    EXPECT_EQ(ordered_json(state.extra).dump(), e.extra->dump());  // dump compares order too
  }
  if (e.ranges_written) {
    EXPECT_EQ(write_range_entries(state.ranges), *e.ranges_written);
  }
}

template <class Read, class Statuses>
void run_corpus(const fs::path& dir, Read read, Statuses statuses) {
  const auto files = cases_in(dir);
  // Without this an empty folder would pass with no case run.
  ASSERT_FALSE(files.empty()) << dir;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    const auto e = expectation_for(file);
    const auto r = read(read_file(file));
    if (name.starts_with("read-")) {
      ASSERT_TRUE(r) << r.error().message;
      check_read(*r, e, statuses);
    } else {
      ASSERT_TRUE(name.starts_with("refuse-")) << "case files are named read-* or refuse-*";
      ASSERT_FALSE(r);
      // A refusal without an expected text passes whatever its message says.
      if (e.error) {
        EXPECT_NE(r.error().message.find(*e.error), std::string::npos) << r.error().message;
      }
    }
  }
}

TEST(SyncStateRecords, Corpus) {
  run_corpus(fixture_path("sync_state/imessage"), read_imessage_sync_state, imessage_chat_statuses);
  run_corpus(fixture_path("sync_state/whatsapp"), read_wa_sync_state, whatsapp_chat_statuses);
}

TEST(SyncStateRecords, FieldsAsRead) {
  // The ids include both ends of the signed 64-bit range, which a detour through double would not
  // keep exactly. The range's keys are out of order and it has no first message id, which must
  // read as nullopt.
  auto r = read_imessage_sync_state(R"({"checkpoints":[{"chatId":"c2","lastId":-1,"syncComplete":true},
      {"chatId":"c3","lastId":9223372036854775807}],"ranges":[{"chatRef":"c2","targetTo":"b","status":"x",
      "targetFrom":"a","lastMsgId":-9223372036854775808}]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->checkpoints.size(), 2u);
  EXPECT_EQ(r->checkpoints[0].chat_id, "c2");
  EXPECT_EQ(r->checkpoints[0].last_id, -1);
  EXPECT_TRUE(r->checkpoints[0].sync_complete);
  EXPECT_EQ(r->checkpoints[1].last_id, 9223372036854775807);
  ASSERT_EQ(r->ranges.size(), 1u);
  EXPECT_EQ(r->ranges[0].target_from, "a");
  EXPECT_EQ(r->ranges[0].status, "x");
  // Written through numeric_limits because -9223372036854775808 in C++ is a minus applied to a
  // number too large for a signed 64-bit type.
  EXPECT_EQ(r->ranges[0].last_msg_id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->ranges[0].first_msg_id, std::nullopt);
}

TEST(SyncStateRecords, ViewsKeepOrderAndDuplicates) {
  std::vector<IMessageSyncStateCheckpoint> checkpoints(3);
  checkpoints[0].chat_id = "b";
  checkpoints[1].chat_id = "a";
  checkpoints[2].chat_id = "b";
  // The last three digits are milliseconds and must survive as .250; the view writes UTC as
  // +00:00.
  checkpoints[2].synced_through = time::SystemTime{std::chrono::milliseconds{1'709'294'400'250}};
  const auto views = imessage_chat_statuses(std::move(checkpoints));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].chatId, "b");
  EXPECT_EQ(views[1].chatId, "a");
  EXPECT_EQ(views[2].syncedThrough, "2024-03-01T12:00:00.250+00:00");
}

// The reader's duplicate report, which the records build on.
TEST(SyncStateRecords, DuplicateReportNamesEachObject) {
  // Objects are named by JSON Pointer, where "/" in a key is written ~1 and "~" is written ~0, so
  // key "m/~" becomes "/m~1~0" and the top level is "".
  auto r = json::parse_reporting_duplicates(
      R"({"a":1,"list":[{"k":1},{"k":1,"k":2,"k":3,"j":0,"j":1}],"a":2,"m/~":{"x":0,"x":1},"r":{"q":1,"q":2},"r":{}})");
  ASSERT_TRUE(r) << r.error();
  // The last value wins but keeps the key's first position, so "a" is 2 and still comes first. "k"
  // occurs three times and is reported once.
  EXPECT_EQ(r->value.dump(), R"({"a":2,"list":[{"k":1},{"k":3,"j":1}],"m/~":{"x":1},"r":{}})");
  const std::map<std::string, std::vector<std::string>> expected{
      {"", {"a", "r"}}, {"/list/1", {"k", "j"}}, {"/m~1~0", {"x"}}};  // "/r" went with its replaced value
  EXPECT_EQ(r->duplicates, expected);
  EXPECT_FALSE(json::parse_reporting_duplicates("{} x"));
  // Well-formed but nested 200 deep, which the reader refuses.
  EXPECT_FALSE(json::parse_reporting_duplicates(std::string(200, '[') + std::string(200, ']')));
}

}  // namespace
}  // namespace qm::transfer
