// The two count commands through `quillmere --headless`, signed in against the stand-in service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/backup_fixture.h"
#include "support/count_fixture.h"
#include "support/fake_service.h"
#include "support/program.h"
#include "support/wa_chat_store_builder.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kCountEmail = "cy@example.org";
constexpr const char* kCountPassword = "pw-cy";

class CountAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmere_program())) << quillmere_program() << " is missing: build every target first";
    service_.emplace(ordered_json{
        {"accounts", ordered_json::array({{{"email", kCountEmail}, {"password", kCountPassword}, {"id", "u-9"}}})}});
    ASSERT_TRUE(service_->running()) << service_->start_error();
    for (const char* source : {"imessage", "whatsapp"}) set_checkpoints(source, ordered_json::array());
  }

  // A fatal assertion leaves just the function it stands in, so a failure here marks the test as
  // failed but does not stop the test that called this helper.
  void set_checkpoints(const char* source, ordered_json checkpoints) {
    ASSERT_TRUE(service_->set_sync_state(kCountEmail, source, {{"checkpoints", std::move(checkpoints)}}));
  }

  // The extra variables are added after the fixture's own. EXPECT is used because gtest's fatal
  // assertions need a function returning void, so a child that failed to start or sign in is still
  // returned to the caller.
  std::unique_ptr<RunningProgram> start(EnvVars extra = {}) {
    auto env = folders_.env(service_->base_url());
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = std::make_unique<RunningProgram>(quillmere_program(), std::vector<std::string>{"--headless"}, env);
    EXPECT_TRUE(child->start_error().empty()) << child->start_error();
    const auto login = ask(*child, request(next_id_++, "login", {{"email", kCountEmail}, {"password", kCountPassword}}));
    EXPECT_TRUE(login.contains("ok")) << login.dump();
    return child;
  }

  ordered_json request(int id, const char* cmd, ordered_json args = ordered_json::object()) {
    return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }

  ordered_json call(RunningProgram& child, const char* cmd, const std::string& backup) {
    return ask(child, request(next_id_++, cmd, {{"backupPath", backup}}));
  }

  // Counts GET requests for exactly this path, leading slash included. The number covers what the
  // service has recorded, so a test that wants counts from zero clears the requests first.
  std::size_t gets(std::string_view path) {
    std::size_t n = 0;
    for (const auto& entry : service_->requests()) {
      n += entry.value("method", "") == "GET" && service_->relative_path(entry) == path ? 1 : 0;
    }
    return n;
  }

  ProgramFolders folders_;
  std::optional<FakeService> service_;
  int next_id_ = 1;
};

TEST_F(CountAcceptance, BackupMessages) {
  BackupFixture backup(folders_.root() / "backup");
  const auto ids = place_count_fixture(backup);
  auto child = start();
  // Comparing the dumped text also checks the order of the fields. With no checkpoint, 6 of the 7
  // messages are new.
  EXPECT_EQ(call(*child, "count_backup_messages", backup.folder().string())["ok"].dump(),
            R"({"imessage":{"total":7,"new":6,"totalMedia":3,"newMedia":3},"whatsapp":null,)"
            R"("unreadable":{"imessage":null,"whatsapp":null}})");
  // The same child keeps running, so the drop from 6 new to 0 shows that a later count reads the
  // checkpoints again. The total stays at 7.
  set_checkpoints("imessage", ordered_json::array({{{"chatId", kCountChat}, {"lastId", ids.m11}, {"syncComplete", true}}}));
  const auto cut = call(*child, "count_backup_messages", backup.folder().string());
  EXPECT_EQ(cut["ok"]["imessage"], (ordered_json{{"total", 7}, {"new", 0}, {"totalMedia", 3}, {"newMedia", 0}}));
  BackupFixture bare(folders_.root() / "bare");
  // A backup without either database gives null for both sources, not zeros, and nothing is
  // reported as unreadable.
  EXPECT_EQ(call(*child, "count_backup_messages", bare.folder().string())["ok"],
            (ordered_json{{"imessage", nullptr},
                          {"whatsapp", nullptr},
                          {"unreadable", {{"imessage", nullptr}, {"whatsapp", nullptr}}}}));
  ASSERT_EQ(child->finish().status, 0);
  EXPECT_THAT(folders_.log_text(),
              ::testing::HasSubstr("Source-page snapshot (page load) — iMessage: 7 total / 6 new · WhatsApp: not in backup"));
}

TEST_F(CountAcceptance, SingleFlight) {
  BackupFixture backup(folders_.root() / "backup");
  place_count_fixture(backup);
  auto child = start();
  // Drops what sign-in put on the record, so the exact counts below start at zero.
  ASSERT_TRUE(service_->clear_requests());
  for (const char* endpoint : {"GET imessages/sync-state", "GET whatsapp/sync-state", "GET gallery/sync-state"}) {
    // Two delays per endpoint, one for each expected computation. A second of waiting keeps the
    // first computation unfinished while the other requests arrive.
    ASSERT_TRUE(service_->push_faults(endpoint, ordered_json::array({{{"delay_ms", 1000}}, {{"delay_ms", 1000}}})));
  }
  const std::string p = backup.folder().string();
  // The three requests are sent without reading an answer in between; waiting after each one would
  // leave nothing to share.
  for (const auto& path : {p, p, p + "/"}) child->send(request(next_id_++, "count_new_content", {{"backupPath", path}}).dump() + "\n");
  std::vector<ordered_json> answers;
  while (answers.size() < 3) {
    // Lines without an id are events and are skipped. A missing line ends the test, so a stopped
    // child cannot keep the loop running.
    const auto line = child->next_line();
    ASSERT_TRUE(line.has_value());
    auto j = ordered_json::parse(*line);
    if (j.contains("id")) answers.push_back(std::move(j));
  }
  for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(answers[0]["ok"], answers[1]["ok"]);
  // "P" twice shares one set of requests; "P/" is a computation of its own.
  EXPECT_EQ(gets("/imessages/sync-state"), 2u);
  EXPECT_EQ(gets("/whatsapp/sync-state"), 2u);
  EXPECT_EQ(gets("/gallery/sync-state"), 2u);
  ASSERT_TRUE(call(*child, "count_new_content", p).contains("ok"));
  // One more fetch after the shared computation has finished: its result is not kept for later
  // requests.
  EXPECT_EQ(gets("/imessages/sync-state"), 3u);
  ASSERT_EQ(child->finish().status, 0);
}

// Dates are seconds since 2001-01-01 UTC. The two basic messages are at 05:13:20Z and 02:31:40Z,
// both before the 08:00Z cursor. In Kolkata, at +5:30, their wall times are 10:43:20 and 08:01:40,
// both past 08:00, hence the expected 2; in UTC they stay before it, hence 0. A stored message at
// 708,508,800, exactly 08:00Z, brings Kolkata to 0 as well.
TEST_F(CountAcceptance, CursorZone) {
  constexpr const char* kJ = "15550199@s.whatsapp.net";
  set_checkpoints("whatsapp", ordered_json::array({{{"chatJid", kJ},
                                                    {"syncedThrough", "2023-06-15T08:00:00Z"},
                                                    {"syncComplete", false}}}));
  struct Case {
    const char* tz;
    bool message_at_cursor;
    int expected;
  } cases[] = {{"Asia/Kolkata", false, 2}, {"Asia/Kolkata", true, 0}, {"UTC", false, 0}, {"UTC", true, 0}};
  for (const auto& c : cases) {
    BackupFixture backup(folders_.root() / (std::string("wa-") + c.tz + (c.message_at_cursor ? "-at" : "")));
    WaChatStoreBuilder wa;
    const auto s = wa.session({.jid = std::string(kJ)});
    for (const std::int64_t d : {708'498'800, 708'489'100}) wa.message({.session = s, .date = d, .text = std::string("t")});
    if (c.message_at_cursor) wa.message({.session = s, .date = std::int64_t{708'508'800}, .text = std::string("t")});
    wa.place(backup);
    // The zone comes from the environment of the process, so each case needs a child of its own.
    auto child = start({{"TZ", c.tz}});
    const auto answer = call(*child, "count_new_content", backup.folder().string());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["whatsappMessages"], c.expected) << c.tz << " " << c.message_at_cursor;
    ASSERT_EQ(child->finish().status, 0);
  }
}

TEST_F(CountAcceptance, DebugBreakdown) {
  BackupFixture backup(folders_.root() / "backup");
  place_count_fixture(backup);
  set_checkpoints("imessage", ordered_json::array({{{"chatId", kCountChat}, {"lastId", 1}, {"syncComplete", false}}}));
  std::size_t seen = 0;  // lines of the earlier run, in the same log folder
  for (const bool debug : {false, true}) {
    auto child = start(debug ? EnvVars{{"QUILLMERE_LOG",
                                        "info,parse::imessage_new_counts=debug,parse::imessage_row_counts=debug"}}
                             : EnvVars{});
    ASSERT_TRUE(call(*child, "count_new_content", backup.folder().string()).contains("ok"));
    ASSERT_TRUE(call(*child, "count_backup_messages", backup.folder().string()).contains("ok"));
    ASSERT_EQ(child->finish().status, 0);
    const auto all = folders_.log_lines();
    // The log reader returns the lines of both runs, so those already seen are cut off before
    // counting.
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    const auto with = [&](std::string_view text) {
      // Counts matching lines, so a line holding the text twice counts once.
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto breakdown = with("count_new_content: per-chat iMessage breakdown");
    if (!debug) {
      EXPECT_EQ(breakdown, 0);
      EXPECT_EQ(with("iMessage 'real visible' subset"), 0);
      EXPECT_EQ(with("iMessage breakdown row"), 0);
      continue;
    }
    // Once per computation (count_new_content and count_backup_messages each count per chat).
    EXPECT_EQ(breakdown, 2);
    EXPECT_LE(breakdown, 10);
    // The single checkpoint belongs to one chat, which gives one such line in each of the two
    // computations.
    EXPECT_EQ(with("had_server_cutoff=true"), 2);
    EXPECT_EQ(with("iMessage 'real visible' subset"), 1);
    EXPECT_GE(with("iMessage breakdown row"), 1);
  }
}

}  // namespace
}  // namespace qm::test
